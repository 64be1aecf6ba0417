/*
 * Gives all queue instantiations one shared bound for each wait round.
 */
#include "iscsilib/support/AbortableQueue.h"

namespace iscsilib::synch {

long CAbortableQueueBase::enQueueConditionTimeout = 1000;

}  // namespace iscsilib::synch

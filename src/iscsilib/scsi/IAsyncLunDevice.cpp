/*
 * Gives the asynchronous unit interface its destructor, defined out of line.
 */
#include "iscsilib/IAsyncLunDevice.h"

namespace iscsilib::target {

IAsyncLunDevice::~IAsyncLunDevice() = default;

}  // namespace iscsilib::target

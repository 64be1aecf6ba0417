/*
 * Starts a session's context with the given TSIH and its own tag allocator and parameters.
 */
#include "iscsilib/target/common/SessionContext.h"

namespace iscsilib::target {

CSessionContext::CSessionContext(unsigned short tsih)
    : m_SessionId(tsih),
      m_TagAlloc(new CTargetTransferTagAllocator()),
      m_Parameters(new CSessionParameters()) {}

}  // namespace iscsilib::target

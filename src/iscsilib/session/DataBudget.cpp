#include "iscsilib/session/DataBudget.h"

#include <boost/thread/lock_guard.hpp>

namespace iscsilib::target {

bool CDataBudget::TryReserve(std::uint64_t bytes) {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    if (m_Reserved != 0 && (bytes > m_Limit || m_Reserved > m_Limit - bytes)) {
        return false;
    }
    m_Reserved += bytes;
    return true;
}

void CDataBudget::Release(std::uint64_t bytes) {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    m_Reserved -= bytes;
}

std::uint64_t CDataBudget::GetReserved() const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    return m_Reserved;
}

}  // namespace iscsilib::target

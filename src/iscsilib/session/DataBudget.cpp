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

bool CDataBudget::TryReserve(std::uint64_t bytes, std::function<void()> wake) {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    if (m_Reserved != 0 && (bytes > m_Limit || m_Reserved > m_Limit - bytes)) {
        m_Waiters.push_back(std::move(wake));
        return false;
    }
    m_Reserved += bytes;
    return true;
}

void CDataBudget::Release(std::uint64_t bytes) {
    std::vector<std::function<void()>> waiters;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        m_Reserved -= bytes;
        waiters.swap(m_Waiters);
    }
    for (const auto& wake : waiters) {
        wake();
    }
}

std::uint64_t CDataBudget::GetReserved() const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    return m_Reserved;
}

}  // namespace iscsilib::target

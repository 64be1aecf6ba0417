/*
 * Keeps the outstanding challenges in one multiset behind a mutex, so that the duplicate test and
 * the insertion in Add are a single step to concurrent logins.
 */
#include "iscsilib/auth/ChapChallenges.h"

#include <boost/thread/lock_guard.hpp>

namespace iscsilib::target {

bool CChapChallenges::Add(const chap::bytes_t& challenge) {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    if (m_Outstanding.count(challenge) != 0) {
        return false;
    }
    m_Outstanding.insert(challenge);
    return true;
}

void CChapChallenges::Remove(const chap::bytes_t& challenge) {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    // An unknown challenge is ignored, and erasing through the iterator takes out a single entry.
    const auto it = m_Outstanding.find(challenge);
    if (it != m_Outstanding.end()) {
        m_Outstanding.erase(it);
    }
}

bool CChapChallenges::Contains(const chap::bytes_t& challenge) const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    return m_Outstanding.count(challenge) != 0;
}

std::size_t CChapChallenges::GetCount() const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    return m_Outstanding.size();
}

}  // namespace iscsilib::target

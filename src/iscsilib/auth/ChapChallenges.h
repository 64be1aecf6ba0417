// CChapChallenges: the CHAP challenges the server has sent and not yet seen answered, across
// all its connections and targets. An initiator's mutual challenge equal to any of them is
// refused: the target's answer to it would be the answer another connection waits for (a
// reflection across connections or targets). Server-wide; any thread.
#pragma once

#include <cstddef>
#include <set>

#include <boost/thread/mutex.hpp>

#include "iscsilib/auth/Chap.h"

namespace iscsilib::target {

class CChapChallenges {
public:
    CChapChallenges() = default;
    CChapChallenges(const CChapChallenges&) = delete;
    CChapChallenges& operator=(const CChapChallenges&) = delete;

    // False, and nothing is added, when the same challenge is outstanding already.
    bool Add(const chap::bytes_t& challenge);
    void Remove(const chap::bytes_t& challenge);
    bool Contains(const chap::bytes_t& challenge) const;
    std::size_t GetCount() const;

private:
    mutable boost::mutex m_Mutex;
    std::multiset<chap::bytes_t> m_Outstanding;  // guarded by m_Mutex
};

}  // namespace iscsilib::target

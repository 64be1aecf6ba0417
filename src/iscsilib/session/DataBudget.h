// CDataBudget: a byte count shared by everything that buffers command data (read data waiting
// to be sent, write data being received), with an upper bound. Sessions reserve a command's
// Expected Data Transfer Length before it starts and release it once its answer has left; a
// command that does not fit waits. The bound is shared fairly: a session, and an initiator
// across its sessions, may take more only while it holds at most an equal part of the limit
// among those holding some (itself included), so sessions whose answers are not read stall
// themselves at their part; and every session may hold a small floor whatever the others
// hold, so that a fresh initiator's command is admitted while any number of such sessions stay
// connected (the memory bound is then the limit plus the floor per session). One command
// larger than every bound still runs when nothing else holds the budget, so no command waits
// for ever. A session whose command does not fit is woken by the next release (no polling).
// Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>

namespace iscsilib::target {

class CDataBudget {
public:
    // What each session may hold whatever the others hold, unless the limit is smaller.
    static constexpr std::uint64_t kDefaultFloor = 256u << 10;

    // Who holds a reservation: a session and its initiator (the normalised InitiatorName). The
    // default holder is one anonymous session.
    struct SHolder {
        const void* session = nullptr;
        std::string initiator;
    };

    explicit CDataBudget(std::uint64_t limit, std::uint64_t floor = kDefaultFloor)
        : m_Limit(limit), m_Floor(floor < limit ? floor : limit) {}
    CDataBudget(const CDataBudget&) = delete;
    CDataBudget& operator=(const CDataBudget&) = delete;

    // True, and the bytes are reserved for the holder, when they fit its share (see above).
    bool TryReserve(std::uint64_t bytes) { return TryReserve(bytes, SHolder()); }
    bool TryReserve(std::uint64_t bytes, const SHolder& holder);
    // As above; when the bytes do not fit, wake runs (once, on the releasing thread, outside
    // the budget's lock) at the next release.
    bool TryReserve(std::uint64_t bytes, const SHolder& holder, std::function<void()> wake);
    void Release(std::uint64_t bytes) { Release(bytes, SHolder()); }
    void Release(std::uint64_t bytes, const SHolder& holder);
    std::uint64_t GetReserved() const;
    std::uint64_t GetLimit() const { return m_Limit; }

private:
    const std::uint64_t m_Limit;
    const std::uint64_t m_Floor;
    mutable boost::mutex m_Mutex;
    std::uint64_t m_Reserved = 0;                        // guarded by m_Mutex
    std::map<const void*, std::uint64_t> m_BySession;    // guarded by m_Mutex; non-zero only
    std::map<std::string, std::uint64_t> m_ByInitiator;  // guarded by m_Mutex; non-zero only
    std::vector<std::function<void()>> m_Waiters;        // guarded by m_Mutex
};

}  // namespace iscsilib::target

// CDataBudget: a byte count shared by everything that buffers command data (read data waiting
// to be sent, write data being received), with an upper bound. Sessions reserve a command's
// Expected Data Transfer Length before it starts and release it once its answer has left; a
// command that does not fit waits, and its session is woken by the release that makes room
// (no polling). One command larger than the bound still runs when nothing else holds the
// budget, so no command waits for ever. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <boost/thread/mutex.hpp>

namespace iscsilib::target {

class CDataBudget {
public:
    explicit CDataBudget(std::uint64_t limit) : m_Limit(limit) {}
    CDataBudget(const CDataBudget&) = delete;
    CDataBudget& operator=(const CDataBudget&) = delete;

    // True, and the bytes are reserved, when they fit (or nothing is reserved).
    bool TryReserve(std::uint64_t bytes);
    // As above; when the bytes do not fit, wake runs (once, on the releasing thread, outside
    // the budget's lock) at the next release.
    bool TryReserve(std::uint64_t bytes, std::function<void()> wake);
    void Release(std::uint64_t bytes);
    std::uint64_t GetReserved() const;
    std::uint64_t GetLimit() const { return m_Limit; }

private:
    const std::uint64_t m_Limit;
    mutable boost::mutex m_Mutex;
    std::uint64_t m_Reserved = 0;                  // guarded by m_Mutex
    std::vector<std::function<void()>> m_Waiters;  // guarded by m_Mutex
};

}  // namespace iscsilib::target

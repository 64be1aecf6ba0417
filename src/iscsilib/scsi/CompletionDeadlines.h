// CCompletionDeadlines: bounds the operations the library submits to asynchronous units
// without waiting for them. Each one is registered with the unit's CompletionTimeout; one that
// has not completed by then is finished here, on the deadlines' own thread, as a timeout (its
// buffers stay with the unit's completion, which is refused when it comes late). Completing in
// time takes the entry out again, so only operations in flight are held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace iscsilib::target {

class CCompletionDeadlines {
public:
    using Clock = std::chrono::steady_clock;
    // A deadline and a number that makes it unique.
    using Entry = std::pair<Clock::time_point, std::uint64_t>;

    // The process's one instance; its thread starts with the first entry.
    static CCompletionDeadlines& Instance();

    CCompletionDeadlines() = default;
    CCompletionDeadlines(const CCompletionDeadlines&) = delete;
    CCompletionDeadlines& operator=(const CCompletionDeadlines&) = delete;
    ~CCompletionDeadlines();

    // Runs expire at the deadline unless Cancel comes first. expire must not block.
    Entry Add(Clock::time_point deadline, std::function<void()> expire);
    // Forgets the entry; false when its deadline has passed and expire runs or ran.
    bool Cancel(const Entry& entry);
    // Entries neither cancelled nor taken out to expire yet.
    std::size_t GetCount();

private:
    void Run();

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::map<Entry, std::function<void()>> m_Entries;  // guarded by m_Mutex
    std::uint64_t m_Next = 0;                          // guarded by m_Mutex
    bool m_Stopping = false;                           // guarded by m_Mutex
    std::thread m_Thread;                              // started under m_Mutex
};

}  // namespace iscsilib::target

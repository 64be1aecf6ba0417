/*
 * Keeps callbacks in a map ordered by deadline, while one thread sleeps until the earliest is due
 * and runs it. Add and Cancel change the map under the mutex that thread uses, and whoever takes
 * an entry out decides whether it expires or is cancelled.
 */
#include "iscsilib/scsi/CompletionDeadlines.h"

#include <pthread.h>

namespace iscsilib::target {

CCompletionDeadlines& CCompletionDeadlines::Instance() {
    static CCompletionDeadlines deadlines;
    return deadlines;
}

CCompletionDeadlines::~CCompletionDeadlines() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stopping = true;
    }
    m_Changed.notify_all();
    if (m_Thread.joinable()) {
        // Waits for a callback that is still running; entries left in the map are dropped without
        // being run.
        m_Thread.join();
    }
}

CCompletionDeadlines::Entry CCompletionDeadlines::Add(Clock::time_point deadline,
                                                      std::function<void()> expire) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Thread.joinable()) {
        m_Thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "iSCSI deadlines");
            Run();
        });
    }
    const Entry entry{deadline, m_Next++};
    // Only a new earliest deadline must cut the sleep short: while the thread waits for 500 ms, an
    // entry due in 200 ms wakes it, one due in 900 ms does not.
    const bool first = m_Entries.empty() || entry < m_Entries.begin()->first;
    m_Entries.emplace(entry, std::move(expire));
    if (first) {
        m_Changed.notify_all();
    }
    return entry;
}

bool CCompletionDeadlines::Cancel(const Entry& entry) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Entries.erase(entry) != 0;  // gone: Run took it out to expire it
}

std::size_t CCompletionDeadlines::GetCount() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Entries.size();
}

void CCompletionDeadlines::Run() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (!m_Stopping) {
        if (m_Entries.empty()) {
            m_Changed.wait(lock);
            continue;
        }
        const auto next = m_Entries.begin();
        // A copy: Cancel may take the entry out while this waits.
        const Clock::time_point due = next->first.first;
        if (Clock::now() < due) {
            m_Changed.wait_until(lock, due);
            continue;
        }
        std::function<void()> expire = std::move(next->second);
        m_Entries.erase(next);  // Cancel now says it is too late
        // Released so that the callback can itself call Add or Cancel.
        lock.unlock();
        expire();
        lock.lock();
    }
}

}  // namespace iscsilib::target

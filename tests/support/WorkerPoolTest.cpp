#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include <iscsilib/support/WorkerPool.h>

namespace iscsilib::target {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Threads come with the jobs that need them, up to the limit, run those jobs side by side,
// and go again once idle for the keep-alive time; a pool nobody posts to has none.
TEST(WorkerPool, StartsThreadsForJobsUpToItsLimitAndEndsIdleOnes) {
    CWorkerPool pool(3, 100ms);
    EXPECT_EQ(pool.GetThreadCount(), 0u);
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    bool release = false;
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i) {
        pool.Post([&] {
            std::unique_lock<std::mutex> lock(mutex);
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            --running;
            ++done;
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return running == 3; }));
    }
    EXPECT_EQ(pool.GetThreadCount(), 3u);  // the other two jobs wait for a thread
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(WaitFor([&] { return done == 5; }, 5000ms));
    EXPECT_EQ(most, 3);
    EXPECT_TRUE(WaitFor([&] { return pool.GetThreadCount() == 0; }, 5000ms));
    // One job at a time afterwards takes one thread, again and again.
    for (int i = 0; i < 20; ++i) {
        std::atomic<bool> ran{false};
        pool.Post([&] { ran = true; });
        ASSERT_TRUE(WaitFor([&] { return ran.load(); }, 5000ms)) << i;
        EXPECT_LE(pool.GetThreadCount(), 1u);
    }
}

// Destroying the pool runs what was posted, also jobs queued behind busy threads.
TEST(WorkerPool, DestructionRunsThePostedJobs) {
    std::atomic<int> done{0};
    {
        CWorkerPool pool(2, 10s);
        for (int i = 0; i < 50; ++i) {
            pool.Post([&] {
                std::this_thread::sleep_for(1ms);
                ++done;
            });
        }
    }
    EXPECT_EQ(done, 50);
}

}  // namespace
}  // namespace iscsilib::target

/*
 * Exercises the parts that let a failure on one thread stop another: a failure port that keeps an
 * error, a queue tied to such a port, and a named thread. Queue and test share the port: reporting
 * a failure on it makes WaitPop and Push raise, while a bare signal only ends the wait. Where two
 * threads are involved, atomics tell the test how far the other one has come.
 */
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <thread>

#include <iscsilib/support/AbortableQueue.h>
#include <iscsilib/support/FailurePort.h>
#include <iscsilib/support/RuntimeExc.h>
#include <iscsilib/support/Thread.h>

namespace iscsilib {
namespace {

using Queue = synch::abortable_queue_t<int>;

TEST(FailurePort, KeepsFirstFailureAndRaisesItAgain) {
    synch::failure_port_t port;
    EXPECT_FALSE(port.HasFails());
    EXPECT_NO_THROW(port.CheckForErrorsExc());
    port.OnFailed("first", exc::CRuntimeExc("one"));
    port.OnFailed("second", exc::CRuntimeExc("two"));
    EXPECT_TRUE(port.HasFails());
    EXPECT_TRUE(port.IsSignaled());
    try {
        port.CheckForErrorsExc();
        FAIL();
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "one");
        // The text passed to OnFailed ends up in the trace, apart from the message. Both come from
        // the first failure; the second replaced neither.
        EXPECT_EQ(e.GetTrace().back(), "first");
    }
}

TEST(AbortableQueue, HandsOutQueuedItemsBeforeRaisingTheFailure) {
    auto port = std::make_shared<synch::failure_port_t>();
    Queue queue(port);
    queue.Push(std::make_shared<int>(1));
    queue.Push(nullptr);  // an empty element is valid
    port->OnFailed("stop", exc::CRuntimeExc("gone"));
    EXPECT_EQ(*queue.WaitPop(), 1);
    // This null is the element pushed above, not a sign of the end; the failure is raised only by
    // the next call, once the queue is empty.
    EXPECT_EQ(queue.WaitPop(), nullptr);
    EXPECT_THROW(queue.WaitPop(), exc::CRuntimeExc);
    EXPECT_THROW(queue.Push(std::make_shared<int>(2)), exc::CRuntimeExc);
}

TEST(AbortableQueue, SignalWithoutFailureEndsWaitWithEmptyItem) {
    auto port = std::make_shared<synch::failure_port_t>();
    Queue queue(port);
    port->Signal();
    // The same result as for a queued empty element, so a null alone does not tell a consumer
    // which of the two happened.
    EXPECT_EQ(queue.WaitPop(), nullptr);
}

TEST(AbortableQueue, FailureWakesWaitingConsumerAtOnce) {
    // The timeout is static and so shared by all queues in the process; it is put back at the end
    // for the tests that follow.
    const long saved = synch::CAbortableQueueBase::enQueueConditionTimeout;
    synch::CAbortableQueueBase::enQueueConditionTimeout = 60000;  // only the port can wake it
    auto port = std::make_shared<synch::failure_port_t>();
    Queue queue(port);
    std::atomic<bool> raised{false};
    std::thread consumer([&] {
        try {
            queue.WaitPop();
        } catch (const exc::CRuntimeExc&) {
            raised = true;
        }
    });
    // Raised only once the consumer waits, so that the wake-up is what is tested.
    for (int i = 0; i < 10000 && queue.GetWaitingConsumers() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(queue.GetWaitingConsumers(), 1u);
    const auto start = std::chrono::steady_clock::now();
    port->OnFailed("stop", exc::CRuntimeExc("gone"));
    // Joined before the flag and the time are checked, so the measured span covers the wake-up and
    // the consumer's whole way out.
    consumer.join();
    EXPECT_TRUE(raised);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    synch::CAbortableQueueBase::enQueueConditionTimeout = saved;
}

TEST(Thread, IsNamedAndReportsItsEnd) {
    std::atomic<bool> release{false};
    char name[32] = {};
    synch::thread_t thread(
        [&] {
            // Read from inside the thread, so the name must already be set when the body starts.
            // Linux keeps 15 characters of a thread name, which is why the test expects it to end
            // after "(1".
            pthread_getname_np(pthread_self(), name, sizeof(name));
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        },
        "ISCSI client (127.0.0.1:5000) sender thread");
    EXPECT_TRUE(thread.IsActive());
    // The body loops until release is set, so this short wait has to run out and raise; the longer
    // one below succeeds only because the flag is set first.
    EXPECT_THROW(thread.WaitForFinishExc(10), exc::CRuntimeExc);
    release = true;
    thread.WaitForFinishExc(10000);
    EXPECT_FALSE(thread.IsActive());
    EXPECT_STREQ(name, "ISCSI client (1");
}

}  // namespace
}  // namespace iscsilib

/*
 * Bridges block I/O to a unit that answers through completions. The plain calls wrap one
 * submission in a lambda and give it to Run, which blocks until the completion has recorded its
 * result or the timeout passes. Submit takes such a lambda together with a callback, and registers
 * a deadline where Run would wait. In both cases the completion's handler holds the shared
 * buffers, so the memory given to the unit outlives an operation that timed out. Between calls the
 * adapter remembers only the last size it saw.
 */
#include "iscsilib/scsi/AsyncLunAdapter.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "iscsilib/ScsiExc.h"
#include "iscsilib/scsi/CompletionDeadlines.h"
#include "iscsilib/support/Util.h"

namespace iscsilib::target {
namespace {

// One submission's result, shared by the waiting thread and the completion.
struct SWait {
    std::mutex Mutex;
    std::condition_variable Done;
    bool Finished = false;                   // guarded by Mutex
    std::shared_ptr<exc::exc_base_t> Error;  // guarded by Mutex
};

// The array can start uninitialized because memcpy fills all of it. With a count of zero, bytes is
// not read and may be null.
CAsyncLunAdapter::Buffer Copy(const char* bytes, std::uint64_t count) {
    auto buffer =
        std::make_shared<cnt::array_t<char>>(static_cast<std::size_t>(count), cnt::uninitialized);
    if (count != 0) {
        std::memcpy(buffer->data(), bytes, static_cast<std::size_t>(count));
    }
    return buffer;
}

}  // namespace

// The unit must not be null. m_SeenSize reads through m_Unit, which works only because m_Unit is
// declared first in the class and so is initialized first.
CAsyncLunAdapter::CAsyncLunAdapter(std::shared_ptr<IAsyncLunDevice> unit)
    : m_Unit(std::move(unit)), m_SeenSize(m_Unit->GetInfo().Size) {}

bool CAsyncLunAdapter::TakeSizeChange() {
    const std::uint64_t size = m_Unit->GetInfo().Size;
    // The exchange lets one caller claim a change: with 100 seen and 200 now, the first of two
    // threads gets 100 back and returns true, the second gets 200 and returns false.
    return m_SeenSize.exchange(size) != size;
}

void CAsyncLunAdapter::Run(const std::function<void(CUnitCompletion)>& submit,
                           std::vector<Buffer> keep) {
    // Shared, not on the stack: a completion that arrives after the wait timed out still locks
    // this mutex and writes here.
    const auto wait = std::make_shared<SWait>();
    // The buffers go with the handler, which the completion drops once it has run.
    CUnitCompletion done([wait, keep = std::move(keep)](const CScsiExc* error) {
        std::lock_guard<std::mutex> lock(wait->Mutex);
        wait->Finished = true;
        if (error != nullptr) {
            // Cloned because the waiting thread uses the error after this handler has returned.
            wait->Error = error->Clone();
        }
        wait->Done.notify_all();
    });
    try {
        // Passes a copy, so that done is still at hand to report a submission that throws.
        submit(done);
    } catch (const CScsiExc& e) {
        // A throwing submission is turned into a failed completion, so the caller gets its error
        // through the same wait as one the unit reports later.
        done.Fail(e);
    } catch (const std::exception& e) {
        done.Fail(CScsiExc::LogicalUnitFailure, e.what());
    } catch (...) {
        done.Fail(CScsiExc::LogicalUnitFailure, "The logical unit's submission failed.");
    }
    // The adapter's copy goes now: a unit that drops its own copies unfinished fails the wait.
    done = CUnitCompletion();
    // The time starts once submit has returned, so what the submission itself took is not counted.
    const auto timeout = m_Unit->GetInfo().CompletionTimeout;
    std::unique_lock<std::mutex> lock(wait->Mutex);
    // The predicate covers a completion that ran inside submit, before this wait began, as well as
    // spurious wakeups.
    if (!wait->Done.wait_for(lock, timeout, [&] { return wait->Finished; })) {
        throw CScsiExc(CScsiExc::LogicalUnitFailure,
                       "The logical unit did not complete an operation within [%1] ms.",
                       util::str(timeout.count()));
    }
    if (wait->Error) {
        // Raises the recorded error here, on the thread that asked for the I/O, and not on the one
        // that completed it.
        wait->Error->Generate();
    }
}

namespace {

// One submission that nobody waits for: the first of the unit's completion and the deadline
// finishes it.
struct SPending {
    // Both sides exchange this to true, and the one that gets false back calls Done; the other
    // returns without touching it.
    std::atomic<bool> Finished{false};
    std::function<void(const CScsiExc*)> Done;  // touched only by whoever set Finished
    CCompletionDeadlines::Entry Deadline;
    std::vector<CAsyncLunAdapter::Buffer> Keep;  // for the unit, until its completion goes
};

}  // namespace

void CAsyncLunAdapter::Submit(const std::function<void(CUnitCompletion)>& submit,
                              std::vector<Buffer> keep,
                              std::function<void(const CScsiExc*)> done) {
    auto pending = std::make_shared<SPending>();
    pending->Done = std::move(done);
    pending->Keep = std::move(keep);
    const auto timeout = m_Unit->GetInfo().CompletionTimeout;
    // Registered before the submission, so that a completion that runs inside submit finds its
    // entry to cancel. The weak pointer keeps the deadline list from holding the buffers once the
    // unit has let its completion go.
    pending->Deadline = CCompletionDeadlines::Instance().Add(
        CCompletionDeadlines::Clock::now() + timeout,
        [weak = std::weak_ptr<SPending>(pending), timeout] {
            const auto late = weak.lock();
            if (!late || late->Finished.exchange(true)) {
                return;
            }
            // Lives only for the call below, so a callback that needs the error later must copy
            // it.
            const CScsiExc error(CScsiExc::LogicalUnitFailure,
                                 "The logical unit did not complete an operation within [%1] ms.",
                                 util::str(timeout.count()));
            // Moved out so that what the callback captured goes with this call, although a slow
            // unit may hold the pending record much longer.
            auto call = std::move(late->Done);
            call(&error);
        });
    // The strong reference here is what keeps Keep, and with it the unit's buffers, alive until
    // the last copy of the completion goes.
    CUnitCompletion completion([pending](const CScsiExc* error) {
        if (pending->Finished.exchange(true)) {
            return;  // the deadline answered already
        }
        // The result does not matter: if the entry was already taken out to expire, its handler
        // finds Finished set and returns.
        CCompletionDeadlines::Instance().Cancel(pending->Deadline);
        auto call = std::move(pending->Done);
        call(error);
    });
    try {
        submit(completion);
    } catch (const CScsiExc& e) {
        // This may run done before Submit returns, so the caller must not hold a lock that done
        // takes.
        completion.Fail(e);
    } catch (const std::exception& e) {
        completion.Fail(CScsiExc::LogicalUnitFailure, e.what());
    } catch (...) {
        completion.Fail(CScsiExc::LogicalUnitFailure, "The logical unit's submission failed.");
    }
}

void CAsyncLunAdapter::Read(char* buffer, std::uint64_t offset, std::uint64_t count) {
    if (count == 0) {
        return;
    }
    // The unit fills this buffer and not the caller's, which may be gone by the time a late unit
    // writes. If ReadInto throws, the copy below is skipped and the caller's buffer stays as it
    // was.
    auto bounce =
        std::make_shared<cnt::array_t<char>>(static_cast<std::size_t>(count), cnt::uninitialized);
    ReadInto(bounce, offset);
    std::memcpy(buffer, bounce->data(), static_cast<std::size_t>(count));
}

void CAsyncLunAdapter::Write(const char* buffer, std::uint64_t offset, std::uint64_t count) {
    if (count == 0) {
        return;
    }
    // The unit reads from the copy, so the caller may reuse its memory as soon as this returns or
    // throws.
    WriteFrom(Copy(buffer, count), 0, offset, count, false);
}

unsigned long CAsyncLunAdapter::GetSize() {
    return static_cast<unsigned long>(m_Unit->GetInfo().Size);
}

int CAsyncLunAdapter::GetBlockSize() {
    return m_Unit->GetInfo().BlockSize;
}

SLunCapabilities CAsyncLunAdapter::GetCapabilities() {
    // Read once, so that the fields filled in below come from the same GetInfo call.
    const SAsyncLunInfo info = m_Unit->GetInfo();
    SLunCapabilities capabilities;
    capabilities.volatileCache = info.VolatileCache;
    capabilities.canUnmap = info.CanUnmap;
    capabilities.mayBlock = true;  // every call waits for the unit's completion
    capabilities.storageKey = info.StorageId;
    capabilities.physicalBlockSize = info.PhysicalBlockSize;
    return capabilities;
}

void CAsyncLunAdapter::Unmap(std::uint64_t offset, std::uint64_t count) {
    if (count == 0) {
        return;
    }
    // Capturing by reference works because Run calls the lambda before it returns and does not
    // keep it. There is no buffer to hold, hence the empty list.
    Run([&](CUnitCompletion done) { m_Unit->SubmitUnmap(offset, count, std::move(done)); }, {});
}

void CAsyncLunAdapter::ReadInto(const Buffer& buffer, std::uint64_t offset) {
    // The buffer's size is the length of the read; a null or empty buffer reads nothing.
    const std::uint64_t count = buffer ? buffer->size() : 0;
    if (count == 0) {
        return;
    }
    Run(
        [&](CUnitCompletion done) {
            m_Unit->SubmitRead(buffer->data(), offset, count, std::move(done));
        },
        {buffer});
}

void CAsyncLunAdapter::WriteFrom(const Buffer& data,
                                 std::size_t dataOffset,
                                 std::uint64_t offset,
                                 std::uint64_t count,
                                 bool forceUnitAccess) {
    if (count == 0) {
        return;
    }
    Run(
        [&](CUnitCompletion done) {
            // dataOffset + count must lie within data: from offset 4096 of an 8192-byte buffer, at
            // most 4096 bytes can be written.
            m_Unit->SubmitWrite(data->data() + dataOffset, offset, count, forceUnitAccess,
                                std::move(done));
        },
        {data});
}

void CAsyncLunAdapter::FlushRange(std::uint64_t offset, std::uint64_t count) {
    // A zero count goes on to the unit here, where Unmap and the writes return early.
    Run([&](CUnitCompletion done) { m_Unit->SubmitFlush(offset, count, std::move(done)); }, {});
}

void CAsyncLunAdapter::WriteZeroes(std::uint64_t offset, std::uint64_t count) {
    if (count == 0) {
        return;
    }
    Run([&](CUnitCompletion done) { m_Unit->SubmitWriteZeroes(offset, count, std::move(done)); },
        {});
}

void CAsyncLunAdapter::CompareAndWrite(const Buffer& data,
                                       std::uint64_t offset,
                                       std::uint64_t count) {
    Run(
        [&](CUnitCompletion done) {
            // data must hold twice count bytes: for a count of 512, bytes 0 to 511 are compared
            // and 512 to 1023 are written.
            m_Unit->SubmitCompareAndWrite(data->data(), data->data() + count, offset, count,
                                          std::move(done));
        },
        {data});
}

void CAsyncLunAdapter::WriteSame(const Buffer& block, std::uint64_t offset, std::uint64_t count) {
    if (count == 0) {
        return;
    }
    Run(
        [&](CUnitCompletion done) {
            // Only the block's address is passed, without a length, so block must hold a full
            // block of the unit's size; count is the range to cover.
            m_Unit->SubmitWriteSame(block->data(), offset, count, std::move(done));
        },
        {block});
}

}  // namespace iscsilib::target

#include "iscsilib/AsyncFileLunDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "iscsilib/ScsiExc.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"

#ifdef ISCSILIB_HAVE_LIBURING
#include <liburing.h>
#endif

namespace iscsilib::devices {
namespace {

std::string ErrnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The most one read or write entry asks for; the rest follows when it completes.
constexpr std::uint64_t kMaxChunk = 1ULL << 30;

// Direct transfers start, end and sit in memory on this boundary (the largest logical block
// size of disks); others go through the page cache.
constexpr std::uint64_t kDirectAlign = 4096;

// What WRITE SAME of zeros writes where the file cannot punch holes.
const std::vector<char>& Zeros() {
    static const std::vector<char> zeros(1 << 20, 0);
    return zeros;
}

}  // namespace

// One submitted operation and where it has got to.
struct CAsyncFileLunDevice::SOperation {
    enum class EKind { Read, Write, WriteZeros, Flush, Punch, PunchSync };

    ~SOperation() { std::free(Aligned); }

    EKind Kind;
    char* Buffer;  // the caller's; null for the kinds without data
    std::uint64_t Offset;
    std::uint64_t Count;
    std::uint64_t Done = 0;  // bytes transferred so far
    target::CUnitCompletion Completion;
    char* Aligned = nullptr;  // the transfer's own copy, for the direct descriptor
    bool Direct = false;      // the entry in the kernel went to the direct descriptor
};

#ifdef ISCSILIB_HAVE_LIBURING

struct CAsyncFileLunDevice::SRing {
    io_uring Ring{};
    int Wake = -1;                // eventfd: submitters tell the ring's thread there is work
    std::uint64_t WakeCount = 0;  // what the outstanding read of Wake reads into
};

namespace {

// The tag of the entry that reads the wake-up eventfd (operations' tags are their addresses).
char kWakeTag;

// The ring's thread is the only one that enters the kernel for it. Completions' kernel work
// then runs when that thread waits for them, in batches, instead of interrupting whichever
// thread submitted; kernels before 6.1 refuse these flags and get a plain ring.
int SetUpRing(unsigned entries, io_uring& ring) {
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    int rc = io_uring_queue_init_params(entries, &ring, &params);
    if (rc == -EINVAL) {
        params = io_uring_params{};
        rc = io_uring_queue_init_params(entries, &ring, &params);
    }
    return rc;
}

}  // namespace

bool CAsyncFileLunDevice::IsSupported() {
    static const bool supported = [] {
        io_uring ring{};
        if (io_uring_queue_init(2, &ring, 0) != 0) {
            return false;
        }
        // fallocate entries came later than reads and writes (5.6): ask for every kind used.
        io_uring_probe* probe = io_uring_get_probe_ring(&ring);
        const bool all = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_READ) &&
                         io_uring_opcode_supported(probe, IORING_OP_WRITE) &&
                         io_uring_opcode_supported(probe, IORING_OP_FSYNC) &&
                         io_uring_opcode_supported(probe, IORING_OP_FALLOCATE);
        if (probe != nullptr) {
            io_uring_free_probe(probe);
        }
        io_uring_queue_exit(&ring);
        return all;
    }();
    return supported;
}

CAsyncFileLunDevice::CAsyncFileLunDevice(std::shared_ptr<CFileLunDevice> file, unsigned depth)
    : m_File(std::move(file)), m_Depth(std::max(1u, depth)), m_Ring(std::make_unique<SRing>()) {
    if (!IsSupported()) {
        throw exc::CRuntimeExc("io_uring is not available for logical unit file [%1].",
                               m_File->GetPath());
    }
    // A descriptor of its own with O_DIRECT: buffered writes to one file are run one at a time
    // by io_uring's workers (they take the file's lock), direct ones side by side. O_DSYNC
    // keeps every write stable when it completes. File systems without direct I/O (tmpfs)
    // refuse it: then every transfer goes through the file unit's own descriptor.
    m_DirectFd = ::open(m_File->GetPath().c_str(), O_RDWR | O_DIRECT | O_DSYNC | O_CLOEXEC);
    if (m_DirectFd < 0) {
        m_DirectFd = ::open(m_File->GetPath().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    }
    m_Ring->Wake = ::eventfd(0, EFD_CLOEXEC);
    if (m_Ring->Wake < 0) {
        const int error = errno;
        CloseDescriptors();
        throw exc::CRuntimeExc("io_uring is not available for logical unit file [%1]: [%2].",
                               m_File->GetPath(), ErrnoText(error));
    }
    // The ring is set up by its own thread, which is the only one that submits to it; room
    // for the operations and the read of the wake-up eventfd.
    std::promise<int> ready;
    std::future<int> setUp = ready.get_future();
    m_Reaper = std::thread([this, &ready] {
        pthread_setname_np(pthread_self(), "unit io_uring");
        const int rc = SetUpRing(m_Depth + 1, m_Ring->Ring);
        ready.set_value(rc);
        if (rc == 0) {
            Reap();
            io_uring_queue_exit(&m_Ring->Ring);
        }
    });
    const int rc = setUp.get();
    if (rc != 0) {
        m_Reaper.join();
        CloseDescriptors();
        throw exc::CRuntimeExc("io_uring is not available for logical unit file [%1]: [%2].",
                               m_File->GetPath(), ErrnoText(-rc));
    }
}

CAsyncFileLunDevice::~CAsyncFileLunDevice() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stopping = true;
    }
    Wake();
    m_Reaper.join();
    CloseDescriptors();
}

void CAsyncFileLunDevice::CloseDescriptors() {
    if (m_DirectFd >= 0) {
        ::close(m_DirectFd);
    }
    if (m_Ring->Wake >= 0) {
        ::close(m_Ring->Wake);
    }
}

void CAsyncFileLunDevice::Wake() {
    const std::uint64_t one = 1;
    // Fails only when the counter is about to overflow, and then the ring's thread has a
    // wake-up waiting anyway.
    [[maybe_unused]] const ssize_t written = ::write(m_Ring->Wake, &one, sizeof(one));
}

io_uring_sqe* CAsyncFileLunDevice::TakeEntry() {
    io_uring_sqe* sqe = io_uring_get_sqe(&m_Ring->Ring);
    while (sqe == nullptr) {  // the ring holds every entry in flight; this is rare
        io_uring_submit(&m_Ring->Ring);
        sqe = io_uring_get_sqe(&m_Ring->Ring);
    }
    return sqe;
}

void CAsyncFileLunDevice::Prepare(SOperation* operation) {
    io_uring_sqe* const sqe = TakeEntry();
    const std::uint64_t at = operation->Offset + operation->Done;
    const auto chunk =
        static_cast<unsigned>(std::min(operation->Count - operation->Done, kMaxChunk));
    // The rest of a short direct transfer that no longer sits on the boundary goes buffered.
    const bool direct =
        operation->Aligned != nullptr && m_Direct.load() && ((at | chunk) % kDirectAlign) == 0;
    if (!direct && operation->Aligned != nullptr) {
        // From here on buffered, into and out of the caller's buffer: what the direct entries
        // read so far moves there first.
        if (operation->Kind == SOperation::EKind::Read) {
            std::memcpy(operation->Buffer, operation->Aligned, operation->Done);
        }
        std::free(operation->Aligned);
        operation->Aligned = nullptr;
    }
    const int fd = direct ? m_DirectFd : m_File->GetFd();
    char* const data = (direct ? operation->Aligned : operation->Buffer) + operation->Done;
    switch (operation->Kind) {
        case SOperation::EKind::Read:
            io_uring_prep_read(sqe, fd, data, chunk, at);
            break;
        case SOperation::EKind::Write:
            // Both descriptors are O_DSYNC: the data is on stable storage when the entry
            // completes.
            io_uring_prep_write(sqe, fd, data, chunk, at);
            break;
        case SOperation::EKind::WriteZeros:
            io_uring_prep_write(
                sqe, fd, Zeros().data(),
                static_cast<unsigned>(std::min<std::uint64_t>(chunk, Zeros().size())), at);
            break;
        case SOperation::EKind::Flush:
        case SOperation::EKind::PunchSync:
            io_uring_prep_fsync(sqe, fd, IORING_FSYNC_DATASYNC);
            break;
        case SOperation::EKind::Punch:
            io_uring_prep_fallocate(sqe, fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                    static_cast<off_t>(operation->Offset),
                                    static_cast<off_t>(operation->Count));
            break;
    }
    io_uring_sqe_set_data(sqe, operation);
    operation->Direct = direct;
}

void CAsyncFileLunDevice::Start(std::unique_ptr<SOperation> operation) {
    const bool transfer =
        operation->Kind == SOperation::EKind::Read || operation->Kind == SOperation::EKind::Write;
    if (transfer && m_DirectFd >= 0 && m_Direct.load() &&
        ((operation->Offset | operation->Count) % kDirectAlign) == 0) {
        void* aligned = nullptr;
        if (::posix_memalign(&aligned, kDirectAlign, operation->Count) == 0) {
            operation->Aligned = static_cast<char*>(aligned);
            if (operation->Kind == SOperation::EKind::Write) {
                std::memcpy(operation->Aligned, operation->Buffer, operation->Count);
            }
        }
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Stopping) {
            operation->Completion.Fail(target::CScsiExc::LogicalUnitNotReady,
                                       "The logical unit file is being closed.");
            return;
        }
        m_Queue.push_back(std::move(operation));
        // One wake-up until the ring's thread takes the queue: at depth, operations that
        // arrive while it works go with its next submission, without a system call here.
        wake = !m_WakePending;
        m_WakePending = true;
    }
    if (wake) {
        Wake();
    }
}

void CAsyncFileLunDevice::ArmWake() {
    io_uring_sqe* const sqe = TakeEntry();
    io_uring_prep_read(sqe, m_Ring->Wake, &m_Ring->WakeCount, sizeof(m_Ring->WakeCount), 0);
    io_uring_sqe_set_data(sqe, &kWakeTag);
}

void CAsyncFileLunDevice::Reap() {
    std::deque<std::unique_ptr<SOperation>> waiting;  // submitted, not yet in the kernel
    std::vector<std::pair<std::unique_ptr<SOperation>, std::string>> finished;
    unsigned inKernel = 0;
    bool stopping = false;
    ArmWake();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_WakePending = false;
            stopping = m_Stopping;
            for (auto& operation : m_Queue) {
                waiting.push_back(std::move(operation));
            }
            m_Queue.clear();
        }
        if (stopping) {
            // Those not yet in the kernel fail as their completions go; those in it finish.
            waiting.clear();
            if (inKernel == 0) {
                return;
            }
        }
        while (inKernel < m_Depth && !waiting.empty()) {
            ++inKernel;
            Prepare(waiting.front().release());
            waiting.pop_front();
        }
        // Everything prepared goes to the kernel in one call, which then waits for the first
        // completion (or the wake-up).
        int rc = io_uring_submit_and_wait(&m_Ring->Ring, 1);
        if (rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY) {
            // The ring is unusable; nothing else can be done with what is in it.
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Stopping) {
                return;
            }
            continue;
        }
        io_uring_cqe* cqe = nullptr;
        unsigned seen = 0;
        unsigned head = 0;
        io_uring_for_each_cqe(&m_Ring->Ring, head, cqe) {
            ++seen;
            void* const tag = io_uring_cqe_get_data(cqe);
            const int res = cqe->res;
            if (tag == &kWakeTag) {
                ArmWake();
                continue;
            }
            std::unique_ptr<SOperation> operation(static_cast<SOperation*>(tag));
            bool again = false;  // the operation has another step
            std::string failure;
            if (res == -EINTR || res == -EAGAIN) {
                again = true;
            } else if (res == -EINVAL && operation->Direct) {
                // The file system takes no direct transfers of this alignment: buffered from
                // now on.
                m_Direct = false;
                again = true;
            } else if (res < 0) {
                failure = ErrnoText(-res);
            } else if (operation->Kind == SOperation::EKind::Read ||
                       operation->Kind == SOperation::EKind::Write ||
                       operation->Kind == SOperation::EKind::WriteZeros) {
                if (res == 0) {
                    failure = operation->Kind == SOperation::EKind::Read
                                  ? "the file ends before the range asked for"
                                  : "no space left";
                } else {
                    operation->Done += static_cast<std::uint64_t>(res);
                    again = operation->Done < operation->Count;
                }
            } else if (operation->Kind == SOperation::EKind::Punch) {
                operation->Kind = SOperation::EKind::PunchSync;  // the hole is kept across a crash
                again = true;
            }
            if (again) {
                Prepare(operation.release());
            } else {
                --inKernel;
                finished.emplace_back(std::move(operation), std::move(failure));
            }
        }
        io_uring_cq_advance(&m_Ring->Ring, seen);
        // Handed on outside the ring's work; the completions only post to the library.
        for (auto& [operation, failure] : finished) {
            Finish(*operation, failure);
        }
        finished.clear();
    }
}

void CAsyncFileLunDevice::Finish(SOperation& operation, const std::string& failure) {
    if (failure.empty()) {
        if (operation.Kind == SOperation::EKind::Read && operation.Aligned != nullptr) {
            std::memcpy(operation.Buffer, operation.Aligned, operation.Count);
        }
        operation.Completion.Complete();
        return;
    }
    static const char* const kWhat[] = {"read",  "write", "write zeros to",
                                        "flush", "unmap", "unmap"};
    operation.Completion.Fail(target::CScsiExc(
        target::CScsiExc::LogicalUnitFailure,
        util::str_format("Failed to [%1] [%2] bytes at byte [%3] of logical unit file [%4]: [%5].",
                         {kWhat[static_cast<int>(operation.Kind)], util::str(operation.Count),
                          util::str(operation.Offset), m_File->GetPath(), failure})));
}

#else  // built without liburing: the host serves the file unit on the pool

struct CAsyncFileLunDevice::SRing {};

bool CAsyncFileLunDevice::IsSupported() {
    return false;
}

CAsyncFileLunDevice::CAsyncFileLunDevice(std::shared_ptr<CFileLunDevice> file, unsigned depth)
    : m_File(std::move(file)), m_Depth(depth) {
    throw exc::CRuntimeExc("io_uring is not available for logical unit file [%1].",
                           m_File->GetPath());
}

CAsyncFileLunDevice::~CAsyncFileLunDevice() = default;

void CAsyncFileLunDevice::Start(std::unique_ptr<SOperation> operation) {
    operation->Completion.Fail(target::CScsiExc::LogicalUnitNotReady, "Built without io_uring.");
}

#endif

target::SAsyncLunInfo CAsyncFileLunDevice::GetInfo() {
    target::SAsyncLunInfo info;
    const auto block = static_cast<std::uint64_t>(m_File->GetBlockSize());
    info.Size = m_File->GetSize() / block * block;  // initiators address whole blocks only
    info.BlockSize = m_File->GetBlockSize();
    const target::SLunCapabilities file = m_File->GetCapabilities();
    info.CanUnmap = file.canUnmap;
    info.PhysicalBlockSize = file.physicalBlockSize;
    // A local file answers within moments; a disk that stops answering for longer than this
    // has failed, as far as a reset is concerned.
    info.CompletionTimeout = std::chrono::seconds(30);
    info.StorageId = file.storageKey;
    return info;
}

bool CAsyncFileLunDevice::CheckRange(std::uint64_t offset,
                                     std::uint64_t count,
                                     target::CUnitCompletion& done) {
    const std::uint64_t size = m_File->GetSize();
    if (offset > size || count > size - offset) {
        done.Fail(target::CScsiExc(target::CScsiExc::LbaOutOfRange,
                                   "[%1] bytes from byte [%2] on lie beyond the end of the "
                                   "logical unit file.",
                                   util::str(count), util::str(offset)));
        return false;
    }
    if (count == 0) {
        done.Complete();
        return false;
    }
    return true;
}

void CAsyncFileLunDevice::SubmitRead(char* buffer,
                                     std::uint64_t offset,
                                     std::uint64_t count,
                                     target::CUnitCompletion done) {
    if (CheckRange(offset, count, done)) {
        Start(std::unique_ptr<SOperation>(
            new SOperation{SOperation::EKind::Read, buffer, offset, count, 0, std::move(done)}));
    }
}

void CAsyncFileLunDevice::SubmitWrite(const char* buffer,
                                      std::uint64_t offset,
                                      std::uint64_t count,
                                      bool /*forceUnitAccess: every write is stable already*/,
                                      target::CUnitCompletion done) {
    if (CheckRange(offset, count, done)) {
        // Only read from: the write entry takes the buffer as const.
        Start(std::unique_ptr<SOperation>(new SOperation{SOperation::EKind::Write,
                                                         const_cast<char*>(buffer), offset, count,
                                                         0, std::move(done)}));
    }
}

void CAsyncFileLunDevice::SubmitFlush(std::uint64_t /*offset*/,
                                      std::uint64_t /*count*/,
                                      target::CUnitCompletion done) {
    Start(std::unique_ptr<SOperation>(
        new SOperation{SOperation::EKind::Flush, nullptr, 0, 0, 0, std::move(done)}));
}

void CAsyncFileLunDevice::SubmitUnmap(std::uint64_t offset,
                                      std::uint64_t count,
                                      target::CUnitCompletion done) {
    if (!m_File->GetCapabilities().canUnmap) {
        done.Fail(target::CScsiExc::InvalidOpCode, "The logical unit file cannot unmap.");
        return;
    }
    if (CheckRange(offset, count, done)) {
        Start(std::unique_ptr<SOperation>(
            new SOperation{SOperation::EKind::Punch, nullptr, offset, count, 0, std::move(done)}));
    }
}

void CAsyncFileLunDevice::SubmitWriteZeroes(std::uint64_t offset,
                                            std::uint64_t count,
                                            target::CUnitCompletion done) {
    if (CheckRange(offset, count, done)) {
        const auto kind = m_File->GetCapabilities().canUnmap ? SOperation::EKind::Punch
                                                             : SOperation::EKind::WriteZeros;
        Start(std::unique_ptr<SOperation>(
            new SOperation{kind, nullptr, offset, count, 0, std::move(done)}));
    }
}

void CAsyncFileLunDevice::SubmitCompareAndWrite(const char* /*compare*/,
                                                const char* /*data*/,
                                                std::uint64_t /*offset*/,
                                                std::uint64_t /*count*/,
                                                target::CUnitCompletion done) {
    done.Fail(target::CScsiExc::InvalidOpCode,
              "The logical unit file has no atomic COMPARE AND WRITE.");
}

void CAsyncFileLunDevice::SubmitWriteSame(const char* /*block*/,
                                          std::uint64_t /*offset*/,
                                          std::uint64_t /*count*/,
                                          target::CUnitCompletion done) {
    done.Fail(target::CScsiExc::InvalidOpCode, "The logical unit file has no WRITE SAME.");
}

}  // namespace iscsilib::devices

#include "RbdLunDevice.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <rados/librados.h>
#include <rbd/librbd.h>
#include <stdexcept>

#include "iscsilib/ScsiExc.h"

namespace iscsihost {

using iscsilib::target::CScsiExc;
using iscsilib::target::CUnitCompletion;

struct CRbdLunDevice::SImage {
    rados_ioctx_t Io = nullptr;
    rbd_image_t Image = nullptr;
    std::atomic<std::uint64_t> Size{0};  // whole blocks; follows a resize in the cluster
    std::uint64_t Watch = 0;             // the header watch's handle
    bool Watched = false;
    std::uint64_t ObjectSize = 0;
    int BlockSize = 512;
    std::string StorageId;
    std::chrono::seconds Timeout{5};
};

namespace {

std::string Text(int rc) {
    return std::strerror(rc < 0 ? -rc : rc);
}

// One submission, of one or more librbd calls; the last call to finish completes it. Lives
// until then, also when the library stopped waiting.
struct SOperation {
    SOperation(CUnitCompletion completion, const char* what, std::uint64_t offset, int parts)
        : Done(std::move(completion)), What(what), Offset(offset), Parts(parts) {}

    // On librbd's thread: records the result and, for the last part, hands it on. Never
    // blocks: the completion only wakes or posts to the library.
    void Finish(ssize_t rc) {
        if (rc < 0) {
            int expected = 0;
            Error.compare_exchange_strong(expected, static_cast<int>(rc));
        }
        if (Parts.fetch_sub(1) != 1) {
            return;
        }
        const int error = Error.load();
        if (error == 0) {
            Done.Complete();
        } else if (error == -EILSEQ) {
            // librbd reports the image offset of the first byte that differed.
            const std::uint64_t at = Mismatch >= Offset ? Mismatch - Offset : Mismatch;
            Done.Fail(CScsiExc(CScsiExc::Miscompare, "Byte [%1] of the compared blocks differs.",
                               std::to_string(at))
                          .SetInformation(static_cast<std::uint32_t>(at)));
        } else if (error == -ETIMEDOUT || error == -ESHUTDOWN || error == -ENOTCONN) {
            Done.Fail(CScsiExc(CScsiExc::LogicalUnitNotReady,
                               "The Ceph cluster did not answer an RBD [%1]: [%2].", What,
                               Text(error)));
        } else {
            Done.Fail(CScsiExc(std::strcmp(What, "read") == 0 ? CScsiExc::UnrecoveredReadError
                                                              : CScsiExc::WriteError,
                               "RBD [%1] failed: [%2].", What, Text(error)));
        }
        delete this;
    }

    CUnitCompletion Done;
    const char* What;
    std::uint64_t Offset;
    std::uint64_t Mismatch = 0;  // written by librbd for COMPARE AND WRITE
    std::atomic<int> Parts;
    std::atomic<int> Error{0};
};

void OnComplete(rbd_completion_t completion, void* argument) {
    const ssize_t rc = rbd_aio_get_return_value(completion);
    rbd_aio_release(completion);
    static_cast<SOperation*>(argument)->Finish(rc);
}

// On librbd's thread when the image's header changed: takes the size again, in whole blocks.
void OnHeaderChange(void* argument) {
    auto* image = static_cast<CRbdLunDevice::SImage*>(argument);
    std::uint64_t size = 0;
    if (rbd_get_size(image->Image, &size) == 0) {
        const auto block = static_cast<std::uint64_t>(image->BlockSize);
        image->Size = size / block * block;
    }
}

// Starts one librbd call for operation; a call refused at once finishes its part at once.
template <class Start>
void Launch(SOperation* operation, Start start) {
    rbd_completion_t completion = nullptr;
    int rc = rbd_aio_create_completion(operation, OnComplete, &completion);
    if (rc < 0) {
        operation->Finish(rc);
        return;
    }
    rc = start(completion);
    if (rc < 0) {
        rbd_aio_release(completion);
        operation->Finish(rc);
    }
}

// Waits at most timeout for what runs on a thread of its own; false when it did not end.
template <class Work>
bool Bounded(std::chrono::seconds timeout, Work work) {
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    std::thread([work, finished] {
        work();
        finished->set_value();
    }).detach();
    return done.wait_for(timeout) == std::future_status::ready;
}

}  // namespace

CRbdLunDevice::CRbdLunDevice(std::shared_ptr<CRbdCluster> cluster,
                             const std::string& pool,
                             const std::string& image,
                             int blockSize)
    : m_Cluster(std::move(cluster)), m_Image(std::make_shared<SImage>()) {
    m_Image->BlockSize = blockSize;
    m_Image->Timeout = m_Cluster->GetSettings().timeout;
    m_Image->StorageId = "rbd:" + m_Cluster->GetFsid() + "/" + pool + "/" + image;
    int rc = rados_ioctx_create(static_cast<rados_t>(m_Cluster->GetHandle()), pool.c_str(),
                                &m_Image->Io);
    if (rc < 0) {
        throw std::runtime_error("cannot open pool " + pool + ": " + Text(rc));
    }
    rc = rbd_open(m_Image->Io, image.c_str(), &m_Image->Image, nullptr);
    if (rc < 0) {
        rados_ioctx_destroy(m_Image->Io);
        throw std::runtime_error("cannot open RBD image " + pool + "/" + image + ": " + Text(rc));
    }
    rbd_image_info_t info{};
    rc = rbd_stat(m_Image->Image, &info, sizeof(info));
    if (rc < 0 || info.size < static_cast<std::uint64_t>(blockSize)) {
        rbd_close(m_Image->Image);
        rados_ioctx_destroy(m_Image->Io);
        throw std::runtime_error("RBD image " + pool + "/" + image +
                                 (rc < 0 ? ": " + Text(rc) : " is smaller than one block"));
    }
    // Initiators address whole blocks only.
    m_Image->Size =
        info.size / static_cast<std::uint64_t>(blockSize) * static_cast<std::uint64_t>(blockSize);
    m_Image->ObjectSize = info.obj_size;
    // A resize in the cluster reaches initiators as CAPACITY DATA HAS CHANGED.
    m_Image->Watched =
        rbd_update_watch(m_Image->Image, &m_Image->Watch, OnHeaderChange, m_Image.get()) == 0;
}

CRbdLunDevice::~CRbdLunDevice() {
    const std::shared_ptr<SImage> image = m_Image;
    const bool closed = Bounded(image->Timeout, [image] {
        if (image->Watched) {
            rbd_update_unwatch(image->Image, image->Watch);
        }
        rbd_close(image->Image);
        rados_ioctx_destroy(image->Io);
    });
    if (!closed) {
        m_Cluster->Abandon();
    }
}

iscsilib::target::SAsyncLunInfo CRbdLunDevice::GetInfo() {
    iscsilib::target::SAsyncLunInfo info;
    info.Size = m_Image->Size.load();
    info.BlockSize = m_Image->BlockSize;
    info.CanUnmap = true;
    // librbd compares and writes one 512-byte sector atomically, and refuses more; units of
    // larger blocks leave COMPARE AND WRITE to the library (atomic within this host only).
    info.AtomicCompareAndWrite = m_Image->BlockSize == 512;
    info.MaxCompareAndWriteBytes = 512;
    info.WriteSame = true;
    // librbd fails an operation the cluster does not answer after the timeout (it has been
    // seen to take a second more); twice that, and a little, is the bound for resets.
    info.CompletionTimeout =
        std::chrono::milliseconds(2 * m_Image->Timeout + std::chrono::seconds(2));
    info.StorageId = m_Image->StorageId;
    return info;
}

void CRbdLunDevice::SubmitRead(char* buffer,
                               std::uint64_t offset,
                               std::uint64_t count,
                               CUnitCompletion done) {
    auto* operation = new SOperation(std::move(done), "read", offset, 1);
    Launch(operation, [&](rbd_completion_t c) {
        return rbd_aio_read(m_Image->Image, offset, count, buffer, c);
    });
}

void CRbdLunDevice::SubmitWrite(const char* buffer,
                                std::uint64_t offset,
                                std::uint64_t count,
                                bool /*forceUnitAccess: with the cache off, a write is stable*/,
                                CUnitCompletion done) {
    auto* operation = new SOperation(std::move(done), "write", offset, 1);
    Launch(operation, [&](rbd_completion_t c) {
        return rbd_aio_write(m_Image->Image, offset, count, buffer, c);
    });
}

void CRbdLunDevice::SubmitFlush(std::uint64_t /*offset*/,
                                std::uint64_t /*count*/,
                                CUnitCompletion done) {
    auto* operation = new SOperation(std::move(done), "flush", 0, 1);
    Launch(operation, [&](rbd_completion_t c) { return rbd_aio_flush(m_Image->Image, c); });
}

void CRbdLunDevice::SubmitUnmap(std::uint64_t offset, std::uint64_t count, CUnitCompletion done) {
    const std::uint64_t object = m_Image->ObjectSize;
    const std::uint64_t end = offset + count;
    const std::uint64_t first = object == 0 ? end : (offset + object - 1) / object * object;
    const std::uint64_t last = object == 0 ? end : end / object * object;
    if (first >= last) {  // no whole object in the range
        SubmitWriteZeroes(offset, count, std::move(done));
        return;
    }
    const int parts = 1 + (first > offset ? 1 : 0) + (end > last ? 1 : 0);
    auto* operation = new SOperation(std::move(done), "unmap", offset, parts);
    rbd_image_t image = m_Image->Image;
    if (first > offset) {
        Launch(operation, [&](rbd_completion_t c) {
            return rbd_aio_write_zeroes(image, offset, first - offset, c, 0, 0);
        });
    }
    if (end > last) {
        Launch(operation, [&](rbd_completion_t c) {
            return rbd_aio_write_zeroes(image, last, end - last, c, 0, 0);
        });
    }
    Launch(operation,
           [&](rbd_completion_t c) { return rbd_aio_discard(image, first, last - first, c); });
}

void CRbdLunDevice::SubmitWriteZeroes(std::uint64_t offset,
                                      std::uint64_t count,
                                      CUnitCompletion done) {
    auto* operation = new SOperation(std::move(done), "write zeroes", offset, 1);
    Launch(operation, [&](rbd_completion_t c) {
        return rbd_aio_write_zeroes(m_Image->Image, offset, count, c, 0, 0);
    });
}

void CRbdLunDevice::SubmitCompareAndWrite(const char* compare,
                                          const char* data,
                                          std::uint64_t offset,
                                          std::uint64_t count,
                                          CUnitCompletion done) {
    auto* operation = new SOperation(std::move(done), "compare and write", offset, 1);
    Launch(operation, [&](rbd_completion_t c) {
        return static_cast<int>(rbd_aio_compare_and_write(m_Image->Image, offset, count, compare,
                                                          data, c, &operation->Mismatch, 0));
    });
}

void CRbdLunDevice::SubmitWriteSame(const char* block,
                                    std::uint64_t offset,
                                    std::uint64_t count,
                                    CUnitCompletion done) {
    auto* operation = new SOperation(std::move(done), "write same", offset, 1);
    Launch(operation, [&](rbd_completion_t c) {
        return rbd_aio_writesame(m_Image->Image, offset, count, block,
                                 static_cast<std::size_t>(m_Image->BlockSize), c, 0);
    });
}

}  // namespace iscsihost

// CRbdLunDevice: a logical unit over an RBD image of a Ceph cluster, through librbd's
// asynchronous calls. Every operation is started at once and ends in librbd's completion
// callback, on librbd's own threads; the callback only hands the result to the library's
// completion, which never blocks, so one slow command does not delay the others.
//
// The size is the image's, followed through librbd's header watch when the image is resized.
// The cluster connection (CRbdCluster) is shared by every RBD unit of the host. librbd's cache
// is off, so a write is in the cluster when it completes (no volatile cache: WCE 0, FUA and
// SYNCHRONIZE CACHE have nothing to wait for beyond an rbd flush). COMPARE AND WRITE of 512-byte
// blocks is the cluster's own, atomic across every gateway that serves the image; librbd takes
// one sector at a time, so the Block Limits page says one block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "RbdCluster.h"
#include "iscsilib/IAsyncLunDevice.h"

namespace iscsihost {

class CRbdLunDevice : public iscsilib::target::IAsyncLunDevice {
public:
    // Opens POOL/IMAGE; raises std::runtime_error with librbd's error text when it cannot.
    CRbdLunDevice(std::shared_ptr<CRbdCluster> cluster,
                  const std::string& pool,
                  const std::string& image,
                  int blockSize);
    CRbdLunDevice(const CRbdLunDevice&) = delete;
    CRbdLunDevice& operator=(const CRbdLunDevice&) = delete;
    // Closes the image, waiting at most the cluster's timeout: librbd's close does not return
    // while the cluster is unreachable, and the host must still be able to stop.
    ~CRbdLunDevice() override;

    iscsilib::target::SAsyncLunInfo GetInfo() override;
    void SubmitRead(char* buffer,
                    std::uint64_t offset,
                    std::uint64_t count,
                    iscsilib::target::CUnitCompletion done) override;
    void SubmitWrite(const char* buffer,
                     std::uint64_t offset,
                     std::uint64_t count,
                     bool forceUnitAccess,
                     iscsilib::target::CUnitCompletion done) override;
    void SubmitFlush(std::uint64_t offset,
                     std::uint64_t count,
                     iscsilib::target::CUnitCompletion done) override;
    // Discards the whole objects of the range and writes zeros over the pieces at its ends: a
    // discard of part of an object does not zero it, and unmapped blocks must read as zeros.
    void SubmitUnmap(std::uint64_t offset,
                     std::uint64_t count,
                     iscsilib::target::CUnitCompletion done) override;
    void SubmitWriteZeroes(std::uint64_t offset,
                           std::uint64_t count,
                           iscsilib::target::CUnitCompletion done) override;
    void SubmitCompareAndWrite(const char* compare,
                               const char* data,
                               std::uint64_t offset,
                               std::uint64_t count,
                               iscsilib::target::CUnitCompletion done) override;
    void SubmitWriteSame(const char* block,
                         std::uint64_t offset,
                         std::uint64_t count,
                         iscsilib::target::CUnitCompletion done) override;

    struct SImage;  // the open image, shared with a close that outlives the wait

private:
    const std::shared_ptr<CRbdCluster> m_Cluster;
    std::shared_ptr<SImage> m_Image;  // shared with a close that outlives the wait
};

}  // namespace iscsihost

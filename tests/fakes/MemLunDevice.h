// CMemLunDevice: a logical unit in memory that records every call, for tests of the SCSI
// layer. It declares any size but stores only the pages written (other bytes read as zeros),
// does no range check of its own, and can be told to throw from a given call on.
// It reports no cache, no unmapping and that it may block unless told otherwise (SetCapabilities);
// CFlushingMemLunDevice reports a volatile cache and records flushes, CUnmappingMemLunDevice
// deallocates. Safe for concurrent calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include <iscsilib/ILunDevice.h>

namespace iscsilib::fakes {

enum class ELunOp { Read, Write, Flush, Unmap, GetSize, GetBlockSize };

struct SLunCall {
    ELunOp Op;
    const void* Buffer;  // as passed; null for a zero-length transfer
    std::uint64_t Offset;
    std::uint64_t Count;
};

class CMemLunDevice : public target::ILunDevice {
public:
    CMemLunDevice(std::uint64_t size, int blockSize) : m_Size(size), m_BlockSize(blockSize) {}

    void Read(char* buffer, std::uint64_t offset, std::uint64_t count) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        Record(ELunOp::Read, buffer, offset, count);
        Load(buffer, offset, count);
    }
    void Write(const char* buffer, std::uint64_t offset, std::uint64_t count) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        Record(ELunOp::Write, buffer, offset, count);
        Store(buffer, offset, count);
    }
    unsigned long GetSize() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        MaybeFail(ELunOp::GetSize);
        return m_Size;
    }
    int GetBlockSize() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        MaybeFail(ELunOp::GetBlockSize);
        return m_BlockSize;
    }

    target::SLunCapabilities GetCapabilities() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Capabilities;
    }
    void SetCapabilities(const target::SLunCapabilities& capabilities) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Capabilities = capabilities;
    }
    void Flush(std::uint64_t offset, std::uint64_t count) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        Record(ELunOp::Flush, nullptr, offset, count);
    }
    void Unmap(std::uint64_t offset, std::uint64_t count) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        Record(ELunOp::Unmap, nullptr, offset, count);
        Zero(offset, count);
    }

    // From the (skip + 1)-th call of op on, the call throws failure (after being recorded).
    void FailOn(ELunOp op, std::exception_ptr failure, int skip = 0) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Failures[op] = SFailure{std::move(failure), skip};
    }
    // Sets bytes without recording a call.
    void Preload(std::uint64_t offset, const std::vector<char>& bytes) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        Store(bytes.data(), offset, bytes.size());
    }
    std::vector<char> Contents(std::uint64_t offset, std::uint64_t count) const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<char> bytes(count);
        Load(bytes.data(), offset, count);
        return bytes;
    }
    // Reads, writes and flushes in call order.
    std::vector<SLunCall> Calls() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls;
    }

protected:
    // Sets count bytes from offset on to zero; pages wholly inside are dropped.
    void Zero(std::uint64_t offset, std::uint64_t count) {
        for (std::uint64_t done = 0; done < count;) {
            const std::uint64_t at = offset + done;
            const std::uint64_t n = std::min(count - done, kPage - at % kPage);
            const auto it = m_Pages.find(at / kPage);
            if (it != m_Pages.end()) {
                if (n == kPage) {
                    m_Pages.erase(it);
                } else {
                    std::memset(it->second.data() + at % kPage, 0, n);
                }
            }
            done += n;
        }
    }
    std::size_t PageCount() const { return m_Pages.size(); }

    void Record(ELunOp op, const void* buffer, std::uint64_t offset, std::uint64_t count) {
        m_Calls.push_back(SLunCall{op, buffer, offset, count});
        MaybeFail(op);
    }

    mutable std::mutex m_Mutex;
    target::SLunCapabilities m_Capabilities;  // guarded by m_Mutex

private:
    struct SFailure {
        std::exception_ptr Failure;
        int Skip = 0;
    };

    void MaybeFail(ELunOp op) {
        const auto it = m_Failures.find(op);
        if (it == m_Failures.end()) {
            return;
        }
        if (it->second.Skip > 0) {
            --it->second.Skip;
            return;
        }
        std::rethrow_exception(it->second.Failure);
    }
    // The bytes live in pages of kPage bytes, created when first written.
    static constexpr std::uint64_t kPage = 4096;

    void Store(const char* buffer, std::uint64_t offset, std::uint64_t count) {
        for (std::uint64_t done = 0; done < count;) {
            const std::uint64_t at = offset + done;
            const std::uint64_t n = std::min(count - done, kPage - at % kPage);
            auto& page = m_Pages[at / kPage];
            page.resize(kPage, 0);
            std::memcpy(page.data() + at % kPage, buffer + done, n);
            done += n;
        }
    }
    void Load(char* buffer, std::uint64_t offset, std::uint64_t count) const {
        for (std::uint64_t done = 0; done < count;) {
            const std::uint64_t at = offset + done;
            const std::uint64_t n = std::min(count - done, kPage - at % kPage);
            const auto it = m_Pages.find(at / kPage);
            if (it == m_Pages.end()) {
                std::memset(buffer + done, 0, n);
            } else {
                std::memcpy(buffer + done, it->second.data() + at % kPage, n);
            }
            done += n;
        }
    }

    const std::uint64_t m_Size;
    const int m_BlockSize;
    std::map<std::uint64_t, std::vector<char>> m_Pages;  // guarded by m_Mutex
    std::vector<SLunCall> m_Calls;                       // guarded by m_Mutex
    std::map<ELunOp, SFailure> m_Failures;               // guarded by m_Mutex
};

class CFlushingMemLunDevice : public CMemLunDevice {
public:
    CFlushingMemLunDevice(std::uint64_t size, int blockSize) : CMemLunDevice(size, blockSize) {
        m_Capabilities.volatileCache = true;
    }
};

class CUnmappingMemLunDevice : public CMemLunDevice {
public:
    CUnmappingMemLunDevice(std::uint64_t size, int blockSize) : CMemLunDevice(size, blockSize) {
        m_Capabilities.canUnmap = true;
    }

    void SetCanUnmap(bool can) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Capabilities.canUnmap = can;
    }
    // Pages of 4 KiB that hold written data.
    std::size_t StoredPages() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return PageCount();
    }
};

}  // namespace iscsilib::fakes

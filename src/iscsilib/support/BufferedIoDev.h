// io::buffered_io_dev_t: collects writes and hands them to the underlying device in one gather
// write at FlushOutp(). It keeps references to the written bytes, not copies: they must stay
// valid and unchanged until the flush. Reads pass straight through.
#pragma once

#include <array>
#include <memory>
#include <sys/uio.h>

#include "iscsilib/support/IoDev.h"

namespace iscsilib::io {

class buffered_io_dev_t : public io_dev_t {
public:
    explicit buffered_io_dev_t(std::shared_ptr<io_dev_t> device) : m_Device(std::move(device)) {}
    buffered_io_dev_t(const buffered_io_dev_t&) = delete;
    buffered_io_dev_t& operator=(const buffered_io_dev_t&) = delete;

    std::size_t read(void* buffer, std::size_t count) override {
        return m_Device->read(buffer, count);
    }
    std::size_t write(const void* buffer, std::size_t count) override;
    void close() override { m_Device->close(); }

    // Passes everything written since the last flush to the device.
    void FlushOutp();

private:
    // Header, data and padding of several PDUs; far below the system's IOV_MAX.
    static constexpr int kMaxPieces = 64;

    std::shared_ptr<io_dev_t> m_Device;
    std::array<iovec, kMaxPieces> m_Pieces{};
    int m_Count = 0;
};

}  // namespace iscsilib::io

// io::io_dev_t: a blocking byte-stream device (socket, memory).
#pragma once

#include <cstddef>
#include <sys/uio.h>

namespace iscsilib::io {

class io_dev_t {
public:
    virtual ~io_dev_t() = default;

    // Reads up to count bytes and returns the number read. Stream devices (sockets) deliver
    // exactly count bytes or throw; a memory device returns fewer at its end.
    virtual std::size_t read(void* buffer, std::size_t count) = 0;
    // Writes all count bytes or throws.
    virtual std::size_t write(const void* buffer, std::size_t count) = 0;
    // Writes the pieces in order, all or throws. Devices that can gather (sockets) hand them
    // on in one system call; the default writes them one by one.
    virtual void writev(const iovec* pieces, int count);
    // Makes blocked and later reads and writes fail. May be called from any thread, repeatedly.
    virtual void close() {}
};

}  // namespace iscsilib::io

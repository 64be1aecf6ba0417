// io::binary_stream_tt: typed reads and writes over a device; a short read or write raises an
// error. io::mem_stream_tt is a binary stream over its own memory device.
#pragma once

#include <memory>
#include <type_traits>

#include "iscsilib/support/IoDev.h"
#include "iscsilib/support/MemDev.h"
#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::io {

namespace detail {

// Reads exactly count bytes or raises "Failed to retrieve value from the binary stream: ...".
void read_exact(io_dev_t& device, void* buffer, std::size_t count);
// Writes exactly count bytes or raises "Failed to write value to the binary stream: ...".
void write_exact(io_dev_t& device, const void* buffer, std::size_t count);

template <class T>
void read_from_device(io_dev_t& device, T& value) {
    static_assert(std::is_trivially_copyable<T>::value, "plain values only");
    read_exact(device, &value, sizeof(T));
}

template <class T>
void write_to_device(io_dev_t& device, const T& value) {
    static_assert(std::is_trivially_copyable<T>::value, "plain values only");
    write_exact(device, &value, sizeof(T));
}

}  // namespace detail

template <class Device = io_dev_t>
class binary_stream_tt {
public:
    explicit binary_stream_tt(std::shared_ptr<Device> device) : m_Device(std::move(device)) {}

    template <class T>
    void read(T& value) {
        detail::read_from_device(*m_Device, value);
    }
    template <class T>
    void write(const T& value) {
        detail::write_to_device(*m_Device, value);
    }
    void read_bytes(void* buffer, std::size_t count) {
        detail::read_exact(*m_Device, buffer, count);
    }
    void write_bytes(const void* buffer, std::size_t count) {
        detail::write_exact(*m_Device, buffer, count);
    }

    const std::shared_ptr<Device>& GetDevice() const { return m_Device; }

private:
    std::shared_ptr<Device> m_Device;
};

template <class Array>
class mem_stream_tt : public binary_stream_tt<mem_dev_tt<Array>> {
public:
    mem_stream_tt() : binary_stream_tt<mem_dev_tt<Array>>(std::make_shared<mem_dev_tt<Array>>()) {}
    explicit mem_stream_tt(std::shared_ptr<Array> buf)
        : binary_stream_tt<mem_dev_tt<Array>>(std::make_shared<mem_dev_tt<Array>>(std::move(buf))) {
    }

    const std::shared_ptr<Array>& GetBuf() const { return this->GetDevice()->GetBuf(); }
};

using mem_stream_t = mem_stream_tt<cnt::array_t<char>>;

}  // namespace iscsilib::io

// io::io_dev_closer_t: closes a device when Close() is called or when the closer goes away.
#pragma once

#include <memory>

#include "iscsilib/support/IoDev.h"

namespace iscsilib::io {

class io_dev_closer_t {
public:
    explicit io_dev_closer_t(std::shared_ptr<io_dev_t> device) : m_Device(std::move(device)) {}
    ~io_dev_closer_t();
    io_dev_closer_t(const io_dev_closer_t&) = delete;
    io_dev_closer_t& operator=(const io_dev_closer_t&) = delete;

    void Close();

private:
    std::shared_ptr<io_dev_t> m_Device;
};

}  // namespace iscsilib::io

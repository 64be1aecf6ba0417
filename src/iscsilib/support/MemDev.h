// io::mem_dev_tt: a memory device over a shared buffer. Reads start at the beginning of the
// buffer and return fewer bytes at its end; writes append.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>

#include "iscsilib/Array.h"
#include "iscsilib/support/IoDev.h"

namespace iscsilib::io {

template <class Array>
class mem_dev_tt : public io_dev_t {
public:
    mem_dev_tt() : m_Buf(std::make_shared<Array>()) {}
    explicit mem_dev_tt(std::shared_ptr<Array> buf) : m_Buf(std::move(buf)) {}

    std::size_t read(void* buffer, std::size_t count) override {
        const std::size_t n = std::min(count, m_Buf->size() - m_ReadPos);
        if (n != 0) {
            std::memcpy(buffer, m_Buf->data() + m_ReadPos, n);
            m_ReadPos += n;
        }
        return n;
    }

    std::size_t write(const void* buffer, std::size_t count) override {
        m_Buf->append(static_cast<const typename Array::value_type*>(buffer), count);
        return count;
    }

    const std::shared_ptr<Array>& GetBuf() const { return m_Buf; }
    std::size_t GetReadPos() const { return m_ReadPos; }

private:
    std::shared_ptr<Array> m_Buf;
    std::size_t m_ReadPos = 0;
};

using mem_dev_t = mem_dev_tt<cnt::array_t<char>>;

}  // namespace iscsilib::io

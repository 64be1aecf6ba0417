/*
 * Gathers pointers to written bytes until a flush, or a full array, sends them on.
 */
#include "iscsilib/support/BufferedIoDev.h"

namespace iscsilib::io {

std::size_t buffered_io_dev_t::write(const void* buffer, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    if (m_Count == kMaxPieces) {
        FlushOutp();
    }
    m_Pieces[m_Count].iov_base = const_cast<void*>(buffer);
    m_Pieces[m_Count].iov_len = count;
    ++m_Count;
    return count;
}

void buffered_io_dev_t::FlushOutp() {
    if (m_Count == 0) {
        return;
    }
    const int count = m_Count;
    // Reset before the call, so pieces whose writev throws are not sent again later.
    m_Count = 0;
    m_Device->writev(m_Pieces.data(), count);
}

}  // namespace iscsilib::io

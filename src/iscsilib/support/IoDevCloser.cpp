#include "iscsilib/support/IoDevCloser.h"

namespace iscsilib::io {

io_dev_closer_t::~io_dev_closer_t() {
    try {
        Close();
    } catch (...) {
        // Closing is best effort at destruction.
    }
}

void io_dev_closer_t::Close() {
    if (m_Device) {
        m_Device->close();
    }
}

}  // namespace iscsilib::io

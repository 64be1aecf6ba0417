/*
 * Default gather write for devices without their own: pieces go out in order, empty ones skipped.
 */
#include "iscsilib/support/IoDev.h"

namespace iscsilib::io {

void io_dev_t::writev(const iovec* pieces, int count) {
    for (int i = 0; i < count; ++i) {
        if (pieces[i].iov_len != 0) {
            write(pieces[i].iov_base, pieces[i].iov_len);
        }
    }
}

}  // namespace iscsilib::io

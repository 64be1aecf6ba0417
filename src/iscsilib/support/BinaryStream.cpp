/*
 * Turns a device's short transfer into an exception, so the typed stream templates need no count
 * checks of their own.
 */
#include "iscsilib/support/BinaryStream.h"

namespace iscsilib::io::detail {

void read_exact(io_dev_t& device, void* buffer, std::size_t count) {
    const std::size_t got = device.read(buffer, count);
    if (got != count) {
        // Asked for 4 bytes and given 3, this reports 3 and 4; the buffer may already be partly
        // overwritten.
        throw exc::CRuntimeExc(
            "Failed to retrieve value from the binary stream: received less bytes (%1) than "
            "expected (%2).",
            got, count);
    }
}

void write_exact(io_dev_t& device, const void* buffer, std::size_t count) {
    const std::size_t put = device.write(buffer, count);
    if (put != count) {
        throw exc::CRuntimeExc(
            "Failed to write value to the binary stream: written less bytes (%1) than expected "
            "(%2).",
            put, count);
    }
}

}  // namespace iscsilib::io::detail

// TFields: the layout of a CDB: the opcode byte followed by up to 16 fields. Each handler of
// CScsiDevice parses the CDB bytes after the opcode into one on its own stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "iscsilib/scsi/FieldInfo.h"
#include "iscsilib/support/IoDev.h"

namespace iscsilib {

template <unsigned char OpCode, class... Fs>
class TFields : public TFieldPack<1, Fs...> {
    static_assert(sizeof...(Fs) <= 16, "a CDB layout has at most 16 fields");

public:
    static constexpr unsigned char kOpCode = OpCode;

    TFields() { this->Data()[0] = OpCode; }

    // The CDB length the layout covers, opcode included.
    static constexpr std::int32_t Size() {
        return static_cast<std::int32_t>(TFieldPack<1, Fs...>::kSize);
    }

    // Reads the bytes after the opcode with one read of the device, which is positioned just
    // after the opcode. A shorter CDB leaves the fields it does not reach zero.
    void Parse(io::io_dev_t& cdb) {
        (void)cdb.read(this->Data() + 1, static_cast<std::size_t>(Size() - 1));
    }
};

}  // namespace iscsilib

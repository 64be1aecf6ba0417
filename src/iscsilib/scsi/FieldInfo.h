// The field machinery under the SCSI layouts: CFieldInfo (the descriptor of one field), the
// field kinds that the F... field types derive from, FReserved padding, the CNull placeholders,
// and TFieldPack, the byte-packed storage that TFields (CDBs) and TInDataFields (returned data)
// are built on. Every offset and width is a compile-time constant, so filling or parsing a
// layout costs no allocation; the descriptor list is built only on request, for diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <type_traits>

namespace iscsilib {

// The descriptor of one field of a layout.
class CFieldInfo {
public:
    std::uint8_t Kind = 0;             // 1 for a text field, 0 for every other field
    std::uint64_t Width = 0;           // bytes on the wire
    std::string Name;                  // the field's name, e.g. "LogicalBlockAddress"
    unsigned char* Storage = nullptr;  // the field's bytes inside the layout; null when reserved
};

// A big-endian number of W bytes, zero-filled.
template <std::size_t W>
struct TNumericField {
    static_assert(W >= 1 && W <= 8, "numeric fields are 1 to 8 bytes wide");
    static constexpr std::size_t kWidth = W;
    static constexpr std::uint8_t kKind = 0;
    static constexpr unsigned char kFill = 0x00;
    static constexpr bool kRecordsStorage = true;
};

// Left-aligned text of W bytes, blank-padded, without a terminating zero.
template <std::size_t W>
struct TTextField {
    static constexpr std::size_t kWidth = W;
    static constexpr std::uint8_t kKind = 1;
    static constexpr unsigned char kFill = 0x20;
    static constexpr bool kRecordsStorage = true;
};

// N bytes of reserved padding: always zero, not addressable.
template <std::size_t N>
struct FReserved {
    static constexpr std::size_t kWidth = N;
    static constexpr std::uint8_t kKind = 0;
    static constexpr unsigned char kFill = 0x00;
    static constexpr bool kRecordsStorage = false;
    static constexpr const char* kName = "Reserved";
};

// A template position that a layout does not need: no field, no byte.
template <int Position>
struct TNullField {
    static constexpr std::size_t kWidth = 0;
    static constexpr std::uint8_t kKind = 0;
    static constexpr unsigned char kFill = 0x00;
    static constexpr bool kRecordsStorage = false;
    static constexpr const char* kName = nullptr;
};
using CNull5 = TNullField<5>;
using CNull6 = TNullField<6>;
using CNull7 = TNullField<7>;
using CNull8 = TNullField<8>;
using CNull9 = TNullField<9>;
using CNull10 = TNullField<10>;
using CNull11 = TNullField<11>;
using CNull12 = TNullField<12>;
using CNull13 = TNullField<13>;
using CNull14 = TNullField<14>;
using CNull15 = TNullField<15>;
using CNull16 = TNullField<16>;

namespace fields_detail {

template <class F, class... Fs>
constexpr std::size_t CountOf() {
    return (std::size_t{0} + ... + (std::is_same<F, Fs>::value ? 1 : 0));
}

// Byte offset of F among Fs, counted from the first field.
template <class F, class... Fs>
constexpr std::size_t OffsetOf() {
    constexpr bool same[] = {std::is_same<F, Fs>::value..., false};
    constexpr std::size_t widths[] = {Fs::kWidth..., 0};
    std::size_t offset = 0;
    for (std::size_t i = 0; i < sizeof...(Fs); ++i) {
        if (same[i]) {
            break;
        }
        offset += widths[i];
    }
    return offset;
}

}  // namespace fields_detail

// Lead bytes (the opcode of a CDB, none for returned data) followed by the fields Fs, packed in
// declaration order without padding: the storage is exactly the bytes on the wire. Numbers are
// converted to and from network order by Set and Get.
template <std::size_t Lead, class... Fs>
class TFieldPack {
public:
    static constexpr std::size_t kFieldsSize = (std::size_t{0} + ... + Fs::kWidth);
    static constexpr std::size_t kSize = Lead + kFieldsSize;

    TFieldPack() {
        unsigned char* at = m_Storage + Lead;
        ((std::memset(at, Fs::kFill, Fs::kWidth), at += Fs::kWidth), ...);
    }

    // Where the bytes of field F lie.
    template <class F>
    static constexpr std::size_t OffsetOf() {
        static_assert(fields_detail::CountOf<F, Fs...>() == 1,
                      "the field occurs once in the layout");
        return Lead + fields_detail::OffsetOf<F, Fs...>();
    }

    template <class F>
    unsigned char* Field() {
        static_assert(F::kRecordsStorage, "reserved bytes are not addressable");
        return m_Storage + OffsetOf<F>();
    }
    template <class F>
    const unsigned char* Field() const {
        static_assert(F::kRecordsStorage, "reserved bytes are not addressable");
        return m_Storage + OffsetOf<F>();
    }

    // Stores the F::kWidth low-order bytes of value, most significant first.
    template <class F>
    void Set(std::uint64_t value) {
        static_assert(F::kKind == 0 && F::kWidth <= 8, "numeric fields only");
        unsigned char* at = Field<F>();
        for (std::size_t i = F::kWidth; i-- > 0;) {
            at[i] = static_cast<unsigned char>(value & 0xFF);
            value >>= 8;
        }
    }

    // The big-endian value of F.
    template <class F>
    std::uint64_t Get() const {
        static_assert(F::kKind == 0 && F::kWidth <= 8, "numeric fields only");
        const unsigned char* at = Field<F>();
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < F::kWidth; ++i) {
            value = (value << 8) | at[i];
        }
        return value;
    }

    // Left-aligned text, blank-padded; text longer than the field is cut to its width.
    template <class F>
    void SetText(std::string_view text) {
        static_assert(F::kKind == 1, "text fields only");
        unsigned char* at = Field<F>();
        const std::size_t n = text.size() < F::kWidth ? text.size() : F::kWidth;
        std::memcpy(at, text.data(), n);
        std::memset(at + n, F::kFill, F::kWidth - n);
    }

    unsigned char* Data() { return m_Storage; }
    const unsigned char* Data() const { return m_Storage; }

    // The descriptor list of the fields, in wire order (placeholders contribute nothing).
    std::list<CFieldInfo> Describe() {
        std::list<CFieldInfo> fields;
        unsigned char* at = m_Storage + Lead;
        (AppendInfo<Fs>(fields, at), ...);
        return fields;
    }

private:
    template <class F>
    static void AppendInfo(std::list<CFieldInfo>& fields, unsigned char*& at) {
        if constexpr (F::kName != nullptr) {
            fields.push_back(
                CFieldInfo{F::kKind, F::kWidth, F::kName, F::kRecordsStorage ? at : nullptr});
        }
        at += F::kWidth;
    }

    unsigned char m_Storage[kSize];
};

}  // namespace iscsilib

namespace iscsilib::target {

// The byte as two lower-case hexadecimal digits ("0a" for 10).
inline std::string hexs(unsigned char value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return std::string{kDigits[value >> 4], kDigits[value & 0x0F]};
}

}  // namespace iscsilib::target

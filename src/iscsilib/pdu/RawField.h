// CRawField<T>: a header field of the width of T kept in wire byte order inside the BHS, and
// f_u24, the 3-byte DataSegmentLength. Header layouts are plain structures of these, overlaid on
// the 48 header bytes.
#pragma once

#include <cstdint>
#include <type_traits>

namespace iscsilib::pdu {

// unsigned char as is; unsigned short and unsigned int big-endian.
template <class T>
class CRawField {
    static_assert(std::is_unsigned<T>::value, "unsigned fields only");

public:
    operator T() const {
        T value = 0;
        for (unsigned i = 0; i < sizeof(T); ++i) {
            value = static_cast<T>((value << 8) | m_Bytes[i]);
        }
        return value;
    }
    CRawField& operator=(T value) {
        for (unsigned i = sizeof(T); i-- > 0;) {
            m_Bytes[i] = static_cast<unsigned char>(value & 0xff);
            value = static_cast<T>(sizeof(T) > 1 ? (value >> 8) : 0);
        }
        return *this;
    }
    bool operator==(T value) const { return static_cast<T>(*this) == value; }
    bool operator!=(T value) const { return !(*this == value); }

private:
    unsigned char m_Bytes[sizeof(T)];
};

template <>
class CRawField<unsigned char> {
public:
    operator unsigned char() const { return m_Byte; }
    CRawField& operator=(unsigned char value) {
        m_Byte = value;
        return *this;
    }
    bool operator==(unsigned char value) const { return m_Byte == value; }
    bool operator!=(unsigned char value) const { return m_Byte != value; }

private:
    unsigned char m_Byte;
};

// The LUN field: four big-endian 16-bit words, the least significant word first, so that the
// LUN number is the first level of the SAM LUN structure (LUN 5 is 00 05 00 00 00 00 00 00).
template <>
class CRawField<unsigned long> {
    static_assert(sizeof(unsigned long) == 8, "LUNs are 64-bit");

public:
    operator unsigned long() const {
        unsigned long value = 0;
        for (unsigned word = 0; word < 4; ++word) {
            const unsigned long bits =
                (static_cast<unsigned long>(m_Bytes[2 * word]) << 8) | m_Bytes[2 * word + 1];
            value |= bits << (16 * word);
        }
        return value;
    }
    CRawField& operator=(unsigned long value) {
        for (unsigned word = 0; word < 4; ++word) {
            const unsigned long bits = value >> (16 * word);
            m_Bytes[2 * word] = static_cast<unsigned char>((bits >> 8) & 0xff);
            m_Bytes[2 * word + 1] = static_cast<unsigned char>(bits & 0xff);
        }
        return *this;
    }
    bool operator==(unsigned long value) const {
        return static_cast<unsigned long>(*this) == value;
    }
    bool operator!=(unsigned long value) const { return !(*this == value); }

private:
    unsigned char m_Bytes[8];
};

// A 3-byte big-endian count. The default constructor leaves the bytes as they are: the
// enclosing header has been zeroed.
class f_u24 {
public:
    operator unsigned int() const {
        return (static_cast<unsigned int>(m_Bytes[0]) << 16) |
               (static_cast<unsigned int>(m_Bytes[1]) << 8) | m_Bytes[2];
    }
    // Stores the low 24 bits.
    f_u24& operator=(unsigned int value) {
        m_Bytes[0] = static_cast<unsigned char>((value >> 16) & 0xff);
        m_Bytes[1] = static_cast<unsigned char>((value >> 8) & 0xff);
        m_Bytes[2] = static_cast<unsigned char>(value & 0xff);
        return *this;
    }

private:
    unsigned char m_Bytes[3];
};

static_assert(sizeof(CRawField<unsigned char>) == 1 && sizeof(CRawField<unsigned short>) == 2 &&
                  sizeof(CRawField<unsigned int>) == 4 && sizeof(CRawField<unsigned long>) == 8 &&
                  sizeof(f_u24) == 3,
              "fields are packed");

}  // namespace iscsilib::pdu

// Byte-buffer helpers for known-answer tests of the SCSI layer: buffers from byte lists or hex
// text, and buffers as "00 0E F0 ..." text, so expected answers read like the standards' tables.
#pragma once

#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>

#include <iscsilib/Array.h>

namespace iscsilib::fakes {

using Buffer = std::shared_ptr<cnt::array_t<char>>;

// A buffer of the given bytes, padded with zeros to at least minSize bytes.
inline Buffer MakeBuffer(std::initializer_list<int> bytes, std::size_t minSize = 0) {
    auto buffer = std::make_shared<cnt::array_t<char>>();
    for (const int b : bytes) {
        const char c = static_cast<char>(b);
        buffer->append(&c, 1);
    }
    if (buffer->size() < minSize) {
        buffer->resize(minSize);
    }
    return buffer;
}

// A CDB as the PDU layer delivers it: at least 16 bytes.
inline Buffer MakeCdb(std::initializer_list<int> bytes) {
    return MakeBuffer(bytes, 16);
}

// Upper-case hex bytes separated by blanks; an empty or absent buffer gives "".
inline std::string HexOf(const char* data, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof(byte), "%02X", static_cast<unsigned char>(data[i]));
        if (!text.empty()) {
            text += ' ';
        }
        text += byte;
    }
    return text;
}
inline std::string HexOf(const Buffer& buffer) {
    return buffer ? HexOf(buffer->data(), buffer->size()) : std::string();
}

// Text of hex bytes separated by blanks, normalised to upper case (for building expectations
// from pieces).
inline std::string Hex(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    std::string byte;
    while (in >> byte) {
        for (auto& c : byte) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (!out.empty()) {
            out += ' ';
        }
        out += byte;
    }
    return out;
}

// count copies of one byte as hex text.
inline std::string HexRepeat(const char* byte, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (!out.empty()) {
            out += ' ';
        }
        out += byte;
    }
    return out;
}

}  // namespace iscsilib::fakes

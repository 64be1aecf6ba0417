/*
 * Validates and compares iSCSI names. A name to be checked is lower-cased by Normalize, then Fault
 * tests its length, its characters and the form selected by its first four characters, returning
 * the first reason for refusal or an empty string. IsValid reduces that reason to a bool, while
 * CheckTargetName puts it into an exception. Equal shares the lower-casing but validates nothing,
 * so two malformed names can be equal.
 */
#include "iscsilib/pdu/IscsiName.h"

#include <cctype>

#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {
namespace {

bool IsDigits(const std::string& text, std::size_t from, std::size_t count) {
    // Text that ends too early gives false instead of a read past its end, so Fault can pass a
    // short name.
    if (text.size() < from + count) {
        return false;
    }
    for (std::size_t i = from; i < from + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

bool IsHex(const std::string& text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// Why the name (already in lower case) is not a valid iSCSI name; empty when it is.
std::string Fault(const std::string& name) {
    if (name.size() > CIscsiName::kMaxLength) {
        return "it is longer than 223 bytes";
    }
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::islower(u) && !std::isdigit(u) && c != '-' && c != '.' && c != ':') {
            return "only letters, digits, '-', '.' and ':' may appear in it";
        }
    }
    const std::string type = name.substr(0, 4);
    if (type == "iqn.") {
        // iqn.yyyy-mm.reversed.domain[:anything]: a month 01-12, then a domain name label.
        const bool date = IsDigits(name, 4, 4) && name.size() > 8 && name[8] == '-' &&
                          IsDigits(name, 9, 2) && name.substr(9, 2) >= "01" &&
                          name.substr(9, 2) <= "12";
        const std::size_t end = name.find(':');
        // In "iqn.2001-04.com.example:disk" the colon is at index 23, so 23 - 12 = 11 characters
        // are taken: "com.example". A colon before index 12 makes the count wrap to a huge value,
        // but such a name fails the date or dot test below.
        const std::string authority =
            name.size() > 12 ? name.substr(12, end == std::string::npos ? end : end - 12) : "";
        if (!date || name.size() < 13 || name[11] != '.' || authority.empty() ||
            authority.find("..") != std::string::npos || authority.front() == '.' ||
            authority.front() == '-' || authority.back() == '.' || authority.back() == '-') {
            return "\"iqn.\" must be followed by a date (yyyy-mm), a dot and a reversed domain "
                   "name";
        }
        return std::string();
    }
    if (type == "eui.") {
        if (name.size() != 20 || !IsHex(name, 4)) {
            return "\"eui.\" must be followed by 16 hexadecimal digits";
        }
        return std::string();
    }
    if (type == "naa.") {
        // The 4-character prefix plus 16 or 32 digits gives 20 or 36.
        if ((name.size() != 20 && name.size() != 36) || !IsHex(name, 4)) {
            return "\"naa.\" must be followed by 16 or 32 hexadecimal digits";
        }
        return std::string();
    }
    return "it does not begin with \"iqn.\", \"eui.\" or \"naa.\"";
}

}  // namespace

std::string CIscsiName::Normalize(const std::string& name) {
    std::string normal = name;
    for (char& c : normal) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return normal;
}

bool CIscsiName::Equal(const std::string& a, const std::string& b) {
    // Lower-casing keeps the length, so names of different sizes are settled without copying.
    return a.size() == b.size() && Normalize(a) == Normalize(b);
}

bool CIscsiName::IsValid(const std::string& name) {
    return Fault(Normalize(name)).empty();
}

void CIscsiName::CheckTargetName(const std::string& name) {
    const std::string fault = Fault(Normalize(name));
    if (!fault.empty()) {
        throw exc::CRuntimeExc("Invalid iSCSI target name [%1]: %2.", name, fault);
    }
}

}  // namespace iscsilib::target

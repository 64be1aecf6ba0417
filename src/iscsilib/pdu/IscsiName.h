// CIscsiName: the rules for iSCSI names (RFC 3720, section 3.2.6; characters of RFC 3722).
// Names are compared case-insensitively: the stringprep profile of RFC 3722 maps upper-case
// letters to lower case, so "iqn.2001-04.com.Example:Disk" and "iqn.2001-04.com.example:disk"
// name the same node. Only the ASCII subset is accepted; a name that needs Unicode
// normalisation is refused rather than compared wrongly. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace iscsilib::target {

class CIscsiName {
public:
    static constexpr std::size_t kMaxLength = 223;  // bytes, RFC 3720 section 3.2.6.1

    // The form names are compared in: ASCII letters in lower case.
    static std::string Normalize(const std::string& name);
    static bool Equal(const std::string& a, const std::string& b);
    // Raises exc::CRuntimeExc "Invalid iSCSI target name [%1]: %2." unless the name has the
    // iqn., eui. or naa. form.
    static void CheckTargetName(const std::string& name);
    // True for a name of the iqn., eui. or naa. form (any letter case); initiator names are
    // held to the same rules as target names.
    static bool IsValid(const std::string& name);
};

}  // namespace iscsilib::target

/*
 * Builds the names of both ends of an iSCSI session as SCSI ports, and recovers the initiator's
 * name from one. Lower-casing happens here, so equality and keys can compare plain strings.
 */
#include "iscsilib/scsi/ItNexus.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace iscsilib::target {

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

SItNexus SItNexus::Make(const std::string& initiatorName,
                        const std::string& isid,
                        const std::string& targetName,
                        std::uint16_t portalGroupTag) {
    SItNexus nexus;
    nexus.InitiatorPort = Lower(initiatorName) + ",i,0x";
    // Six bytes in, twelve hex digits out: an ISID shorter than six bytes counts as padded with
    // zeros.
    for (std::size_t i = 0; i < 6; ++i) {
        char digits[3];
        const unsigned int byte = i < isid.size() ? static_cast<unsigned char>(isid[i]) : 0;
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        nexus.InitiatorPort += digits;
    }
    char tag[8];
    std::snprintf(tag, sizeof(tag), "%04x", static_cast<unsigned int>(portalGroupTag));
    nexus.TargetPort = Lower(targetName) + ",t,0x" + tag;
    nexus.RelativeTargetPort = portalGroupTag;
    return nexus;
}

std::string SItNexus::InitiatorName() const {
    // Searches from the end, as Make appends the separator after the name.
    const std::size_t at = InitiatorPort.rfind(",i,0x");
    return at == std::string::npos ? InitiatorPort : InitiatorPort.substr(0, at);
}

}  // namespace iscsilib::target

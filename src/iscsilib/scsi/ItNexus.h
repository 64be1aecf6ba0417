// SItNexus: the I_T nexus a SCSI command arrives on (SAM-5 4.6.4): the initiator port and the
// target port of an iSCSI session. Unit attentions and reservations are kept per nexus. Built
// once per session by its full-feature phase and passed to the SCSI device with every command.
#pragma once

#include <cstdint>
#include <string>

namespace iscsilib::target {

struct SItNexus {
    // The portal group of a server without portal groups of its own, and so the relative target
    // port of its nexuses.
    static constexpr std::uint16_t kPortalGroupTag = 1;
    static constexpr std::uint16_t kRelativeTargetPort = kPortalGroupTag;

    // The iSCSI port names (RFC 3720 3.4.1; iSCSI names compare in lower case):
    // InitiatorName + ",i,0x" + ISID (six bytes, twelve hex digits) and
    // TargetName + ",t,0x" + TPGT (four hex digits). Each target portal group is a target port
    // of every target, and a SCSI target port group of its own.
    static SItNexus Make(const std::string& initiatorName,
                         const std::string& isid,
                         const std::string& targetName,
                         std::uint16_t portalGroupTag = kPortalGroupTag);

    std::string InitiatorPort;  // "iqn...,i,0x23d000000001"
    std::string TargetPort;     // "iqn...,t,0x0001"
    // The relative target port identifier of the target port: the tag of the portal group the
    // session came through, which is also the identifier of its target port group.
    std::uint16_t RelativeTargetPort = kPortalGroupTag;

    // The initiator's iSCSI name: InitiatorPort before ",i,0x".
    std::string InitiatorName() const;
    // The key that tells nexuses apart.
    std::string Key() const { return InitiatorPort + '|' + TargetPort; }
    bool operator==(const SItNexus& other) const {
        return InitiatorPort == other.InitiatorPort && TargetPort == other.TargetPort;
    }
    bool operator!=(const SItNexus& other) const { return !(*this == other); }
};

}  // namespace iscsilib::target

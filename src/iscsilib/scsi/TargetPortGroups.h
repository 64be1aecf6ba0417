// CTargetPortGroups: the server's target portal groups (RFC 3720, section 3.4.1) with their
// portals and the asymmetric access state the host gave each (SPC-4 5.15, implicit ALUA only).
// Each portal group is one SCSI target port group holding, for every target, one target port,
// whose relative target port identifier is the group's tag. Built by the server from its
// listen addresses; read by every login (the tag of a connection, the addresses SendTargets
// lists) and by the SCSI devices (REPORT TARGET PORT GROUPS, VPD 0x83, which commands a state
// admits); the host changes the states through the server. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "iscsilib/ScsiExc.h"
#include "iscsilib/ServerSettings.h"

namespace iscsilib::target {

class CTargetPortGroups {
public:
    // A listening socket: its address as bound ("0.0.0.0" and "::" listen on every address of
    // their family) and its port.
    struct SPortal {
        std::string address;
        int port = 0;
    };
    struct SGroup {
        std::uint16_t tag = 1;
        EAccessState state = EAccessState::ActiveOptimized;
        std::vector<SPortal> portals;
        bool changed = false;  // the host has changed the state since the server started
    };

    // One group, tag 1, active/optimized, without portals: what a server without listen
    // addresses of its own, and every test that builds a login by hand, has.
    CTargetPortGroups();
    // Groups in any order; each tag once, none 0 (raises otherwise).
    explicit CTargetPortGroups(std::vector<SGroup> groups);
    CTargetPortGroups(const CTargetPortGroups&) = delete;
    CTargetPortGroups& operator=(const CTargetPortGroups&) = delete;

    // In ascending order of their tags.
    std::vector<SGroup> GetGroups() const;
    // Raises "Unknown target portal group [%1]." for a tag no group has.
    EAccessState GetState(std::uint16_t tag) const;
    // Changes the state of one group, raising as GetState does; true when the state changed.
    // The caller establishes the unit attention that tells every nexus.
    bool SetState(std::uint16_t tag, EAccessState state);

    // The tag of the group whose portal accepted a connection with this local endpoint
    // ("ADDR:PORT", "[IPV6]:PORT"); the first group's when no portal matches it.
    std::uint16_t FindTag(const std::string& localEndpoint) const;
    // The TargetAddress values (RFC 3720, section 12.8: "ADDR:PORT,TAG") of every portal, as
    // a connection with this local endpoint reaches them: its own first, then the others in
    // tag order; a portal on every address of a family is named by the connection's own
    // address when the family is the connection's, and left out otherwise.
    std::vector<std::string> TargetAddresses(const std::string& localEndpoint) const;

    // What a group in this state answers a command with (the opcode and, for MAINTENANCE IN,
    // its service action) instead of running it: nothing for a command it admits, else the
    // NOT READY condition of the state (SPC-4 5.15.2.4).
    static std::optional<CScsiExc::EScsiError> Refusal(EAccessState state,
                                                       unsigned char opcode,
                                                       unsigned char serviceAction);

private:
    mutable std::shared_mutex m_Mutex;
    std::vector<SGroup> m_Groups;  // ascending tags; states guarded by m_Mutex
};

}  // namespace iscsilib::target

/*
 * Answers which portal group a connection came in on, which addresses it may be told, and whether
 * a group's state lets a command run. The constructor sorts and checks the groups once; after that
 * only a group's state and its changed flag are written, by SetState under the exclusive lock,
 * while GetState and GetGroups share it. Address questions parse the local endpoint text and
 * compare it with the portals without locking. Refusal touches no object, so its caller passes in
 * a state it has read before.
 */
#include "iscsilib/scsi/TargetPortGroups.h"

#include <algorithm>

#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {
namespace {

struct SEndpoint {
    std::string address;  // without brackets
    int port = -1;
    bool v6 = false;
};

// Splits at the last colon, so those inside an IPv6 address stay with the address: "[::1]:3260"
// gives address "::1", port 3260 and v6 true. Text without a colon gives the defaults, with port
// -1.
SEndpoint ParseEndpoint(const std::string& text) {
    SEndpoint endpoint;
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return endpoint;
    }
    endpoint.address = text.substr(0, colon);
    if (endpoint.address.size() >= 2 && endpoint.address.front() == '[' &&
        endpoint.address.back() == ']') {
        endpoint.address = endpoint.address.substr(1, endpoint.address.size() - 2);
    }
    endpoint.v6 = endpoint.address.find(':') != std::string::npos;
    try {
        // std::stoi throws both for text that does not start with a number and for a number too
        // large for int; either way the port becomes -1.
        endpoint.port = std::stoi(text.substr(colon + 1));
    } catch (const std::exception&) {
        endpoint.port = -1;
    }
    return endpoint;
}

bool IsV6(const std::string& address) {
    return address.find(':') != std::string::npos;
}

bool IsWildcard(const std::string& address) {
    return address == "0.0.0.0" || address == "::";
}

// The brackets keep the port apart from an IPv6 address: "::1", 3260 and tag 2 give
// "[::1]:3260,2".
std::string AddressText(const std::string& address, int port, std::uint16_t tag) {
    const std::string host = IsV6(address) ? "[" + address + "]" : address;
    return host + ":" + std::to_string(port) + "," + std::to_string(tag);
}

// The portal accepted the connection: the same address and port, or a wildcard of its family.
bool Accepted(const CTargetPortGroups::SPortal& portal, const SEndpoint& local) {
    return portal.port == local.port &&
           (portal.address == local.address ||
            (IsWildcard(portal.address) && IsV6(portal.address) == local.v6));
}

}  // namespace

CTargetPortGroups::CTargetPortGroups() : m_Groups{SGroup{}} {}

CTargetPortGroups::CTargetPortGroups(std::vector<SGroup> groups) : m_Groups(std::move(groups)) {
    // FindTag takes the front group without looking, so the list must never be empty.
    if (m_Groups.empty()) {
        m_Groups.push_back(SGroup{});
    }
    // Sorting comes before the check because it makes equal tags neighbours: 3, 1, 3 becomes 1, 3,
    // 3 and raises at the last one. It also gives the tag order that the searches below rely on.
    std::sort(m_Groups.begin(), m_Groups.end(),
              [](const SGroup& a, const SGroup& b) { return a.tag < b.tag; });
    for (std::size_t i = 0; i < m_Groups.size(); ++i) {
        // RFC 3720, section 12.9 allows 0, but it is no relative target port identifier.
        if (m_Groups[i].tag == 0 || (i > 0 && m_Groups[i].tag == m_Groups[i - 1].tag)) {
            throw exc::CRuntimeExc("Invalid or repeated target portal group tag [%1].",
                                   static_cast<unsigned int>(m_Groups[i].tag));
        }
    }
}

std::vector<CTargetPortGroups::SGroup> CTargetPortGroups::GetGroups() const {
    std::shared_lock<std::shared_mutex> lock(m_Mutex);
    // The copy is made under the lock, so the states in it belong together and the caller can read
    // them later without locking.
    return m_Groups;
}

EAccessState CTargetPortGroups::GetState(std::uint16_t tag) const {
    // Every command asks: shared, so that the event loops do not queue on each other.
    std::shared_lock<std::shared_mutex> lock(m_Mutex);
    for (const SGroup& group : m_Groups) {
        if (group.tag == tag) {
            return group.state;
        }
    }
    throw exc::CRuntimeExc("Unknown target portal group [%1].", static_cast<unsigned int>(tag));
}

bool CTargetPortGroups::SetState(std::uint16_t tag, EAccessState state) {
    std::lock_guard<std::shared_mutex> lock(m_Mutex);
    for (SGroup& group : m_Groups) {
        if (group.tag == tag) {
            if (group.state == state) {
                // Nothing is marked as changed, and the false result lets
                // CIscsiServerImpl::SetAccessState return without a log line or unit attentions.
                return false;
            }
            group.state = state;
            group.changed = true;
            return true;
        }
    }
    throw exc::CRuntimeExc("Unknown target portal group [%1].", static_cast<unsigned int>(tag));
}

std::uint16_t CTargetPortGroups::FindTag(const std::string& localEndpoint) const {
    const SEndpoint local = ParseEndpoint(localEndpoint);
    // Portals are fixed after construction: no lock needed for them.
    for (const SGroup& group : m_Groups) {
        for (const SPortal& portal : group.portals) {
            // The first match in tag order wins, whether the portal names the address itself or is
            // a wildcard.
            if (Accepted(portal, local)) {
                return group.tag;
            }
        }
    }
    // Endpoint text that could not be parsed also ends here, as its port -1 equals no port a
    // socket listens on.
    return m_Groups.front().tag;
}

std::vector<std::string> CTargetPortGroups::TargetAddresses(
    const std::string& localEndpoint) const {
    const SEndpoint local = ParseEndpoint(localEndpoint);
    // The local endpoint is written as TargetAddress wants it already.
    std::vector<std::string> addresses{localEndpoint + "," +
                                       std::to_string(FindTag(localEndpoint))};
    for (const SGroup& group : m_Groups) {
        for (const SPortal& portal : group.portals) {
            // The connection's own portal is already the first entry; listing it again would offer
            // the same path twice.
            if (Accepted(portal, local)) {
                continue;
            }
            if (!IsWildcard(portal.address)) {
                addresses.push_back(AddressText(portal.address, portal.port, group.tag));
            } else if (IsV6(portal.address) == local.v6) {
                addresses.push_back(AddressText(local.address, portal.port, group.tag));
            }
        }
    }
    return addresses;
}

// The commands admitted in every state are tested first, and only then does the state decide. The
// service action counts only for opcode 0xA3; for others its value is ignored.
std::optional<CScsiExc::EScsiError> CTargetPortGroups::Refusal(EAccessState state,
                                                               unsigned char opcode,
                                                               unsigned char serviceAction) {
    constexpr unsigned char kReportTargetPortGroups = 0x0A;
    constexpr unsigned char kReportSupportedOpCodes = 0x0C;
    // Admitted in every state: INQUIRY, REQUEST SENSE, REPORT LUNS, REPORT TARGET PORT GROUPS.
    if (opcode == 0x12 || opcode == 0x03 || opcode == 0xA0 ||
        (opcode == 0xA3 && serviceAction == kReportTargetPortGroups)) {
        return std::nullopt;
    }
    switch (state) {
        case EAccessState::ActiveOptimized:
        case EAccessState::ActiveNonOptimized:
            return std::nullopt;
        case EAccessState::Standby:
            // SPC-4 5.15.2.4.4: what describes the unit and its state, and reservations.
            switch (opcode) {
                case 0x15:  // MODE SELECT (6)
                case 0x1A:  // MODE SENSE (6)
                case 0x1C:  // RECEIVE DIAGNOSTIC RESULTS
                case 0x1D:  // SEND DIAGNOSTIC
                case 0x4C:  // LOG SELECT
                case 0x4D:  // LOG SENSE
                case 0x55:  // MODE SELECT (10)
                case 0x5A:  // MODE SENSE (10)
                case 0x5E:  // PERSISTENT RESERVE IN
                case 0x5F:  // PERSISTENT RESERVE OUT
                    return std::nullopt;
                case 0xA3:
                    if (serviceAction == kReportSupportedOpCodes) {
                        return std::nullopt;
                    }
                    // Other service actions of 0xA3 leave the inner switch and are refused like
                    // the opcodes not listed.
                    break;
                default:
                    break;
            }
            return CScsiExc::TargetPortInStandbyState;
        case EAccessState::Unavailable:
            return CScsiExc::TargetPortInUnavailableState;
        case EAccessState::Transitioning:
            return CScsiExc::AsymmetricAccessStateTransition;
    }
    // Reached only by a value that none of the cases names; the command is then admitted.
    return std::nullopt;
}

}  // namespace iscsilib::target

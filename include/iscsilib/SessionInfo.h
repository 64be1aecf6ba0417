// What a running server reports of its sessions (CIscsiServer::GetSessions, which also names
// these types as CIscsiServer::SSessionInfo, SConnectionInfo and ESessionKind).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "iscsilib/IoCounters.h"

namespace iscsilib::target {

// One connection of a session.
struct SConnectionInfo {
    unsigned short cid = 0;
    std::string localAddress;  // "ADDRESS:PORT" of the target's side, IPv6 in brackets
    std::string peerAddress;   // "ADDRESS:PORT" of the initiator
};

enum class ESessionKind { LoggingIn, Discovery, Normal };

// One session, as CIscsiServer::GetSessions copies it.
struct SSessionInfo {
    unsigned short tsih = 0;
    std::string isid;  // "0x" and 12 hexadecimal digits
    std::string initiatorName;
    std::string targetName;  // as the initiator wrote it; empty for discovery
    ESessionKind type = ESessionKind::LoggingIn;
    std::chrono::system_clock::time_point loginTime;              // of its first Login Request
    std::vector<std::pair<std::string, std::string>> parameters;  // negotiated keys
    std::vector<SConnectionInfo> connections;
    SIoCounters counters;              // its SCSI commands
    std::size_t commandsInFlight = 0;  // every command accepted and not answered yet
};

}  // namespace iscsilib::target

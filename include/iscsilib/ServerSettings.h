// SServerSettings: everything a host may choose about a CIscsiServer, given to its constructor.
// A default-constructed value is what CIscsiServer(3260, 3261) does.
#pragma once

#include <string>
#include <vector>

#include "iscsilib/ChapSettings.h"

namespace iscsilib::target {

// One address to listen on and the ports to try there: the first free one from lowerPort to
// upperPort, both included, in that order. Port 0 lets the system choose a free port.
struct SListenAddress {
    std::string address;  // an IPv4 or IPv6 address in text, without brackets: "0.0.0.0", "::1"
    int lowerPort = 3260;
    int upperPort = 3260;
    // The target portal group of the address (RFC 3720, section 3.4.1), which is also its SCSI
    // target port group and, for every target, its target port: addresses with the same tag
    // form one group. 0: the address's place in `listen` (1 for the first).
    unsigned short portalGroupTag = 0;
};

// The asymmetric access state of a target port group (SPC-4 5.15.2.4): what initiators may do
// through its portals. Active/optimized and active/non-optimized serve every command (the
// second tells multipath initiators to prefer other paths); standby, unavailable and
// transitioning answer all but a few commands with NOT READY.
enum class EAccessState {
    ActiveOptimized,
    ActiveNonOptimized,
    Standby,
    Unavailable,
    Transitioning,
};

struct SPortalGroupState {
    unsigned short portalGroupTag = 1;
    EAccessState state = EAccessState::ActiveOptimized;
};

// The CRC32C digests (RFC 3720, section 12.1) the target accepts when an initiator offers
// them: none, the header digest only, or header and data digests; an initiator that offers
// only None then gets None. RequireHeader and RequireBoth refuse None for those digests: a
// login must agree to CRC32C (an initiator that offers "None,CRC32C" gets CRC32C).
enum class EDigests { None, Header, Both, RequireHeader, RequireBoth };

struct SServerSettings {
    // Where the server listens when `listen` is empty: on every IPv4 address, on the first free
    // port from lowerPort to upperPort - 1, in that order, as the two-number constructor
    // searches; no port outside that range is ever tried.
    int lowerPort = 3260;
    int upperPort = 3261;
    // Otherwise one listening socket for each entry (an IPv6 one takes IPv6 connections only);
    // every entry must find a free port, or the constructor fails.
    std::vector<SListenAddress> listen{};

    // Limits on connections; each is applied before the connection has threads of its own.
    // The most connections served at once: one accepted beyond it is closed at once (logged
    // once for each run of refusals). 0: no limit.
    unsigned int maxConnections = 0;
    // A connection that has not reached the full feature phase within this time is closed.
    // 0: no limit.
    unsigned int loginTimeoutMs = 15000;
    // A full-feature connection from which nothing has arrived for pingIntervalMs is sent a
    // NOP-In ping (RFC 3720, section 10.19); when nothing arrives within pingTimeoutMs after
    // it, the connection is closed. 0: no pings.
    unsigned int pingIntervalMs = 0;
    unsigned int pingTimeoutMs = 10000;
    // TCP keepalive on every connection, so that a peer that went away unannounced is noticed:
    // the first probe after keepaliveIdleS idle seconds, then every keepaliveIntervalS, and the
    // connection is closed after keepaliveCount probes without answer. 0 idle: no keepalive.
    unsigned int keepaliveIdleS = 60;
    unsigned int keepaliveIntervalS = 10;
    unsigned int keepaliveCount = 6;

    // Command window of each session: it starts with MaxCmdSN = the first CmdSN +
    // commandWindow, and MaxCmdSN moves on by one for each non-immediate command answered.
    // 1 to kMaxCommandWindow; the constructor refuses other values. The default lets an
    // initiator keep the 32 to 64 commands outstanding that initiators use; 1 makes every
    // session serial.
    static constexpr unsigned int kMaxCommandWindow = 1024;
    static constexpr unsigned int kDefaultCommandWindow = 64;
    unsigned int commandWindow = kDefaultCommandWindow;

    // Event loops ("iSCSI loop N"): the threads that serve connections. Each connection is
    // given to one loop when it is accepted and served there alone: its socket, its PDUs, its
    // session's task set, and the SCSI commands of units that say they never block. 0: one per
    // core.
    unsigned int reactors = 0;
    // The most worker threads ("iSCSI worker N"), shared by all sessions, on which the SCSI
    // commands of units that may block run; 0 picks twice the machine's cores (at least 4).
    // They start when a command finds none idle and end after a second idle.
    unsigned int workers = 0;
    // Bytes of answers a connection may have waiting to be sent before it stops reading from
    // its initiator (TCP then holds the initiator back); reading goes on once they drain.
    unsigned long long connectionSendBytes = 4ull << 20;

    // Bounds on command data held in memory (read data not sent yet, write data received).
    // A SCSI command starts only once its Expected Data Transfer Length fits both bounds; a
    // command larger than a bound starts when nothing else holds it. sessionDataBytes bounds
    // each session, so an initiator that does not read its answers stops only its own
    // commands; serverDataBytes bounds the whole server.
    unsigned long long sessionDataBytes = 64ull << 20;
    unsigned long long serverDataBytes = 1ull << 30;
    // Immediate SCSI commands (which the window does not count) outstanding per session; more
    // are answered with a Reject (too many immediate commands).
    unsigned int immediateCommands = 4;

    // Which digests the target agrees to.
    EDigests digests = EDigests::Both;
    // What the target agrees to for the keys of writes (RFC 3720, sections 12.10-12.12 and
    // 12.17); each result also depends on the initiator's offer. immediateData: data with the
    // command; unsolicitedData: Data-Out before the first R2T (InitialR2T=No), up to
    // FirstBurstLength; maxOutstandingR2T: R2Ts outstanding per write at once (1 to 65535).
    bool immediateData = true;
    bool unsolicitedData = true;
    unsigned int maxOutstandingR2T = 4;

    // The access states the portal groups start in; a group not named is active/optimized,
    // and a tag that no listen address has is refused. CIscsiServer::SetAccessState changes
    // them while the server runs. Without `listen` there is one group, tag 1.
    std::vector<SPortalGroupState> accessStates{};

    // Authentication of discovery sessions: with initiatorUser set, SendTargets is answered
    // only after CHAP. Targets carry their own credentials (CIscsiTarget::SetChap).
    SChapSettings discoveryChap{};
};

}  // namespace iscsilib::target

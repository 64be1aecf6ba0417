// SServerSettings: everything a host may choose about a CIscsiServer, given to its constructor.
// A default-constructed value is what CIscsiServer(3260, 3261) does.
#pragma once

#include "iscsilib/ChapSettings.h"

namespace iscsilib::target {

struct SServerSettings {
    // The listening port: 3260 first when the range reaches beyond it, then from lowerPort up
    // to 3259, as the two-number constructor searches.
    int lowerPort = 3260;
    int upperPort = 3261;

    // Command window of each session: it starts with MaxCmdSN = the first CmdSN +
    // commandWindow, and MaxCmdSN moves on by one for each non-immediate command answered.
    // 1 to kMaxCommandWindow; the constructor refuses other values.
    static constexpr unsigned int kMaxCommandWindow = 1024;
    unsigned int commandWindow = 1;

    // Worker threads, shared by all sessions, on which SCSI commands run; 0 picks twice the
    // machine's cores (at least 4).
    unsigned int workers = 0;

    // Bounds on command data held in memory (read data not sent yet, write data received).
    // A SCSI command starts only once its Expected Data Transfer Length fits both bounds; a
    // command larger than a bound starts when nothing else holds it. connectionDataBytes bounds
    // each connection, so an initiator that does not read its answers stops only its own
    // commands; serverDataBytes bounds the whole server.
    unsigned long long connectionDataBytes = 64ull << 20;
    unsigned long long serverDataBytes = 1ull << 30;
    // Immediate SCSI commands (which the window does not count) outstanding per session; more
    // are answered with a Reject (too many immediate commands).
    unsigned int immediateCommands = 4;

    // Authentication of discovery sessions: with initiatorUser set, SendTargets is answered
    // only after CHAP. Targets carry their own credentials (CIscsiTarget::SetChap).
    SChapSettings discoveryChap{};
};

}  // namespace iscsilib::target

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
};

struct SServerSettings {
    // Where the server listens when `listen` is empty: on every IPv4 address, on the port that
    // lowerPort and upperPort select: 3260 first when the range reaches beyond it, then from
    // lowerPort up to 3259, as the two-number constructor searches.
    int lowerPort = 3260;
    int upperPort = 3261;
    // Otherwise one listening socket for each entry (an IPv6 one takes IPv6 connections only);
    // every entry must find a free port, or the constructor fails.
    std::vector<SListenAddress> listen{};

    // Command window of each session: it starts with MaxCmdSN = the first CmdSN +
    // commandWindow, and MaxCmdSN moves on by one for each non-immediate command answered.
    // 1 to kMaxCommandWindow; the constructor refuses other values.
    static constexpr unsigned int kMaxCommandWindow = 1024;
    unsigned int commandWindow = 1;

    // Authentication of discovery sessions: with initiatorUser set, SendTargets is answered
    // only after CHAP. Targets carry their own credentials (CIscsiTarget::SetChap).
    SChapSettings discoveryChap{};
};

}  // namespace iscsilib::target

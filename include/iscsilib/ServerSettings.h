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

    // Authentication of discovery sessions: with initiatorUser set, SendTargets is answered
    // only after CHAP. Targets carry their own credentials (CIscsiTarget::SetChap).
    SChapSettings discoveryChap{};
};

}  // namespace iscsilib::target

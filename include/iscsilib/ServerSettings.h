// SServerSettings: everything a host may choose about a CIscsiServer, given to its constructor.
// A default-constructed value is what CIscsiServer(3260, 3261) does.
#pragma once

namespace iscsilib::target {

struct SServerSettings {
    // The listening port: 3260 first when the range reaches beyond it, then from lowerPort up
    // to 3259, as the two-number constructor searches.
    int lowerPort = 3260;
    int upperPort = 3261;
};

}  // namespace iscsilib::target

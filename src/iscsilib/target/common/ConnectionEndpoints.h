// SConnectionEndpoints: the two ends of one initiator connection as its socket reports them
// ("address:port"), handed by the server to the connection's parser and on to its login
// phase, which admits initiators by source address.
#pragma once

#include <string>

namespace iscsilib::target {

struct SConnectionEndpoints {
    std::string local;  // the target's end
    std::string peer;   // the initiator's end
};

}  // namespace iscsilib::target

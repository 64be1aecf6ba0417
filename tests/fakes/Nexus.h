// Test I_T nexuses: initiator ports of one initiator name with ISIDs 0, 1, 2, ... on one
// target port.
#pragma once

#include <cstdint>
#include <string>

#include <iscsilib/scsi/ItNexus.h>

namespace iscsilib::fakes {

inline target::SItNexus TestNexus(int n = 0,
                                  const std::string& initiator = "iqn.2026-01.test:initiator",
                                  std::uint16_t portalGroupTag = 1) {
    const std::string isid = {0x40, 0, 0, 0, 0, static_cast<char>(n)};
    return target::SItNexus::Make(initiator, isid, "iqn.2026-01.test:target", portalGroupTag);
}

}  // namespace iscsilib::fakes

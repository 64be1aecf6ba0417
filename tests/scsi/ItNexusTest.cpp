#include <gtest/gtest.h>
#include <string>

#include <iscsilib/scsi/ItNexus.h>

namespace iscsilib::target {
namespace {

// The port names carry the ISID in hex and the portal group tag; iSCSI names compare in lower
// case, so one initiator spelt two ways is one nexus.
TEST(ItNexus, PortNamesAreTheIscsiNamesWithIsidAndPortalGroupTag) {
    const std::string isid = {0x23, static_cast<char>(0xD0), 0, 0, 0, 0x01};
    const SItNexus nexus = SItNexus::Make("IQN.1994-05.com.Example:host", isid, "iqn.2026-01.t:a");
    EXPECT_EQ(nexus.InitiatorPort, "iqn.1994-05.com.example:host,i,0x23d000000001");
    EXPECT_EQ(nexus.TargetPort, "iqn.2026-01.t:a,t,0x0001");
    EXPECT_EQ(nexus.InitiatorName(), "iqn.1994-05.com.example:host");
    EXPECT_EQ(nexus, SItNexus::Make("iqn.1994-05.com.example:HOST", isid, "IQN.2026-01.T:A"));

    const std::string otherIsid = {0x23, static_cast<char>(0xD0), 0, 0, 0, 0x02};
    EXPECT_NE(nexus, SItNexus::Make("iqn.1994-05.com.example:host", otherIsid, "iqn.2026-01.t:a"));
    EXPECT_NE(nexus, SItNexus::Make("iqn.1994-05.com.example:host", isid, "iqn.2026-01.t:b"));
}

}  // namespace
}  // namespace iscsilib::target

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include <iscsilib/IscsiTarget.h>
#include <iscsilib/scsi/ScsiDevice.h>
#include <iscsilib/scsi/TargetPortGroups.h>

#include "fakes/MemLunDevice.h"
#include "fakes/Nexus.h"
#include "fakes/ScsiBytes.h"

namespace iscsilib::target {
namespace {

using fakes::HexOf;
using fakes::MakeCdb;

constexpr int kGood = 0x00;
constexpr int kCheck = 0x02;

// The sense key, ASC and ASCQ of an answer, "GOOD" for one without sense.
std::string Outcome(const SScsiCommandResponse& response) {
    if (response.Status == kGood) {
        return "GOOD";
    }
    if (response.Status != kCheck || !response.Sense || response.Sense->size() < 16) {
        return "status " + std::to_string(response.Status);
    }
    const auto* sense = reinterpret_cast<const unsigned char*>(response.Sense->data());
    char text[16];
    std::snprintf(text, sizeof(text), "%02X/%02X/%02X", sense[4] & 0x0F, sense[14], sense[15]);
    return text;
}

// Two portal groups of one target with a 1 MiB unit; sessions come through group 2.
class TargetPortGroups : public ::testing::Test {
protected:
    TargetPortGroups() {
        m_Target->AddLunDevice(std::make_shared<fakes::CMemLunDevice>(1 << 20, 512));
    }

    // A session through the portal group of the tag.
    struct SSession {
        std::shared_ptr<CScsiDevice> device;
        SItNexus nexus;
    };
    SSession Session(std::uint16_t tag = 2) {
        static int sessions = 0;
        SSession session{std::make_shared<CScsiDevice>(m_Target, nullptr, m_Groups),
                         fakes::TestNexus(++sessions, "iqn.2026-01.test:initiator", tag)};
        session.device->Attach(session.nexus);
        return session;
    }
    static SScsiCommandResponse Run(const SSession& session,
                                    std::initializer_list<int> cdb,
                                    unsigned long lun = 0) {
        return session.device->ExecuteScsiCommand(MakeCdb(cdb), nullptr, lun, session.nexus);
    }

    std::shared_ptr<CIscsiTarget> m_Target =
        std::make_shared<CIscsiTarget>("iqn.2024-01.test:alua");
    std::shared_ptr<CTargetPortGroups> m_Groups =
        std::make_shared<CTargetPortGroups>(std::vector<CTargetPortGroups::SGroup>{
            {2, EAccessState::ActiveOptimized, {{"127.0.0.2", 3262}}},
            {1, EAccessState::ActiveOptimized, {{"0.0.0.0", 3260}, {"::1", 3261}}}});
};

const std::initializer_list<int> kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
const std::initializer_list<int> kRead10 = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
const std::initializer_list<int> kWrite10 = {0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::initializer_list<int> kInquiry = {0x12, 0, 0, 0, 0xFF, 0};
const std::initializer_list<int> kReportLuns = {0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
const std::initializer_list<int> kModeSense6 = {0x1A, 0, 0x3F, 0, 0xFF, 0};
const std::initializer_list<int> kReadCapacity10 = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::initializer_list<int> kReportTargetPortGroups = {0xA3, 0x0A, 0, 0, 0, 0,
                                                            0,    0,    1, 0, 0, 0};
const std::initializer_list<int> kReportOpCodes = {0xA3, 0x0C, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};

// What each state lets through (SPC-4 5.15.2.4): state x command class -> answer.
TEST_F(TargetPortGroups, EachAccessStateAdmitsItsCommandsAndAnswersTheRestNotReady) {
    struct SRow {
        EAccessState state;
        const char* media;        // READ (10), WRITE (10), TEST UNIT READY, READ CAPACITY
        const char* description;  // MODE SENSE, REPORT SUPPORTED OPERATION CODES
    };
    const SRow rows[] = {
        {EAccessState::ActiveOptimized, "GOOD", "GOOD"},
        {EAccessState::ActiveNonOptimized, "GOOD", "GOOD"},
        {EAccessState::Standby, "02/04/0B", "GOOD"},
        {EAccessState::Unavailable, "02/04/0C", "02/04/0C"},
        {EAccessState::Transitioning, "02/04/0A", "02/04/0A"},
    };
    const auto session = Session();
    for (const SRow& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.state));
        m_Groups->SetState(2, row.state);
        for (const auto& cdb : {kRead10, kWrite10, kTestUnitReady, kReadCapacity10}) {
            EXPECT_EQ(Outcome(Run(session, cdb)), row.media) << HexOf(MakeCdb(cdb));
        }
        for (const auto& cdb : {kModeSense6, kReportOpCodes}) {
            EXPECT_EQ(Outcome(Run(session, cdb)), row.description) << HexOf(MakeCdb(cdb));
        }
        // Always answered: what lets an initiator find another path.
        for (const auto& cdb : {kInquiry, kReportLuns, kReportTargetPortGroups}) {
            EXPECT_EQ(Outcome(Run(session, cdb)), "GOOD") << HexOf(MakeCdb(cdb));
        }
        // The other group's sessions are not affected.
        EXPECT_EQ(Outcome(Run(Session(1), kRead10)), "GOOD");
    }
    EXPECT_FALSE(m_Groups->SetState(2, EAccessState::Transitioning));  // no change
}

TEST_F(TargetPortGroups, ReportTargetPortGroupsListsEveryGroupInBothFormats) {
    m_Groups->SetState(1, EAccessState::Standby);
    const auto device = Session();
    // Group 1 standby (changed by the host: status 02h), group 2 active/optimized; all states
    // but offline supported; one target port each, the group's tag.
    const std::string groups =
        "02 8F 00 01 00 02 00 01 00 00 00 01 00 8F 00 02 00 00 00 01 00 00 00 02";
    EXPECT_EQ(HexOf(Run(device, kReportTargetPortGroups).Data), "00 00 00 18 " + groups);
    EXPECT_EQ(HexOf(Run(device, {0xA3, 0x2A, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}).Data),
              "00 00 00 1C 10 00 00 00 " + groups);
    // Cut to the allocation length; a format the device does not have is refused.
    EXPECT_EQ(HexOf(Run(device, {0xA3, 0x0A, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0}).Data),
              "00 00 00 18 02 8F");
    EXPECT_EQ(Outcome(Run(device, {0xA3, 0x4A, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0})), "05/24/00");
    // Implicit access only: SET TARGET PORT GROUPS is not a command of the device.
    EXPECT_EQ(Outcome(Run(device, {0xA4, 0x0A, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0})), "05/20/00");
}

TEST_F(TargetPortGroups, StandardInquiryClaimsImplicitAccessOnly) {
    const auto data = Run(Session(), kInquiry).Data;
    ASSERT_NE(data, nullptr);
    EXPECT_EQ((*data)[5] & 0x30, 0x10);  // TPGS 01b
}

// The tag of a connection follows the portal that accepted it; SendTargets names every portal,
// the connection's own first, wildcards by the connection's address where the family fits.
TEST_F(TargetPortGroups, ConnectionsFindTheirGroupAndEveryPortal) {
    EXPECT_EQ(m_Groups->FindTag("127.0.0.2:3262"), 2);
    EXPECT_EQ(m_Groups->FindTag("10.1.2.3:3260"), 1);  // through 0.0.0.0
    EXPECT_EQ(m_Groups->FindTag("[::1]:3261"), 1);
    EXPECT_EQ(m_Groups->FindTag("[::1]:3260"), 1);  // matches no portal: the first group
    EXPECT_EQ(m_Groups->TargetAddresses("127.0.0.2:3262"),
              (std::vector<std::string>{"127.0.0.2:3262,2", "127.0.0.2:3260,1", "[::1]:3261,1"}));
    EXPECT_EQ(m_Groups->TargetAddresses("[::1]:3261"),
              (std::vector<std::string>{"[::1]:3261,1", "127.0.0.2:3262,2"}));
    EXPECT_THROW(m_Groups->SetState(3, EAccessState::Standby), std::exception);
}

}  // namespace
}  // namespace iscsilib::target

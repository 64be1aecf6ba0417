// CHAP over a real connection: the PDUs a target with mutual CHAP exchanges with an initiator,
// and the refusal of a challenge that reflects the target's own.
#include <gtest/gtest.h>
#include <string>

#include "e2e/TestInitiator.h"
#include "fakes/RecordingLogSink.h"
#include "fakes/TestPorts.h"
#include "iscsilib/IscsiServer.h"
#include "iscsilib/RamLunDevice.h"
#include "iscsilib/auth/Chap.h"
#include "iscsilib/pdu/Headers.h"
#include "iscsilib/pdu/Packets.h"

namespace iscsilib::target {
namespace {

using e2e::CTestInitiator;

const char* const kTarget = "iqn.2026-01.test:chap";
const SChapSettings kChap{"alice", "initiator-secret-12", kTarget, "target-secret-456"};

struct SAnswer {
    std::list<SPair> keys;
    unsigned char flags = 0;
    unsigned int status = 0;  // class << 8 | detail
};

std::string Value(const std::list<SPair>& keys, const std::string& key) {
    for (const SPair& pair : keys) {
        if (pair.Key == key) {
            return pair.Value;
        }
    }
    return "(none)";
}

// One Login Request of the security stage asking for the operational stage (T, CSG 0, NSG 1).
SAnswer Send(CTestInitiator& initiator, const std::list<SPair>& keys) {
    auto request = initiator.MakeLoginRequest(keys, 0, 1, true);
    pdu::CLoginRequestData(request)->Flags = pdu::kTransitBit | 1;
    initiator.Send(request);
    const auto pdu = initiator.Receive();
    EXPECT_EQ(pdu->GetOpCode(), pdu::EOpCode::LoginResponse);
    pdu::CPacket<pdu::SLoginResponseHeader, pdu::EOpCode::LoginResponse> response(pdu);
    SAnswer answer;
    buf2pairsList(pdu->GetData(), static_cast<int>(pdu->GetDataLength()), answer.keys);
    answer.flags = response->Flags;
    answer.status = static_cast<unsigned int>(static_cast<unsigned char>(response->StatusClass))
                        << 8 |
                    static_cast<unsigned char>(response->StatusDetail);
    return answer;
}

// Up to the target's challenge; returns its identifier and challenge.
SAnswer Challenge(CTestInitiator& initiator) {
    const SAnswer method = Send(initiator, {{"InitiatorName", "iqn.2026-01.test:host"},
                                            {"SessionType", "Normal"},
                                            {"TargetName", kTarget},
                                            {"AuthMethod", "CHAP,None"}});
    EXPECT_EQ(Value(method.keys, "AuthMethod"), "CHAP");
    EXPECT_EQ(method.flags & pdu::kTransitBit, 0);  // the stage is held until CHAP succeeds
    return Send(initiator, {{"CHAP_A", "5"}});
}

std::string Response(const SAnswer& challenge, const std::string& secret) {
    chap::bytes_t bytes;
    EXPECT_TRUE(chap::DecodeBinary(Value(challenge.keys, "CHAP_C"), bytes));
    const auto id = static_cast<unsigned char>(std::stoi(Value(challenge.keys, "CHAP_I")));
    return chap::EncodeHex(chap::Md5Response(id, secret, bytes));
}

class ChapLogin : public ::testing::Test {
protected:
    ChapLogin() {
        auto target = std::make_shared<CIscsiTarget>(kTarget);
        target->SetChap(kChap);
        target->AddLunDevice(std::make_shared<devices::CRamLunDevice>(1 << 20, 512));
        m_Server.RegisterTarget(target);
    }

    CIscsiServer m_Server{fakes::AnyPort()};
};

// At the most detailed log level, no line shows either secret.
TEST_F(ChapLogin, MutualChapProvesBothSecretsOnTheWire) {
    fakes::CRecordingLogSink log(logging::ELevel::Trace);
    CTestInitiator initiator(m_Server.GetPort());
    const SAnswer challenge = Challenge(initiator);
    EXPECT_EQ(Value(challenge.keys, "CHAP_A"), "5");
    EXPECT_EQ(Value(challenge.keys, "CHAP_C").size(), 2u + 2 * 16);  // 0x, then 16 bytes
    const SAnswer mine{{{"CHAP_I", "77"}, {"CHAP_C", "0x00112233445566778899aabbccddeeff"}}};
    const SAnswer proved = Send(initiator, {{"CHAP_N", "alice"},
                                            {"CHAP_R", Response(challenge, kChap.initiatorSecret)},
                                            {"CHAP_I", "77"},
                                            {"CHAP_C", "0x00112233445566778899aabbccddeeff"}});
    EXPECT_EQ(proved.status, 0u);
    EXPECT_NE(proved.flags & pdu::kTransitBit, 0);
    EXPECT_EQ(Value(proved.keys, "CHAP_N"), kTarget);
    EXPECT_EQ(Value(proved.keys, "CHAP_R"), Response(mine, kChap.targetSecret));
    initiator.Login({{"MaxRecvDataSegmentLength", "65536"}});
    EXPECT_EQ(initiator.Nop()->GetOpCode(), pdu::EOpCode::NopIn);
    const auto lines = log.Lines();
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
        for (const std::string& secret : {kChap.initiatorSecret, kChap.targetSecret}) {
            EXPECT_EQ(line.Text.find(secret), std::string::npos) << line.Text;
        }
    }
}

// The target never answers its own challenge: that answer would log an attacker in on another
// connection. The login fails with authentication failure and the connection closes.
TEST_F(ChapLogin, ReflectedChallengeIsRefused) {
    CTestInitiator initiator(m_Server.GetPort());
    const SAnswer challenge = Challenge(initiator);
    auto request =
        initiator.MakeLoginRequest({{"CHAP_N", "alice"},
                                    {"CHAP_R", Response(challenge, kChap.initiatorSecret)},
                                    {"CHAP_I", Value(challenge.keys, "CHAP_I")},
                                    {"CHAP_C", Value(challenge.keys, "CHAP_C")}},
                                   0, 1, true);
    pdu::CLoginRequestData(request)->Flags = pdu::kTransitBit | 1;
    initiator.Send(request);
    const auto answer = initiator.Receive();
    ASSERT_EQ(answer->GetOpCode(), pdu::EOpCode::LoginResponse);
    pdu::CPacket<pdu::SLoginResponseHeader, pdu::EOpCode::LoginResponse> response(answer);
    EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(response->StatusClass)), 2);
    EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(response->StatusDetail)), 1);
    std::list<SPair> keys;
    buf2pairsList(answer->GetData(), static_cast<int>(answer->GetDataLength()), keys);
    EXPECT_EQ(Value(keys, "CHAP_R"), "(none)");
    EXPECT_TRUE(initiator.WaitForClose(CTestInitiator::kDefaultTimeoutMs));
}

// One failure, one log line: the connection's end names who failed and why.
TEST_F(ChapLogin, AWrongResponseIsOneLogLineNamingTheInitiatorAndTheReason) {
    fakes::CRecordingLogSink log(logging::ELevel::Warning);
    {
        CTestInitiator initiator(m_Server.GetPort());
        const SAnswer challenge = Challenge(initiator);
        auto request = initiator.MakeLoginRequest(
            {{"CHAP_N", "alice"}, {"CHAP_R", Response(challenge, "wrong-secret-99")}}, 0, 1, true);
        pdu::CLoginRequestData(request)->Flags = pdu::kTransitBit | 1;
        initiator.Send(request);
        try {
            initiator.Receive();  // the refusal, where the target answers it
        } catch (const std::exception&) {
        }
        EXPECT_TRUE(initiator.WaitForClose(CTestInitiator::kDefaultTimeoutMs));
    }
    // Warnings and errors only: the server thread may have checked the level of its start line
    // just before this sink came, and deliver it here.
    const auto warnings = [&log] {
        std::vector<std::string> texts;
        for (const auto& line : log.Lines()) {
            if (line.Level >= logging::ELevel::Warning) {
                texts.push_back(line.Text);
            }
        }
        return texts;
    };
    ASSERT_TRUE(e2e::WaitUntil([&warnings] { return !warnings().empty(); }, 5000));
    const std::vector<std::string> lines = warnings();
    ASSERT_EQ(lines.size(), 1u) << lines[1];
    const std::string& line = lines[0];
    EXPECT_EQ(line.rfind("CHAP login from [127.0.0.1:", 0), 0u) << line;
    for (const char* part : {"initiator [iqn.2026-01.test:host]", "target [iqn.2026-01.test:chap]",
                             "Wrong CHAP name or response from [alice]."}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
    EXPECT_EQ(line.find("wrong-secret"), std::string::npos) << line;
}

// Both ways a host hands credentials to the library check them before anything is served.
TEST(ChapSettings, TargetsAndServerRefuseUnusableCredentials) {
    const SChapSettings shortSecret{"alice", "12345678901", "", ""};
    CIscsiTarget target(kTarget);
    EXPECT_THROW(target.SetChap(shortSecret), std::exception);
    EXPECT_FALSE(target.GetChap().IsEnabled());
    SServerSettings settings = fakes::AnyPort();
    settings.discoveryChap = shortSecret;
    EXPECT_THROW(CIscsiServer server(settings), std::exception);
}

}  // namespace
}  // namespace iscsilib::target

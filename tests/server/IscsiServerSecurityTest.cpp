// What a host without credentials can do to a logged-in initiator (the victim): the attack
// table (e2e/AttackTable.h, also run against the host program by tests/e2e/attacks.sh), then
// the loads (sessions that do not read, guessing) and the checks at configuration.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "e2e/AttackTable.h"
#include "e2e/TestInitiator.h"
#include "fakes/RecordingLogSink.h"
#include "fakes/TestPorts.h"
#include "iscsilib/IscsiServer.h"
#include "iscsilib/RamLunDevice.h"
#include "iscsilib/pdu/Headers.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/session/DataBudget.h"

namespace iscsilib::target {
namespace {

using e2e::CTestInitiator;
using e2e::SScsiRequest;
using namespace e2e::attacks;

class IscsiServerSecurity : public ::testing::Test {
protected:
    void StartServer(SServerSettings settings = fakes::AnyPort()) {
        m_Server = std::make_unique<CIscsiServer>(settings);
        const auto add = [this](const char* name) {
            auto target = std::make_shared<CIscsiTarget>(name);
            target->AddLunDevice(std::make_shared<devices::CRamLunDevice>(8u << 20, kBlock));
            m_Server->RegisterTarget(target);
            return target;
        };
        add(kOpen);
        add(kChapTarget)->SetChap(kVictimChap);
        add(kMine)->SetChap(kMineChap);
        CInitiatorAccessList list;
        list.AllowName(kListedPattern);
        list.AllowAddress("127.0.0.1");
        add(kListed)->SetAccessList(list);
        m_Context = SContext{};
        m_Context.port = m_Server->GetPort();
    }
    int Port() const { return m_Server->GetPort(); }
    void ExpectVictimUntouched(CTestInitiator& victim) {
        EXPECT_EQ(CheckVictim(victim), "");
        EXPECT_GE(m_Server->GetStats().sessions, 1u);
    }

    fakes::CRecordingLogSink m_Log;
    std::unique_ptr<CIscsiServer> m_Server;
    SContext m_Context;
};

// Every row against a fresh server with the victim logged in: the attacker is answered with
// the row's status, and the victim reads back what it wrote.
TEST_F(IscsiServerSecurity, NoLoginThatFailsDisturbsTheVictim) {
    for (const SRow& row : Rows()) {
        for (const EKind kind : row.kinds) {
            SCOPED_TRACE(std::string(row.action) + ", " + NameOf(kind) + " target");
            StartServer();
            auto victim = LoginVictim(m_Context, kind);
            EXPECT_EQ(row.attack(m_Context, kind), row.status);
            ExpectVictimUntouched(*victim);
            m_Context.parked.clear();
            victim.reset();
            m_Server.reset();
        }
    }
}

SScsiRequest Read(std::uint64_t lba, unsigned int blocks) {
    SScsiRequest request;
    request.cdb = e2e::Cdb16(0x88, lba, blocks);
    request.expectedLength = blocks * kBlock;
    request.read = true;
    request.keepData = false;
    return request;
}

// Twenty sessions that send a window of 1 MiB READs each and never read an answer hold only
// their share of the server's data bound; a fresh initiator's 4 KiB READ is answered while they
// stay connected (it waited for as long as they stayed before the shares).
TEST_F(IscsiServerSecurity, SessionsThatDoNotReadTheirAnswersLeaveAShareForOthers) {
    SServerSettings settings = fakes::AnyPort();
    settings.commandWindow = 32;
    settings.sessionDataBytes = 4u << 20;
    settings.serverDataBytes = 16u << 20;
    StartServer(settings);
    constexpr int kStalled = 20;
    constexpr unsigned int kMiB = (1u << 20) / kBlock;
    std::vector<std::unique_ptr<CTestInitiator>> stalled;
    for (int s = 0; s < kStalled; ++s) {
        auto initiator = std::make_unique<CTestInitiator>(Port());
        // A small receive buffer, so that the answers stay in the target.
        const int small = 4096;
        ::setsockopt(initiator->GetFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        initiator->Login({{"InitiatorName", "iqn.2026-01.org.example:stalled-" + std::to_string(s)},
                          {"SessionType", "Normal"},
                          {"TargetName", kOpen}});
        for (unsigned int i = 0; i < 32; ++i) {
            initiator->SendScsi(Read((i % 8) * kMiB, kMiB));
        }
        stalled.push_back(std::move(initiator));
    }
    // Until the stalled sessions hold what they can.
    std::uint64_t held = 0;
    e2e::WaitUntil(
        [&] {
            const std::uint64_t now = m_Server->GetStats().dataBytes;
            const bool settled = now == held && now >= settings.serverDataBytes / 2;
            held = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return settled;
        },
        10000);
    CTestInitiator fresh(Port(), 5000);
    fresh.Login({{"InitiatorName", "iqn.2026-01.org.example:fresh"},
                 {"SessionType", "Normal"},
                 {"TargetName", kOpen}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(fresh.Read16(0, 0, 8, kBlock)) << "the fresh initiator's READ starved";
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    RecordProperty("fresh_read_ms", static_cast<int>(latency.count()));
    // The bound, and the small floor of 256 KiB each session may hold beyond it.
    EXPECT_LE(m_Server->GetStats().dataBytes,
              settings.serverDataBytes + (kStalled + 1) * (256u << 10));
    m_Server.reset();  // with the stalled sessions' answers still queued
}

// Wrong CHAP responses from one address: each waits longer before it is checked (nothing
// answers or closes meanwhile), only a few wait at once and more are refused unchecked, and
// the burst is one warning however long it lasts. A logged-in initiator is untouched.
TEST_F(IscsiServerSecurity, GuessingIsSlowedAndLoggedOncePerBurst) {
    StartServer();
    auto victim = LoginVictim(m_Context, EKind::Chap);
    const auto guess = [](CTestInitiator& attacker, const SAnswer& challenge) {
        return Step(attacker,
                    {{"CHAP_N", kVictimChap.initiatorUser},
                     {"CHAP_R", ChapResponse(challenge, "not-the-secret-1")}},
                    0, 1, true);
    };
    std::vector<int> guessed;
    const std::vector<long> waits = GuessOneAfterTheOther(Port(), 4, guessed);
    EXPECT_EQ(guessed, std::vector<int>(4, 0x0201));
    // 0, then 200, 400 and 800 ms at least.
    for (std::size_t i = 1; i < waits.size(); ++i) {
        EXPECT_GE(waits[i], 100L << i) << "guess " << i;
    }
    // Eight at once: four wait (1.6 s now), the others are refused at once with 0x0302.
    std::vector<std::unique_ptr<CTestInitiator>> attackers;
    std::vector<SAnswer> challenges;
    for (int i = 0; i < 8; ++i) {
        attackers.push_back(std::make_unique<CTestInitiator>(Port()));
        challenges.push_back(ChapChallenge(*attackers.back(), kVictim, kChapTarget));
    }
    std::vector<int> statuses(attackers.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < attackers.size(); ++i) {
        threads.emplace_back([&, i] { statuses[i] = guess(*attackers[i], challenges[i]).status; });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0x0201), 4);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0x0302), 4);
    ExpectVictimUntouched(*victim);
    std::vector<std::string> warnings;
    for (const auto& line : m_Log.Lines()) {
        if (line.Level >= logging::ELevel::Warning && line.Text.find("CHAP") != std::string::npos) {
            warnings.push_back(line.Text);
        }
    }
    ASSERT_EQ(warnings.size(), 1u) << warnings.back();
    EXPECT_NE(warnings[0].find("Further failures from [127.0.0.1] are delayed and counted."),
              std::string::npos)
        << warnings[0];
}

// A target secret equal to an initiator secret anywhere on the server (another target's, or
// discovery's) is refused when it is configured, naming both; so is the reverse.
TEST_F(IscsiServerSecurity, TargetSecretsDifferFromEveryInitiatorSecret) {
    SServerSettings settings = fakes::AnyPort();
    settings.discoveryChap = {"discovery", "discovery-secret", "", ""};
    StartServer(settings);
    struct SCase {
        const char* name;
        SChapSettings chap;
        const char* other;  // the configuration named beside the new target
    };
    const SCase cases[] = {
        {"target secret is another target's initiator secret",
         {"eve", "eve-secret-1234", "iqn.2026-01.org.example:new", kVictimChap.initiatorSecret},
         kChapTarget},
        {"target secret is discovery's initiator secret",
         {"eve", "eve-secret-1234", "iqn.2026-01.org.example:new", "discovery-secret"},
         "discovery"},
        {"initiator secret is another target's target secret",
         {"eve", kMineChap.targetSecret, "", ""},
         kMine},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Refused when the target is registered with it...
        auto target = std::make_shared<CIscsiTarget>("iqn.2026-01.org.example:new");
        target->SetChap(c.chap);
        try {
            m_Server->RegisterTarget(target);
            ADD_FAILURE() << "registered";
            m_Server->UnregisterTarget(target->GetTargetName());
        } catch (const std::exception& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("[iqn.2026-01.org.example:new]"), std::string::npos) << text;
            EXPECT_NE(text.find(std::string("[") + c.other + "]"), std::string::npos) << text;
            EXPECT_EQ(text.find("secret-"), std::string::npos) << text;
        }
        // ... and when it is set on a registered target.
        auto registered = std::make_shared<CIscsiTarget>("iqn.2026-01.org.example:new");
        m_Server->RegisterTarget(registered);
        EXPECT_THROW(registered->SetChap(c.chap), std::exception);
        EXPECT_FALSE(registered->GetChap().IsEnabled());
        m_Server->UnregisterTarget(registered->GetTargetName());
    }
}

// The process's resident size in bytes, from /proc/self/status.
std::uint64_t ResidentBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// Immediate NOP-Outs with ping data that are never read: the connection's answers waiting to be
// sent are bounded in bytes, and while they are at the bound the connection is not read, so
// the initiator's sends stall (TCP holds it back) and the server's memory stays near the bound;
// a fresh initiator is served meanwhile. A bounded scale of 200,000 4 KiB pings: as many as
// the target takes before the attacker's sends stall, at most 20,000.
TEST_F(IscsiServerSecurity, UnreadPingsStopBeingReadAtTheSendBound) {
    SServerSettings settings = fakes::AnyPort();
    settings.connectionSendBytes = 1u << 20;
    StartServer(settings);
    const std::uint64_t before = ResidentBytes();
    auto pinger = std::make_unique<CTestInitiator>(Port(), 2000);
    const int small = 4096;
    ::setsockopt(pinger->GetFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    pinger->LoginNormal(kOpen);
    const std::vector<char> ping(4096, 'p');
    int sent = 0;
    try {
        for (; sent < 20000; ++sent) {
            pdu::CNopOutPacket nop(pdu::CGenericPdu::CreateNew());
            nop.GetPdu()->GetBHS()[0] |= pdu::kImmediateBit;
            nop->Flags = pdu::kFinalBit;
            const unsigned int tag = static_cast<unsigned int>(sent + 1);
            unsigned char* bhs = nop.GetPdu()->GetBHS();
            bhs[16] = static_cast<unsigned char>(tag >> 24);
            bhs[17] = static_cast<unsigned char>(tag >> 16);
            bhs[18] = static_cast<unsigned char>(tag >> 8);
            bhs[19] = static_cast<unsigned char>(tag);
            std::memset(nop->TargetTransferTag, 0xff, 4);
            nop->CmdSn = pinger->GetCmdSn();
            nop.GetPdu()->AppendData(ping.data(), ping.size());
            pinger->Send(nop.GetPdu());
        }
    } catch (const std::exception&) {
        // The target stopped reading: the send timed out.
    }
    EXPECT_LT(sent, 20000) << "the target read every ping although none of the answers left";
    CTestInitiator fresh(Port(), 5000);
    fresh.LoginNormal(kOpen);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(fresh.Read16(0, 0, 8, kBlock));
    RecordProperty("fresh_read_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count()));
    RecordProperty("pings_taken", sent);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The bound, the socket buffers and what the test itself holds; without the bound the
    // answers of 20,000 pings (80 MiB) stay queued.
    EXPECT_LT(ResidentBytes() - before, 48u << 20);
#else
    (void)before;
#endif
    m_Server.reset();
}

// A host that names one port binds that port or fails: the port search stays inside its
// range (IscsiServerTest.TwoNumberSearchStaysInsideItsRange).

}  // namespace
}  // namespace iscsilib::target

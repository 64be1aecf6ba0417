// What an unauthenticated host on the network can do to a logged-in initiator (the victim),
// as a table: the attacker's action, the kind of target the victim uses (open, CHAP, or an
// access list), and what the attacker is answered; in every row the victim's session and
// connection go on untouched. The loads (non-reading sessions, guessing) and the checks at
// configuration follow the table.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/TestInitiator.h"
#include "fakes/RecordingLogSink.h"
#include "iscsilib/IscsiServer.h"
#include "iscsilib/RamLunDevice.h"
#include "iscsilib/auth/Chap.h"
#include "iscsilib/session/DataBudget.h"
#include "iscsilib/pdu/Headers.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/support/SocketDev.h"

namespace iscsilib::target {
namespace {

using e2e::CTestInitiator;
using e2e::SScsiRequest;

constexpr unsigned int kBlock = 512;
const char* const kVictim = "iqn.2026-01.org.example:good-1";
const char* const kOpen = "iqn.2026-01.org.example:open";
const char* const kChapTarget = "iqn.2026-01.org.example:chap";
const char* const kListed = "iqn.2026-01.org.example:listed";
const char* const kMine = "iqn.2026-01.org.example:mine";  // the attacker's own CHAP target
const SChapSettings kVictimChap{"victim", "victim-secret-123", kChapTarget, "chap-target-secret"};
const SChapSettings kMineChap{"mallory", "mallory-secret-12", kMine, "mine-target-secret"};
const std::array<unsigned char, 6> kVictimIsid{0x80, 0x00, 0x12, 0x34, 0x56, 0x78};

enum class EKind { Open, Chap, Listed };

const char* TargetOf(EKind kind) {
    switch (kind) {
        case EKind::Open:
            return kOpen;
        case EKind::Chap:
            return kChapTarget;
        case EKind::Listed:
            return kListed;
    }
    return "";
}

const char* NameOf(EKind kind) {
    switch (kind) {
        case EKind::Open:
            return "open";
        case EKind::Chap:
            return "CHAP";
        case EKind::Listed:
            return "listed";
    }
    return "";
}

std::string Value(const std::list<SPair>& keys, const std::string& key) {
    for (const SPair& pair : keys) {
        if (pair.Key == key) {
            return pair.Value;
        }
    }
    return "";
}

// One answer to a Login Request; status -1 when the connection closed without one.
struct SAnswer {
    int status = -1;  // class << 8 | detail
    bool transit = false;
    unsigned short tsih = 0;
    std::list<SPair> keys;
};

// A Login Request with these stages (CSG, NSG, T) and keys.
SAnswer Step(CTestInitiator& initiator,
             const std::list<SPair>& keys,
             unsigned char csg,
             unsigned char nsg,
             bool transit,
             unsigned short tsih = 0) {
    auto request = initiator.MakeLoginRequest(keys, tsih, nsg, transit);
    pdu::CLoginRequestData(request)->Flags = static_cast<unsigned char>(
        (transit ? pdu::kTransitBit : 0) | (csg << 2) | (nsg & pdu::kNsgMask));
    SAnswer answer;
    try {
        initiator.Send(request);
        const auto pdu = initiator.Receive();
        if (pdu->GetOpCode() != pdu::EOpCode::LoginResponse) {
            return answer;
        }
        pdu::CPacket<pdu::SLoginResponseHeader, pdu::EOpCode::LoginResponse> response(pdu);
        answer.status = static_cast<unsigned char>(response->StatusClass) << 8 |
                        static_cast<unsigned char>(response->StatusDetail);
        answer.transit = (response->Flags & pdu::kTransitBit) != 0;
        answer.tsih = response->Tsih;
        buf2pairsList(pdu->GetData(), static_cast<int>(pdu->GetDataLength()), answer.keys);
    } catch (const std::exception&) {
    }
    return answer;
}

std::string ChapResponse(const SAnswer& challenge, const std::string& secret) {
    chap::bytes_t bytes;
    EXPECT_TRUE(chap::DecodeBinary(Value(challenge.keys, "CHAP_C"), bytes));
    const auto id = static_cast<unsigned char>(std::stoi(Value(challenge.keys, "CHAP_I")));
    return chap::EncodeHex(chap::Md5Response(id, secret, bytes));
}

// The first two steps of a CHAP login: the method, then the target's challenge.
SAnswer ChapChallenge(CTestInitiator& initiator, const std::string& name, const char* target) {
    Step(initiator,
         {{"InitiatorName", name},
          {"SessionType", "Normal"},
          {"TargetName", target},
          {"AuthMethod", "CHAP"}},
         0, 1, true);
    return Step(initiator, {{"CHAP_A", "5"}}, 0, 1, true);
}

// A connection from another loopback address, which the listed target's address list refuses.
std::unique_ptr<CTestInitiator> ConnectFrom(const char* source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<unsigned short>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect from " + std::string(source));
    }
    return std::make_unique<CTestInitiator>(std::make_shared<io::socket_dev_t>(fd),
                                            CTestInitiator::kDefaultTimeoutMs);
}

// Public: the rows of the table reach it through a reference.
class IscsiServerSecurity : public ::testing::Test {
public:
    void StartServer(SServerSettings settings = SServerSettings{3100, 3200}) {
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
        list.AllowName("iqn.2026-01.org.example:good-*");
        list.AllowAddress("127.0.0.1");
        add(kListed)->SetAccessList(list);
    }
    int Port() const { return m_Server->GetPort(); }

    // The victim's full login, with CHAP where the target wants it; its TSIH is kept.
    std::unique_ptr<CTestInitiator> LoginVictim(EKind kind) {
        auto victim = std::make_unique<CTestInitiator>(Port());
        victim->SetIsid(kVictimIsid);
        if (kind == EKind::Chap) {
            const SAnswer challenge = ChapChallenge(*victim, kVictim, kChapTarget);
            const SAnswer proved = Step(*victim,
                                        {{"CHAP_N", kVictimChap.initiatorUser},
                                         {"CHAP_R", ChapResponse(challenge, kVictimChap.initiatorSecret)}},
                                        0, 1, true);
            EXPECT_TRUE(proved.transit);
            const SAnswer done = Step(*victim, {}, 1, 3, true);
            EXPECT_EQ(done.status, 0);
            m_VictimTsih = done.tsih;
        } else {
            m_VictimTsih = victim->Login({{"InitiatorName", kVictim},
                                          {"SessionType", "Normal"},
                                          {"TargetName", TargetOf(kind)}})
                               .tsih;
        }
        EXPECT_NE(m_VictimTsih, 0);
        victim->Write16(0, 0, m_Data, kBlock);
        return victim;
    }
    // The victim's session goes on: its connection reads back what it wrote.
    void ExpectVictimUntouched(CTestInitiator& victim) {
        try {
            EXPECT_EQ(victim.Read16(0, 0, 8, kBlock), m_Data);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the victim's connection: " << e.what();
        }
        EXPECT_GE(m_Server->GetStats().sessions, 1u);
    }
    // A login with the victim's ISID and InitiatorName.
    std::unique_ptr<CTestInitiator> Impostor(const char* source = "127.0.0.1") {
        auto attacker = ConnectFrom(source, Port());
        attacker->SetIsid(kVictimIsid);
        return attacker;
    }

    fakes::CRecordingLogSink m_Log;
    std::unique_ptr<CIscsiServer> m_Server;
    unsigned short m_VictimTsih = 0;
    unsigned int m_VictimNextCmdSn = 0;
    std::vector<std::unique_ptr<CTestInitiator>> m_Parked;  // attackers left connected
    const std::vector<char> m_Data = std::vector<char>(8 * kBlock, 'v');
};

// The attacks, each against a fresh server with the victim logged in; the answer the attacker
// gets last (its status; -1 for a connection closed without an answer).
TEST_F(IscsiServerSecurity, NoLoginThatFailsDisturbsTheVictim) {
    using attack_t = std::function<int(IscsiServerSecurity&, EKind)>;
    struct SRow {
        const char* action;
        std::vector<EKind> kinds;
        attack_t attack;
        int status;  // what the attacker is answered last
    };
    const auto victimKeys = [](EKind kind) {
        return std::list<SPair>{
            {"InitiatorName", kVictim}, {"SessionType", "Normal"}, {"TargetName", TargetOf(kind)}};
    };
    const SRow rows[] = {
        // Reinstatement only after authentication and authorization.
        {"first Login Request with the victim's ISID and InitiatorName, then nothing",
         {EKind::Open, EKind::Chap, EKind::Listed},
         [&](IscsiServerSecurity& t, EKind kind) {
             auto attacker = t.Impostor();
             const int status = Step(*attacker, victimKeys(kind), 0, 1, false).status;
             t.m_Parked.push_back(std::move(attacker));  // stays connected, mid-login
             return status;
         },
         0x0000},
        {"the victim's ISID and InitiatorName with a wrong CHAP response",
         {EKind::Chap},
         [](IscsiServerSecurity& t, EKind) {
             auto attacker = t.Impostor();
             ChapChallenge(*attacker, kVictim, kChapTarget);
             return Step(*attacker,
                         {{"CHAP_N", kVictimChap.initiatorUser},
                          {"CHAP_R", "0x00112233445566778899aabbccddeeff"}},
                         0, 1, true)
                 .status;
         },
         0x0201},
        {"the victim's ISID and InitiatorName, skipping CHAP",
         {EKind::Chap},
         [&](IscsiServerSecurity& t, EKind kind) {
             return Step(*t.Impostor(), victimKeys(kind), 1, 3, true).status;
         },
         0x0201},
        {"the victim's ISID and InitiatorName from an address the list refuses",
         {EKind::Listed},
         [&](IscsiServerSecurity& t, EKind kind) {
             return Step(*t.Impostor("127.0.0.2"), victimKeys(kind), 1, 3, true).status;
         },
         0x0202},
        {"the victim's TSIH and CID without CHAP",
         {EKind::Chap},
         [&](IscsiServerSecurity& t, EKind kind) {
             return Step(*t.Impostor(), victimKeys(kind), 1, 3, true, t.m_VictimTsih).status;
         },
         0x0201},
        {"the victim's TSIH and CID from an address the list refuses",
         {EKind::Listed},
         [&](IscsiServerSecurity& t, EKind kind) {
             return Step(*t.Impostor("127.0.0.2"), victimKeys(kind), 1, 3, true, t.m_VictimTsih)
                 .status;
         },
         0x0202},
        {"the victim's TSIH mid-login, then a SCSI command with the victim's next CmdSN",
         {EKind::Chap},
         [&](IscsiServerSecurity& t, EKind kind) {
             auto attacker = t.Impostor();
             std::list<SPair> keys = victimKeys(kind);
             keys.push_back({"AuthMethod", "CHAP"});
             Step(*attacker, keys, 0, 1, true, t.m_VictimTsih);
             pdu::CPacket<pdu::SScsiRequestHeader, pdu::EOpCode::ScsiCommand> command(
                 pdu::CGenericPdu::CreateNew());
             command->Flags = 0x80 | 0x40;  // F, R: READ (16) of one block
             command->CmdSn = t.m_VictimNextCmdSn;
             command->ExpectedDataTransferLength = kBlock;
             attacker->Send(command.GetPdu());
             SAnswer refused;
             try {
                 const auto answer = attacker->Receive();
                 refused.status = answer->GetBHS()[36] << 8 | answer->GetBHS()[37];
             } catch (const std::exception&) {
             }
             return refused.status;
         },
         0x020b},
        // Login stages (RFC 3720, sections 5.3 and 10.12.3).
        {"first Login Request in the full feature phase (CSG 3, NSG 3, T)",
         {EKind::Open},
         [](IscsiServerSecurity& t, EKind) {
             CTestInitiator attacker(t.Port());
             return Step(attacker,
                         {{"InitiatorName", "iqn.2026-01.org.example:other"},
                          {"SessionType", "Normal"},
                          {"TargetName", kOpen}},
                         3, 3, true)
                 .status;
         },
         0x0200},
        {"a transit to the same stage",
         {EKind::Open},
         [](IscsiServerSecurity& t, EKind) {
             CTestInitiator attacker(t.Port());
             return Step(attacker, {{"InitiatorName", "iqn.2026-01.org.example:other"}}, 1, 1, true)
                 .status;
         },
         0x0200},
        {"a transit backwards, then the stage it left",
         {EKind::Open},
         [](IscsiServerSecurity& t, EKind) {
             CTestInitiator attacker(t.Port());
             Step(attacker, {{"InitiatorName", "iqn.2026-01.org.example:other"}}, 0, 1, true);
             return Step(attacker, {}, 0, 1, true).status;
         },
         0x0200},
        // Names.
        {"a login without InitiatorName",
         {EKind::Open},
         [](IscsiServerSecurity& t, EKind) {
             CTestInitiator attacker(t.Port());
             return Step(attacker, {{"SessionType", "Normal"}, {"TargetName", kOpen}}, 1, 3, true)
                 .status;
         },
         0x0207},
        {"the victim's ISID and InitiatorName, then another TargetName",
         {EKind::Chap, EKind::Listed},
         [&](IscsiServerSecurity& t, EKind kind) {
             auto attacker = t.Impostor();
             Step(*attacker, victimKeys(kind), 0, 1, false);
             return Step(*attacker, {{"TargetName", kOpen}}, 0, 3, true).status;
         },
         0x0200},
        {"an InitiatorName matching the pattern but for a trailing space",
         {EKind::Listed},
         [](IscsiServerSecurity& t, EKind) {
             CTestInitiator attacker(t.Port());
             return Step(attacker,
                         {{"InitiatorName", "iqn.2026-01.org.example:good-2 "},
                          {"SessionType", "Normal"},
                          {"TargetName", kListed}},
                         1, 3, true)
                 .status;
         },
         0x0207},
        {"an InitiatorName with a character iSCSI names do not have",
         {EKind::Listed},
         [](IscsiServerSecurity& t, EKind) {
             CTestInitiator attacker(t.Port());
             return Step(attacker,
                         {{"InitiatorName", "iqn.2026-01.org.example:good_2"},
                          {"SessionType", "Normal"},
                          {"TargetName", kListed}},
                         1, 3, true)
                 .status;
         },
         0x0207},
        // CHAP across targets and connections.
        {"another target's outstanding challenge as the mutual challenge of one's own login",
         {EKind::Chap},
         [](IscsiServerSecurity& t, EKind) {
             CTestInitiator pending(t.Port());
             const SAnswer theirs = ChapChallenge(pending, kVictim, kChapTarget);
             CTestInitiator attacker(t.Port());
             const SAnswer mine = ChapChallenge(attacker, "iqn.2026-01.org.example:mallory", kMine);
             return Step(attacker,
                         {{"CHAP_N", kMineChap.initiatorUser},
                          {"CHAP_R", ChapResponse(mine, kMineChap.initiatorSecret)},
                          {"CHAP_I", Value(theirs.keys, "CHAP_I")},
                          {"CHAP_C", Value(theirs.keys, "CHAP_C")}},
                         0, 1, true)
                 .status;
         },
         0x0201},
        {"a 1-byte mutual challenge",
         {EKind::Chap},
         [](IscsiServerSecurity& t, EKind) {
             CTestInitiator attacker(t.Port());
             const SAnswer mine = ChapChallenge(attacker, "iqn.2026-01.org.example:mallory", kMine);
             return Step(attacker,
                         {{"CHAP_N", kMineChap.initiatorUser},
                          {"CHAP_R", ChapResponse(mine, kMineChap.initiatorSecret)},
                          {"CHAP_I", "7"},
                          {"CHAP_C", "0x5a"}},
                         0, 1, true)
                 .status;
         },
         0x0201},
    };
    for (const SRow& row : rows) {
        for (const EKind kind : row.kinds) {
            SCOPED_TRACE(std::string(row.action) + ", " + NameOf(kind) + " target");
            StartServer();
            auto victim = LoginVictim(kind);
            m_VictimNextCmdSn = victim->GetCmdSn();
            EXPECT_EQ(row.attack(*this, kind), row.status);
            ExpectVictimUntouched(*victim);
            m_Parked.clear();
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
    SServerSettings settings{3100, 3200};
    settings.commandWindow = 32;
    settings.connectionDataBytes = 4u << 20;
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
    // The bound, and the small floor each session may hold beyond it.
    EXPECT_LE(m_Server->GetStats().dataBytes,
              settings.serverDataBytes + (kStalled + 1) * CDataBudget::kDefaultFloor);
    m_Server.reset();  // with the stalled sessions' answers still queued
}

// Wrong CHAP responses from one address: each waits longer before it is checked (nothing
// answers or closes meanwhile), only a few wait at once and more are refused unchecked, and
// the burst is one warning however long it lasts. A logged-in initiator is untouched.
TEST_F(IscsiServerSecurity, GuessingIsSlowedAndLoggedOncePerBurst) {
    StartServer();
    auto victim = LoginVictim(EKind::Chap);
    const auto guess = [this](CTestInitiator& attacker, const SAnswer& challenge) {
        (void)this;
        return Step(attacker,
                    {{"CHAP_N", kVictimChap.initiatorUser},
                     {"CHAP_R", ChapResponse(challenge, "not-the-secret-1")}},
                    0, 1, true);
    };
    std::vector<long> waits;
    for (int i = 0; i < 4; ++i) {
        CTestInitiator attacker(Port());
        const SAnswer challenge = ChapChallenge(attacker, kVictim, kChapTarget);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(guess(attacker, challenge).status, 0x0201);
        waits.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count()));
    }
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
    SServerSettings settings{3100, 3200};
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

// A host that names one port binds that port or fails: the port search stays inside its
// range (IscsiServerTest.TwoNumberSearchStaysInsideItsRange).

}  // namespace
}  // namespace iscsilib::target

// The phases that follow the login: discovery, full feature and shutdown.
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fakes/Nexus.h"
#include "iscsilib/connection/DiscoveryPhase.h"
#include "iscsilib/connection/FullFeaturePhase.h"
#include "iscsilib/connection/ShutdownPhase.h"
#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {
namespace {

using Texts = std::vector<std::string>;
using Buffer = std::shared_ptr<cnt::array_t<char>>;

// Starts with an empty response on each call, so the result holds the answer to this one request.
// Taking IPhase lets the discovery and full feature tests share it.
Texts SendTargets(IPhase& phase, const std::string& value) {
    std::list<SPair> response;
    phase.HandleSendTargets(value, response);
    Texts texts;
    for (const SPair& pair : response) {
        texts.push_back(pair.Key + "=" + pair.Value);
    }
    return texts;
}

// Builds the 16-byte command block that HandleScsi is given, filling it from the front. The loop
// does not check the length, so callers must pass no more than 16 bytes.
Buffer Cdb(std::initializer_list<unsigned char> bytes) {
    auto cdb = std::make_shared<cnt::array_t<char>>(16);
    std::size_t i = 0;
    for (const unsigned char byte : bytes) {
        (*cdb)[i++] = static_cast<char>(byte);
    }
    return cdb;
}

// Each refused operation of a phase, with the message it must raise.
void ExpectRefusals(IPhase& phase,
                    const std::string& login,
                    const std::string& logout,
                    const std::string& sendTargets,
                    const std::string& scsi) {
    struct SCase {
        const char* what;
        std::string message;
        std::function<void()> call;
    };
    // The calls below capture these by reference. The login and the send targets call write to the
    // same response, so a single check after the loop covers both.
    std::list<SPair> response;
    char status = 0;
    Buffer dataIn;
    Buffer sense;
    const SCase cases[] = {
        {"login", login,
         [&] {
             // A named object is needed because HandleLogin takes the stage by reference.
             SLoginStage stage{pdu::ELoginStageCode::LoginOperationalNegotiation,
                               pdu::ELoginStageCode::FullFeaturePhase, true};
             phase.HandleLogin({}, response, stage);
         }},
        {"logout", logout, [&] { phase.HandleLogout(); }},
        {"send targets", sendTargets, [&] { phase.HandleSendTargets("All", response); }},
        {"scsi", scsi, [&] { phase.HandleScsi(Cdb({0x00}), nullptr, 0, status, dataIn, sense); }},
    };
    for (const SCase& c : cases) {
        // The call is skipped altogether rather than run and expected to succeed. This matters for
        // Logout, which would offer a next phase and so break the last check of this function.
        if (c.message.empty()) {
            continue;  // accepted by this phase
        }
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "accepted";
        } catch (const exc::CRuntimeExc& e) {
            // The message is a std::string, so this compares the text and not the pointers.
            EXPECT_EQ(e.what(), c.message);
        }
    }
    EXPECT_TRUE(response.empty());
    EXPECT_FALSE(phase.TryGetNextPhase());  // a refusal changes nothing
}

// The aliases below give this one class several names, so the tests are reported in a suite per
// phase while sharing the same setup. The target list starts empty, and each test registers what
// it needs.
class PhaseFixture : public ::testing::Test {
protected:
    // The shutdown test checks for this id, 9, to show that the next phase belongs to the same
    // session.
    std::shared_ptr<CSessionContext> m_Session = std::make_shared<CSessionContext>(9);
    std::shared_ptr<CTargetsList> m_Targets = std::make_shared<CTargetsList>();
    const std::string m_Address = "192.0.2.7:3260";
};
using DiscoveryPhase = PhaseFixture;
using FullFeaturePhase = PhaseFixture;
using ShutdownPhase = PhaseFixture;
using Phases = PhaseFixture;

TEST_F(DiscoveryPhase, ListsTargetsInNameOrderAtRequestTime) {
    // The phase is created while the list is still empty. It has to consult the shared list on
    // each request to see the targets added and removed further down.
    CDiscoveryPhase phase(m_Session, m_Targets, m_Address);
    EXPECT_EQ(SendTargets(phase, "All"), Texts{});  // none registered yet
    // Registered in the order c, a, B and expected back as a, B, c. A plain byte comparison would
    // put the capital B first, so the order has to ignore case.
    m_Targets->AddTarget(std::make_shared<CIscsiTarget>("iqn.2024-01.test:c"));
    m_Targets->AddTarget(std::make_shared<CIscsiTarget>("iqn.2024-01.test:a"));
    m_Targets->AddTarget(std::make_shared<CIscsiTarget>("iqn.2024-01.test:B"));
    EXPECT_EQ(SendTargets(phase, "All"),
              (Texts{"TargetName=iqn.2024-01.test:a", "TargetAddress=192.0.2.7:3260,1",
                     "TargetName=iqn.2024-01.test:B", "TargetAddress=192.0.2.7:3260,1",
                     "TargetName=iqn.2024-01.test:c", "TargetAddress=192.0.2.7:3260,1"}));
    // Asked by name in any case: answered with the name as registered.
    for (const char* name : {"iqn.2024-01.test:b", "IQN.2024-01.TEST:B"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(SendTargets(phase, name),
                  (Texts{"TargetName=iqn.2024-01.test:B", "TargetAddress=192.0.2.7:3260,1"}));
    }
    // "all" finds nothing because the keyword is matched exactly, although target names ignore
    // case. The last entry has a trailing space, so names are not trimmed either.
    for (const char* other : {"iqn.2024-01.test:d", "", "all", "iqn.2024-01.test:a "}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(SendTargets(phase, other), Texts{});
    }
    // A target that was listed before must disappear from the next answer, so the phase may not
    // remember earlier results.
    m_Targets->RemoveTarget("iqn.2024-01.test:a");
    EXPECT_EQ(SendTargets(phase, "iqn.2024-01.test:a"), Texts{});
}

// An initiator is told only of the targets whose access lists admit it, by name and by
// source address; a target without a list is told to everyone.
TEST_F(DiscoveryPhase, ListsOnlyTargetsTheInitiatorMayLogInTo) {
    // Registers a target with an access list, where a null pattern or prefix leaves that rule out.
    // With both null the target still gets a list, an empty one, which admits everyone.
    auto add = [this](const char* name, const char* pattern, const char* prefix) {
        auto target = std::make_shared<CIscsiTarget>(name);
        CInitiatorAccessList list;
        if (pattern) {
            list.AllowName(pattern);
        }
        if (prefix) {
            list.AllowAddress(prefix);
        }
        target->SetAccessList(list);
        m_Targets->AddTarget(target);
    };
    add("iqn.2024-01.test:byname", "iqn.2026-01.test:host*", nullptr);
    add("iqn.2024-01.test:byaddress", nullptr, "192.0.2.0/24");
    add("iqn.2024-01.test:open", nullptr, nullptr);
    add("iqn.2024-01.test:both", "iqn.2026-01.test:host1", "198.51.100.0/24");
    const std::string tail = "TargetAddress=192.0.2.7:3260,1";
    struct SCase {
        const char* initiator;
        const char* peer;
        Texts all;
    };
    // The pattern "host*" admits host1 but not "other", so the last initiator, whose address
    // matches no prefix either, sees just the open target. The expected names are in sorted order,
    // not in the order of registration.
    const SCase cases[] = {
        {"iqn.2026-01.test:host1",
         "192.0.2.9:40000",
         {"TargetName=iqn.2024-01.test:byaddress", tail, "TargetName=iqn.2024-01.test:byname", tail,
          "TargetName=iqn.2024-01.test:open", tail}},
        {"iqn.2026-01.test:host1",
         "198.51.100.3:40000",
         {"TargetName=iqn.2024-01.test:both", tail, "TargetName=iqn.2024-01.test:byname", tail,
          "TargetName=iqn.2024-01.test:open", tail}},
        {"iqn.2026-01.test:other", "203.0.113.1:40000", {"TargetName=iqn.2024-01.test:open", tail}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.initiator) + " " + c.peer);
        CDiscoveryPhase phase(m_Session, m_Targets, m_Address, c.initiator, c.peer);
        EXPECT_EQ(SendTargets(phase, "All"), c.all);
        // Works out from the expected full list whether this initiator may know of the target, so
        // the two kinds of request are held to the same rule.
        const bool toldOfBoth = std::find(c.all.begin(), c.all.end(),
                                          "TargetName=iqn.2024-01.test:both") != c.all.end();
        // Asking by name must not reveal a target that "All" leaves out. A listed target yields
        // two pairs, its name and its address; a hidden one yields none, the same as a name that
        // does not exist.
        EXPECT_EQ(SendTargets(phase, "iqn.2024-01.test:both").size(), toldOfBoth ? 2u : 0u);
    }
}

TEST_F(FullFeaturePhase, ListsOnlyItsOwnTargetByName) {
    m_Targets->AddTarget(std::make_shared<CIscsiTarget>("iqn.2024-01.test:other"));
    // The phase receives its own target and not the list, so the one registered above is outside
    // its reach.
    CFullFeaturePhase phase(m_Session, std::make_shared<CIscsiTarget>("iqn.2024-01.test:mine"),
                            m_Address);
    // The second spelling is answered with the name as registered, as in discovery.
    for (const char* name : {"iqn.2024-01.test:mine", "iqn.2024-01.test:MINE"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(SendTargets(phase, name),
                  (Texts{"TargetName=iqn.2024-01.test:mine", "TargetAddress=192.0.2.7:3260,1"}));
    }
    // "All" lists nothing here, unlike in a discovery session. The names one character shorter or
    // longer check that the whole name has to match.
    for (const char* other :
         {"All", "iqn.2024-01.test:other", "", "iqn.2024-01.test:min", "iqn.2024-01.test:mine "}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(SendTargets(phase, other), Texts{});
    }
    CFullFeaturePhase unnamed(m_Session, std::make_shared<CIscsiTarget>(""), m_Address);
    EXPECT_EQ(SendTargets(unnamed, ""), (Texts{"TargetName=", "TargetAddress=192.0.2.7:3260,1"}));
}

// Whatever the target's device answers, status, data and sense reach the caller unchanged.
TEST_F(FullFeaturePhase, RunsScsiOnTargetDevice) {
    auto target = std::make_shared<CIscsiTarget>("iqn.mine");
    CFullFeaturePhase phase(m_Session, target, m_Address);
    // A second device on the same target runs each command directly, and its answers are the
    // expected values. The test thus checks that the phase passes results on, without fixing what
    // the device should reply.
    CScsiDevice reference(target);
    for (const auto& cdb : {Cdb({0x12, 0, 0, 0, 36, 0}), Cdb({0xff}), Cdb({0x00})}) {
        // Going through unsigned char prints 0xff as 255; where char is signed, a direct
        // conversion would give -1. The int makes the trace show a number instead of a character.
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>((*cdb)[0])));
        // Preset to a value other than zero, so that a phase which never writes the status is not
        // mistaken for one that reports 0.
        char status = 0x7f;
        Buffer dataIn;
        Buffer sense;
        phase.HandleScsi(cdb, nullptr, 0, status, dataIn, sense);
        const SScsiCommandResponse expected =
            reference.ExecuteScsiCommand(cdb, nullptr, 0, fakes::TestNexus());
        EXPECT_EQ(static_cast<unsigned char>(status), expected.Status);
        // A buffer may be null when a command returns no data or sense. It is read as empty text,
        // so a null buffer and an empty one compare equal.
        auto bytes = [](const Buffer& buffer) {
            return buffer ? std::string(buffer->data(), buffer->size()) : std::string();
        };
        EXPECT_EQ(bytes(dataIn), bytes(expected.Data));
        EXPECT_EQ(bytes(sense), bytes(expected.Sense));
        if (status == 0x02) {
            EXPECT_TRUE(sense && !sense->empty());  // CHECK CONDITION comes with sense data
        }
    }
}

// What each phase refuses, with the message it raises; a refusal answers nothing and offers no
// next phase. The shutdown phase, which follows a Logout, refuses everything.
TEST_F(Phases, EachRefusesWhatItDoesNotServe) {
    // Logs the phase out and returns what it offers next, which is how the table obtains its
    // shutdown phases: by the route a connection takes rather than by constructing them.
    const auto afterLogout = [](std::shared_ptr<IPhase> phase) {
        phase->HandleLogout();
        return phase->TryGetNextPhase();
    };
    const std::string none = "No command is valid at this phase.";
    struct SCase {
        const char* name;
        std::shared_ptr<IPhase> phase;
        // These follow the parameter order of ExpectRefusals. All four are strings, so a swapped
        // pair would compile and expect the wrong message.
        std::string login, logout, sendTargets, scsi;  // empty: served
    };
    const SCase cases[] = {
        {"discovery", std::make_shared<CDiscoveryPhase>(m_Session, m_Targets, m_Address),
         "Unexpected login command during discovery.", "", "", "Invalid command during discovery."},
        {"full feature",
         std::make_shared<CFullFeaturePhase>(m_Session, std::make_shared<CIscsiTarget>("iqn.mine"),
                                             m_Address),
         "Unexpected login command during full-feature phase.", "", "", ""},
        {"shutdown after discovery",
         afterLogout(std::make_shared<CDiscoveryPhase>(m_Session, m_Targets, m_Address)), none,
         none, none, none},
        {"shutdown after full feature",
         afterLogout(std::make_shared<CFullFeaturePhase>(
             m_Session, std::make_shared<CIscsiTarget>("iqn.mine"), m_Address)),
         none, none, none, none},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The shutdown rows hold whatever Logout offered, which would be null if it offered
        // nothing, and the next line dereferences it.
        ASSERT_TRUE(c.phase);
        ExpectRefusals(*c.phase, c.login, c.logout, c.sendTargets, c.scsi);
    }
}

// A Logout offers the shutdown phase of the same session; a second Logout replaces the offer.
TEST_F(ShutdownPhase, FollowsLogout) {
    CDiscoveryPhase discovery(m_Session, m_Targets, m_Address);
    CFullFeaturePhase fullFeature(m_Session, std::make_shared<CIscsiTarget>("iqn.mine"), m_Address);
    // The element type is spelled out because the two addresses have different pointer types, from
    // which no common one would be deduced.
    for (IPhase* phase : std::initializer_list<IPhase*>{&discovery, &fullFeature}) {
        phase->HandleLogout();
        auto next = phase->TryGetNextPhase();
        auto shutdown = std::dynamic_pointer_cast<CShutdownPhase>(next);
        ASSERT_TRUE(shutdown);
        EXPECT_EQ(shutdown->GetSessionId(), 9);
        phase->HandleLogout();
        // next still holds the first offer, so that object stays alive and its address cannot be
        // reused. Different pointers therefore do mean a newly created phase.
        EXPECT_NE(phase->TryGetNextPhase(), next);
    }
}

}  // namespace
}  // namespace iscsilib::target

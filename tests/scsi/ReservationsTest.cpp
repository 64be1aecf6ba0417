/*
 * Runs RESERVE (6), RELEASE (6) and the PERSISTENT RESERVE commands through whole SCSI devices,
 * with three nexuses sharing one target and one unit. Helpers build the bytes of a command, the
 * fixture runs it on a chosen nexus, and the tests compare status, sense and returned data.
 * Reservation state builds up from command to command, so the order of steps is part of a test. An
 * in-memory store outlives a simulated restart, which separates persisted state from state that is
 * lost. The last test checks the saved text on its own.
 */
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <iscsilib/IscsiTarget.h>
#include <iscsilib/connection/SessionContext.h>
#include <iscsilib/scsi/Reservations.h>
#include <iscsilib/scsi/ScsiDevice.h>

#include "fakes/MemLunDevice.h"
#include "fakes/Nexus.h"
#include "fakes/RecordingLogSink.h"
#include "fakes/ScsiBytes.h"

namespace iscsilib::target {
namespace {

using fakes::HexOf;
using Bytes = std::vector<int>;

// SCSI status bytes. A conflict carries no sense data, unlike a CHECK CONDITION, and RunSteps
// checks that.
constexpr int kGood = 0x00;
constexpr int kCheck = 0x02;
constexpr int kConflict = 0x18;

// Service actions and types of PERSISTENT RESERVE OUT.
enum {
    Register = 0,
    Reserve = 1,
    Release = 2,
    Clear = 3,
    Preempt = 4,
    PreemptAbort = 5,
    RegisterIgnore = 6,
    RegisterMove = 7
};
// Type codes as they go into the CDB: write exclusive and exclusive access, then the
// registrants-only and all-registrants forms of each. The codes have gaps; a reserve with type 2
// is refused.
enum { WE = 1, EA = 3, WERO = 5, EARO = 6, WEAR = 7, EAAR = 8 };

// Copies the values into a shared buffer of at least minSize bytes. Only the given bytes are
// written here.
fakes::Buffer Buffer(const Bytes& bytes, std::size_t minSize = 0) {
    auto buffer = std::make_shared<cnt::array_t<char>>(std::max(bytes.size(), minSize));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        (*buffer)[i] = static_cast<char>(bytes[i]);
    }
    return buffer;
}

// Writes value into width bytes, highest first, growing the vector with zeros when it is too
// short. PutBe(cdb, 5, 24, 4) shifts by 24, 16, 8 and 0, so bytes 5 to 8 become 0, 0, 0, 24. Width
// must stay at 8 or below, since a shift by 64 bits is undefined.
void PutBe(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
    if (bytes.size() < at + width) {
        bytes.resize(at + width, 0);
    }
    for (std::size_t i = 0; i < width; ++i) {
        bytes[at + i] = static_cast<int>((value >> (8 * (width - 1 - i))) & 0xFF);
    }
}

// One command of a sequence: CDB, Data-Out, on which nexus.
struct SCommand {
    Bytes Cdb;
    Bytes Data;
};

// Builds a PERSISTENT RESERVE OUT with the basic 24-byte parameter list. `key` is the key the
// sending nexus claims to be registered with, zero if it has none. `sark` depends on the service
// action: the new key for a register, the key to remove for a preempt. The scope bits above the
// type stay zero, meaning the whole logical unit.
SCommand Prout(
    int serviceAction, int type, std::uint64_t key, std::uint64_t sark, bool aptpl = false) {
    Bytes cdb{0x5F, serviceAction, type};
    PutBe(cdb, 5, 24, 4);
    // PutBe has grown the CDB to nine bytes; this adds the control byte.
    cdb.resize(10, 0);
    Bytes data;
    PutBe(data, 0, key, 8);
    PutBe(data, 8, sark, 8);
    data.resize(24, 0);
    // Bit 0 of byte 20 is APTPL, which asks for the state to persist through a power loss.
    data[20] = aptpl ? 0x01 : 0x00;
    return {cdb, data};
}

// REGISTER AND MOVE to the initiator port of nexus `to`.
SCommand Move(int type, std::uint64_t key, std::uint64_t sark, const SItNexus& to, bool unreg) {
    std::string port = to.InitiatorPort;
    // Room for the name and its terminating zero, rounded up to a multiple of four. An
    // 11-character name gives (11 + 1 + 3) / 4 * 4 = 12, a 12-character one gives 16.
    std::size_t idLength = (port.size() + 1 + 3) / 4 * 4;
    Bytes cdb{0x5F, RegisterMove, type};
    Bytes data;
    PutBe(data, 0, key, 8);
    PutBe(data, 8, sark, 8);
    data.resize(24, 0);
    // Bit 1 is UNREG: the sender's own registration goes away once the reservation has moved.
    data[17] = unreg ? 0x02 : 0x00;
    PutBe(data, 18, SItNexus::kRelativeTargetPort, 2);
    // The TransportID's length counts its four-byte header as well as the padded name.
    PutBe(data, 20, 4 + idLength, 4);
    // iSCSI's protocol identifier 5 in the low bits, and in the top two bits the format that names
    // an initiator port, ISID included, instead of a whole device.
    data.push_back(0x45);
    data.push_back(0);
    // The position is evaluated before the call, so this appends two bytes, right after the two
    // pushed above.
    PutBe(data, data.size(), idLength, 2);
    for (const char c : port) {
        data.push_back(static_cast<unsigned char>(c));
    }
    // Adds the terminating zero and the padding that idLength has already counted.
    data.resize(24 + 4 + idLength, 0);
    // The list length goes in last because it depends on the port name: 24 + 4 + idLength.
    PutBe(cdb, 5, data.size(), 4);
    cdb.resize(10, 0);
    return {cdb, data};
}

// The allocation length in bytes 7 and 8 is 0x1000, 4096 bytes, which is more than the answers
// here need. The test of a cut answer builds its own CDB.
SCommand Prin(int serviceAction) {
    return {{0x5E, serviceAction, 0, 0, 0, 0, 0, 0x10, 0x00, 0}, {}};
}
SCommand Read() {
    return {{0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {}};
}
// One block at address 0, the same block Read asks for, with 512 bytes of data to match the unit
// the fixture creates.
SCommand Write() {
    return {{0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, Bytes(512, 0x5A)};
}
SCommand Tur() {
    return {{0x00, 0, 0, 0, 0, 0}, {}};
}
SCommand Reserve6() {
    return {{0x16, 0, 0, 0, 0, 0}, {}};
}
SCommand Release6() {
    return {{0x17, 0, 0, 0, 0, 0}, {}};
}

// An in-memory store, as a host keeps states.
class CMemStore : public IReservationStore {
public:
    // A unit without a saved state gives nullopt, which is not the same as an empty text.
    std::optional<std::string> Load(const std::string& unit) override {
        const auto it = States.find(unit);
        return it == States.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void Save(const std::string& unit, const std::string& state) override {
        // Thrown before the map is touched, so a failed save leaves the older text in place.
        if (Fail) {
            throw std::runtime_error("disk full");
        }
        States[unit] = state;
        ++Saves;
    }
    std::map<std::string, std::string> States;
    int Saves = 0;
    // While this is set, Save throws.
    bool Fail = false;
};

// Three nexuses (0, 1: one initiator with two ISIDs; 2: another initiator) on one target with
// one unit, each nexus with a session of its own.
class Reservations : public ::testing::Test {
protected:
    // Member initialisers run before this body, so m_Store already exists when Start hands it to
    // the target.
    Reservations() { Start(); }

    // Builds the unit, the target and a session and device for each nexus. It serves both the
    // first start and a restart, and leaves m_Store alone so that saved state can be found again.
    void Start() {
        m_Unit = std::make_shared<fakes::CMemLunDevice>(1 << 20, 512);
        SLunCapabilities capabilities;
        // The name under which the unit's state is kept in the store. A restart makes a new unit
        // object, and this key ties it to what was saved for the old one. The restart test looks
        // up the same string, so change both together.
        capabilities.storageKey = "/srv/shared.img";
        m_Unit->SetCapabilities(capabilities);
        m_Target = std::make_shared<CIscsiTarget>("iqn.2026-01.test:target");
        m_Target->SetReservationStore(m_Store);
        m_Target->AddLunDevice(m_Unit);
        m_Devices.clear();
        for (int i = 0; i < 3; ++i) {
            auto session = std::make_shared<CSessionContext>(static_cast<unsigned short>(i + 1));
            // Records the nexuses whose tasks are to be aborted, without aborting anything. The
            // callback captures the fixture, so a session must not call it after the fixture is
            // gone.
            session->SetNexusTaskAborter(
                [this](const std::vector<SItNexus>& nexuses, const std::shared_ptr<ILunDevice>&) {
                    m_Aborted.insert(m_Aborted.end(), nexuses.begin(), nexuses.end());
                });
            m_Sessions.push_back(session);
            m_Devices.push_back(std::make_unique<CScsiDevice>(m_Target, session));
            m_Devices.back()->Attach(Nexus(i));
        }
    }
    // The server object goes away with its units and comes back over the same storage.
    void Restart() {
        // Drops the fixture's pointers to the old objects before new ones are made, so that state
        // kept only in memory does not carry over. Sessions must be cleared here, because Start
        // clears the devices but only appends to m_Sessions.
        m_Devices.clear();
        m_Sessions.clear();
        m_Target.reset();
        m_Unit.reset();
        Start();
    }

    // Nexus 2 takes the same index as nexus 0 under another initiator name; nexus 1 differs from
    // nexus 0 by index alone.
    static SItNexus Nexus(int i) {
        return i == 2 ? fakes::TestNexus(0, "iqn.2026-01.test:other") : fakes::TestNexus(i);
    }
    // Runs one command and returns its response. The CDB is given at least sixteen bytes, and a
    // command without Data-Out passes a null pointer, not an empty buffer. The nexus must be 0, 1
    // or 2, as the index is not checked.
    SScsiCommandResponse Run(int nexus, const SCommand& command) {
        return m_Devices[static_cast<std::size_t>(nexus)]->ExecuteScsiCommand(
            Buffer(command.Cdb, 16), command.Data.empty() ? nullptr : Buffer(command.Data), 0,
            Nexus(nexus));
    }
    // READ KEYS as hex text: four bytes of generation, four of list length, then eight for each
    // key.
    std::string Keys(int nexus) {
        const auto data = Run(nexus, Prin(0)).Data;
        return HexOf(data);
    }

    std::shared_ptr<CMemStore> m_Store = std::make_shared<CMemStore>();
    std::shared_ptr<fakes::CMemLunDevice> m_Unit;
    std::shared_ptr<CIscsiTarget> m_Target;
    std::vector<std::shared_ptr<CSessionContext>> m_Sessions;
    std::vector<std::unique_ptr<CScsiDevice>> m_Devices;
    std::vector<SItNexus> m_Aborted;
};

// Each row: the rule it checks, the nexus, the command and the answer (status, then sense
// key, ASC, ASCQ for CHECK CONDITION). Rows run in order on one unit.
struct SStep {
    const char* Rule;
    int Nexus;
    SCommand Command;
    int Status;
    int Key = 0;
    int Asc = 0;
    int Ascq = 0;
};

// Key, ASC and ASCQ sit two bytes further on than in plain fixed-format sense data (2, 12 and 13),
// behind the two-byte length that iSCSI puts in front. The assertions on status and pointer return
// early, so missing sense is not dereferenced.
void ExpectCheck(const SScsiCommandResponse& response, int key, int asc, int ascq) {
    ASSERT_EQ(response.Status, kCheck);
    ASSERT_TRUE(response.Sense);
    EXPECT_EQ(static_cast<unsigned char>((*response.Sense)[4]), key);
    EXPECT_EQ(static_cast<unsigned char>((*response.Sense)[14]), asc);
    EXPECT_EQ(static_cast<unsigned char>((*response.Sense)[15]), ascq);
}

// Runs the rows in order through the given function, naming row and rule in each failure.
void RunSteps(const std::vector<SStep>& steps,
              const std::function<SScsiCommandResponse(int, const SCommand&)>& run) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const SStep& step = steps[i];
        SCOPED_TRACE(std::to_string(i) + ": " + step.Rule);
        const auto response = run(step.Nexus, step.Command);
        if (step.Status == kCheck) {
            ExpectCheck(response, step.Key, step.Asc, step.Ascq);
        } else {
            // A wrong status here ends the whole run, since later rows build on this one. A failed
            // assertion inside ExpectCheck leaves only that helper, and the loop goes on.
            ASSERT_EQ(response.Status, step.Status);
            EXPECT_EQ(response.Sense, nullptr);
        }
    }
}

// Nexus 0 registers key A, nexus 1 key B and nexus 2 key C. A preempted nexus gets one CHECK
// CONDITION that tells it so, and its next command then shows the real rule; a row taken out in
// between would shift that notice onto another row. Nexus 2 is already registered when the
// reservation moves to it, so it keeps C and the D in the move is not its key. The move also
// changes the type, which is why the next releases name WERO.
TEST_F(Reservations, SequencesOnThreeNexusesFollowTheRulesOfEachServiceActionAndType) {
    const std::vector<SStep> steps = {
        {"register: an unregistered nexus naming a key conflicts", 0, Prout(Register, 0, 9, 0xA),
         kConflict},
        {"register: key zero, new key A", 0, Prout(Register, 0, 0, 0xA), kGood},
        {"register: B on the nexus with the second ISID", 1, Prout(Register, 0, 0, 0xB), kGood},
        {"register: a registered nexus with the wrong key conflicts", 1,
         Prout(Register, 0, 0xA, 0xC), kConflict},
        {"reserve: an unregistered nexus conflicts", 2, Prout(Reserve, WE, 0, 0), kConflict},
        {"reserve: the wrong key conflicts", 0, Prout(Reserve, WE, 0xB, 0), kConflict},
        {"reserve: type 2 is not a type", 0, Prout(Reserve, 2, 0xA, 0), kCheck, 0x05, 0x24, 0},
        {"reserve write exclusive", 0, Prout(Reserve, WE, 0xA, 0), kGood},
        {"reserve again, same type: nothing changes", 0, Prout(Reserve, WE, 0xA, 0), kGood},
        {"reserve of another type by the holder conflicts", 0, Prout(Reserve, EA, 0xA, 0),
         kConflict},
        {"reserve by another registrant conflicts", 1, Prout(Reserve, WE, 0xB, 0), kConflict},
        {"write exclusive: the holder writes", 0, Write(), kGood},
        {"write exclusive: a registrant reads", 1, Read(), kGood},
        {"write exclusive: a registrant does not write", 1, Write(), kConflict},
        {"write exclusive: an unregistered nexus reads", 2, Read(), kGood},
        {"write exclusive: an unregistered nexus does not write", 2, Write(), kConflict},
        {"status commands pass every persistent reservation", 2, Tur(), kGood},
        {"RESERVE (6) under a persistent reservation conflicts", 1, Reserve6(), kConflict},
        {"release with another type is an invalid release", 0, Prout(Release, EA, 0xA, 0), kCheck,
         0x05, 0x26, 0x04},
        {"release by a registrant that does not hold it changes nothing", 1,
         Prout(Release, WE, 0xB, 0), kGood},
        {"release", 0, Prout(Release, WE, 0xA, 0), kGood},
        {"no reservation: everyone writes", 2, Write(), kGood},
        {"exclusive access, registrants only", 1, Prout(Reserve, EARO, 0xB, 0), kGood},
        {"registrants only: another registrant writes", 0, Write(), kGood},
        {"exclusive access registrants only: an unregistered nexus does not read", 2, Read(),
         kConflict},
        {"preempt: key zero without an all-registrants reservation is invalid", 0,
         Prout(Preempt, WE, 0xA, 0), kCheck, 0x05, 0x26, 0x00},
        {"preempt: no registration has the key", 0, Prout(Preempt, WE, 0xA, 0x77), kConflict},
        {"preempt the holder's key: the reservation passes, type write exclusive", 0,
         Prout(Preempt, WE, 0xA, 0xB), kGood},
        {"the preempted nexus is told: registrations preempted", 1, Tur(), kCheck, 0x06, 0x2A,
         0x05},
        {"the preempted nexus is no longer registered", 1, Prout(Register, 0, 0xB, 0xC), kConflict},
        {"write exclusive held by the preempting nexus", 0, Write(), kGood},
        {"register with ignore existing key: C for the other initiator", 2,
         Prout(RegisterIgnore, 0, 0x99, 0xC), kGood},
        {"register and move: the reservation to the other initiator, holder unregistered", 0,
         Move(WERO, 0xA, 0xD, Nexus(2), true), kGood},
        {"the old holder is unregistered", 0, Prout(Release, WERO, 0xA, 0), kConflict},
        {"the new holder releases registrants only with its own key C", 2,
         Prout(Release, WERO, 0xC, 0), kGood},
        {"re-register A, then all registrants", 0, Prout(Register, 0, 0, 0xA), kGood},
        {"write exclusive all registrants", 2, Prout(Reserve, WEAR, 0xC, 0), kGood},
        {"all registrants: every registrant holds it and writes", 0, Write(), kGood},
        {"all registrants: an unregistered nexus reads", 1, Read(), kGood},
        {"all registrants: an unregistered nexus does not write", 1, Write(), kConflict},
        {"preempt key zero under all registrants: everyone else goes, EA for the preempter", 0,
         Prout(PreemptAbort, EA, 0xA, 0), kGood},
        {"the preempted initiator is told", 2, Tur(), kCheck, 0x06, 0x2A, 0x05},
        {"exclusive access now: the preempted initiator does not read", 2, Read(), kConflict},
        {"clear: the last registrant clears everything", 0, Prout(Clear, 0, 0xA, 0), kGood},
        {"after clear: everyone writes", 2, Write(), kGood},
        {"RESERVE (6)", 1, Reserve6(), kGood},
        {"RESERVE (6) by another nexus conflicts", 0, Reserve6(), kConflict},
        {"RESERVE (6): other nexuses cannot even ask for status", 2, Tur(), kConflict},
        {"RESERVE (6): PERSISTENT RESERVE OUT from another nexus conflicts", 0,
         Prout(Register, 0, 0, 0xA), kConflict},
        {"RELEASE (6) by another nexus is GOOD and releases nothing", 0, Release6(), kGood},
        {"still reserved", 0, Read(), kConflict},
        {"RELEASE (6) by the holder", 1, Release6(), kGood},
        {"released", 0, Read(), kGood},
    };
    RunSteps(steps, [this](int n, const SCommand& c) { return Run(n, c); });
    // PREEMPT AND ABORT named the nexus of the other initiator for its tasks to be aborted.
    ASSERT_EQ(m_Aborted.size(), 1u);
    // The plain PREEMPT that removed nexus 1 earlier left no entry, and neither did the preempting
    // nexus itself.
    EXPECT_EQ(m_Aborted[0], Nexus(2));
}

// PRgeneration counts registrations changed, not reservations (SPC-4 6.15.2); READ KEYS and
// READ FULL STATUS list the registrants, READ RESERVATION the holder's key and type.
TEST_F(Reservations, PersistentReserveInReportsGenerationKeysHolderAndTransportIds) {
    ASSERT_EQ(Run(0, Prout(Register, 0, 0, 0x1122334455667788)).Status, kGood);
    ASSERT_EQ(Run(2, Prout(Register, 0, 0, 0xB)).Status, kGood);
    ASSERT_EQ(Run(0, Prout(Reserve, EARO, 0x1122334455667788, 0)).Status, kGood);
    // Two registrations make the generation 2, and two keys of eight bytes make the length 0x10.
    // Nexus 1 is not registered, yet it may ask even under an exclusive access reservation.
    EXPECT_EQ(Keys(1), "00 00 00 02 00 00 00 10 11 22 33 44 55 66 77 88 00 00 00 00 00 00 00 0B");
    // The holder's key comes after the header; the 06 near the end is scope 0 with type EARO.
    EXPECT_EQ(HexOf(Run(1, Prin(1)).Data),
              "00 00 00 02 00 00 00 10 11 22 33 44 55 66 77 88 00 00 00 00 00 06 00 00");
    // PTPL_C (a store), CRH, no SPEC_I_PT or ALL_TG_PT; TMV, ALLOW COMMANDS 001b; every type.
    EXPECT_EQ(HexOf(Run(1, Prin(2)).Data), "00 08 11 90 EA 01 00 00");
    // READ FULL STATUS: an eight-byte header, then for each registrant 24 bytes and its
    // TransportID.
    const auto full = Run(1, Prin(3)).Data;
    ASSERT_TRUE(full);
    // The TransportID: the port name with its terminating zero, padded to four bytes.
    const std::string port = Nexus(0).InitiatorPort;
    const std::size_t padded = (port.size() + 1 + 3) / 4 * 4;
    char lengths[64];
    // Two hex digits cover just the lowest length byte, so the expected text holds only while the
    // length stays below 256.
    std::snprintf(lengths, sizeof(lengths), "%02X", static_cast<unsigned int>(4 + padded));
    // Nexus 0's descriptor: key, reserved bytes, 01 for the holder, 06 for scope and type,
    // reserved bytes, relative target port 1 and the TransportID's length.
    EXPECT_EQ(HexOf(full->data() + 8, 24),
              "11 22 33 44 55 66 77 88 00 00 00 00 01 06 00 00 00 00 00 01 00 00 00 " +
                  std::string(lengths));
    std::snprintf(lengths, sizeof(lengths), "45 00 00 %02X", static_cast<unsigned int>(padded));
    // The TransportID starts at 8 + 24 = 32, and the port name follows its four-byte header at 36.
    EXPECT_EQ(HexOf(full->data() + 32, 4), lengths);
    EXPECT_EQ(std::string(full->data() + 36, port.size()), port);
    // Cut to the allocation length: the header says how much there is.
    Bytes cdb{0x5E, 0, 0, 0, 0, 0, 0, 0, 12, 0};
    // Twelve bytes hold the header and half of the first key, while the length field still says
    // 0x10.
    EXPECT_EQ(HexOf(Run(1, {cdb, {}}).Data), "00 00 00 02 00 00 00 10 11 22 33 44");
    // Errors: unknown service action; a parameter list other than 24 bytes; SPEC_I_PT,
    // ALL_TG_PT.
    ExpectCheck(Run(1, Prin(4)), 0x05, 0x24, 0x00);
    SCommand shortList = Prout(Register, 0, 0, 0xC);
    // Low byte of the parameter list length, 24 before; the data itself keeps its 24 bytes.
    shortList.Cdb[8] = 20;
    ExpectCheck(Run(1, shortList), 0x05, 0x1A, 0x00);
    // SPEC_I_PT and ALL_TG_PT share byte 20 with APTPL. The capabilities above report neither, so
    // each is refused.
    for (const int flag : {0x08, 0x04}) {
        SCommand flagged = Prout(Register, 0, 0, 0xC);
        flagged.Data[20] = flag;
        ExpectCheck(Run(1, flagged), 0x05, 0x26, 0x00);
    }
    EXPECT_EQ(Keys(1).substr(0, 11), "00 00 00 02");  // none of them changed anything
}

TEST_F(Reservations, AptplStateSurvivesARestartAndAFailedSaveChangesNothing) {
    // Both registrations set APTPL, so the state is saved, and the reserve that follows must reach
    // the store as well for the restart to find it.
    ASSERT_EQ(Run(0, Prout(Register, 0, 0, 0xA, true)).Status, kGood);
    ASSERT_EQ(Run(2, Prout(Register, 0, 0, 0xC, true)).Status, kGood);
    ASSERT_EQ(Run(0, Prout(Reserve, WE, 0xA, 0)).Status, kGood);
    EXPECT_EQ(m_Store->States.count("/srv/shared.img"), 1u);

    Restart();
    EXPECT_EQ(Keys(1), "00 00 00 02 00 00 00 10 00 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 0C");
    EXPECT_EQ(Run(2, Write()).Status, kConflict);  // the reservation came back with its holder
    EXPECT_EQ(Run(0, Write()).Status, kGood);
    // Each byte takes three characters in the hex text, so position 9 is byte 3.
    EXPECT_EQ(HexOf(Run(1, Prin(2)).Data).substr(9, 2), "91");  // PTPL_A

    // A save that fails fails the command and leaves state and store as they were.
    m_Store->Fail = true;
    const std::string saved = m_Store->States["/srv/shared.img"];
    {
        fakes::CRecordingLogSink quiet(logging::ELevel::Error);
        // A new key of zero would unregister nexus 2. Had that gone through, the key list checked
        // below would be down to one key of eight bytes.
        EXPECT_EQ(Run(2, Prout(Register, 0, 0xC, 0)).Status, kCheck);
    }
    m_Store->Fail = false;
    EXPECT_EQ(m_Store->States["/srv/shared.img"], saved);
    // The first 23 characters are the eight header bytes: generation still 2, and still two keys.
    EXPECT_EQ(Keys(1).substr(0, 23), "00 00 00 02 00 00 00 10");

    // Registering again without APTPL stops persisting: a restart finds nothing.
    ASSERT_EQ(Run(2, Prout(Register, 0, 0xC, 0xD)).Status, kGood);
    Restart();
    EXPECT_EQ(Keys(1), "00 00 00 00 00 00 00 00");
    // The write exclusive reservation of nexus 0 is gone too, so the write that conflicted after
    // the first restart now passes.
    EXPECT_EQ(Run(2, Write()).Status, kGood);

    // Without a store, APTPL is refused and REPORT CAPABILITIES clears PTPL_C.
    auto target = std::make_shared<CIscsiTarget>("iqn.2026-01.test:nostore");
    target->AddLunDevice(std::make_shared<fakes::CMemLunDevice>(1 << 20, 512));
    CScsiDevice device(target);
    const SCommand aptpl = Prout(Register, 0, 0, 0xA, true);
    ExpectCheck(device.ExecuteScsiCommand(Buffer(aptpl.Cdb, 16), Buffer(aptpl.Data), 0, Nexus(0)),
                0x05, 0x26, 0x00);
    const SCommand caps = Prin(2);
    // Differs from the answer with a store only in byte 2, 10 instead of 11: the PTPL_C bit is
    // clear.
    EXPECT_EQ(HexOf(device.ExecuteScsiCommand(Buffer(caps.Cdb, 16), nullptr, 0, Nexus(0)).Data),
              "00 08 10 90 EA 01 00 00");
}

// Saves a small state as text and reads it back, then damages the text in several ways. Each
// damaged text must raise an error, so that half a state is not taken for a whole one.
TEST(ReservationState, ParseRefusesWhatIsNotAWholeSavedState) {
    CReservations::SState state;
    state.Generation = 7;
    state.Aptpl = true;
    state.Registrations.push_back({fakes::TestNexus(0), 0xA});
    state.Reserved = true;
    state.Type = CReservations::WriteExclusive;
    state.Holder = fakes::TestNexus(0);
    const std::string text = CReservations::Serialize(state);
    const CReservations::SState back = CReservations::Parse(text);
    EXPECT_EQ(back.Generation, 7u);
    ASSERT_EQ(back.Registrations.size(), 1u);
    EXPECT_EQ(back.Registrations[0].Nexus, fakes::TestNexus(0));
    EXPECT_TRUE(back.Reserved);

    std::string altered = text;
    // Changes one letter and keeps the length, so a check of size alone would miss it. The state
    // above has Generation 7, so Serialize must write "generation 7" with this spelling; if find
    // came back empty-handed, the index would lie outside the string.
    altered[altered.find("generation 7")] = 'G';
    // The cuts go from nothing at all to a single missing byte at the end, which must be noticed
    // as well.
    const struct {
        const char* Name;
        std::string Text;
    } damaged[] = {
        {"empty", ""},
        {"torn in the middle", text.substr(0, text.size() / 2)},
        {"without its last byte", text.substr(0, text.size() - 1)},
        {"altered", altered},
        {"something else", "hello\nchecksum 00000000\n"},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.Name);
        EXPECT_THROW(CheckReservationState(d.Text), std::runtime_error);
    }
}

}  // namespace
}  // namespace iscsilib::target

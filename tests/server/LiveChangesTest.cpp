// Changes a host makes to a running server while initiators use it: units removed and resized
// (with the unit attentions each session is told once), targets unregistered, sessions listed
// and closed, and what the counters say about them. An in-process server on loopback, driven
// by the small test initiator.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/TestInitiator.h"
#include "fakes/MemLunDevice.h"
#include "fakes/TestPorts.h"
#include "iscsilib/ExcBase.h"
#include "iscsilib/IscsiServer.h"
#include "iscsilib/IscsiTarget.h"
#include "iscsilib/LoginExc.h"
#include "iscsilib/RamLunDevice.h"

namespace iscsilib::target {
namespace {

using e2e::Cdb16;
using e2e::CTestInitiator;
using e2e::SScsiRequest;
using e2e::SScsiResult;

// Each fixture test starts a fresh server with one target and one RAM unit, logs in one or more
// initiators, changes the server through its host-side calls, then sends SCSI commands to see what
// each session is told. Commands are built by the small helpers below, and results are compared as
// short text, so a failure prints the sense codes. Changes that finish later, such as a removal or
// a closed session, are awaited with time limits rather than fixed sleeps.
const char kTarget[] = "iqn.2026-01.org.example:live";
const char kOther[] = "iqn.2026-01.org.example:other";
constexpr unsigned int kBlock = 512;

// A unit whose reads wait until the test lets them go, so that a command is surely running.
class CGateLunDevice : public fakes::CMemLunDevice {
public:
    using CMemLunDevice::CMemLunDevice;
    // Announces the read, then blocks until Open(), or for 10 seconds at most so that a failed
    // test cannot hang. The lock is dropped before the real read. Nothing resets the open flag, so
    // reads after Open() pass straight through.
    void Read(char* buffer, std::uint64_t offset, std::uint64_t count) override {
        {
            std::unique_lock<std::mutex> lock(m_GateMutex);
            m_Waiting = true;
            m_Changed.notify_all();
            m_Changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_Open; });
        }
        CMemLunDevice::Read(buffer, offset, count);
    }
    // False if no read arrives within 5 seconds. A read that started before this call counts too,
    // because the flag is tested and not just the notification.
    bool WaitUntilReading() {
        std::unique_lock<std::mutex> lock(m_GateMutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_Waiting; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_GateMutex);
        m_Open = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_GateMutex;
    // Carries both signals, reader arrived and gate opened, so each waiter must test its own flag.
    std::condition_variable m_Changed;
    bool m_Waiting = false;
    bool m_Open = false;
};

SScsiRequest Command(unsigned long lun, std::vector<unsigned char> cdb, unsigned int length = 0) {
    SScsiRequest request;
    request.lun = lun;
    request.cdb = std::move(cdb);
    request.expectedLength = length;
    // A length of zero means a command without data, as for TEST UNIT READY.
    request.read = length != 0;
    return request;
}

SScsiRequest TestUnitReady(unsigned long lun) {
    return Command(lun, std::vector<unsigned char>(6, 0));
}

SScsiRequest ReportLuns() {
    // Bytes 6 to 9 of the CDB hold the allocation length, high byte first: 00 00 01 00 is 256 and
    // must match the expected length.
    return Command(0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 256);  // 256 bytes
}

SScsiRequest ReadCapacity16(unsigned long lun) {
    return Command(lun, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
}

// "KEY/ASC/ASCQ" of a CHECK CONDITION, "GOOD" for status 0.
std::string Outcome(const SScsiResult& result) {
    if (result.status == 0) {
        return "GOOD";
    }
    // Byte 13 is the last one read below, so shorter sense data gets its own text, which matches
    // no expected code.
    if (result.sense.size() < 14) {
        return "status " + std::to_string(result.status) + " without sense";
    }
    char text[16];
    // The sense key is only the low half of byte 2; the upper bits are flags. The casts keep a
    // byte of 0x80 or more from being sign-extended and printed as eight digits.
    std::snprintf(text, sizeof(text), "%02X/%02X/%02X", result.sense[2] & 0x0F,
                  static_cast<unsigned char>(result.sense[12]),
                  static_cast<unsigned char>(result.sense[13]));
    return text;
}

std::uint64_t Be64(const std::vector<char>& data, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        // at() throws on a short reply instead of reading past it. Without the cast, a byte such
        // as 0xFF could become negative and overwrite the higher bytes.
        value = (value << 8) | static_cast<unsigned char>(data.at(at + i));
    }
    return value;
}

class LiveChanges : public ::testing::Test {
protected:
    void SetUp() override {
        SServerSettings settings;
        // Port 0 leaves the choice to the system; initiators ask GetPort() for the result.
        settings.listen.push_back({"127.0.0.1", 0, 0});
        m_Server = std::make_unique<CIscsiServer>(settings);
        m_Target = std::make_shared<CIscsiTarget>(kTarget);
        // 8 MiB in 512-byte blocks gives 16384 blocks. As the first unit added it is LUN 0, and
        // the fixture keeps the pointer so that a test can resize it.
        m_Ram = std::make_shared<devices::CRamLunDevice>(8 << 20, kBlock);
        m_Target->AddLunDevice(m_Ram);
        m_Server->RegisterTarget(m_Target);
    }
    // A logged-in initiator with its own ISID, so that sessions do not reinstate each other.
    std::unique_ptr<CTestInitiator> Login(unsigned char isid, const char* target = kTarget) {
        auto initiator = std::make_unique<CTestInitiator>(m_Server->GetPort());
        initiator->SetIsid({0x80, 0, 0, 0, 0, isid});
        initiator->LoginNormal(target);
        return initiator;
    }

    std::unique_ptr<CIscsiServer> m_Server;
    std::shared_ptr<CIscsiTarget> m_Target;
    std::shared_ptr<devices::CRamLunDevice> m_Ram;
};

TEST_F(LiveChanges, ARemovedUnitFinishesItsRunningCommandThenIsGoneForEverySession) {
    auto gate = std::make_shared<CGateLunDevice>(1 << 20, kBlock);
    const unsigned long lun = m_Target->AddLunDevice(gate);
    // Both log in after the second unit was added, so the inventory change they report later comes
    // from its removal.
    auto reader = Login(1);
    auto other = Login(2);

    // Scsi() waits for the reply, which the gate holds back, so this read needs a thread of its
    // own.
    auto running = std::async(std::launch::async, [&reader, lun] {
        return reader->Scsi(Command(lun, Cdb16(0x88, 0, 8), 8 * kBlock));
    });
    // Must be declared after the future: locals are destroyed in reverse, so the gate opens before
    // the future's destructor waits for the thread.
    struct SOpener {
        CGateLunDevice& gate;
        ~SOpener() { gate.Open(); }  // also when an assertion ends the test early
    } opener{*gate};
    ASSERT_TRUE(gate->WaitUntilReading());
    std::promise<void> released;
    // Returns while the read is still running; the callback reports when the unit has really been
    // let go.
    m_Target->RemoveLun(lun, [&released] { released.set_value(); });
    auto gone = released.get_future();
    EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "released while a command still runs on the unit";
    {
        // The unit stays listed, marked as removing, until its command ends. The count drops from
        // two to one only after the gate opens.
        const auto luns = m_Target->GetLuns();
        ASSERT_EQ(luns.size(), 2u);
        EXPECT_TRUE(luns[1].Removing);
        EXPECT_EQ(luns[1].Counters.inFlight, 1u);
    }

    // Meanwhile: the unit is gone for new commands, and every session is told once that the
    // inventory changed; the unit that stays is served throughout.
    EXPECT_EQ(Outcome(other->Scsi(TestUnitReady(lun))), "05/25/00");
    // The refused command to the removed LUN did not use up the pending unit attention, so the
    // next command to LUN 0 reports it, and the one after that succeeds.
    EXPECT_EQ(Outcome(other->Scsi(TestUnitReady(0))), "06/3F/0E");
    EXPECT_EQ(Outcome(other->Scsi(TestUnitReady(0))), "GOOD");
    const SScsiResult list = other->Scsi(ReportLuns());
    ASSERT_EQ(Outcome(list), "GOOD");
    // The reply starts with the list length in four bytes, 8 per LUN, so two units would give 16
    // here.
    EXPECT_EQ(list.dataIn.at(3), 8) << "one LUN listed";

    gate->Open();
    EXPECT_EQ(Outcome(running.get()), "GOOD");
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The one reference left is this test's own; the opener holds a plain C++ reference, which
    // does not count.
    EXPECT_EQ(gate.use_count(), 1) << "the library still holds the unit";
    EXPECT_EQ(m_Target->GetLuns().size(), 1u);
    // Attentions are kept per session: the other initiator has long cleared its own, while this
    // one has yet to be told.
    EXPECT_EQ(Outcome(reader->Scsi(TestUnitReady(0))), "06/3F/0E");
    EXPECT_EQ(Outcome(reader->Scsi(TestUnitReady(0))), "GOOD");
    EXPECT_EQ(Outcome(reader->Scsi(TestUnitReady(lun))), "05/25/00");
    EXPECT_THROW(m_Target->RemoveLun(lun), exc::exc_base_t);
    // Its number is free again.
    m_Target->AddLunDeviceAt(lun, std::make_shared<fakes::CMemLunDevice>(1 << 20, kBlock));
    // Adding a unit changes the inventory as well, so a new attention comes first.
    EXPECT_EQ(Outcome(other->Scsi(TestUnitReady(0))), "06/3F/0E");
    EXPECT_EQ(Outcome(other->Scsi(TestUnitReady(lun))), "GOOD");
}

TEST_F(LiveChanges, AResizedUnitTellsEachSessionOnceAndKeepsItsData) {
    auto first = Login(1);
    auto second = Login(2);
    std::vector<char> pattern(4 * kBlock);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Starts 3, 10, 17, so blocks that came back zeroed would not match.
        pattern[i] = static_cast<char>(i * 7 + 3);
    }
    first->Write16(0, 0, pattern, kBlock);
    // From the initial 8 MiB: 32 MiB makes the last LBA 65535, then 4 MiB makes it 8191.
    const struct {
        std::uint64_t bytes;
        const char* name;
    } sizes[] = {{32 << 20, "grown"}, {4 << 20, "shrunk"}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.name);
        // The device changes first and the target is told second, so a session that reacts to the
        // attention already reads the new capacity.
        m_Ram->Resize(size.bytes);
        m_Target->NoteResized(0);
        for (CTestInitiator* initiator : {first.get(), second.get()}) {
            EXPECT_EQ(Outcome(initiator->Scsi(TestUnitReady(0))), "06/2A/09");
            const SScsiResult capacity = initiator->Scsi(ReadCapacity16(0));
            ASSERT_EQ(Outcome(capacity), "GOOD");
            EXPECT_EQ(Be64(capacity.dataIn, 0), size.bytes / kBlock - 1);  // the last LBA
        }
        EXPECT_EQ(first->Read16(0, 0, 4, kBlock), pattern);
        // The new last block is there, the one after it is not.
        const std::uint64_t last = size.bytes / kBlock - 1;
        // Zeros are expected both ways: block 65535 is newly added space, and block 8191 was never
        // written.
        EXPECT_EQ(first->Read16(0, last, 1, kBlock), std::vector<char>(kBlock, 0));
        EXPECT_EQ(Outcome(first->Scsi(Command(0, Cdb16(0x88, last + 1, 1), kBlock))), "05/21/00");
    }
    EXPECT_THROW(m_Ram->Resize(1000), exc::exc_base_t);  // not a whole number of blocks
    EXPECT_THROW(m_Target->NoteResized(7), exc::exc_base_t);
}

TEST_F(LiveChanges, SessionsAreListedWithTheirCountersAndCanBeClosed) {
    auto other = std::make_shared<CIscsiTarget>(kOther);
    other->AddLunDevice(std::make_shared<fakes::CMemLunDevice>(1 << 20, kBlock));
    m_Server->RegisterTarget(other);
    auto writer = Login(1);
    auto elsewhere = Login(2, kOther);
    writer->Write16(0, 8, std::vector<char>(8 * kBlock, 'w'), kBlock);
    writer->Read16(0, 0, 2, kBlock);
    // Block 2^30 lies far beyond the unit's 16384 blocks. The command counts below as a read and
    // an error but adds no bytes: two reads, yet only two blocks read.
    EXPECT_EQ(Outcome(writer->Scsi(Command(0, Cdb16(0x88, 1u << 30, 1), kBlock))), "05/21/00");

    const auto sessions = m_Server->GetSessions();
    ASSERT_EQ(sessions.size(), 2u);
    // The order of the list is not relied on, so the session is picked by its target name.
    const auto& session = sessions[0].targetName == kTarget ? sessions[0] : sessions[1];
    EXPECT_EQ(session.tsih, writer->GetTsih());
    EXPECT_EQ(session.initiatorName, "iqn.2026-01.org.example:test");
    EXPECT_EQ(session.isid, "0x800000000001");
    EXPECT_EQ(session.type, CIscsiServer::ESessionKind::Normal);
    ASSERT_EQ(session.connections.size(), 1u);
    // The server's view of the peer must equal the initiator's view of its own end of the
    // connection.
    EXPECT_EQ(session.connections[0].peerAddress, writer->GetLocalEndpoint());
    EXPECT_EQ(session.connections[0].localAddress,
              "127.0.0.1:" + std::to_string(m_Server->GetPort()));
    EXPECT_LE(std::chrono::system_clock::now() - session.loginTime, std::chrono::minutes(1));
    EXPECT_FALSE(session.parameters.empty());
    EXPECT_EQ(session.counters.writes, 1u);
    EXPECT_EQ(session.counters.bytesWritten, 8u * kBlock);
    EXPECT_EQ(session.counters.reads, 2u);
    EXPECT_EQ(session.counters.bytesRead, 2u * kBlock);
    EXPECT_EQ(session.counters.errors, 1u);
    std::uint64_t timed = 0;
    // The latency buckets must add up to the command count, so a command missed or counted twice
    // would show.
    for (const auto count : session.counters.latency) {
        timed += count;
    }
    EXPECT_EQ(timed, session.counters.commands);
    // The unit counts the same commands, the other target's session none of them.
    const auto unit = m_Target->GetLuns().at(0).Counters;
    EXPECT_EQ(unit.bytesWritten, 8u * kBlock);
    EXPECT_EQ(unit.errors, 1u);
    EXPECT_EQ(other->GetLuns().at(0).Counters.writes, 0u);

    EXPECT_FALSE(m_Server->CloseSession(0xBEEF));
    ASSERT_TRUE(m_Server->CloseSession(writer->GetTsih()));
    EXPECT_TRUE(writer->WaitForClose(5000));
    // The initiator seeing its connection close and the server dropping the session from its list
    // are separate events, so each gets its own wait.
    EXPECT_TRUE(e2e::WaitUntil([this] { return m_Server->GetSessions().size() == 1; }, 5000));
    // Unregistering a target ends its sessions too.
    m_Server->UnregisterTarget(kOther);
    EXPECT_TRUE(elsewhere->WaitForClose(5000));
    EXPECT_TRUE(e2e::WaitUntil([this] { return m_Server->GetSessions().empty(); }, 5000));
    auto refused = std::make_unique<CTestInitiator>(m_Server->GetPort());
    EXPECT_THROW(refused->LoginNormal(kOther), exc::exc_base_t);
    // The server is new for this test, so this refused login is the only one counted.
    EXPECT_EQ(m_Server->GetStats().loginsRefused.at(CLoginExc::NotFound), 1u);
}

TEST(LiveChangesWindow, BothConstructorsOpenAWindowOf64) {
    CIscsiServer fromSettings(fakes::AnyPort());
    // The port constructor searches a range: one of its own that no other test searches.
    CIscsiServer fromPorts(2980, 2990);
    // Both servers run at the same time, so their ports must differ.
    for (CIscsiServer* server : {&fromSettings, &fromPorts}) {
        auto target = std::make_shared<CIscsiTarget>(kTarget);
        target->AddLunDevice(std::make_shared<fakes::CMemLunDevice>(1 << 20, kBlock));
        server->RegisterTarget(target);
        CTestInitiator initiator(server->GetPort());
        initiator.SetCmdSn(10);
        const e2e::SLoginResult login = initiator.LoginNormal(kTarget);
        // The login starts at command number 10, so the highest number allowed must be 74.
        EXPECT_EQ(login.maxCmdSn, 10u + 64u);
    }
}

}  // namespace
}  // namespace iscsilib::target

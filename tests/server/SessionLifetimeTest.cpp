// Sessions that end while something else still reaches them: the host listing sessions, resets
// from other sessions, a peer stopped inside a Data-Out, commands waiting behind others. Every
// wait is bounded, so a deadlock fails the test instead of hanging it; the sanitizer builds run
// the same cases and report any use of a session after it has gone.
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/TestInitiator.h"
#include "fakes/MemLunDevice.h"
#include "fakes/RecordingLogSink.h"
#include "fakes/TestPorts.h"
#include "iscsilib/IscsiServer.h"
#include "iscsilib/pdu/Headers.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/support/MemDev.h"

namespace iscsilib::target {
namespace {

using e2e::Cdb16;
using e2e::CTestInitiator;
using e2e::Field32;
using pdu::CGenericPdu;
using pdu::EOpCode;

const char kTarget[] = "iqn.2026-01.org.example:lifetime";
constexpr unsigned int kBlock = 512;
constexpr unsigned int kWriteBytes = 65536;
constexpr int kTimeoutMs = 5000;
// A connection the target ends closes within this, well below the time a close gives answers
// still queued to leave.
constexpr int kCloseMs = 3000;
constexpr unsigned char kLogicalUnitReset = 5;
constexpr unsigned char kTargetWarmReset = 6;

// A SCSI command PDU (not immediate) with the task attribute (1 SIMPLE, 2 ORDERED) and the
// next CmdSN of the initiator, which it takes.
std::shared_ptr<CGenericPdu> Command(CTestInitiator& initiator,
                                     unsigned int tag,
                                     const std::vector<unsigned char>& cdb,
                                     unsigned char flags,
                                     unsigned int length,
                                     unsigned char attribute = 1) {
    pdu::CScsiRequestData command(CGenericPdu::CreateNew());
    command->Flags = static_cast<unsigned char>(pdu::kFinalBit | flags | attribute);
    command->InitiatorTaskTag = tag;
    command->ExpectedDataTransferLength = length;
    command->CmdSn = initiator.GetCmdSn();
    command->ExpStatSn = initiator.GetExpStatSn();
    std::memcpy(command->Cdb, cdb.data(), std::min<std::size_t>(cdb.size(), 16));
    initiator.SetCmdSn(initiator.GetCmdSn() + 1);
    return command.GetPdu();
}

std::shared_ptr<CGenericPdu> Write(CTestInitiator& initiator, unsigned int tag, std::uint64_t lba) {
    return Command(initiator, tag, Cdb16(0x8a, lba, kWriteBytes / kBlock), pdu::kWriteBit,
                   kWriteBytes);
}

std::shared_ptr<CGenericPdu> Read(CTestInitiator& initiator, unsigned int tag, std::uint64_t lba) {
    return Command(initiator, tag, Cdb16(0x88, lba, 8), 0x40, 8 * kBlock);
}

// An immediate Task Management Function Request on LUN 0.
std::shared_ptr<CGenericPdu> Tmf(CTestInitiator& initiator,
                                 unsigned char function,
                                 unsigned int tag) {
    pdu::CTaskManagementRequestPacket request(CGenericPdu::CreateNew());
    request.GetPdu()->GetBHS()[0] |= pdu::kImmediateBit;
    request->Flags = static_cast<unsigned char>(pdu::kFinalBit | function);
    request->InitiatorTaskTag = tag;
    request->ReferencedTaskTag = pdu::kReservedTag;
    request->CmdSn = initiator.GetCmdSn();
    request->ExpStatSn = initiator.GetExpStatSn();
    return request.GetPdu();
}

// An immediate Logout Request (close the session).
std::shared_ptr<CGenericPdu> Logout(CTestInitiator& initiator, unsigned int tag) {
    pdu::CLogoutRequestPacket request(CGenericPdu::CreateNew());
    request.GetPdu()->GetBHS()[0] |= pdu::kImmediateBit;
    request->Flags = pdu::kFinalBit;
    request->InitiatorTaskTag = tag;
    request->CmdSn = initiator.GetCmdSn();
    request->ExpStatSn = initiator.GetExpStatSn();
    return request.GetPdu();
}

// The wire bytes of the Data-Out answering an R2T of Write with all its data.
std::vector<char> DataOutBytes(const CGenericPdu& r2t, unsigned int tag, char fill) {
    pdu::CScsiDataOutPacket out(CGenericPdu::CreateNew());
    out->Flags = pdu::kFinalBit;
    out->InitiatorTaskTag = tag;
    out->TargetTransferTag = Field32(r2t, 20);
    const std::vector<char> data(kWriteBytes, fill);
    out.AppendData(data.data(), data.size());
    auto wire = std::make_shared<io::mem_dev_t>();
    out.GetPdu()->Serialize(wire);
    return std::vector<char>(wire->GetBuf()->data(),
                             wire->GetBuf()->data() + wire->GetBuf()->size());
}

// Stops and joins a thread however the test leaves its scope.
class CJoined {
public:
    template <class F>
    explicit CJoined(F body) : m_Thread([this, body] { body(m_Stop); }) {}
    ~CJoined() {
        m_Stop = true;
        m_Thread.join();
    }
    CJoined(const CJoined&) = delete;
    CJoined& operator=(const CJoined&) = delete;

private:
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// A server with one target over a unit that may block, so that its commands run on the workers.
class SessionLifetime : public ::testing::Test {
protected:
    void StartServer(unsigned int reactors) {
        SServerSettings settings = fakes::AnyPort();
        settings.reactors = reactors;
        settings.workers = 2;
        settings.commandWindow = 16;
        m_Server = std::make_unique<CIscsiServer>(settings);
        auto target = std::make_shared<CIscsiTarget>(kTarget);
        m_Unit = std::make_shared<fakes::CMemLunDevice>(8 << 20, kBlock);
        target->AddLunDevice(m_Unit);
        m_Server->RegisterTarget(target);
    }
    std::unique_ptr<CTestInitiator> Connect() {
        auto initiator = std::make_unique<CTestInitiator>(m_Server->GetPort(), kTimeoutMs);
        initiator->LoginNormal(kTarget);
        return initiator;
    }
    // Sends Write and takes its R2T: the write then waits for its data.
    static std::shared_ptr<CGenericPdu> StartWrite(CTestInitiator& initiator,
                                                   unsigned int tag,
                                                   std::uint64_t lba = 0) {
        initiator.Send(Write(initiator, tag, lba));
        auto r2t = initiator.Receive();
        EXPECT_EQ(r2t->GetOpCode(), EOpCode::ReadyToTransfer) << e2e::DescribePdu(*r2t);
        return r2t;
    }
    // Within a bound, the server holds only this many sessions, no command and no data.
    ::testing::AssertionResult Drained(std::size_t sessions) const {
        const auto drained = [&] {
            const CIscsiServer::SStats stats = m_Server->GetStats();
            return stats.sessions == sessions && stats.connections == static_cast<long>(sessions) &&
                   stats.commandsInFlight == 0 && stats.dataBytes == 0;
        };
        if (e2e::WaitUntil(drained, 10000)) {
            return ::testing::AssertionSuccess();
        }
        const CIscsiServer::SStats stats = m_Server->GetStats();
        return ::testing::AssertionFailure()
               << stats.sessions << " sessions, " << stats.connections << " connections, "
               << stats.commandsInFlight << " commands in flight, " << stats.dataBytes
               << " data bytes held";
    }
    // A new session still reads.
    void ExpectServes() {
        const auto fresh = Connect();
        EXPECT_EQ(fresh->Read16(0, 0, 8, kBlock).size(), 8 * kBlock);
    }

    fakes::CRecordingLogSink m_Log;
    std::shared_ptr<fakes::CMemLunDevice> m_Unit;
    std::unique_ptr<CIscsiServer> m_Server;
};

// Two sessions, each with a write waiting for its data, reset the unit for each other at the
// same moment and end at once, in each way a session ends, while the host lists the sessions
// and the statistics in a loop. A reset never waits on a session that is ending and no list
// keeps one alive: each round answers what it must within its bounds and leaves nothing behind.
TEST_F(SessionLifetime, SessionsResettingEachOtherWhileTheyEndAndTheHostListsThem) {
    enum class EEnd { Logout, EndOfStream, ConnectionReset, HostCloses };
    struct SCase {
        const char* name;
        unsigned char function;
        EEnd end;
    };
    const SCase cases[] = {
        {"LOGICAL UNIT RESET, then Logout", kLogicalUnitReset, EEnd::Logout},
        {"TARGET WARM RESET, then Logout", kTargetWarmReset, EEnd::Logout},
        {"LOGICAL UNIT RESET, then end of stream", kLogicalUnitReset, EEnd::EndOfStream},
        {"TARGET WARM RESET, then end of stream", kTargetWarmReset, EEnd::EndOfStream},
        {"LOGICAL UNIT RESET, then connection reset", kLogicalUnitReset, EEnd::ConnectionReset},
        {"TARGET WARM RESET, then connection reset", kTargetWarmReset, EEnd::ConnectionReset},
        {"LOGICAL UNIT RESET, then the host closes it", kLogicalUnitReset, EEnd::HostCloses},
        {"TARGET WARM RESET, then the host closes it", kTargetWarmReset, EEnd::HostCloses},
    };
    StartServer(2);  // the two sessions on two loops, as far as the deal goes
    std::atomic<long> looks{0};
    CJoined host([this, &looks](const std::atomic<bool>& stop) {
        while (!stop) {
            m_Server->GetStats();
            for (const CIscsiServer::SSessionInfo& session : m_Server->GetSessions()) {
                EXPECT_NE(session.tsih, 0);
            }
            ++looks;
        }
    });
    constexpr int kRounds = 8;
    for (const SCase& row : cases) {
        SCOPED_TRACE(row.name);
        for (int round = 0; round < kRounds; ++round) {
            std::unique_ptr<CTestInitiator> sides[2] = {Connect(), Connect()};
            for (int i = 0; i < 2; ++i) {
                StartWrite(*sides[i], 1, static_cast<std::uint64_t>(i) * 128);
            }
            std::string failures[2];
            std::atomic<int> ready{0};
            const auto run = [&](int i) {
                CTestInitiator& me = *sides[i];
                ++ready;
                while (ready.load() < 2) {
                    std::this_thread::yield();
                }
                try {
                    me.Send(Tmf(me, row.function, 0x900));
                    switch (row.end) {
                        case EEnd::Logout: {
                            // Both come: the reset once the writes it aborted have stopped, the
                            // Logout once no command of the session is left.
                            me.Send(Logout(me, 0x901));
                            bool tmf = false;
                            bool logout = false;
                            while (!(tmf && logout)) {
                                const auto answer = me.Receive();
                                tmf = tmf || answer->GetOpCode() == EOpCode::TaskManagementResponse;
                                logout = logout || answer->GetOpCode() == EOpCode::LogoutResponse;
                            }
                            break;
                        }
                        case EEnd::EndOfStream:
                            me.CloseWrite();
                            if (!me.WaitForClose(kCloseMs)) {
                                failures[i] = "not closed after the end of its stream";
                            }
                            break;
                        case EEnd::ConnectionReset:
                            me.Abort();
                            break;
                        case EEnd::HostCloses:
                            if (!m_Server->CloseSession(me.GetTsih())) {
                                failures[i] = "the host found no session to close";
                            } else if (!me.WaitForClose(kCloseMs)) {
                                failures[i] = "not closed by the host";
                            }
                            break;
                    }
                } catch (const std::exception& e) {
                    failures[i] = e.what();
                }
            };
            std::thread first(run, 0);
            std::thread second(run, 1);
            first.join();
            second.join();
            EXPECT_EQ(failures[0], "") << "round " << round;
            EXPECT_EQ(failures[1], "") << "round " << round;
            sides[0].reset();
            sides[1].reset();
            ASSERT_TRUE(Drained(0)) << "round " << round;
        }
    }
    EXPECT_GT(looks.load(), 0);
    ExpectServes();
}

// A peer that stops inside the data segment of a Data-Out holds up nobody else on its loop
// (one loop serves every connection here): the host closing another session or the stalled
// one, another session resetting the unit, and a new login reinstating the stalled session
// each take effect at once. Data the peer sends after its write was aborted is dropped.
TEST_F(SessionLifetime, PeerStoppedInsideADataOutSegmentHoldsUpNoOtherConnection) {
    enum class EAction { HostClosesAnother, UnitReset, WarmReset, Reinstated, HostClosesIt };
    struct SCase {
        const char* name;
        EAction action;
    };
    const SCase cases[] = {
        {"the host closes another session", EAction::HostClosesAnother},
        {"another session resets the unit", EAction::UnitReset},
        {"another session resets the target", EAction::WarmReset},
        {"a new login reinstates the stalled session", EAction::Reinstated},
        {"the host closes the stalled session", EAction::HostClosesIt},
    };
    constexpr std::size_t kSent = pdu::CGenericPdu::kBhsSize + 1000;
    for (const SCase& row : cases) {
        SCOPED_TRACE(row.name);
        StartServer(1);
        auto stalled = Connect();
        auto other = Connect();
        const auto r2t = StartWrite(*stalled, 7);
        const std::vector<char> dataOut = DataOutBytes(*r2t, 7, 'd');
        stalled->SendBytes(dataOut.data(), kSent);
        // The loop has served the stalled connection's bytes by the time it answers this.
        ASSERT_EQ(other->Nop()->GetOpCode(), EOpCode::NopIn);
        const auto sendTheRest = [&] {
            stalled->SendBytes(dataOut.data() + kSent, dataOut.size() - kSent);
        };
        switch (row.action) {
            case EAction::HostClosesAnother: {
                ASSERT_TRUE(m_Server->CloseSession(other->GetTsih()));
                EXPECT_TRUE(other->WaitForClose(kCloseMs));
                sendTheRest();
                const auto answer = stalled->Receive();
                ASSERT_EQ(answer->GetOpCode(), EOpCode::ScsiResponse) << e2e::DescribePdu(*answer);
                EXPECT_EQ(answer->GetBHS()[3], 0);  // GOOD
                EXPECT_EQ(m_Unit->Contents(0, 4), std::vector<char>(4, 'd'));
                EXPECT_TRUE(Drained(1));
                break;
            }
            case EAction::UnitReset:
            case EAction::WarmReset: {
                other->Send(Tmf(
                    *other, row.action == EAction::UnitReset ? kLogicalUnitReset : kTargetWarmReset,
                    0x900));
                const auto answer = other->Receive();
                ASSERT_EQ(answer->GetOpCode(), EOpCode::TaskManagementResponse)
                    << e2e::DescribePdu(*answer);
                EXPECT_EQ(answer->GetBHS()[2], 0);  // function complete
                sendTheRest();
                // The aborted write is never answered: the NOP-In comes first.
                EXPECT_EQ(stalled->Nop()->GetOpCode(), EOpCode::NopIn);
                EXPECT_EQ(m_Unit->Contents(0, 4), std::vector<char>(4, 0));
                EXPECT_TRUE(Drained(2));
                break;
            }
            case EAction::Reinstated: {
                CTestInitiator again(m_Server->GetPort(), kTimeoutMs);
                again.SetIsid(stalled->GetIsid());
                again.LoginNormal(kTarget);
                EXPECT_TRUE(stalled->WaitForClose(kCloseMs));
                EXPECT_EQ(again.Read16(0, 0, 8, kBlock).size(), 8 * kBlock);
                EXPECT_EQ(other->Nop()->GetOpCode(), EOpCode::NopIn);
                break;
            }
            case EAction::HostClosesIt:
                ASSERT_TRUE(m_Server->CloseSession(stalled->GetTsih()));
                EXPECT_TRUE(stalled->WaitForClose(kCloseMs));
                EXPECT_EQ(other->Nop()->GetOpCode(), EOpCode::NopIn);
                EXPECT_TRUE(Drained(1));
                break;
        }
        ExpectServes();
        stalled.reset();
        other.reset();
        m_Server.reset();
    }
}

// A session that ends while commands wait behind others: a write waiting for its data, an
// ORDERED command held behind it, SIMPLE reads and a write held behind that, a read waiting for
// a CmdSN that never comes, and a Logout waiting for them all. However the session ends, each
// of them is let go without a deadlock, and nothing stays in flight or reserved.
TEST_F(SessionLifetime, SessionEndingWithCommandsWaitingBehindOthersLeavesNothingBehind) {
    enum class EEnd { ConnectionReset, EndOfStream, HostCloses, Reinstated, WarmResetThenReset };
    struct SCase {
        const char* name;
        EEnd end;
    };
    const SCase cases[] = {
        {"connection reset", EEnd::ConnectionReset},
        {"end of stream", EEnd::EndOfStream},
        {"the host closes it", EEnd::HostCloses},
        {"a new login reinstates it", EEnd::Reinstated},
        {"another session resets the target, then the connection resets", EEnd::WarmResetThenReset},
    };
    StartServer(2);
    auto other = Connect();
    for (const SCase& row : cases) {
        SCOPED_TRACE(row.name);
        auto session = Connect();
        CTestInitiator& s = *session;
        StartWrite(s, 1);
        s.Send(
            Command(s, 2, std::vector<unsigned char>(6, 0), 0, 0, 2));  // ORDERED TEST UNIT READY
        s.Send(Read(s, 3, 0));
        s.Send(Read(s, 4, 8));
        s.Send(Write(s, 5, 16));
        s.SetCmdSn(s.GetCmdSn() + 1);  // a gap: the next one waits for a CmdSN that never comes
        s.Send(Read(s, 6, 24));
        ASSERT_EQ(s.Nop()->GetOpCode(), EOpCode::NopIn);  // everything before it is in
        s.Send(Logout(s, 0x901));
        EXPECT_TRUE(e2e::WaitUntil([this] { return m_Server->GetStats().commandsInFlight >= 6; },
                                   kTimeoutMs))
            << m_Server->GetStats().commandsInFlight << " commands in flight";
        switch (row.end) {
            case EEnd::ConnectionReset:
                s.Abort();
                break;
            case EEnd::EndOfStream:
                s.CloseWrite();
                EXPECT_TRUE(s.WaitForClose(kCloseMs));
                break;
            case EEnd::HostCloses:
                ASSERT_TRUE(m_Server->CloseSession(s.GetTsih()));
                EXPECT_TRUE(s.WaitForClose(kCloseMs));
                break;
            case EEnd::Reinstated: {
                CTestInitiator again(m_Server->GetPort(), kTimeoutMs);
                again.SetIsid(s.GetIsid());
                again.LoginNormal(kTarget);
                EXPECT_TRUE(s.WaitForClose(kCloseMs));
                again.Logout();
                break;
            }
            case EEnd::WarmResetThenReset: {
                other->Send(Tmf(*other, kTargetWarmReset, 0x900));
                const auto answer = other->Receive();
                ASSERT_EQ(answer->GetOpCode(), EOpCode::TaskManagementResponse)
                    << e2e::DescribePdu(*answer);
                s.Abort();
                break;
            }
        }
        session.reset();
        EXPECT_TRUE(Drained(1));
        EXPECT_EQ(other->Nop()->GetOpCode(), EOpCode::NopIn);
    }
    ExpectServes();
}

}  // namespace
}  // namespace iscsilib::target

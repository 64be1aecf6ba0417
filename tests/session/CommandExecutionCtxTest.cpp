/*
 * Runs the two command contexts, one for protocol commands and one for SCSI commands, against a
 * fake phase and checks what each leaves behind: PDUs in the response queue, transfer tags taken,
 * the phase installed, StatSN used and the end reported to the session. The fixture wires the real
 * queue, counters, tag allocator and data channel together by hand, so a test calls Execute,
 * pushes Data-Outs into the channel and pops the answers, mostly on its own thread. The last test
 * adds an event loop and a worker, to abort a write at chosen moments. Contexts find their phase
 * through the shared holder, and a failure of the connection travels through the shared port until
 * a pop raises it.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <iscsilib/LoginExc.h>
#include <iscsilib/connection/PhaseHolder.h>
#include <iscsilib/connection/ResponseQueue.h>
#include <iscsilib/connection/ScsiDataChannel.h>
#include <iscsilib/connection/SessionParameters.h>
#include <iscsilib/connection/StatSnCounter.h>
#include <iscsilib/connection/TargetTransferTagAllocator.h>
#include <iscsilib/pdu/Headers.h>
#include <iscsilib/session/CmdSnCounter.h>
#include <iscsilib/session/CommandExecutionCtx.h>
#include <iscsilib/session/ScsiCommand.h>
#include <iscsilib/session/ScsiCommandExecCtx.h>
#include <iscsilib/support/EventLoop.h>
#include <iscsilib/support/FailurePort.h>
#include <iscsilib/support/RuntimeExc.h>
#include <iscsilib/support/WorkerPool.h>

#include "fakes/FakeCommand.h"
#include "fakes/FakeScsiPhase.h"
#include "fakes/PortWatchdog.h"
#include "fakes/ScsiPduFactory.h"

namespace iscsilib::target {
namespace {

using fakes::CFakeCommand;
using fakes::CFakeScsiPhase;

// The line that the protocol context adds to an exception's trace when it reraises it; the message
// itself stays as it was.
const std::string kFailedToExecute = "Failed to execute iSCSI command.";

// GoogleTest builds a new fixture for each test, so every test starts with StatSN 0, an unused tag
// allocator, an empty queue and a holder without a phase. A test that needs a phase has to call
// SwitchPhase before Execute.
class ExecutionCtxFixture : public ::testing::Test {
protected:
    // Shared with the queue: once a failure has reached the port, waiting on the queue raises it
    // instead of blocking.
    std::shared_ptr<synch::failure_port_t> m_Port = std::make_shared<synch::failure_port_t>();
    // Starts at 0, so a test that still reads 0 at its end has shown that no answer took a
    // sequence number.
    std::shared_ptr<CStatSnCounter> m_StatSn = std::make_shared<CStatSnCounter>(0);
    std::shared_ptr<CResponseQueue> m_Queue = std::make_shared<CResponseQueue>(m_StatSn, m_Port);
    // ExpCmdSN 10 and MaxCmdSN 10 + 1 = 11, the pair that answers must carry.
    std::shared_ptr<CCmdSnCounter> m_Window = std::make_shared<CCmdSnCounter>(10, 1);
    // Hands out 1 as its first tag. A test that gets 1 from it after running a command has
    // therefore shown that the command took no tag, and so sent no R2T.
    std::shared_ptr<CTargetTransferTagAllocator> m_Tags =
        std::make_shared<CTargetTransferTagAllocator>();
    std::shared_ptr<CPhaseHolder> m_Holder = std::make_shared<CPhaseHolder>();
    std::shared_ptr<CFakeScsiPhase> m_Phase = std::make_shared<CFakeScsiPhase>();
    std::shared_ptr<CScsiDataChannel> m_Channel = std::make_shared<CScsiDataChannel>();
    fakes::CPortWatchdog m_Watchdog{m_Port};

    // Pushes a null marker and pops once. If the marker comes out first, the queue was empty; if
    // an answer comes out, the result is false, that answer is consumed and the marker stays
    // behind. The pop cannot block, because the marker is already there.
    bool NothingQueued() {
        m_Queue->Push(nullptr);
        return m_Queue->WaitPop() == nullptr;
    }
    // How a SCSI command reported its end.
    struct SEnd {
        // Stays false until the command reports its end, so a test can tell a write still waiting
        // for data from one that has finished.
        bool done = false;
        // Empty after a success, otherwise the text of the exception the command ended with.
        std::string error;
    };
    // Replaced by each call of Env(), so it describes the command executed last.
    std::shared_ptr<SEnd> m_End = std::make_shared<SEnd>();
    // The environment the session gives; a SCSI command reports its end into a new m_End.
    SExecutionEnv Env() {
        // The new record is made before the callback captures it. A command from an earlier call
        // keeps writing to its own record and cannot mark a later one as done.
        m_End = std::make_shared<SEnd>();
        // No workers are set here, so the phase runs on the calling thread: inside Execute, or
        // inside the push of the Data-Out that completes the write. That is why tests can check
        // the phase's call count straight afterwards.
        SExecutionEnv env;
        env.counter = m_Window;
        env.tags = m_Tags;
        // Captures the record by value, as a shared pointer, so that it outlives whichever of the
        // fixture and the command goes first. A null exception pointer means success.
        env.completed = [end = m_End](std::exception_ptr failure) {
            // The end may be reported once per command; a second report fails the test even when
            // both carry the same result.
            EXPECT_FALSE(end->done) << "completed twice";
            end->done = true;
            if (failure) {
                try {
                    // An exception pointer gives no direct access to the message; rethrowing it is
                    // how the text is read.
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    end->error = e.what();
                }
            }
        };
        return env;
    }
    // The command is tied to m_Channel, so Data-Outs that a test pushes there reach it by their
    // initiator task tag. Nothing runs until Execute is called.
    std::shared_ptr<CScsiCommandExecCtx> MakeScsiCtx(const fakes::SScsiRequestFields& fields) {
        auto command = std::make_shared<CScsiCommand>(fakes::MakeScsiRequest(fields), m_Channel,
                                                      std::make_shared<CSessionParameters>());
        return std::make_shared<CScsiCommandExecCtx>(command, m_Holder, m_Queue);
    }
};

// Both suites use the same fixture; the two names only sort the tests by the context they
// exercise.
class CommandExecutionCtx : public ExecutionCtxFixture {};
class ScsiCommandExecCtx : public ExecutionCtxFixture {};

// The order matters because an initiator may send its next PDU as soon as it sees the response,
// and that PDU has to meet the new phase, not the old one.
TEST_F(CommandExecutionCtx, NextPhaseIsInstalledBeforeTheResponseIsQueued) {
    auto next = std::make_shared<CFakeScsiPhase>();
    m_Phase->m_Next = next;
    m_Holder->SwitchPhase(m_Phase);
    auto command = std::make_shared<CFakeCommand>(4, true);
    std::shared_ptr<IPhase> phaseWhenQueued;
    // Samples the holder while the command's status is being updated, which the test takes as the
    // moment of queueing. Looking after Execute alone would not show which of the two steps came
    // first.
    command->m_OnUpdateStatus = [&] { phaseWhenQueued = m_Holder->GetPhase(); };
    CCommandExecutionCtx ctx(command, m_Holder, m_Queue);

    ctx.Execute(Env());
    EXPECT_EQ(command->m_Phase, m_Phase);
    EXPECT_EQ(phaseWhenQueued, next);
    EXPECT_EQ(m_Holder->GetPhase(), next);
    EXPECT_EQ(m_Queue->WaitPop(), command->m_Pdu);
}

// A phase that names no successor must remain installed; switching to a null successor would leave
// the next command without a phase.
TEST_F(CommandExecutionCtx, PhaseWithoutSuccessorStays) {
    m_Holder->SwitchPhase(m_Phase);
    auto command = std::make_shared<CFakeCommand>();
    CCommandExecutionCtx(command, m_Holder, m_Queue).Execute(Env());
    EXPECT_EQ(m_Holder->GetPhase(), m_Phase);
    EXPECT_EQ(m_Queue->WaitPop(), command->m_Pdu);
}

// A login failure is answered with a Login Response of its status (the request's tag, and the
// ISID and current stage of a Login Request), then the connection closes; the session thread
// goes on.
TEST_F(CommandExecutionCtx, LoginFailureIsAnsweredAndClosesTheConnection) {
    // Selects which of the two contexts handles the row's request.
    enum class EContext { Protocol, Scsi };
    struct SCase {
        const char* name;
        EContext context;
        // When false the holder stays empty, as for a command that arrives before any phase has
        // been installed.
        bool hasPhase;
        CLoginExc::EStatus status;
        // The request's flags 0x87 hold T (0x80), CSG 1 (0x04) and NSG 3 (0x03). The answer keeps
        // the current stage and drops the transition, which leaves 0x04. A SCSI command has no
        // login stage, so its answer has 0x00.
        unsigned char answerFlags;
        // Whether the answer must repeat the request's ISID. A SCSI command carries none, so its
        // answer has six zero bytes there.
        bool isid;
    };
    const SCase cases[] = {
        {"the login phase refuses the login", EContext::Protocol, true, CLoginExc::NotFound, 0x04,
         true},
        {"a protocol command without a phase", EContext::Protocol, false,
         CLoginExc::InvalidDuringLogin, 0x04, true},
        {"a SCSI command during the login", EContext::Scsi, true, CLoginExc::InvalidDuringLogin,
         0x00, false},
        {"a SCSI write without a phase", EContext::Scsi, false, CLoginExc::InvalidDuringLogin, 0x00,
         false},
    };
    const unsigned char isid[6] = {0x80, 1, 2, 3, 4, 5};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has its own port, queue and holder, because the row ends with a failed
        // connection that would otherwise be raised again in the next row.
        auto port = std::make_shared<synch::failure_port_t>();
        // Counting from 7 makes the StatSN in the answer recognisable as this counter's value, not
        // a field left at zero.
        auto queue = std::make_shared<CResponseQueue>(std::make_shared<CStatSnCounter>(7), port);
        auto holder = std::make_shared<CPhaseHolder>();
        auto phase = std::make_shared<CFakeScsiPhase>();
        if (c.hasPhase) {
            holder->SwitchPhase(phase);
        }
        std::shared_ptr<ICommandExecutionCtx> ctx;
        if (c.context == EContext::Protocol) {
            pdu::CLoginRequestData request(pdu::CGenericPdu::CreateNew());
            request->Flags = 0x87;  // T, CSG 1, NSG 3
            std::memcpy(request->Isid, isid, sizeof(isid));
            request->InitiatorTaskTag = 0x1234;
            auto command = std::make_shared<CFakeCommand>(0, true, request.GetPdu());
            command->m_OnExecute = [&c] { throw CLoginExc(c.status); };
            ctx = std::make_shared<CCommandExecutionCtx>(command, holder, queue);
        } else {
            phase->m_OnScsi = [] { throw CLoginExc(CLoginExc::InvalidDuringLogin); };
            fakes::SScsiRequestFields fields;
            fields.initiatorTaskTag = 0x1234;
            // With a phase, a command without data reaches the phase's hook, which refuses it.
            // Without one, a write of 4096 bytes and no immediate data is used: it would normally
            // ask for its data, so the tag check below can show that the refusal comes before any
            // R2T.
            fields.flags = c.hasPhase ? pdu::kFinalBit : pdu::kFinalBit | pdu::kWriteBit;
            fields.expectedLength = c.hasPhase ? 0 : 4096;
            auto command = std::make_shared<CScsiCommand>(fakes::MakeScsiRequest(fields), m_Channel,
                                                          std::make_shared<CSessionParameters>());
            ctx = std::make_shared<CScsiCommandExecCtx>(command, holder, queue);
        }
        // Returns normally in every row: the login failure is turned into an answer and must not
        // escape to the caller.
        ctx->Execute(Env());

        const auto answer = queue->WaitPop();
        ASSERT_NE(answer, nullptr);
        const auto& header = *reinterpret_cast<const pdu::SLoginResponseHeader*>(answer->GetBHS());
        EXPECT_EQ(answer->GetOpCode(), pdu::EOpCode::LoginResponse);
        EXPECT_EQ(static_cast<int>(header.Flags), c.answerFlags);
        // The status holds the class in its high byte and the detail in its low byte: 0x0203 would
        // give class 2 and detail 3.
        EXPECT_EQ(static_cast<int>(header.StatusClass), c.status >> 8);
        EXPECT_EQ(static_cast<int>(header.StatusDetail), c.status & 0xff);
        EXPECT_EQ(header.InitiatorTaskTag, 0x1234u);
        EXPECT_EQ(
            std::vector<unsigned char>(header.Isid, header.Isid + 6),
            c.isid ? std::vector<unsigned char>(isid, isid + 6) : std::vector<unsigned char>(6, 0));
        EXPECT_EQ(static_cast<unsigned short>(header.Tsih), 0u);
        EXPECT_EQ(header.StatSn, 7u);
        // Taken from the counter in the environment, whose window is 10 to 11.
        EXPECT_EQ(header.ExpCmdSn, 10u);
        EXPECT_EQ(header.MaxCmdSn, 11u);
        EXPECT_EQ(answer->GetDataLength(), 0u);
        // Then the connection ends with the login failure, before any R2T.
        try {
            // The first pop delivered the answer and this second one raises the failure, so the
            // initiator can learn the status before its connection goes.
            queue->WaitPop();
            ADD_FAILURE() << "the connection stays open";
        } catch (const CLoginExc& e) {
            EXPECT_EQ(e.GetStatus(), c.status);
        }
        // This check itself uses up tag 1, so the allocator is replaced below; otherwise the next
        // row would get 2 and fail.
        EXPECT_EQ(m_Tags->AllocNewTag(), 1u);
        m_Tags = std::make_shared<CTargetTransferTagAllocator>();
    }
}

// Unlike a login failure, any other error of a protocol command leaves Execute as an exception. It
// must not leave an answer in the queue or use up a StatSN.
TEST_F(CommandExecutionCtx, ProtocolCommandErrorsAreReraisedWithTheTraceLine) {
    m_Holder->SwitchPhase(m_Phase);
    auto command = std::make_shared<CFakeCommand>();
    command->m_OnExecute = [] { throw exc::CRuntimeExc("No such key."); };
    try {
        CCommandExecutionCtx(command, m_Holder, m_Queue).Execute(Env());
        FAIL() << "executed";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "No such key.");
        EXPECT_EQ(e.GetTrace().back(), kFailedToExecute);
    }
    EXPECT_TRUE(NothingQueued());
    EXPECT_EQ(m_StatSn->Get(), 0u);
}

// Terminate takes the place of Execute for a command that can no longer run. Both contexts report
// to the same port here, so a second failure after the first must do no harm either.
TEST_F(CommandExecutionCtx, TerminateOfEitherContextFailsTheConnectionAndRunsNothing) {
    m_Holder->SwitchPhase(m_Phase);
    auto command = std::make_shared<CFakeCommand>();
    std::vector<std::shared_ptr<ICommandExecutionCtx>> contexts = {
        std::make_shared<CCommandExecutionCtx>(command, m_Holder, m_Queue),
        MakeScsiCtx(fakes::SScsiRequestFields{}),
    };
    for (const auto& ctx : contexts) {
        exc::CRuntimeExc failure("Session thread failed.");
        ctx->Terminate(failure);
    }
    EXPECT_TRUE(m_Port->HasFails());
    EXPECT_THROW(m_Queue->WaitPop(), exc::CRuntimeExc);  // nothing was queued
    EXPECT_TRUE(command->m_Calls.empty());
    EXPECT_EQ(m_Phase->m_ScsiCalls, 0);
}

// The immediate data covers the expected length, 512 of 512 bytes, so nothing is left to ask for:
// the response is queued within Execute and tag 1 is still unused.
TEST_F(ScsiCommandExecCtx, WriteWithAllItsDataRunsWithoutR2t) {
    m_Holder->SwitchPhase(m_Phase);
    fakes::SScsiRequestFields fields;
    fields.flags = pdu::kFinalBit | pdu::kWriteBit;
    fields.expectedLength = 512;
    fields.immediateData = 512;
    // Lies beyond the window of 10 to 11, yet the command runs below: the context reports its
    // CmdSN but does not check it against the window.
    fields.cmdSn = 12;
    auto ctx = MakeScsiCtx(fields);
    EXPECT_EQ(ctx->GetCmdSn(), 12u);
    EXPECT_FALSE(ctx->IsImmediate());

    ctx->Execute(Env());
    EXPECT_EQ(m_Phase->m_ScsiCalls, 1);
    EXPECT_EQ(m_Phase->m_Data->size(), 512u);
    const auto pdu = m_Queue->WaitPop();
    EXPECT_EQ(pdu->GetOpCode(), pdu::EOpCode::ScsiResponse);
    EXPECT_TRUE(NothingQueued());
    EXPECT_EQ(m_Tags->AllocNewTag(), 1u);
    EXPECT_EQ(m_Holder->GetPhase(), m_Phase);
}

TEST_F(ScsiCommandExecCtx, WriteRunsOnlyAfterTheLastDataOut) {
    m_Phase->m_Next = std::make_shared<CFakeScsiPhase>();  // never taken after a SCSI command
    m_Holder->SwitchPhase(m_Phase);
    fakes::SScsiRequestFields fields;
    fields.flags = pdu::kFinalBit | pdu::kWriteBit;
    fields.expectedLength = 100000;
    fields.initiatorTaskTag = 3;
    auto ctx = MakeScsiCtx(fields);
    // Takes tag 1 for the write. All its R2Ts share that tag, which is why the Data-Outs of both
    // sequences below carry 1.
    ctx->Execute(Env());  // returns at once: nothing waits for the data

    const auto r2t0 = m_Queue->WaitPop();
    ASSERT_EQ(r2t0->GetOpCode(), pdu::EOpCode::ReadyToTransfer);
    // The initiator ends the first R2T's sequence early; the next R2T asks for the rest.
    m_Channel->PushDataOutPacket(fakes::MakeDataOut(3, 0, 32768, false, 1, 0));
    // The final bit closes the sequence at 32768 + 32768 = 65536 bytes, short of the 100000
    // expected, so the write asks again from offset 65536.
    m_Channel->PushDataOutPacket(fakes::MakeDataOut(3, 32768, 32768, true, 1, 1));
    const auto r2t1 = m_Queue->WaitPop();
    ASSERT_EQ(r2t1->GetOpCode(), pdu::EOpCode::ReadyToTransfer);
    EXPECT_EQ(reinterpret_cast<const pdu::SReadyToTransferHeader*>(r2t1->GetBHS())->BufferOffset,
              65536u);
    // Two of the three pieces are in; the phase must not see a partial buffer.
    EXPECT_EQ(m_Phase->m_ScsiCalls, 0);
    // The remaining 100000 - 65536 = 34464 bytes. DataSN starts at 0 again, because it counts
    // within one R2T's sequence, not over the whole write.
    m_Channel->PushDataOutPacket(fakes::MakeDataOut(3, 65536, 34464, true, 1, 0));
    const auto response = m_Queue->WaitPop();
    EXPECT_TRUE(m_End->done);
    EXPECT_EQ(m_End->error, "");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->GetOpCode(), pdu::EOpCode::ScsiResponse);
    // ExpDataSN counts the R2Ts of the write (RFC 3720, section 10.4.6).
    EXPECT_EQ(reinterpret_cast<const pdu::SScsiResponseHeader*>(response->GetBHS())->ExpDataSn, 2u);
    EXPECT_EQ(m_Phase->m_ScsiCalls, 1);
    // The phase is asked once, for the full 100000 bytes, not once for each R2T.
    EXPECT_EQ(m_Phase->m_DataOutChecks, 1);
    EXPECT_EQ(m_Phase->m_CheckedLength, 100000u);
    // Comparing the whole payload shows that each piece landed at its own buffer offset.
    EXPECT_TRUE(std::vector<char>(m_Phase->m_Data->begin(), m_Phase->m_Data->end()) ==
                fakes::Payload(0, 100000));
    EXPECT_EQ(m_Holder->GetPhase(), m_Phase);
}

// The phase can refuse a write before its data is asked for, which spares transferring 96 MiB that
// would be thrown away. The refusal's status and sense go out in an ordinary SCSI Response.
TEST_F(ScsiCommandExecCtx, WriteRefusedByThePhaseIsAnsweredWithoutR2t) {
    m_Holder->SwitchPhase(m_Phase);
    const char sense[] = "\x70\x00\x05";
    m_Phase->m_DataOutRefusal = 0x02;
    // sizeof counts the string's terminator, so the sense buffer has 4 bytes.
    m_Phase->m_Sense = std::make_shared<cnt::array_t<char>>(sense, sizeof(sense));
    fakes::SScsiRequestFields fields;
    fields.flags = pdu::kFinalBit | pdu::kWriteBit;
    fields.expectedLength = 96u << 20;
    fields.immediateData = 512;
    MakeScsiCtx(fields)->Execute(Env());

    const auto response = m_Queue->WaitPop();
    ASSERT_EQ(response->GetOpCode(), pdu::EOpCode::ScsiResponse);
    const auto& header = *reinterpret_cast<const pdu::SScsiResponseHeader*>(response->GetBHS());
    EXPECT_EQ(static_cast<int>(header.Status), 0x02);
    EXPECT_EQ(header.ExpDataSn, 0u);
    // Only the immediate data was transferred.
    EXPECT_EQ(static_cast<int>(header.Flags), pdu::kFinalBit | pdu::kResidualUnderflow);
    // 96 MiB is 100663296 bytes; less the 512 that came with the command, 100662784 were not
    // transferred.
    EXPECT_EQ(header.ResidualCount, (96u << 20) - 512);
    // The phase's bytes are sent as they are, with nothing put in front of them.
    ASSERT_EQ(response->GetDataLength(), sizeof(sense));
    EXPECT_TRUE(NothingQueued());
    EXPECT_EQ(m_Phase->m_ScsiCalls, 0);
    EXPECT_EQ(m_Tags->AllocNewTag(), 1u);
}

// A lost Data-Out fails the write with ABORTED COMMAND / PROTOCOL SERVICE CRC ERROR; the
// connection stays.
TEST_F(ScsiCommandExecCtx, WriteWithOutOfOrderDataOutIsAnsweredWithoutRunning) {
    m_Holder->SwitchPhase(m_Phase);
    fakes::SScsiRequestFields fields;
    fields.flags = pdu::kFinalBit | pdu::kWriteBit;
    fields.expectedLength = 1024;
    fields.initiatorTaskTag = 3;
    auto ctx = MakeScsiCtx(fields);
    ctx->Execute(Env());
    ASSERT_EQ(m_Queue->WaitPop()->GetOpCode(), pdu::EOpCode::ReadyToTransfer);
    // DataSN 1 arrives where 0 is due, which is how a lost Data-Out shows. The offsets and lengths
    // are right, so the sequence number alone must fail the write.
    m_Channel->PushDataOutPacket(fakes::MakeDataOut(3, 0, 512, false, 1, 1));
    m_Channel->PushDataOutPacket(fakes::MakeDataOut(3, 512, 512, true, 1, 0));
    const auto response = m_Queue->WaitPop();
    EXPECT_TRUE(m_End->done);
    ASSERT_EQ(response->GetOpCode(), pdu::EOpCode::ScsiResponse);
    EXPECT_EQ(response->GetBHS()[3], 0x02);
    // Two bytes of sense length, then 14 bytes of sense data. The indexes below add 2 to skip the
    // length: the sense key is the low half of sense byte 2, and the additional code and its
    // qualifier are bytes 12 and 13, the last of the 16.
    ASSERT_EQ(response->GetDataLength(), 16u);
    const auto* sense = reinterpret_cast<const unsigned char*>(response->GetData());
    EXPECT_EQ(sense[2 + 2] & 0x0f, 0x0b);
    EXPECT_EQ(sense[2 + 12], 0x47);
    EXPECT_EQ(sense[2 + 13], 0x05);
    EXPECT_EQ(m_Phase->m_ScsiCalls, 0);
    EXPECT_FALSE(m_Port->HasFails());
}

// A command aborted while its unit works on it (a read, and a write whose data has all come)
// runs to its end but is never answered: the task management response stands for it.
TEST_F(ScsiCommandExecCtx, CommandAbortedWhileInItsUnitIsNotAnswered) {
    m_Holder->SwitchPhase(m_Phase);
    const char data[] = "read data";
    m_Phase->m_DataIn = std::make_shared<cnt::array_t<char>>(data, sizeof(data));
    fakes::SScsiRequestFields read;
    read.flags = pdu::kFinalBit | 0x40;  // R
    read.expectedLength = sizeof(data);
    fakes::SScsiRequestFields write;
    write.flags = pdu::kFinalBit | pdu::kWriteBit;
    write.expectedLength = 512;
    write.immediateData = 512;
    // The write brings all its data with it, so both rows enter the unit within Execute, with no
    // R2T in between.
    for (const auto& [name, fields] : {std::pair{"read", read}, std::pair{"write", write}}) {
        SCOPED_TRACE(name);
        auto ctx = MakeScsiCtx(fields);
        // Aborts from within the phase's own call, after the context has handed the command over
        // and before it has the result. The hook refers to this round's context, so it is set anew
        // for each one.
        m_Phase->m_OnScsi = [&ctx] { ctx->Abort(); };
        ctx->Execute(Env());
        EXPECT_EQ(m_Phase->m_ScsiCalls, 1);
        EXPECT_TRUE(NothingQueued());
        // Both rows share the phase, so the count starts again for the next one.
        m_Phase->m_ScsiCalls = 0;
    }
    // A dropped answer must not take a StatSN: the initiator would see the gap as a lost PDU.
    EXPECT_EQ(m_StatSn->Get(), 0u);
}

// Unlike the protocol context, this one does not throw out of Execute. The failure goes to the
// completion callback with its text unchanged, and neither an answer nor a StatSN is used.
TEST_F(ScsiCommandExecCtx, ErrorsLeaveUnchanged) {
    m_Holder->SwitchPhase(m_Phase);
    m_Phase->m_OnScsi = [] { throw exc::CRuntimeExc("SCSI commands are not accepted here."); };
    // The phase's failure is the command's end, reported as it was raised.
    MakeScsiCtx(fakes::SScsiRequestFields{})->Execute(Env());
    EXPECT_TRUE(m_End->done);
    EXPECT_EQ(m_End->error, "SCSI commands are not accepted here.");
    EXPECT_TRUE(NothingQueued());
    EXPECT_EQ(m_StatSn->Get(), 0u);
}

TEST_F(ScsiCommandExecCtx, WriteEndsWhenItsConnectionClosesDuringTheDataWait) {
    m_Holder->SwitchPhase(m_Phase);
    fakes::SScsiRequestFields fields;
    fields.flags = pdu::kFinalBit | pdu::kWriteBit;
    fields.expectedLength = 4096;
    fields.initiatorTaskTag = 9;
    auto ctx = MakeScsiCtx(fields);
    ctx->Execute(Env());
    ASSERT_EQ(m_Queue->WaitPop()->GetOpCode(), pdu::EOpCode::ReadyToTransfer);
    // The R2T is out and no data has come, so the command is still pending although Execute has
    // returned.
    EXPECT_FALSE(m_End->done);
    // Ends the waiting write before it returns, so the completion callback runs inside Close, on
    // the caller's thread.
    m_Channel->Close();
    EXPECT_TRUE(m_End->done);
    EXPECT_EQ(m_End->error, "Connection closed while task [9] waited for write data.");
    EXPECT_EQ(m_Phase->m_ScsiCalls, 0);
}

// ABORT TASK against a write at each point of its life: the abort's answer and the write's
// answer agree in every row. "Function complete" (Abort true) only while the write's answer was
// not queued, and then it never is; once it is queued, the task has completed (Abort false).
TEST_F(ScsiCommandExecCtx, AbortAndTheWritesAnswerAgreeAtEveryPointOfItsLife) {
    // The points follow the write's life in order. The answer to an abort changes from true to
    // false between the third and the fourth, when the write's answer enters the queue.
    enum class EPoint {
        WaitingForData,
        InsideTheUnit,
        AnswerBuiltNotQueued,
        AnswerQueued,
        AnswerSent
    };
    struct SCase {
        const char* name;
        EPoint point;
        bool aborted;  // the TMF's "function complete"
    };
    const SCase rows[] = {
        {"waiting for data", EPoint::WaitingForData, true},
        {"inside the unit", EPoint::InsideTheUnit, true},
        {"answer built, not queued", EPoint::AnswerBuiltNotQueued, true},
        {"answer queued", EPoint::AnswerQueued, false},
        {"answer sent", EPoint::AnswerSent, false},
    };
    for (const SCase& row : rows) {
        SCOPED_TRACE(row.name);
        auto port = std::make_shared<synch::failure_port_t>();
        auto queue = std::make_shared<CResponseQueue>(m_StatSn, port);
        auto channel = std::make_shared<CScsiDataChannel>();
        auto loop = std::make_shared<synch::event_loop_t>("test loop");
        // One worker is enough: it runs the phase while the test's own thread chooses the moment
        // to abort.
        auto workers = std::make_shared<CWorkerPool>(1);
        auto phase = std::make_shared<CFakeScsiPhase>();
        phase->m_MayBlock = true;  // runs on the worker, where the test can hold it
        std::promise<void> inUnit;
        std::promise<void> release;
        // Shared, because the hook is stored as a copyable function and a plain future can only be
        // moved.
        auto released = release.get_future().share();
        // Tells the test that the unit has been entered, then holds the worker there until it is
        // released. The bound lets the worker go on even if the test gives up before releasing it.
        phase->m_OnScsi = [&inUnit, released] {
            inUnit.set_value();
            released.wait_for(std::chrono::seconds(10));
        };
        auto holder = std::make_shared<CPhaseHolder>();
        holder->SwitchPhase(phase);
        fakes::SScsiRequestFields fields;
        fields.flags = pdu::kFinalBit | pdu::kWriteBit;
        fields.expectedLength = 512;
        fields.initiatorTaskTag = 4;
        auto command = std::make_shared<CScsiCommand>(fakes::MakeScsiRequest(fields), channel,
                                                      std::make_shared<CSessionParameters>());
        auto ctx = std::make_shared<CScsiCommandExecCtx>(command, holder, queue, loop);
        auto end = std::make_shared<SEnd>();
        SExecutionEnv env = Env();
        env.tags = std::make_shared<CTargetTransferTagAllocator>();  // the R2T's tag is 1
        env.workers = workers;
        std::promise<void> completed;
        // Replaces the callback from Env(). It marks the end before it fulfils the promise, so the
        // test's thread, which waits for the promise, reads the flag without a race.
        env.completed = [end, &completed](std::exception_ptr) {
            end->done = true;
            completed.set_value();
        };
        // Everything the connection does happens on its loop; so does the test's part here.
        auto onLoop = [&loop](const std::function<void()>& job) {
            std::promise<void> done;
            // The job and the promise are captured by reference, which works because the caller
            // waits below until the job has run. Calling this from the loop itself would wait for
            // a job that cannot start.
            loop->Post([&] {
                job();
                done.set_value();
            });
            ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)),
                      std::future_status::ready);
        };
        onLoop([&] { ctx->Execute(env); });
        // Takes the R2T out, so that whatever the queue holds later can only be the write's
        // answer.
        ASSERT_EQ(queue->WaitPop()->GetOpCode(), pdu::EOpCode::ReadyToTransfer);
        bool aborted = false;
        if (row.point == EPoint::WaitingForData) {
            onLoop([&] { aborted = ctx->Abort(); });
        }
        // Sent in every row. For a write already aborted the data must be dropped; for the others
        // it completes the write and hands it to the worker.
        onLoop([&] { channel->PushDataOutPacket(fakes::MakeDataOut(4, 0, 512, true, 1, 0)); });
        // Without this wait an abort could overtake the worker and hit the write before it enters
        // the unit, which is a different row's case.
        if (row.point != EPoint::WaitingForData) {
            ASSERT_EQ(inUnit.get_future().wait_for(std::chrono::seconds(10)),
                      std::future_status::ready);
        }
        if (row.point == EPoint::InsideTheUnit) {
            aborted = ctx->Abort();  // from another thread, as a reset of another session does
        }
        if (row.point == EPoint::AnswerBuiltNotQueued) {
            // The unit has returned and its result is on its way to the loop: the loop is
            // held, so the answer is neither built into PDUs nor queued yet.
            std::promise<void> holdLoop;
            auto held = holdLoop.get_future().share();
            std::promise<void> loopHeld;
            // Occupies the loop with a job that waits. The test goes on only when that job is
            // running, so a result posted by the worker has to queue up behind it.
            loop->Post([&loopHeld, held] {
                loopHeld.set_value();
                held.wait_for(std::chrono::seconds(10));
            });
            ASSERT_EQ(loopHeld.get_future().wait_for(std::chrono::seconds(10)),
                      std::future_status::ready);
            release.set_value();
            aborted = ctx->Abort();  // the result may still be on its way: the same either way
            // Lets the loop go on to the unit's result, which it must now drop, since the abort
            // has already been answered with true.
            holdLoop.set_value();
        } else if (row.point != EPoint::WaitingForData) {
            release.set_value();
        }
        // An aborted write has to report its end too; otherwise the session would count it as in
        // flight for ever.
        ASSERT_EQ(completed.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
        // Completion has been reported, so the answer is already in the queue although nobody has
        // taken it. The abort comes too late and must say so.
        if (row.point == EPoint::AnswerQueued) {
            aborted = ctx->Abort();
        }
        std::shared_ptr<pdu::CGenericPdu> answer;
        // Does not wait, so it relies on the answer being queued before the completion is
        // reported.
        const bool queued = queue->TryPop(answer) && answer;
        if (row.point == EPoint::AnswerSent) {
            aborted = ctx->Abort();  // taken from the queue above: it has left
        }
        EXPECT_EQ(aborted, row.aborted);
        // Never both "function complete" and the write's answer.
        EXPECT_EQ(queued, !row.aborted);
        EXPECT_TRUE(end->done);
        if (row.point == EPoint::WaitingForData) {
            EXPECT_EQ(phase->m_ScsiCalls, 0);  // its data never reached the unit
            release.set_value();
        }
        // Stopped while the promises and locals that its jobs refer to still exist.
        loop->Stop();
    }
}

}  // namespace
}  // namespace iscsilib::target

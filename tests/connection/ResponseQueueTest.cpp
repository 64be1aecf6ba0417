/*
 * Checks how a response queue numbers, stamps and hands out outgoing iSCSI PDUs, and that an R2T
 * response yields a bare header. Tests push responses, mostly wrapped around fake commands, then
 * pop the PDUs and read the sequence numbers straight from their headers. Queue, StatSN counter
 * and failure port are shared through the fixture, so the numbers depend on push order, and a
 * failure given to the queue can be read back from the port.
 */
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

#include <iscsilib/connection/CommandResponse.h>
#include <iscsilib/connection/ReadyToTransferResponse.h>
#include <iscsilib/connection/ResponseQueue.h>
#include <iscsilib/connection/StatSnCounter.h>
#include <iscsilib/pdu/Headers.h>
#include <iscsilib/session/CmdSnCounter.h>
#include <iscsilib/support/FailurePort.h>
#include <iscsilib/support/RuntimeExc.h>

#include "fakes/FakeCommand.h"
#include "fakes/PortWatchdog.h"

namespace iscsilib::target {
namespace {

using fakes::CFakeCommand;

// The reference points into the PDU's header, so it holds only while the PDU lives. In
// AsNopIn(m_Queue->WaitPop()).StatSn the temporary pointer lasts to the end of the full
// expression, long enough for the comparison.
const pdu::SNopResponseHeader& AsNopIn(const std::shared_ptr<pdu::CGenericPdu>& pdu) {
    return *reinterpret_cast<const pdu::SNopResponseHeader*>(pdu->GetBHS());
}

const pdu::SReadyToTransferHeader& AsR2t(const std::shared_ptr<pdu::CGenericPdu>& pdu) {
    return *reinterpret_cast<const pdu::SReadyToTransferHeader*>(pdu->GetBHS());
}

class ResponseQueue : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so the port and the counter must stand before
    // the queue that takes them.
    std::shared_ptr<synch::failure_port_t> m_Port = std::make_shared<synch::failure_port_t>();
    std::shared_ptr<CStatSnCounter> m_StatSn = std::make_shared<CStatSnCounter>(0);
    std::shared_ptr<CResponseQueue> m_Queue = std::make_shared<CResponseQueue>(m_StatSn, m_Port);
    // Starts with ExpCmdSn 20 and MaxCmdSn 21.
    std::shared_ptr<CCmdSnCounter> m_Window = std::make_shared<CCmdSnCounter>(20, 1);
    fakes::CPortWatchdog m_Watchdog{m_Port};

    std::shared_ptr<CFakeCommand> PushCommand() {
        auto command = std::make_shared<CFakeCommand>();
        m_Queue->Push(std::make_shared<CCommandResponse>(command, m_Window));
        return command;
    }
    void PushR2t() {
        // R2TSN 0, buffer offset 0, 512 bytes wanted, then the initiator task tag and the target
        // transfer tag, both 1.
        auto r2t = std::make_shared<CReadyToTransferResponse>(0, 0, 512, 1, 1);
        m_Queue->Push(r2t);
    }
};

TEST_F(ResponseQueue, CommandsConsumeOneStatSnEachAndR2tSharesTheNext) {
    PushCommand();
    PushR2t();
    PushCommand();
    PushR2t();
    PushR2t();
    PushCommand();
    // Counter traced from 0: a command takes 0, the R2T reads 1, a command takes 1, two R2Ts read
    // 2, the last command takes 2 and leaves 3.
    EXPECT_EQ(AsNopIn(m_Queue->WaitPop()).StatSn, 0u);
    EXPECT_EQ(AsR2t(m_Queue->WaitPop()).StatSn, 1u);
    EXPECT_EQ(AsNopIn(m_Queue->WaitPop()).StatSn, 1u);
    EXPECT_EQ(AsR2t(m_Queue->WaitPop()).StatSn, 2u);
    EXPECT_EQ(AsR2t(m_Queue->WaitPop()).StatSn, 2u);
    EXPECT_EQ(AsNopIn(m_Queue->WaitPop()).StatSn, 2u);
    EXPECT_EQ(m_StatSn->Get(), 3u);
}

TEST_F(ResponseQueue, CommandResponseStampsInOrderWithTheWindowOfTheMomentItIsQueued) {
    auto command = std::make_shared<CFakeCommand>();
    auto response = std::make_shared<CCommandResponse>(command, m_Window);
    // The window moves after the response is built, so values captured in the constructor would
    // show as 20 and 21 instead of 21 and 23.
    m_Window->IncExpCmdSn();
    m_Window->IncMaxCmdSn();
    m_Window->IncMaxCmdSn();
    m_Queue->Push(response);

    EXPECT_EQ(command->m_Calls,
              (std::vector<std::string>{"UpdateStatus", "UpdateSNs", "GetResponsePdus"}));
    const auto pdu = m_Queue->WaitPop();
    EXPECT_EQ(pdu, command->m_Pdu);
    EXPECT_EQ(AsNopIn(pdu).ExpCmdSn, 21u);
    EXPECT_EQ(AsNopIn(pdu).MaxCmdSn, 23u);
}

// A response's callback runs once its answer has been taken, and every PDU carries the window
// as it is when it leaves, so an answer queued early still tells the initiator of the room an
// earlier answer made.
TEST_F(ResponseQueue, WindowIsStampedAsEachPduLeavesAndCallbackRunsAfterTheLast) {
    // With a window set, the queue stamps again on the way out: the second PDU holds 21 after its
    // push and 22 once popped.
    m_Queue->SetWindow(m_Window);
    auto first = std::make_shared<CFakeCommand>();
    auto second = std::make_shared<CFakeCommand>();
    int sent = 0;
    m_Queue->Push(std::make_shared<CCommandResponse>(first, m_Window), [&] {
        ++sent;
        m_Window->IncMaxCmdSn();  // as the session does when an answer has left
    });
    m_Queue->Push(std::make_shared<CCommandResponse>(second, m_Window));
    EXPECT_EQ(AsNopIn(second->m_Pdu).MaxCmdSn, 21u);  // stamped at push, before first left

    std::shared_ptr<pdu::CGenericPdu> pdu;
    ASSERT_TRUE(m_Queue->TryPop(pdu));
    EXPECT_EQ(pdu, first->m_Pdu);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(AsNopIn(pdu).MaxCmdSn, 21u);  // read before its own callback
    ASSERT_TRUE(m_Queue->TryPop(pdu));
    EXPECT_EQ(pdu, second->m_Pdu);
    EXPECT_EQ(AsNopIn(pdu).MaxCmdSn, 22u);  // the room the first answer made
    EXPECT_FALSE(m_Queue->TryPop(pdu));
}

TEST_F(ResponseQueue, EmptyResponseQueuesOnlyTheStopMarker) {
    m_Queue->Push(nullptr);
    auto command = PushCommand();
    // The marker keeps its place in line and comes out as a null PDU, ahead of the command pushed
    // after it.
    EXPECT_EQ(m_Queue->WaitPop(), nullptr);
    EXPECT_EQ(m_Queue->WaitPop(), command->m_Pdu);
    EXPECT_EQ(AsNopIn(command->m_Pdu).StatSn, 0u);  // the marker took no StatSN
}

TEST_F(ResponseQueue, TerminateWakesTheSenderAndKeepsTheFirstFailure) {
    std::string raised;
    std::vector<std::string> trace;
    // The sender may reach WaitPop before or after Terminate, and must get the exception either
    // way. It is caught inside the thread because one that escaped would end the process.
    std::thread sender([&] {
        try {
            m_Queue->WaitPop();
        } catch (const exc::CRuntimeExc& e) {
            raised = e.what();
            trace = e.GetTrace();
        }
    });
    exc::CRuntimeExc first("Session failed.");
    m_Queue->Terminate(first);
    exc::CRuntimeExc second("Something else.");
    m_Queue->Terminate(second);
    // Joining first makes the sender's writes to raised and trace visible to the reads below.
    sender.join();

    EXPECT_EQ(raised, "Session failed.");
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "Response queue is being terminated due to exception.");
    try {
        m_Port->CheckForErrorsExc();
        FAIL() << "the port has no failure";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "Session failed.");
    }
    EXPECT_THROW(PushCommand(), exc::CRuntimeExc);
}

TEST(ReadyToTransferResponse, CarriesItsFieldsAndNothingElse) {
    CReadyToTransferResponse r2t(3, 4096, 100, 7, 9);
    r2t.UpdateSNs(10, 11);
    auto statSn = std::make_shared<CStatSnCounter>(5);
    r2t.UpdateStatus(statSn);
    std::list<std::shared_ptr<pdu::CGenericPdu>> pdus;
    r2t.GetResponsePdus(pdus);

    EXPECT_EQ(statSn->Get(), 5u);
    ASSERT_EQ(pdus.size(), 1u);
    const auto& pdu = pdus.front();
    EXPECT_EQ(pdu->GetOpCode(), pdu::EOpCode::ReadyToTransfer);
    EXPECT_FALSE(pdu->IsImmediate());
    EXPECT_EQ(pdu->GetDataLength(), 0u);
    EXPECT_EQ(pdu->GetAHSLength(), 0u);
    const auto& header = AsR2t(pdu);
    EXPECT_EQ(static_cast<int>(header.Flags), 0x80);
    // Bytes 0 and 1 hold opcode and flags, and the initiator task tag starts at byte 16.
    for (int i = 2; i < 16; ++i) {  // reserved bytes, lengths and LUN
        EXPECT_EQ(pdu->GetBHS()[i], 0) << "byte " << i;
    }
    EXPECT_EQ(header.InitiatorTaskTag, 7u);
    EXPECT_EQ(header.TargetTransferTag, 9u);
    EXPECT_EQ(header.StatSn, 5u);
    EXPECT_EQ(header.ExpCmdSn, 10u);
    EXPECT_EQ(header.MaxCmdSn, 11u);
    EXPECT_EQ(header.R2tSn, 3u);
    EXPECT_EQ(header.BufferOffset, 4096u);
    EXPECT_EQ(header.DesiredDataTransferLength, 100u);
}

}  // namespace
}  // namespace iscsilib::target

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/RecordingLogSink.h"
#include "iscsilib/LoginExc.h"
#include "iscsilib/connection/CommandsParser.h"
#include "iscsilib/pdu/Headers.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/session/SessionsContainer.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/SocketDev.h"

namespace iscsilib::target {
namespace {

using pdu::CGenericPdu;

std::shared_ptr<CGenericPdu> LoginRequest(unsigned short tsih) {
    pdu::CLoginRequestData login(CGenericPdu::CreateNew());
    login.GetPdu()->GetBHS()[0] |= pdu::kImmediateBit;
    login->Flags = 0x81;  // T, CSG 0, NSG 1
    login->Tsih = tsih;
    login->CmdSn = 10;
    login.GetText().AddPair("SessionType", "Discovery");
    return login.GetPdu();
}

// The parser's receive loop over one end of a socket pair; the PDUs are written to the other
// end, which is then closed for writing, so the loop ends at the end of the stream at the latest.
class CommandsParserTest : public ::testing::Test {
protected:
    CommandsParserTest()
        : m_Sessions(std::make_shared<CSessionsContainer>(std::make_shared<CIscsiServerCtx>())),
          m_Parser(std::make_shared<CCommandsParser>(m_Sessions)) {}

    // Runs the receive loop over the PDUs and returns the exception that ended it.
    std::string Receive(const std::vector<std::shared_ptr<CGenericPdu>>& pdus) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto ours = std::make_shared<io::socket_dev_t>(fds[0]);
        auto peer = std::make_shared<io::socket_dev_t>(fds[1]);
        for (const auto& pdu : pdus) {
            pdu->Serialize(peer);
        }
        ::shutdown(fds[1], SHUT_WR);
        try {
            m_Parser->ReceiveLoop(ours);
        } catch (const CLoginExc& e) {
            return "login status " + std::to_string(e.GetRawStatus());
        } catch (const std::exception& e) {
            return e.what();
        }
        return "the receive loop returned";
    }

    fakes::CRecordingLogSink m_Log;
    std::shared_ptr<CSessionsContainer> m_Sessions;
    std::shared_ptr<CCommandsParser> m_Parser;
};

// What ends the receive loop: the end of the stream, a Login naming a TSIH nobody gave out, or
// any other PDU before the first Login. The loop's failure is recorded either way, and a
// session is bound only by a first Login that creates one; later Logins of the connection
// are not looked up again.
TEST_F(CommandsParserTest, LoopEndsAtTheEndOfTheStreamOrAtAnyPduThatMayNotComeFirst) {
    auto other = [](pdu::EOpCode opcode) {
        auto pdu = CGenericPdu::CreateNew();
        pdu->SetOpcode(opcode);
        pdu->GetBHS()[1] = pdu::kFinalBit;
        return pdu;
    };
    auto before = [](pdu::EOpCode opcode) {
        return "PDU with opcode [" + std::to_string(static_cast<int>(opcode)) +
               "] received before the first Login Request.";
    };
    using E = pdu::EOpCode;
    struct SCase {
        const char* name;
        std::vector<std::shared_ptr<CGenericPdu>> pdus;
        std::string ended;
        std::size_t sessions;
    };
    const SCase cases[] = {
        {"a later Login naming a TSIH nobody gave out",
         {LoginRequest(0), LoginRequest(0x4321)},
         "Connection was closed by the peer.",
         1},
        {"a first Login with an unknown TSIH",
         {LoginRequest(0x4321)},
         "login status " + std::to_string(CLoginExc::SessionDoesNotExist),
         0},
        {"NOP-Out", {other(E::NopOut), LoginRequest(0)}, before(E::NopOut), 0},
        {"SCSI Command", {other(E::ScsiCommand), LoginRequest(0)}, before(E::ScsiCommand), 0},
        {"Task Management",
         {other(E::TaskManagementRequest), LoginRequest(0)},
         before(E::TaskManagementRequest),
         0},
        {"Text", {other(E::TextRequest), LoginRequest(0)}, before(E::TextRequest), 0},
        {"Data-Out", {other(E::ScsiDataOut), LoginRequest(0)}, before(E::ScsiDataOut), 0},
        {"Logout", {other(E::LogoutRequest), LoginRequest(0)}, before(E::LogoutRequest), 0},
        {"SNACK", {other(E::Snack), LoginRequest(0)}, before(E::Snack), 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_Sessions = std::make_shared<CSessionsContainer>(std::make_shared<CIscsiServerCtx>());
        m_Parser = std::make_shared<CCommandsParser>(m_Sessions);
        EXPECT_EQ(Receive(c.pdus), c.ended);
        EXPECT_EQ(m_Sessions->GetSessionCount(), c.sessions);
        try {
            m_Parser->GetFailurePort()->CheckForErrorsExc();
            ADD_FAILURE() << "no failure recorded";
        } catch (const exc::exc_base_t& e) {
            EXPECT_NE(e.GetFullText().find("Receiver loop has failed."), std::string::npos)
                << e.GetFullText();
        }
    }
}

}  // namespace
}  // namespace iscsilib::target

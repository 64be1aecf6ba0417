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

TEST_F(CommandsParserTest, FirstLoginBindsASessionLaterLoginsReuseIt) {
    // The second Login names a TSIH nobody gave out: the parser does not look it up again.
    EXPECT_EQ(Receive({LoginRequest(0), LoginRequest(0x4321)}),
              "Connection was closed by the peer.");
    EXPECT_EQ(m_Sessions->GetSessionCount(), 1u);
    EXPECT_TRUE(m_Parser->GetFailurePort()->HasFails());
}

TEST_F(CommandsParserTest, LoginWithUnknownTsihEndsTheLoop) {
    EXPECT_EQ(Receive({LoginRequest(0x4321)}),
              "login status " + std::to_string(CLoginExc::SessionDoesNotExist));
    EXPECT_EQ(m_Sessions->GetSessionCount(), 0u);
    try {
        m_Parser->GetFailurePort()->CheckForErrorsExc();
        FAIL() << "no failure recorded";
    } catch (const exc::exc_base_t& e) {
        EXPECT_NE(e.GetFullText().find("Receiver loop has failed."), std::string::npos)
            << e.GetFullText();
    }
}

TEST_F(CommandsParserTest, AnyOtherPduBeforeTheFirstLoginEndsTheLoop) {
    struct SCase {
        const char* name;
        pdu::EOpCode opcode;
    };
    const SCase cases[] = {{"NOP-Out", pdu::EOpCode::NopOut},
                           {"SCSI Command", pdu::EOpCode::ScsiCommand},
                           {"Task Management", pdu::EOpCode::TaskManagementRequest},
                           {"Text", pdu::EOpCode::TextRequest},
                           {"Data-Out", pdu::EOpCode::ScsiDataOut},
                           {"Logout", pdu::EOpCode::LogoutRequest},
                           {"SNACK", pdu::EOpCode::Snack}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_Parser = std::make_shared<CCommandsParser>(m_Sessions);
        auto pdu = CGenericPdu::CreateNew();
        pdu->SetOpcode(c.opcode);
        pdu->GetBHS()[1] = pdu::kFinalBit;
        EXPECT_EQ(Receive({pdu, LoginRequest(0)}),
                  "PDU with opcode [" + std::to_string(static_cast<int>(c.opcode)) +
                      "] received before the first Login Request.");
        EXPECT_TRUE(m_Parser->GetFailurePort()->HasFails());
        EXPECT_EQ(m_Sessions->GetSessionCount(), 0u);
    }
}

}  // namespace
}  // namespace iscsilib::target

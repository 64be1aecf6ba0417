// The protocol commands and the response each one sends.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fakes/FakePhase.h"
#include "iscsilib/LoginExc.h"
#include "iscsilib/connection/LoginCommand.h"
#include "iscsilib/connection/LoginPhase.h"
#include "iscsilib/connection/LogoutCommand.h"
#include "iscsilib/connection/NopCommand.h"
#include "iscsilib/connection/SessionParameters.h"
#include "iscsilib/connection/TextCommand.h"
#include "iscsilib/connection/UnknownCommand.h"
#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {
namespace {

using Bytes = std::vector<unsigned char>;

// All twelve bytes of the three counters differ, so a number written in the wrong byte order, or
// into another's field, fails the header comparison.
constexpr unsigned int kStatSn = 0x01020304;
constexpr unsigned int kExpCmdSn = 0x11121314;
constexpr unsigned int kMaxCmdSn = 0x21222324;

// 48 header bytes, all 0 but those set.
class CHeader {
public:
    // Copies without a bounds check: offset plus the number of bytes must stay within 48. A later
    // call overwrites what an earlier one put at the same place, and the returned reference lets
    // calls be chained.
    CHeader& Set(std::size_t offset, Bytes bytes) {
        std::copy(bytes.begin(), bytes.end(), m_Bytes.begin() + offset);
        return *this;
    }
    // Most significant byte first, as iSCSI headers carry numbers: 0x01020304 becomes 01 02 03 04
    // from the offset on.
    CHeader& Set32(std::size_t offset, unsigned int value) {
        return Set(
            offset,
            {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
             static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)});
    }
    // StatSN, ExpCmdSN and MaxCmdSN as the counters below give them.
    CHeader& SetSequenceNumbers() {
        return Set32(24, kStatSn).Set32(28, kExpCmdSn).Set32(32, kMaxCmdSn);
    }
    // DataSegmentLength is a three-byte field at offset 5, so 512 is written as 00 02 00. It
    // counts the data without its padding, and bits above the low 24 would be dropped.
    CHeader& SetDataLength(std::size_t length) {
        return Set(
            5, {static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 8),
                static_cast<unsigned char>(length)});
    }
    const Bytes& Get() const { return m_Bytes; }

private:
    Bytes m_Bytes = Bytes(48, 0);
};

// Each pair ends with a NUL, the last one too, and those NULs count in the data length:
// "HeaderDigest=None" takes 18 bytes.
std::string Text(std::initializer_list<const char*> pairs) {
    std::string text;
    for (const char* pair : pairs) {
        text += pair;
        text.push_back('\0');
    }
    return text;
}

// Holds copies of the bytes, so it stays valid after the PDU it was taken from is gone.
struct SResponse {
    Bytes Header;
    std::string Data;
};

// Executes the command against the phase and queues its response as the response queue does.
SResponse Respond(ICommand& command, const std::shared_ptr<IPhase>& phase) {
    command.Execute(phase);
    auto statSn = std::make_shared<CStatSnCounter>(kStatSn);
    // The command takes its StatSN here: the headers below expect kStatSn itself, the value before
    // the counter moved on.
    command.UpdateStatus(statSn);
    EXPECT_EQ(statSn->Get(), kStatSn + 1);  // one StatSN per answer
    command.UpdateSNs(kExpCmdSn, kMaxCmdSn);
    std::list<std::shared_ptr<pdu::CGenericPdu>> pdus;
    command.GetResponsePdus(pdus);
    EXPECT_EQ(pdus.size(), 1u);
    // A failed EXPECT does not leave the function, and front() on an empty list is undefined, so
    // an empty response is returned instead.
    if (pdus.empty()) {
        return {};
    }
    const auto& pdu = pdus.front();
    // The list owns the PDU and ends with this function, so header and data are copied out here.
    // The length is passed explicitly because text data contains NULs, at which a plain C string
    // would stop.
    return {Bytes(pdu->GetBHS(), pdu->GetBHS() + 48),
            std::string(pdu->GetData(), pdu->GetDataLength())};
}

// Bit 0x40 of the first byte is the immediate flag; the OR keeps the opcode in the low six bits.
void SetImmediate(const std::shared_ptr<pdu::CGenericPdu>& pdu) {
    pdu->GetBHS()[0] |= 0x40;
}

const unsigned char kIsid[6] = {0x80, 0x12, 0x34, 0x56, 0x78, 0x9a};

pdu::CLoginRequestData LoginRequest(unsigned char flags) {
    pdu::CLoginRequestData request(pdu::CGenericPdu::CreateNew());
    SetImmediate(request.GetPdu());
    request->Flags = flags;
    std::memcpy(request->Isid, kIsid, sizeof(kIsid));
    request->Tsih = 0;
    request->InitiatorTaskTag = 0xdeadbeef;
    request->Cid = 7;
    request->CmdSn = 0x0a0b0c0d;
    request->ExpStatSn = 0x99;
    // The login test counts these two keys and reads the last one as "Discovery", so adding a key
    // or changing their order breaks it.
    request.GetText().AddPair("InitiatorName", "iqn.1993-08.org.debian:01:abc");
    request.GetText().AddPair("SessionType", "Discovery");
    return request;
}

std::shared_ptr<CFakePhase> AnsweringPhase() {
    auto phase = std::make_shared<CFakePhase>();
    // SessionId is what the response must report as TSIH once the full feature phase is granted.
    // The answers below must go out in the order they have here, since the text is compared as a
    // whole.
    phase->SessionId = 0x1234;
    phase->Answers = {{"TargetPortalGroupTag", "1"}, {"HeaderDigest", "None"}};
    return phase;
}

void ExpectRefusalLeaves(ICommand& command) {
    auto phase = std::make_shared<CFakePhase>();
    phase->Refusal = "refused";
    try {
        // Execute must let the phase's exception through with its text unchanged. Returning
        // normally is recorded as a failure, and an exception of an unrelated type is not caught
        // here, so it fails the test as well.
        command.Execute(phase);
        ADD_FAILURE() << "accepted";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "refused");
    }
}

// The TSIH goes out only with the response that grants the full feature phase (T = 1, NSG = 3).
TEST(LoginCommand, AnswersWithPhaseKeysAndRequestFields) {
    struct SCase {
        unsigned char flags;  // T, C, CSG, NSG
        unsigned short tsih;
    };
    // The flags read bit by bit: 0x87 is T, CSG 1, NSG 3; 0x07 the same without T; 0x81 is T, CSG
    // 0, NSG 1; 0x85 is T, CSG 1, NSG 1; 0xc7 is 0x87 with the C bit added. Only the rows with
    // both T and NSG 3 expect a TSIH.
    for (const SCase c : {SCase{0x87, 0x1234}, SCase{0x07, 0}, SCase{0x81, 0}, SCase{0x85, 0},
                          SCase{0xc7, 0x1234}}) {
        SCOPED_TRACE(static_cast<int>(c.flags));
        CLoginCommand command(LoginRequest(c.flags));
        EXPECT_EQ(command.GetCmdSn(), 0x0a0b0c0du);
        EXPECT_TRUE(command.IsImmediate());
        auto phase = AnsweringPhase();
        const SResponse response = Respond(command, phase);

        const std::string text = Text({"TargetPortalGroupTag=1", "HeaderDigest=None"});
        CHeader expected;
        expected.Set(0, {0x23, c.flags})
            .SetDataLength(text.size())
            .Set(8, Bytes(kIsid, kIsid + 6))
            .Set(14, {static_cast<unsigned char>(c.tsih >> 8), static_cast<unsigned char>(c.tsih)})
            .Set32(16, 0xdeadbeef)
            .SetSequenceNumbers();
        // The whole header is compared, so bytes not set above must be 0. That covers the status
        // at offsets 36 and 37, where 0 means success, and the request's Cid of 7, which must not
        // be copied back.
        EXPECT_EQ(response.Header, expected.Get());
        EXPECT_EQ(response.Data, text);
        // The phase got the keys and NSG, whatever the T bit.
        EXPECT_EQ(phase->LoginRequest.size(), 2u);
        EXPECT_EQ(phase->LoginRequest.back().Value, "Discovery");
        EXPECT_EQ(static_cast<int>(phase->LoginStage.next), c.flags & 0x03);
    }
}

// With the real login phase: only T = 1 with NSG = 3 moves the phase on and reports the TSIH.
TEST(LoginCommand, MovesPhaseOnOnlyWithTransitBit) {
    auto server = std::make_shared<CIscsiServerCtx>();
    for (const unsigned char flags : {0x07, 0x87}) {
        SCOPED_TRACE(static_cast<int>(flags));
        // A new phase for each row, because a granted transition changes it. The session context's
        // 2 is the TSIH expected below, in the low byte at offset 15.
        auto phase = std::make_shared<CLoginPhase>(std::make_shared<CSessionContext>(2), server);
        CLoginCommand command(LoginRequest(flags));
        const SResponse response = Respond(command, phase);
        EXPECT_EQ(phase->TryGetNextPhase() != nullptr, flags == 0x87);
        EXPECT_EQ(response.Header[14], 0);
        EXPECT_EQ(response.Header[15], flags == 0x87 ? 2 : 0);
        // The real phase adds its portal group tag and sends no answer for InitiatorName or
        // SessionType.
        EXPECT_EQ(response.Data, Text({"TargetPortalGroupTag=1"}));
    }
}

TEST(LoginCommand, ReservedStageTwoIsRefused) {
    // Stage 2 appears as the next stage in 0x82 and 0x86, both with T set, and as the current
    // stage in 0x08 and 0x89. A current stage of 2 is refused even without T, as 0x08 shows.
    for (const unsigned char flags : {0x82, 0x86, 0x08, 0x89}) {
        SCOPED_TRACE(static_cast<int>(flags));
        CLoginCommand command(LoginRequest(flags));
        auto phase = AnsweringPhase();
        try {
            command.Execute(phase);
            ADD_FAILURE() << "accepted";
        } catch (const CLoginExc& e) {
            EXPECT_EQ(e.GetStatus(), CLoginExc::InitiatorError);
        }
        // The stages are checked before the phase is asked, so a refused request leaves the phase
        // untouched.
        EXPECT_EQ(phase->Calls, 0);
    }
    // Without T the next stage is not looked at.
    CLoginCommand command(LoginRequest(0x02));
    auto phase = AnsweringPhase();
    command.Execute(phase);
    // Flags 0x02 carry NSG 2 without T, so the request still reaches the phase.
    EXPECT_EQ(phase->Calls, 1);
}

// A transition the phase withholds goes out with T = 0, the stages as asked, and no TSIH.
TEST(LoginCommand, WithheldTransitIsAnsweredWithTransitBitClear) {
    auto phase = AnsweringPhase();
    phase->WithholdTransit = true;
    CLoginCommand command(LoginRequest(0x83));  // T, CSG 0, NSG 3
    const SResponse response = Respond(command, phase);
    // 0x83 with the T bit 0x80 taken away leaves 0x03: CSG 0 and NSG 3 are still reported.
    EXPECT_EQ(response.Header[1], 0x03);
    EXPECT_EQ(response.Header[14], 0);
    EXPECT_EQ(response.Header[15], 0);
    EXPECT_EQ(static_cast<int>(phase->LoginStage.current), 0);
    // The phase was told that a transition was asked for; only its answer clears the bit in the
    // response.
    EXPECT_TRUE(phase->LoginStage.transit);
}

TEST(LogoutCommand, AnswersClosedSuccessfullyAfterPhaseAccepts) {
    pdu::CLogoutRequestPacket request(pdu::CGenericPdu::CreateNew());
    SetImmediate(request.GetPdu());
    request->Flags = 0x81;  // final, reason: close the connection
    request->InitiatorTaskTag = 0x01020304;
    request->Cid = 1;
    request->CmdSn = 42;
    CLogoutCommand command(request);
    EXPECT_EQ(command.GetCmdSn(), 42u);
    EXPECT_TRUE(command.IsImmediate());
    auto phase = std::make_shared<CFakePhase>();
    const SResponse response = Respond(command, phase);
    EXPECT_EQ(phase->Logouts, 1);
    CHeader expected;
    expected.Set(0, {0x26, 0x81}).Set32(16, 0x01020304).SetSequenceNumbers();
    // Byte 2 is the logout response code, and its 0 means closed successfully. The request's Cid
    // and CmdSn must not appear in the answer either.
    EXPECT_EQ(response.Header, expected.Get());
    EXPECT_EQ(response.Data, "");

    // A second command over the same request, as the first has already been executed and answered.
    CLogoutCommand refused(request);
    ExpectRefusalLeaves(refused);
}

TEST(LogoutCommand, LoginPhaseRefusesIt) {
    pdu::CLogoutRequestPacket request(pdu::CGenericPdu::CreateNew());
    CLogoutCommand command(request);
    auto phase = std::make_shared<CLoginPhase>(std::make_shared<CSessionContext>(2),
                                               std::make_shared<CIscsiServerCtx>());
    try {
        command.Execute(phase);
        ADD_FAILURE() << "accepted";
    } catch (const CLoginExc& e) {
        // The high byte is the status class and the low byte the detail: class 2 is an initiator
        // error, and detail 0x0b an invalid request during login.
        EXPECT_EQ(e.GetRawStatus(), 0x020bu);
    }
}

// The tags are echoed byte for byte, and the ping data up to the initiator's
// MaxRecvDataSegmentLength.
TEST(NopCommand, AnswersNopInWithRequestTagsAndItsPingData) {
    struct SCase {
        const char* name;
        std::size_t ping;
        const char* declared;  // the initiator's MaxRecvDataSegmentLength; none: no session yet
        std::size_t echoed;
    };
    const SCase cases[] = {
        {"no ping data", 0, "512", 0},
        {"short ping data", 5, "512", 5},
        {"ping data cut to the declared length", 1000, "512", 512},
        {"without a session the default 8192 holds", 9000, nullptr, 8192},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        pdu::CNopOutPacket request(pdu::CGenericPdu::CreateNew());
        SetImmediate(request.GetPdu());
        request->Flags = 0x80;
        request->Lun = 5;
        const unsigned char itt[4] = {0x10, 0x20, 0x30, 0x40};
        const unsigned char ttt[4] = {0xff, 0xff, 0xff, 0xff};
        // The tags are copied as raw bytes, with no byte order conversion, so they must come back
        // in exactly this order.
        std::memcpy(request->InitiatorTaskTag, itt, 4);
        std::memcpy(request->TargetTransferTag, ttt, 4);
        request->CmdSn = 77;
        std::string ping;
        for (std::size_t i = 0; i < c.ping; ++i) {
            // The data runs through the alphabet, so an echo that starts at a shifted position
            // differs from the expected prefix, unless the shift is a multiple of 26.
            ping.push_back(static_cast<char>('a' + i % 26));
        }
        request.GetPdu()->AppendData(ping.data(), ping.size());
        std::shared_ptr<CSessionParameters> parameters;
        // A null parameters pointer stands for a connection without a session; the command then
        // has to fall back to its default limit.
        if (c.declared) {
            parameters = std::make_shared<CSessionParameters>();
            std::string value = c.declared;
            parameters->TryNegotiateParameter("MaxRecvDataSegmentLength", value);
        }
        CNopCommand command(request, parameters);
        EXPECT_EQ(command.GetCmdSn(), 77u);
        EXPECT_TRUE(command.IsImmediate());
        auto phase = std::make_shared<CFakePhase>();
        // With a refusal set, a call to the phase would throw out of Respond; the ping is answered
        // from the request and the parameters alone.
        phase->Refusal = "the phase is not asked";
        const SResponse response = Respond(command, phase);
        EXPECT_EQ(phase->Calls, 0);
        CHeader expected;
        expected.Set(0, {0x20, 0x80}).Set(16, {0x10, 0x20, 0x30, 0x40, 0xff, 0xff, 0xff, 0xff});
        expected.SetDataLength(c.echoed).SetSequenceNumbers();
        // Bytes 8 to 15 are expected to be 0, so the request's Lun of 5 is not echoed.
        EXPECT_EQ(response.Header, expected.Get());
        EXPECT_EQ(response.Data, ping.substr(0, c.echoed));
    }
}

// Pairs are added in the order given and a key may occur twice. The immediate bit stays clear,
// which the first text test checks.
pdu::CTextRequestPacket TextRequest(std::initializer_list<SPair> pairs) {
    pdu::CTextRequestPacket request(pdu::CGenericPdu::CreateNew());
    request->Flags = 0x80;
    request->Lun = 3;
    request->InitiatorTaskTag = 0x0badcafe;
    request->TargetTransferTag = 0xffffffff;
    request->CmdSn = 0xfffffffe;
    for (const SPair& pair : pairs) {
        request.GetText().AddPair(pair.Key, pair.Value);
    }
    return request;
}

// Only the first "SendTargets" key is acted on; other keys are ignored.
TEST(TextCommand, AnswersFirstSendTargetsOnly) {
    CTextCommand command(
        TextRequest({{"X-private", "1"}, {"SendTargets", "All"}, {"SendTargets", "iqn.b"}}));
    EXPECT_EQ(command.GetCmdSn(), 0xfffffffeu);
    EXPECT_FALSE(command.IsImmediate());
    auto phase = std::make_shared<CFakePhase>();
    phase->Answers = {{"TargetName", "iqn.a"}, {"TargetAddress", "192.0.2.7:3260,1"}};
    const SResponse response = Respond(command, phase);
    // The phase is asked once, with the first value; "iqn.b" never reaches it.
    EXPECT_EQ(phase->SendTargetsValues, std::list<std::string>{"All"});
    const std::string text = Text({"TargetName=iqn.a", "TargetAddress=192.0.2.7:3260,1"});
    CHeader expected;
    expected.Set(0, {0x24, 0x80})
        .SetDataLength(text.size())
        .Set32(16, 0x0badcafe)
        .Set32(20, 0xffffffff)
        .SetSequenceNumbers();
    EXPECT_EQ(response.Header, expected.Get());
    EXPECT_EQ(response.Data, text);

    // The request needs a SendTargets key here: without one the phase is not asked and could not
    // refuse.
    CTextCommand refused(TextRequest({{"SendTargets", "All"}}));
    ExpectRefusalLeaves(refused);
}

TEST(TextCommand, WithoutSendTargetsAnswersEmptyWithoutAskingPhase) {
    // Key names are case sensitive, so "sendtargets" counts as an unknown key and is ignored like
    // "X-private".
    auto request = TextRequest({{"X-private", "1"}, {"sendtargets", "All"}});
    request->Flags = 0x40;  // continue bit: copied back
    CTextCommand command(request);
    auto phase = std::make_shared<CFakePhase>();
    phase->Refusal = "the phase is not asked";
    const SResponse response = Respond(command, phase);
    EXPECT_EQ(phase->Calls, 0);
    CHeader expected;
    expected.Set(0, {0x24, 0x40}).Set32(16, 0x0badcafe).Set32(20, 0xffffffff).SetSequenceNumbers();
    EXPECT_EQ(response.Header, expected.Get());
    EXPECT_EQ(response.Data, "");
}

// A Task Management Request has no command of its own: it is rejected, with its header as the
// Reject's data.
TEST(UnknownCommand, AnswersRejectCommandNotSupported) {
    auto pdu = pdu::CGenericPdu::CreateNew();
    pdu->SetOpcode(pdu::EOpCode::TaskManagementRequest);
    SetImmediate(pdu);
    pdu::CUnknownRequestPacket request(pdu);
    request->CmdSn = 0x55;
    pdu->GetBHS()[16] = 0x12;  // an Initiator Task Tag that is not echoed
    CUnknownCommand command(request);
    // Wrapping the PDU as an unknown request must not overwrite its opcode, unlike a packet type
    // tied to one opcode.
    EXPECT_EQ(pdu->GetOpCode(), pdu::EOpCode::TaskManagementRequest);
    EXPECT_EQ(command.GetCmdSn(), 0x55u);
    EXPECT_TRUE(command.IsImmediate());
    auto phase = std::make_shared<CFakePhase>();
    phase->Refusal = "the phase is not asked";
    const SResponse response = Respond(command, phase);
    EXPECT_EQ(phase->Calls, 0);
    CHeader expected;
    // 0x3f is the Reject opcode and 0x05 the reason "command not supported". A Reject carries
    // 0xffffffff in place of the request's tag.
    expected.Set(0, {0x3f, 0x80, 0x05})
        .SetDataLength(48)
        .Set32(16, 0xffffffff)
        .SetSequenceNumbers();
    EXPECT_EQ(response.Header, expected.Get());
    // The rejected header goes back as data with its immediate bit and the 0x12 tag byte, so the
    // initiator can still tell which request was refused.
    EXPECT_EQ(response.Data, std::string(reinterpret_cast<const char*>(pdu->GetBHS()), 48));
}

}  // namespace
}  // namespace iscsilib::target

/*
 * Runs SCSI commands from request PDU to answer PDUs against a fake SCSI phase and checks the
 * header fields and data that come out. A test sets what the phase will return, builds a command
 * from request fields, executes it, stamps it with sequence numbers and only then collects its
 * PDUs. The negotiated parameters must be in place before the command is built, since they are
 * handed to its constructor. Writes also go through a data channel, which finds a command's
 * Data-Out task by initiator task tag for as long as the command lives. The last test takes the
 * same path through the response queue, which does the stamping there.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <iscsilib/connection/CommandResponse.h>
#include <iscsilib/connection/ResponseQueue.h>
#include <iscsilib/connection/ScsiDataChannel.h>
#include <iscsilib/connection/SessionParameters.h>
#include <iscsilib/connection/StatSnCounter.h>
#include <iscsilib/pdu/Headers.h>
#include <iscsilib/session/CmdSnCounter.h>
#include <iscsilib/session/ScsiCommand.h>
#include <iscsilib/support/FailurePort.h>
#include <iscsilib/support/RuntimeExc.h>

#include "fakes/FakeScsiPhase.h"
#include "fakes/ScsiPduFactory.h"

namespace iscsilib::target {
namespace {

using fakes::MakeDataOut;
using fakes::MakeScsiRequest;
using fakes::Payload;
using fakes::PayloadBuffer;
using fakes::SScsiRequestFields;
using PduList = std::list<std::shared_ptr<pdu::CGenericPdu>>;

// The R bit of a SCSI Command's flags byte; it is combined below with the F bit from the pdu
// headers.
constexpr unsigned char kReadBit = 0x40;

// Views the PDU's own header bytes as a Data-In header, without copying: the reference is good
// only while the PDU lives. The opcode is not checked here, so the caller compares it separately.
const pdu::SScsiDataInHeader& AsDataIn(const std::shared_ptr<pdu::CGenericPdu>& pdu) {
    return *reinterpret_cast<const pdu::SScsiDataInHeader*>(pdu->GetBHS());
}

// The same kind of view for a SCSI Response. Data-In and Response lay out several fields
// differently, so the right one of the two helpers has to be picked by the caller.
const pdu::SScsiResponseHeader& AsResponse(const std::shared_ptr<pdu::CGenericPdu>& pdu) {
    return *reinterpret_cast<const pdu::SScsiResponseHeader*>(pdu->GetBHS());
}

// Copies a raw header range into a vector, so that one EXPECT_EQ compares the whole range and
// prints both sides on a mismatch.
std::vector<unsigned char> Bytes(const unsigned char* from, std::size_t count) {
    return std::vector<unsigned char>(from, from + count);
}

// GoogleTest builds a new fixture for each test, so nothing carries over between tests. Within one
// test the table rows share the channel and the phase: a row has to set again whatever an earlier
// row changed.
class ScsiCommand : public ::testing::Test {
protected:
    // Commands register their Data-Out tasks here, so tests can push Data-Out PDUs at it to see
    // whether a task tag is known.
    std::shared_ptr<CScsiDataChannel> m_Channel = std::make_shared<CScsiDataChannel>();
    // Left as constructed, it holds the defaults that several tests count on, such as a first
    // burst length of 65536 and a receive segment of 8192.
    std::shared_ptr<CSessionParameters> m_Parameters = std::make_shared<CSessionParameters>();
    // Plays the unit: tests set its data, status and sense before a command runs, and read back
    // afterwards the CDB, LUN and write data it was given.
    std::shared_ptr<fakes::CFakeScsiPhase> m_Phase = std::make_shared<fakes::CFakeScsiPhase>();

    // Fresh parameters, negotiated with the initiator's offers.
    void Negotiate(const std::list<SPair>& offers) {
        // A new object rather than a second negotiation on the old one, so that values from an
        // earlier table row cannot linger. An empty offer list therefore means plain defaults.
        m_Parameters = std::make_shared<CSessionParameters>();
        for (const SPair& offer : offers) {
            std::string value = offer.Value;
            // The result is not looked at: a refused offer, such as a segment length of 0, shows
            // only in the value that stays in force.
            m_Parameters->TryNegotiateParameter(offer.Key, value);
        }
    }
    void Declare(unsigned long maxRecvDataSegmentLength) {
        Negotiate({{"MaxRecvDataSegmentLength", std::to_string(maxRecvDataSegmentLength)}});
    }
    // Passes on the current parameters, so Negotiate or Declare must come first. The constructor
    // throws when the request's immediate data breaks a limit.
    std::shared_ptr<CScsiCommand> MakeCommand(const SScsiRequestFields& fields) {
        return std::make_shared<CScsiCommand>(MakeScsiRequest(fields), m_Channel, m_Parameters);
    }
    // Runs the command and collects its answer stamped with StatSN 41, ExpCmdSN 10, MaxCmdSN 11.
    PduList Run(CScsiCommand& command) {
        // The order matters: executing produces the result, the next two calls stamp status and
        // command numbers, and the PDUs are collected last so that they carry those stamps.
        command.Execute(m_Phase);
        auto statSn = std::make_shared<CStatSnCounter>(41);
        command.UpdateStatus(statSn);
        // One command uses up one StatSN, 41 to 42, however many PDUs its answer is split into.
        EXPECT_EQ(statSn->Get(), 42u);
        command.UpdateSNs(10, 11);
        PduList pdus;
        command.GetResponsePdus(pdus);
        return pdus;
    }
};

// Each row gives the length the initiator expects and the length the unit returns, and lists the
// Data-In segments that must result. The total sent is the smaller of the two lengths, cut at the
// declared segment length or at 65536, whichever is less: 131073 bytes with 100000 declared become
// 65536, 65536 and 1.
TEST_F(ScsiCommand, SplitsReadDataIntoDataInAndReportsTheResidual) {
    struct SReadCase {
        const char* name;
        unsigned int expectedLength;
        std::size_t readLength;
        unsigned long declared;  // MaxRecvDataSegmentLength of the initiator
        // Data lengths of the expected Data-In PDUs in order; empty means that a SCSI Response is
        // the whole answer.
        std::vector<unsigned int> segments;
        unsigned char residualFlag;
        // The distance between expected and returned length: 255 - 96 = 159 as underflow, 36 - 8 =
        // 28 as overflow.
        unsigned int residual;
    };
    const unsigned char kU = pdu::kResidualUnderflow;
    const unsigned char kO = pdu::kResidualOverflow;
    const SReadCase rows[] = {
        {"no read data", 0, 0, 262144, {}, 0, 0},
        {"no read data for an expected 512", 512, 0, 262144, {}, kU, 512},
        {"512 of 512", 512, 512, 262144, {512}, 0, 0},
        {"exactly 65536", 65536, 65536, 262144, {65536}, 0, 0},
        {"65537", 65537, 65537, 262144, {65536, 1}, 0, 0},
        {"65536 + 100", 65636, 65636, 262144, {65536, 100}, 0, 0},
        {"96 for an expected 255", 255, 96, 262144, {96}, kU, 159},
        {"36 for an expected 8", 8, 36, 262144, {8}, kO, 28},
        {"segments of the declared 8192", 20000, 20000, 8192, {8192, 8192, 3616}, 0, 0},
        {"a declared 512", 1500, 1500, 512, {512, 512, 476}, 0, 0},
        {"a declared 0 is rejected: the default 8192 holds", 9000, 9000, 0, {8192, 808}, 0, 0},
        {"declared more than 65536", 131073, 131073, 100000, {65536, 65536, 1}, 0, 0},
    };
    for (const SReadCase& row : rows) {
        SCOPED_TRACE(row.name);
        Declare(row.declared);
        SScsiRequestFields fields;
        fields.flags = pdu::kFinalBit | kReadBit;
        fields.expectedLength = row.expectedLength;
        fields.initiatorTaskTag = 0x77;
        fields.lun = 5;
        auto command = MakeCommand(fields);
        EXPECT_EQ(command->FindDataTask(), nullptr);
        // Null stands for a command without read data. The assignment is needed in every row, as
        // the phase would otherwise still hold the previous row's buffer.
        m_Phase->m_DataIn = row.readLength == 0 ? nullptr : PayloadBuffer(row.readLength);

        const PduList pdus = Run(*command);
        // A read that ends GOOD carries its status in its last Data-In: no SCSI Response.
        const bool statusInData = !row.segments.empty();
        // Two segments give two PDUs, no segments give one Response. It must be an ASSERT because
        // the loop below advances through the list by the row's count.
        ASSERT_EQ(pdus.size(), row.segments.size() + (statusInData ? 0 : 1));
        auto it = pdus.begin();
        unsigned int offset = 0;
        for (std::size_t i = 0; i < row.segments.size(); ++i, ++it) {
            SCOPED_TRACE("Data-In " + std::to_string(i));
            const auto& pdu = *it;
            const auto& header = AsDataIn(pdu);
            EXPECT_EQ(pdu->GetOpCode(), pdu::EOpCode::ScsiDataIn);
            // F, S and the residual's flag on the last one only.
            const bool last = i + 1 == row.segments.size();
            // For 8 expected and 36 returned, the single Data-In is also the last one and has F, S
            // and the overflow flag together.
            EXPECT_EQ(static_cast<int>(header.Flags),
                      last ? pdu::kFinalBit | pdu::kStatusBit | row.residualFlag : 0);
            // Byte 3 is the status, so this also checks that the last Data-In reports GOOD.
            EXPECT_EQ(Bytes(pdu->GetBHS() + 2, 2), std::vector<unsigned char>(2, 0));
            EXPECT_EQ(Bytes(pdu->GetBHS() + 8, 8), std::vector<unsigned char>(8, 0));
            EXPECT_EQ(header.InitiatorTaskTag, 0x77u);
            // The reserved tag value, meaning that no target transfer tag is in use; the LUN bytes
            // checked above are zero as well.
            EXPECT_EQ(header.TargetTransferTag, 0xffffffffu);
            // The stamps are expected in every Data-In, not just in the one that carries the
            // status.
            EXPECT_EQ(header.StatSn, 41u);
            EXPECT_EQ(header.ExpCmdSn, 10u);
            EXPECT_EQ(header.MaxCmdSn, 11u);
            EXPECT_EQ(header.DataSn, static_cast<unsigned int>(i));
            // The running sum of the earlier segments: for 8192, 8192 and 3616 the offsets are 0,
            // 8192 and 16384.
            EXPECT_EQ(header.BufferOffset, offset);
            EXPECT_EQ(header.ResidualCount, last ? row.residual : 0u);
            ASSERT_EQ(pdu->GetDataLength(), row.segments[i]);
            // The segment is a slice of the unit's buffer, not a copy.
            EXPECT_EQ(pdu->GetData(), m_Phase->m_DataIn->data() + offset);
            offset += row.segments[i];
        }
        if (statusInData) {
            continue;
        }
        const auto& response = *it;
        const auto& header = AsResponse(response);
        EXPECT_EQ(response->GetOpCode(), pdu::EOpCode::ScsiResponse);
        EXPECT_EQ(static_cast<int>(header.Flags), pdu::kFinalBit | row.residualFlag);
        EXPECT_EQ(static_cast<int>(header.Response), 0);
        EXPECT_EQ(static_cast<int>(header.Status), 0);
        // In the Response these eight bytes hold the request's LUN 5, while the Data-In PDUs above
        // have zeros in the same place.
        EXPECT_EQ(Bytes(response->GetBHS() + 8, 8),
                  (std::vector<unsigned char>{0, 5, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(header.InitiatorTaskTag, 0x77u);
        EXPECT_EQ(header.StatSn, 41u);
        EXPECT_EQ(header.ExpCmdSn, 10u);
        EXPECT_EQ(header.MaxCmdSn, 11u);
        // No Data-In went out before this Response, so the count of them is 0.
        EXPECT_EQ(header.ExpDataSn, 0u);
        EXPECT_EQ(header.ResidualCount, row.residual);
        EXPECT_EQ(response->GetDataLength(), 0u);
    }
}

// A failing command answers with one SCSI Response: the unit's status goes into the header and its
// sense bytes form the data segment, byte for byte.
TEST_F(ScsiCommand, CheckConditionCarriesStatusAndSenseUnchanged) {
    const unsigned char sense[16] = {0x00, 0x0e, 0xf0, 0x00, 0x05, 0, 0,    0,
                                     0,    0x06, 0,    0,    0,    0, 0x20, 0x00};
    m_Phase->m_Status = 0x02;
    m_Phase->m_Sense =
        std::make_shared<cnt::array_t<char>>(reinterpret_cast<const char*>(sense), sizeof(sense));
    auto command = MakeCommand(SScsiRequestFields{});

    const PduList pdus = Run(*command);
    ASSERT_EQ(pdus.size(), 1u);
    const auto& response = pdus.front();
    // Byte 3 of the header is the status, read raw here rather than through the typed view.
    EXPECT_EQ(response->GetBHS()[3], 0x02);
    EXPECT_EQ(static_cast<int>(AsResponse(response).Flags), pdu::kFinalBit);
    EXPECT_EQ(AsResponse(response).ExpDataSn, 0u);
    // Stops the test on a wrong length, so that memcmp does not read beyond the response's data.
    ASSERT_EQ(response->GetDataLength(), sizeof(sense));
    EXPECT_EQ(std::memcmp(response->GetData(), sense, sizeof(sense)), 0);
}

TEST_F(ScsiCommand, PassesRequestFieldsToThePhase) {
    SScsiRequestFields fields;
    fields.cmdSn = 77;
    fields.immediate = true;
    // Two different bytes, so that a LUN with swapped or dropped bytes would not compare equal.
    fields.lun = 0x0102;
    fields.cdb0 = 0x12;
    auto command = MakeCommand(fields);
    EXPECT_EQ(command->GetCmdSn(), 77u);
    EXPECT_TRUE(command->IsImmediate());
    Run(*command);
    // The recorded CDB is dereferenced next, which makes sense only if the phase was really
    // called.
    ASSERT_EQ(m_Phase->m_ScsiCalls, 1);
    ASSERT_EQ(m_Phase->m_Cdb->size(), 16u);
    EXPECT_EQ((*m_Phase->m_Cdb)[0], 0x12);
    EXPECT_EQ(m_Phase->m_Lun, 0x0102u);
    ASSERT_NE(m_Phase->m_Data, nullptr);  // not a write: empty write data
    EXPECT_TRUE(m_Phase->m_Data->empty());
}

// All 1024 expected bytes come as immediate data, so the task is complete as soon as the command
// is built and the command can run without any Data-Out.
TEST_F(ScsiCommand, WriteRunsWithItsDataAndWithoutResidual) {
    SScsiRequestFields fields;
    fields.flags = pdu::kFinalBit | pdu::kWriteBit;
    fields.expectedLength = 1024;
    fields.immediateData = 1024;
    auto command = MakeCommand(fields);
    ASSERT_NE(command->FindDataTask(), nullptr);
    EXPECT_TRUE(command->FindDataTask()->AllDataReceived());

    const PduList pdus = Run(*command);
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(static_cast<int>(AsResponse(pdus.front()).Flags), pdu::kFinalBit);
    EXPECT_EQ(AsResponse(pdus.front()).ResidualCount, 0u);
    ASSERT_NE(m_Phase->m_Data, nullptr);
    // Wrapped in EXPECT_TRUE, a mismatch reports just the failure instead of printing both byte
    // sequences.
    EXPECT_TRUE(std::vector<char>(m_Phase->m_Data->begin(), m_Phase->m_Data->end()) ==
                Payload(0, 1024));
}

// A write whose expected length differs from what its CDB transfers (RFC 3720 10.4.1): the
// residual counts from the CDB's length, underflow when less was needed, overflow when more.
TEST_F(ScsiCommand, ResidualWriteReportsWhatItsCommandNeededAgainstTheExpectedLength) {
    const struct {
        const char* name;
        unsigned int expected;
        // What the phase says the CDB transfers. The residual is its distance from the expected
        // length: 1024 - 512 = 512 as underflow, 2048 - 1024 = 1024 as overflow.
        std::uint64_t commandBytes;
        unsigned char flag;
        unsigned int residual;
    } rows[] = {
        {"the CDB transfers 512 of 1024 expected", 1024, 512, pdu::kResidualUnderflow, 512},
        {"the CDB transfers 2048 of 1024 expected", 1024, 2048, pdu::kResidualOverflow, 1024},
        {"both 1024", 1024, 1024, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SScsiRequestFields fields;
        fields.flags = pdu::kFinalBit | pdu::kWriteBit;
        fields.expectedLength = row.expected;
        fields.immediateData = row.expected;
        // Has to be set before AcceptDataOut, which is handed the phase. All expected bytes are
        // already there as immediate data, so the rows differ only in this count.
        m_Phase->m_CommandBytes = row.commandBytes;
        auto command = MakeCommand(fields);
        ASSERT_TRUE(command->AcceptDataOut(m_Phase));
        const PduList pdus = Run(*command);
        ASSERT_EQ(pdus.size(), 1u);
        EXPECT_EQ(static_cast<int>(AsResponse(pdus.front()).Flags), pdu::kFinalBit | row.flag);
        EXPECT_EQ(AsResponse(pdus.front()).ResidualCount, row.residual);
    }
}

// Calls the static factory directly, without a command or a channel. It returns null unless the
// write bit is set, even when a read brings data in its PDU; whether the task is complete depends
// on the bytes received, so 1024 of 2048 is incomplete despite F.
TEST_F(ScsiCommand, OnlyTheWriteBitCreatesADataOutTask) {
    struct STaskCase {
        const char* name;
        unsigned char flags;
        unsigned int immediateData;
        bool hasTask;
        bool complete;
    };
    const STaskCase rows[] = {
        {"read with data in its PDU", pdu::kFinalBit | kReadBit, 100, false, false},
        {"write with all its data and F", pdu::kFinalBit | pdu::kWriteBit, 2048, true, true},
        {"write with part of its data", pdu::kFinalBit | pdu::kWriteBit, 1024, true, false},
        // With InitialR2T=Yes no unsolicited data may follow, whatever F says.
        {"write without F", pdu::kWriteBit, 0, true, false},
        {"write with immediate data of the first burst length", pdu::kWriteBit, 65536, true, false},
    };
    for (const STaskCase& row : rows) {
        SCOPED_TRACE(row.name);
        SScsiRequestFields fields;
        fields.flags = row.flags;
        // Immediate data may not exceed the expected length, so the row with 65536 bytes needs a
        // larger one; it also stays incomplete that way. 65536 is exactly the default first burst
        // length and still accepted.
        fields.expectedLength = row.immediateData == 65536 ? 100000 : 2048;
        fields.immediateData = row.immediateData;
        const auto task = CScsiCommand::CreateDataOutTask(MakeScsiRequest(fields), *m_Parameters);
        ASSERT_EQ(task != nullptr, row.hasTask);
        if (task) {
            EXPECT_EQ(task->AllDataReceived(), row.complete);
            EXPECT_EQ(task->GetOutData()->size(), row.immediateData);
        }
    }
}

// The two different error messages are the evidence: the first shows that the channel found a task
// for tag 9, the second that the tag is unknown once the command is gone.
TEST_F(ScsiCommand, DataOutTaskIsRegisteredForTheCommandsLifetime) {
    SScsiRequestFields fields;
    fields.flags = pdu::kWriteBit;
    fields.expectedLength = 1000;
    fields.initiatorTaskTag = 9;
    auto command = MakeCommand(fields);
    // The task is found (and refuses data that answers no R2T); after the command, nothing is.
    try {
        m_Channel->PushDataOutPacket(MakeDataOut(9, 0, 500, false));
        // Reached only if the push did not throw; FAIL then records the failure and leaves the
        // test function.
        FAIL() << "accepted";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "Unsolicited Data-Out for task [9] where none may come.");
    }
    // The test holds the only reference it knows of, and dropping it must take the task out of the
    // channel.
    command.reset();
    try {
        m_Channel->PushDataOutPacket(MakeDataOut(9, 0, 500, false));
        FAIL() << "accepted";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "Invalid initiator task tag [9].");
    }
}

// The check happens in the constructor, so a bad request throws before there is a command to run.
// Each row breaks one limit by itself: 200 bytes exceed the expected 100 but not the burst length,
// and 65537 exceed the burst length but not the expected 100000.
TEST_F(ScsiCommand, RefusesImmediateDataTheNegotiationDoesNotAllow) {
    struct SImmediateCase {
        const char* name;
        std::list<SPair> negotiated;
        unsigned int expectedLength;
        unsigned int immediateData;
        std::string message;
    };
    const SImmediateCase rows[] = {
        {"past the expected length",
         {},
         100,
         200,
         "Immediate data of [200] bytes exceeds the expected data transfer length [100]."},
        {"past the first burst length",
         {},
         100000,
         65537,
         "Immediate data of [65537] bytes exceeds the limit of [65536] bytes."},
        {"past a negotiated first burst length",
         {{"FirstBurstLength", "4096"}},
         100000,
         4097,
         "Immediate data of [4097] bytes exceeds the limit of [4096] bytes."},
        {"any while ImmediateData is No",
         {{"ImmediateData", "No"}},
         100000,
         1,
         "Immediate data of [1] bytes while ImmediateData is No."},
    };
    for (const SImmediateCase& row : rows) {
        SCOPED_TRACE(row.name);
        Negotiate(row.negotiated);
        SScsiRequestFields fields;
        fields.flags = pdu::kFinalBit | pdu::kWriteBit;
        fields.expectedLength = row.expectedLength;
        fields.immediateData = row.immediateData;
        fields.initiatorTaskTag = 9;
        try {
            // The command is not kept: the constructor alone decides.
            MakeCommand(fields);
            ADD_FAILURE() << "accepted";
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_EQ(e.what(), row.message);
        }
        // Nothing was registered for the refused command.
        EXPECT_THROW(m_Channel->PushDataOutPacket(MakeDataOut(9, 0, 10, true)), exc::CRuntimeExc);
    }
}

// A read longer than MaxBurstLength is cut into sequences, and a segment stops short where a
// sequence ends. With 50000 per segment, five make 250000, the sixth has the 12144 left up to
// 262144, and the next sequence carries the remaining 37856.
TEST_F(ScsiCommand, DataInSequencesEndAtTheMaxBurstLength) {
    struct SSegment {
        unsigned int offset;
        unsigned int length;
        // Whether the segment ends a sequence, which is not the same as ending the data: several
        // segments of one read can have it.
        bool final;
    };
    struct SCase {
        const char* name;
        std::list<SPair> negotiated;
        std::vector<SSegment> segments;
    };
    // 300000 bytes. With segments of the declared 50000, the first sequence ends at the burst
    // length of 262144 with a short segment; a negotiated MaxBurstLength of 100000 cuts three.
    const SCase cases[] = {
        {"the target's burst length",
         {{"MaxRecvDataSegmentLength", "50000"}},
         {{0, 50000, false},
          {50000, 50000, false},
          {100000, 50000, false},
          {150000, 50000, false},
          {200000, 50000, false},
          {250000, 12144, true},
          {262144, 37856, true}}},
        {"a negotiated burst length",
         {{"MaxRecvDataSegmentLength", "65536"}, {"MaxBurstLength", "100000"}},
         {{0, 65536, false},
          {65536, 34464, true},
          {100000, 65536, false},
          {165536, 34464, true},
          {200000, 65536, false},
          {265536, 34464, true}}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        Negotiate(c.negotiated);
        SScsiRequestFields fields;
        fields.flags = pdu::kFinalBit | kReadBit;
        fields.expectedLength = 300000;
        auto command = MakeCommand(fields);
        m_Phase->m_DataIn = PayloadBuffer(300000);
        const PduList pdus = Run(*command);
        // The last Data-In carries the status.
        ASSERT_EQ(pdus.size(), c.segments.size());
        auto it = pdus.begin();
        for (std::size_t i = 0; i < c.segments.size(); ++i, ++it) {
            SCOPED_TRACE("Data-In " + std::to_string(i));
            const auto& header = AsDataIn(*it);
            EXPECT_EQ(header.BufferOffset, c.segments[i].offset);
            EXPECT_EQ((*it)->GetDataLength(), c.segments[i].length);
            const bool last = i + 1 == c.segments.size();
            // F closes each sequence, S marks the end of the command. In the first case segment 5
            // has F alone and segment 6 has both. Expected and returned length are equal, so no
            // residual flag joins them.
            EXPECT_EQ(static_cast<int>(header.Flags),
                      (c.segments[i].final ? pdu::kFinalBit : 0) | (last ? pdu::kStatusBit : 0));
            // DataSN runs on across the sequences of the command.
            EXPECT_EQ(header.DataSn, static_cast<unsigned int>(i));
        }
    }
}

// Here the test makes no stamping calls itself; the numbers must reach the PDUs by way of the
// queue and the response object wrapped around the command.
TEST_F(ScsiCommand, AllPdusOfOneCommandShareStatSnAndWindowWhenQueued) {
    auto port = std::make_shared<synch::failure_port_t>();
    auto statSn = std::make_shared<CStatSnCounter>(41);
    CResponseQueue queue(statSn, port);
    // Supplies the command window: the PDUs below are expected to show ExpCmdSN 10 and MaxCmdSN 11
    // from it.
    auto window = std::make_shared<CCmdSnCounter>(10, 1);
    Declare(65536);
    SScsiRequestFields fields;
    fields.flags = pdu::kFinalBit | kReadBit;
    fields.expectedLength = 3 * 65536;
    auto command = MakeCommand(fields);
    m_Phase->m_DataIn = PayloadBuffer(3 * 65536);
    // The command runs before it is queued, so the queue receives a finished result to take PDUs
    // from.
    command->Execute(m_Phase);
    queue.Push(std::make_shared<CCommandResponse>(command, window));

    // Three Data-In, the last with the status.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto pdu = queue.WaitPop();
        ASSERT_NE(pdu, nullptr);
        EXPECT_EQ(pdu->GetOpCode(), pdu::EOpCode::ScsiDataIn);
        // StatSN, ExpCmdSN and MaxCmdSN sit at the same offsets in both kinds.
        const auto& header = AsDataIn(pdu);
        EXPECT_EQ(header.StatSn, 41u);
        EXPECT_EQ(header.ExpCmdSn, 10u);
        EXPECT_EQ(header.MaxCmdSn, 11u);
    }
    // Three PDUs were popped, yet the counter moved by one: a StatSN per PDU would have left it at
    // 44.
    EXPECT_EQ(statSn->Get(), 42u);
}

}  // namespace
}  // namespace iscsilib::target

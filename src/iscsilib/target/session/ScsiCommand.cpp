/*
 * Carries one SCSI request from its PDU to its answer. The constructor copies the request's fields
 * and, for a write, creates the task that gathers its data. Execute then runs the CDB through the
 * phase, cuts any read data into Data-In PDUs and fills the SCSI Response. UpdateStatus and
 * UpdateSNs stamp the PDUs built by then, so they must follow Execute, and GetResponsePdus hands
 * them over in sending order.
 */
#include "iscsilib/target/session/ScsiCommand.h"

#include <algorithm>
#include <cstdint>

namespace iscsilib::target {

CScsiCommand::CScsiCommand(const pdu::CScsiRequestData& request,
                           std::shared_ptr<CScsiDataChannel> channel,
                           std::shared_ptr<CSessionParameters> parameters)
    : CCommandBase(request->CmdSn, request.GetPdu()->IsImmediate()),
      m_Cdb(request.GetCDBData()),
      m_InitiatorTaskTag(request->InitiatorTaskTag),
      m_DataOut(std::move(channel), CreateDataOutTask(request)),
      m_Parameters(std::move(parameters)),
      m_ExpectedLength(request->ExpectedDataTransferLength),
      m_Lun(request->Lun),
      // Byte 1 bits 0-2 (RFC 3720, section 10.3.1); reserved values are run as SIMPLE.
      m_Attribute((request->Flags & 0x07) <= 4 ? static_cast<ETaskAttribute>(request->Flags & 0x07)
                                               : ETaskAttribute::Simple),
      m_Response(pdu::CGenericPdu::CreateNew()) {}

// Gives an empty pointer when the W bit is clear. For a write, the immediate data is stored before
// m_DataOut receives the task, so it precedes any Data-Out PDU. The request's F bit becomes the
// task's first final flag: when set, no unsolicited Data-Out is awaited.
std::shared_ptr<CScsiDataOutTask> CScsiCommand::CreateDataOutTask(
    const pdu::CScsiRequestData& request) {
    const unsigned char flags = request->Flags;
    if ((flags & pdu::kWriteBit) == 0) {
        return nullptr;
    }
    auto task = std::make_shared<CScsiDataOutTask>((flags & pdu::kFinalBit) != 0,
                                                   request->ExpectedDataTransferLength,
                                                   request->InitiatorTaskTag);
    if (request.GetDataLength() != 0) {
        task->PushImmediateData(request.GetData(), request.GetDataLength());
    }
    return task;
}

const std::shared_ptr<CScsiDataOutTask>& CScsiCommand::FindDataTask() const {
    return m_DataOut.FindTask();
}

// For a write, the task must hold all its data by now, because its buffer goes to the phase as it
// is. If the phase throws, no Data-In has been built and the response is not filled in.
void CScsiCommand::Execute(std::shared_ptr<IPhase> phase) {
    const std::shared_ptr<CScsiDataOutTask>& task = FindDataTask();
    // A command without a task gets an empty array, not a null pointer, so the residual sum below
    // can ask for its size.
    const std::shared_ptr<cnt::array_t<char>> writeData =
        task ? task->GetOutData() : std::make_shared<cnt::array_t<char>>();
    char status = 0;
    std::shared_ptr<cnt::array_t<char>> readData;
    std::shared_ptr<cnt::array_t<char>> sense;
    phase->HandleScsi(m_Cdb, writeData, m_Lun, status, readData, sense);

    const std::uint64_t readLength = readData ? readData->size() : 0;
    if (readLength != 0) {
        SendData(readData);
    }

    pdu::SScsiResponseHeader& header = *m_Response.GetHeader();
    unsigned char flags = pdu::kFinalBit;
    header.Status = static_cast<unsigned char>(status);
    header.Lun = m_Lun;
    header.InitiatorTaskTag = m_InitiatorTaskTag;
    // SendData has to run first: ExpDataSn is the number of Data-In PDUs it built, 0 when nothing
    // was read.
    header.ExpDataSn = m_DataInCount;
    if (sense && !sense->empty()) {
        m_Response.GetPdu()->AppendData(sense->data(), sense->size());
    }

    // Residuals (RFC 3720, section 10.4.5) count the read data before it was cut to the expected
    // length, plus the write data, which always has the expected length.
    const std::uint64_t expected = m_ExpectedLength;
    // With 4096 bytes expected, a read of 512 gives an underflow of 3584. A read of 6000 sends
    // 4096 bytes and gives an overflow of 1904. The sum is 64 bits wide so that it cannot wrap.
    const std::uint64_t actual = readLength + writeData->size();
    std::uint64_t residual = 0;
    if (actual > expected) {
        residual = actual - expected;
        flags |= pdu::kResidualOverflow;
    } else if (actual < expected) {
        residual = expected - actual;
        flags |= pdu::kResidualUnderflow;
    }
    header.ResidualCount =
        static_cast<unsigned int>(std::min<std::uint64_t>(residual, 0xffffffffu));
    header.Flags = flags;
}

// The Data-In PDUs and the response share one StatSN, so the counter advances once per command,
// however many PDUs there are.
void CScsiCommand::UpdateStatus(std::shared_ptr<CStatSnCounter> counter) {
    const unsigned int statSn = counter->Get();
    for (auto& packet : m_DataIn) {
        packet->StatSn = statSn;
    }
    m_Response->StatSn = statSn;
    counter->Increment();
}

void CScsiCommand::UpdateSNs(unsigned int expCmdSn, unsigned int maxCmdSn) {
    for (auto& packet : m_DataIn) {
        packet->ExpCmdSn = expCmdSn;
        packet->MaxCmdSn = maxCmdSn;
    }
    m_Response->ExpCmdSn = expCmdSn;
    m_Response->MaxCmdSn = maxCmdSn;
}

// Data-In PDUs go first, by rising offset, and the response last, since it completes the command
// for the initiator.
void CScsiCommand::GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) {
    for (const auto& packet : m_DataIn) {
        pdus.push_back(packet.GetPdu());
    }
    pdus.push_back(m_Response.GetPdu());
}

// Only builds the PDUs and collects them in m_DataIn; they leave through GetResponsePdus. They
// refer to the data's buffer, so its bytes must not change until they are sent.
void CScsiCommand::SendData(const std::shared_ptr<cnt::array_t<char>>& data) {
    // Read data beyond the expected length is never sent; the residual reports it.
    const std::size_t total = std::min<std::size_t>(m_ExpectedLength, data->size());
    const std::size_t segment = GetDataInSegmentLength();
    // For 20000 bytes and a segment of 8192, this makes PDUs of 8192, 8192 and 3616 bytes at
    // offsets 0, 8192 and 16384, with DataSN 0 to 2 and F on the third. An expected length of 0
    // makes none.
    for (std::size_t offset = 0; offset < total; offset += segment) {
        const std::size_t length = std::min(total - offset, segment);
        pdu::CScsiDataInPacket packet(pdu::CGenericPdu::CreateNew());
        // RFC 3720, section 10.7.1: F marks the last Data-In of the command. The status always
        // follows in the SCSI Response, so S stays clear.
        packet->Flags = static_cast<unsigned char>(offset + length == total ? pdu::kFinalBit : 0);
        packet->BufferOffset = static_cast<unsigned int>(offset);
        packet->DataSn = m_DataInCount;
        packet->TargetTransferTag = pdu::kReservedTag;
        packet->InitiatorTaskTag = m_InitiatorTaskTag;
        // The segment shares the unit's buffer instead of copying it.
        packet.SetDataRef(data, offset, length);
        m_DataIn.push_back(std::move(packet));
        ++m_DataInCount;
    }
}

unsigned long CScsiCommand::GetDataInSegmentLength() const {
    // RFC 3720, section 12.12: the initiator refuses data segments longer than the
    // MaxRecvDataSegmentLength it declared; without parameters, its default of 8192 holds.
    constexpr unsigned long kDefaultMaxRecvLength = 8192;
    // Read when the data is split, not when the command is built, so the value in force at
    // execution counts.
    const unsigned long declared =
        m_Parameters ? m_Parameters->GetInitiatorMaxRecvLength() : kDefaultMaxRecvLength;
    return std::clamp(declared, kMinDataInSegment, kMaxDataInSegment);
}

}  // namespace iscsilib::target

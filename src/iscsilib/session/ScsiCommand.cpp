#include "iscsilib/session/ScsiCommand.h"

#include <algorithm>
#include <cstdint>

#include "iscsilib/ScsiExc.h"
#include "iscsilib/scsi/ScsiCommandResponse.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::target {

CScsiCommand::CScsiCommand(const pdu::CScsiRequestData& request,
                           std::shared_ptr<CScsiDataChannel> channel,
                           std::shared_ptr<CSessionParameters> parameters)
    : CCommandBase(request->CmdSn, request.GetPdu()->IsImmediate(), request.GetPdu()),
      m_Cdb(request.GetCDBData()),
      m_InitiatorTaskTag(request->InitiatorTaskTag),
      m_DataOut(std::move(channel), CreateDataOutTask(request, *parameters)),
      m_Parameters(std::move(parameters)),
      m_ExpectedLength(request->ExpectedDataTransferLength),
      m_Lun(request->Lun),
      // Byte 1 bits 0-2 (RFC 3720, section 10.3.1); reserved values are run as SIMPLE.
      m_Attribute((request->Flags & 0x07) <= 4 ? static_cast<ETaskAttribute>(request->Flags & 0x07)
                                               : ETaskAttribute::Simple),
      m_Response(pdu::CGenericPdu::CreateNew()) {}

std::shared_ptr<CScsiDataOutTask> CScsiCommand::CreateDataOutTask(
    const pdu::CScsiRequestData& request, const CSessionParameters& parameters) {
    if ((request->Flags & pdu::kWriteBit) == 0) {
        return nullptr;
    }
    const unsigned long immediate = request.GetDataLength();
    if (immediate != 0 && !parameters.IsImmediateDataAllowed()) {
        throw exc::CRuntimeExc("Immediate data of [%1] bytes while ImmediateData is No.",
                               immediate);
    }
    // RFC 3720, section 12.14: immediate data counts against FirstBurstLength.
    const unsigned long limit = std::min(parameters.GetFirstBurstLength(),
                                         CSessionParameters::kTargetMaxRecvDataSegmentLength);
    if (immediate > limit) {
        throw exc::CRuntimeExc("Immediate data of [%1] bytes exceeds the limit of [%2] bytes.",
                               immediate, limit);
    }
    CScsiDataOutTask::SBursts bursts;
    bursts.maxBurstLength = static_cast<unsigned int>(
        std::min<unsigned long>(parameters.GetMaxBurstLength(), 0xffffffffu));
    bursts.maxOutstandingR2T = static_cast<unsigned int>(
        std::min<unsigned long>(parameters.GetMaxOutstandingR2T(), 0xffffffffu));
    // With InitialR2T=Yes no unsolicited Data-Out may follow, whatever the F bit says; with No,
    // F clear announces unsolicited data up to FirstBurstLength (RFC 3720, section 12.11).
    if (!parameters.IsInitialR2T() && (request->Flags & pdu::kFinalBit) == 0) {
        bursts.unsolicitedEnd = static_cast<unsigned int>(
            std::min<unsigned long>(parameters.GetFirstBurstLength(), 0xffffffffu));
    }
    auto task = std::make_shared<CScsiDataOutTask>(request->ExpectedDataTransferLength,
                                                   request->InitiatorTaskTag, bursts);
    if (immediate != 0) {
        task->PushImmediateData(request.GetData(), immediate);
    }
    return task;
}

const std::shared_ptr<CScsiDataOutTask>& CScsiCommand::FindDataTask() const {
    return m_DataOut.FindTask();
}

bool CScsiCommand::AcceptDataOut(const std::shared_ptr<IPhase>& phase) {
    char status = 0;
    std::shared_ptr<cnt::array_t<char>> sense;
    std::uint64_t commandBytes = m_ExpectedLength;
    if (phase->AcceptScsiDataOut(m_Cdb, m_Lun, m_ExpectedLength, commandBytes, status, sense)) {
        // SAM-5 5.4.3, RFC 3720 10.4.1: the smaller of the two lengths is taken, and the
        // residual counts from what the CDB transfers.
        if (const auto& task = FindDataTask()) {
            task->LimitTo(commandBytes);
        }
        m_CommandBytes = commandBytes;
        return true;
    }
    const std::shared_ptr<CScsiDataOutTask>& task = FindDataTask();
    BuildResponse(status, task ? task->GetOutData()->size() : 0, sense);
    return false;
}

void CScsiCommand::RefuseDataOut() {
    const std::shared_ptr<CScsiDataOutTask>& task = FindDataTask();
    const std::string reason = task ? task->GetRefusal() : std::string();
    IscsiLog().warn(util::str_format("Write of task [%1] refused: %2",
                                     {util::str(m_InitiatorTaskTag), reason}));
    const CScsiExc refusal(CScsiExc::ProtocolServiceCrcError, reason);
    BuildResponse(static_cast<char>(SScsiCommandResponse::kCheckCondition),
                  task ? task->GetOutData()->size() : 0, refusal.GetSenseBuffer());
}

CScsiCommand::SResult CScsiCommand::RunOnPhase(const std::shared_ptr<IPhase>& phase) const {
    const std::shared_ptr<CScsiDataOutTask>& task = FindDataTask();
    const std::shared_ptr<cnt::array_t<char>> writeData =
        task ? task->GetOutData() : std::make_shared<cnt::array_t<char>>();
    SResult result;
    phase->HandleScsi(m_Cdb, writeData, m_Lun, result.status, result.readData, result.sense);
    return result;
}

bool CScsiCommand::StartOnPhase(const std::shared_ptr<IPhase>& phase,
                                std::function<void(SResult)> done,
                                IPhase::ScsiResume resume) const {
    const std::shared_ptr<CScsiDataOutTask>& task = FindDataTask();
    const std::shared_ptr<cnt::array_t<char>> writeData =
        task ? task->GetOutData() : std::make_shared<cnt::array_t<char>>();
    return phase->StartScsi(
        m_Cdb, writeData, m_Lun,
        [done = std::move(done)](char status, std::shared_ptr<cnt::array_t<char>> dataIn,
                                 std::shared_ptr<cnt::array_t<char>> sense) {
            SResult result;
            result.status = status;
            result.readData = std::move(dataIn);
            result.sense = std::move(sense);
            done(std::move(result));
        },
        std::move(resume));
}

void CScsiCommand::BuildAnswer(const SResult& result) {
    const std::shared_ptr<CScsiDataOutTask>& task = FindDataTask();
    const std::uint64_t received = task ? task->GetOutData()->size() : 0;
    // A write counts what its CDB transfers, so that its residual says what did not come.
    const std::uint64_t written = task && m_CommandBytes ? *m_CommandBytes : received;
    const std::uint64_t readLength = result.readData ? result.readData->size() : 0;
    // Only a read that sends data and ends GOOD without sense: a status with sense needs the
    // SCSI Response, and a command without Data-In has nothing to carry it.
    const bool statusInData = result.status == 0 && (!result.sense || result.sense->empty()) &&
                              readLength != 0 && m_ExpectedLength != 0 && !task;
    if (readLength != 0) {
        SendData(result.readData);
    }
    BuildResponse(result.status, readLength + written, result.sense);
    if (statusInData && !m_DataIn.empty()) {
        // The residual and its flag move into the last Data-In with the status.
        pdu::CScsiDataInPacket& last = m_DataIn.back();
        const unsigned char flags = m_Response->Flags;
        last->Flags = static_cast<unsigned char>(
            last->Flags | pdu::kStatusBit |
            (flags & (pdu::kResidualOverflow | pdu::kResidualUnderflow)));
        last->Status = 0;
        last->ResidualCount = static_cast<unsigned int>(m_Response->ResidualCount);
        m_StatusInData = true;
    }
}

void CScsiCommand::Execute(std::shared_ptr<IPhase> phase) {
    BuildAnswer(RunOnPhase(phase));
}

void CScsiCommand::BuildResponse(char status,
                                 std::uint64_t transferred,
                                 const std::shared_ptr<cnt::array_t<char>>& sense) {
    pdu::SScsiResponseHeader& header = *m_Response.GetHeader();
    unsigned char flags = pdu::kFinalBit;
    header.Status = static_cast<unsigned char>(status);
    header.Lun = m_Lun;
    header.InitiatorTaskTag = m_InitiatorTaskTag;
    // RFC 3720, section 10.4.6: the number of R2T and Data-In PDUs sent for the command.
    const std::shared_ptr<CScsiDataOutTask>& task = FindDataTask();
    header.ExpDataSn = m_DataInCount + (task ? task->GetR2tCount() : 0);
    if (sense && !sense->empty()) {
        m_Response.GetPdu()->AppendData(sense->data(), sense->size());
    }

    // Residuals (RFC 3720, section 10.4.5) count the read data before it was cut to the expected
    // length, plus the write data received.
    const std::uint64_t expected = m_ExpectedLength;
    std::uint64_t residual = 0;
    if (transferred > expected) {
        residual = transferred - expected;
        flags |= pdu::kResidualOverflow;
    } else if (transferred < expected) {
        residual = expected - transferred;
        flags |= pdu::kResidualUnderflow;
    }
    header.ResidualCount =
        static_cast<unsigned int>(std::min<std::uint64_t>(residual, 0xffffffffu));
    header.Flags = flags;
}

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

void CScsiCommand::GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) {
    for (const auto& packet : m_DataIn) {
        pdus.push_back(packet.GetPdu());
    }
    if (!m_StatusInData) {
        pdus.push_back(m_Response.GetPdu());
    }
}

void CScsiCommand::SendData(const std::shared_ptr<cnt::array_t<char>>& data) {
    // Read data beyond the expected length is never sent; the residual reports it.
    const std::size_t total = std::min<std::size_t>(m_ExpectedLength, data->size());
    const std::size_t segment = GetDataInSegmentLength();
    // RFC 3720, section 12.14: a Data-In sequence carries at most MaxBurstLength bytes; F ends
    // each sequence. DataSN counts on across them.
    const std::size_t burst = std::max<std::size_t>(m_Parameters->GetMaxBurstLength(), 1);
    for (std::size_t start = 0; start < total; start += burst) {
        const std::size_t end = start + std::min(burst, total - start);
        for (std::size_t offset = start; offset < end; offset += segment) {
            const std::size_t length = std::min(end - offset, segment);
            pdu::CScsiDataInPacket packet(pdu::CGenericPdu::CreateNew());
            // S is set on the last one by BuildAnswer when it carries the status.
            packet->Flags = static_cast<unsigned char>(offset + length == end ? pdu::kFinalBit : 0);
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
}

unsigned long CScsiCommand::GetDataInSegmentLength() const {
    // RFC 3720, section 12.12: the initiator refuses data segments longer than the
    // MaxRecvDataSegmentLength it declared.
    const unsigned long declared = m_Parameters->GetInitiatorMaxRecvLength();
    return std::clamp(declared, kMinDataInSegment, kMaxDataInSegment);
}

}  // namespace iscsilib::target

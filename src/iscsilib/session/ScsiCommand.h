// CScsiCommand: the command of one SCSI Command PDU (RFC 3720, section 10.3). Built by the
// connection's parser on its loop, which also registers its Data-Out task at once. Its CDB runs
// once through the connection's phase (RunOnPhase: on the loop, or on a worker for a unit that
// may block), and its answer is built from the result on the loop: the read data as Data-In
// PDUs, then one SCSI Response PDU; a read that ends GOOD without sense carries its status in
// the last Data-In instead (RFC 3720, section 10.7.3), one PDU fewer.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "iscsilib/Array.h"
#include "iscsilib/connection/CommandBase.h"
#include "iscsilib/connection/ScsiDataChannel.h"
#include "iscsilib/connection/ScsiDataOutTask.h"
#include "iscsilib/connection/SessionParameters.h"
#include "iscsilib/pdu/GenericPdu.h"
#include "iscsilib/pdu/Headers.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/session/ICommandExecutionCtx.h"
#include "iscsilib/session/ScsiDataOutTaskRegistration.h"

namespace iscsilib::target {

class CScsiCommand : public CCommandBase {
public:
    // Upper bound of one Data-In segment, whatever the initiator declared.
    static constexpr unsigned long kMaxDataInSegment = 65536;
    // Smallest MaxRecvDataSegmentLength RFC 3720 allows; a smaller declaration is read as this.
    static constexpr unsigned long kMinDataInSegment = 512;

    // Raises the errors of the request's CDB and of its immediate data (see
    // CreateDataOutTask). parameters (not empty) give what the login negotiated: the limits of
    // immediate data and R2Ts, read now, and the initiator's MaxRecvDataSegmentLength and
    // MaxBurstLength that shape the Data-In, read when the command executes.
    CScsiCommand(const pdu::CScsiRequestData& request,
                 std::shared_ptr<CScsiDataChannel> channel,
                 std::shared_ptr<CSessionParameters> parameters);
    CScsiCommand(const CScsiCommand&) = delete;
    CScsiCommand& operator=(const CScsiCommand&) = delete;

    // The Data-Out task of a request with the W bit, holding its immediate data; else empty.
    // Raises exc::CRuntimeExc for immediate data the negotiation does not allow: any while
    // ImmediateData is No, more than min(FirstBurstLength, the target's MaxRecvDataSegmentLength)
    // otherwise, or more than the expected length.
    static std::shared_ptr<CScsiDataOutTask> CreateDataOutTask(
        const pdu::CScsiRequestData& request, const CSessionParameters& parameters);
    const std::shared_ptr<CScsiDataOutTask>& FindDataTask() const;

    // What the session schedules the command by.
    ETaskAttribute GetTaskAttribute() const { return m_Attribute; }
    unsigned long GetLun() const { return m_Lun; }
    unsigned int GetInitiatorTaskTag() const { return m_InitiatorTaskTag; }
    unsigned int GetExpectedLength() const { return m_ExpectedLength; }

    // What the phase answered for the CDB.
    struct SResult {
        char status = 0;
        std::shared_ptr<cnt::array_t<char>> readData;
        std::shared_ptr<cnt::array_t<char>> sense;
    };

    // Before the data of a write is solicited: asks the phase whether the
    // command may transfer its expected length. When it may not, the command's answer (the
    // phase's status and sense, no data) is built here, and Execute must not run; returns false.
    bool AcceptDataOut(const std::shared_ptr<IPhase>& phase);
    // When the write's Data-Out was refused (see CScsiDataOutTask): the command
    // is answered with CHECK CONDITION, ABORTED COMMAND / PROTOCOL SERVICE CRC ERROR (RFC 3720,
    // section 6.7), and Execute must not run.
    void RefuseDataOut();
    // After the write data (if any) is complete, on any thread: runs the CDB. Exceptions of the
    // phase leave unchanged.
    SResult RunOnPhase(const std::shared_ptr<IPhase>& phase) const;
    // The same without waiting, where the phase can (IPhase::StartScsi): true when started,
    // and done then gets the result once, on the thread that finished it; later steps of the
    // command run through resume.
    bool StartOnPhase(const std::shared_ptr<IPhase>& phase,
                      std::function<void(SResult)> done,
                      IPhase::ScsiResume resume) const;
    // Builds the answer of the result; once.
    void BuildAnswer(const SResult& result);
    // Both steps.
    void Execute(std::shared_ptr<IPhase> phase) override;
    void UpdateStatus(std::shared_ptr<CStatSnCounter> counter) override;
    void UpdateSNs(unsigned int expCmdSn, unsigned int maxCmdSn) override;
    // The Data-In PDUs in order, then the SCSI Response.
    void GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) override;

private:
    using CScsiResponsePacket = pdu::CPacket<pdu::SScsiResponseHeader, pdu::EOpCode::ScsiResponse>;

    void SendData(const std::shared_ptr<cnt::array_t<char>>& data);
    void BuildResponse(char status,
                       std::uint64_t transferred,
                       const std::shared_ptr<cnt::array_t<char>>& sense);
    unsigned long GetDataInSegmentLength() const;

    const std::shared_ptr<cnt::array_t<char>> m_Cdb;
    const unsigned int m_InitiatorTaskTag;
    const CScsiDataOutTaskRegistration m_DataOut;
    const std::shared_ptr<CSessionParameters> m_Parameters;
    unsigned int m_DataInCount = 0;
    const unsigned int m_ExpectedLength;
    // What the CDB of a write transfers, once its Data-Out was accepted.
    std::optional<std::uint64_t> m_CommandBytes;
    const unsigned long m_Lun;
    const ETaskAttribute m_Attribute;
    std::list<pdu::CScsiDataInPacket> m_DataIn;
    const CScsiResponsePacket m_Response;
    bool m_StatusInData = false;  // the last Data-In carries the status: no SCSI Response
};

}  // namespace iscsilib::target

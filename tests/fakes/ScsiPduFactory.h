// Builders of the SCSI PDUs an initiator sends (SCSI Command with optional immediate data,
// Data-Out), with position-dependent payload bytes so that misplaced data shows.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include <iscsilib/Array.h>
#include <iscsilib/pdu/GenericPdu.h>
#include <iscsilib/pdu/Headers.h>
#include <iscsilib/pdu/Packets.h>

namespace iscsilib::fakes {

// The byte at position i of a write or read payload.
inline char PayloadByte(std::size_t i) {
    return static_cast<char>((i * 7 + i / 251) % 251);
}

inline std::vector<char> Payload(std::size_t offset, std::size_t length) {
    std::vector<char> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = PayloadByte(offset + i);
    }
    return bytes;
}

inline std::shared_ptr<cnt::array_t<char>> PayloadBuffer(std::size_t length) {
    const std::vector<char> bytes = Payload(0, length);
    return std::make_shared<cnt::array_t<char>>(bytes.data(), bytes.size());
}

struct SScsiRequestFields {
    unsigned char flags = pdu::kFinalBit;
    unsigned int expectedLength = 0;
    unsigned int initiatorTaskTag = 1;
    unsigned int cmdSn = 0;
    bool immediate = false;
    unsigned long lun = 0;
    unsigned int immediateData = 0;  // bytes of payload carried by the command PDU
    unsigned char cdb0 = 0x28;       // opcode of the CDB
};

inline pdu::CScsiRequestData MakeScsiRequest(const SScsiRequestFields& fields) {
    pdu::CScsiRequestData request(pdu::CGenericPdu::CreateNew());
    request->Opcode =
        static_cast<unsigned char>(static_cast<unsigned char>(pdu::EOpCode::ScsiCommand) |
                                   (fields.immediate ? pdu::kImmediateBit : 0));
    request->Flags = fields.flags;
    request->Lun = fields.lun;
    request->InitiatorTaskTag = fields.initiatorTaskTag;
    request->ExpectedDataTransferLength = fields.expectedLength;
    request->CmdSn = fields.cmdSn;
    request->Cdb[0] = fields.cdb0;
    if (fields.immediateData != 0) {
        const std::vector<char> bytes = Payload(0, fields.immediateData);
        request.AppendData(bytes.data(), bytes.size());
    }
    return request;
}

// One Data-Out of a sequence.
struct SDataOutFields {
    unsigned int offset;
    unsigned int length;
    bool final;
    unsigned int dataSn;
};

// A Data-Out answering the R2T with targetTransferTag (unsolicited with the reserved tag).
inline pdu::CScsiDataOutPacket MakeDataOut(unsigned int initiatorTaskTag,
                                           unsigned int offset,
                                           unsigned int length,
                                           bool final,
                                           unsigned int targetTransferTag = pdu::kReservedTag,
                                           unsigned int dataSn = 0) {
    pdu::CScsiDataOutPacket packet(pdu::CGenericPdu::CreateNew());
    packet->Flags = final ? pdu::kFinalBit : 0;
    packet->InitiatorTaskTag = initiatorTaskTag;
    packet->TargetTransferTag = targetTransferTag;
    packet->DataSn = dataSn;
    packet->BufferOffset = offset;
    const std::vector<char> bytes = Payload(offset, length);
    packet.AppendData(bytes.data(), bytes.size());
    return packet;
}

}  // namespace iscsilib::fakes

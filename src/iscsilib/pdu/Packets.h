// Typed packets: a PDU bound to the header layout of its kind. A packet keeps its PDU alive and
// gives a typed view of its header. Wrapping a new PDU (opcode 0x1f) stamps the packet's opcode;
// a received PDU keeps the opcode it arrived with.
#pragma once

#include <memory>

#include "iscsilib/Array.h"
#include "iscsilib/pdu/GenericPdu.h"
#include "iscsilib/pdu/Headers.h"
#include "iscsilib/pdu/OpCode.h"
#include "iscsilib/pdu/TextContainer.h"

namespace iscsilib::pdu {

template <class Header, EOpCode Op>
class CPacket {
public:
    explicit CPacket(std::shared_ptr<CGenericPdu> pdu)
        : m_Pdu(std::move(pdu)), m_Header(reinterpret_cast<Header*>(m_Pdu->GetBHS())) {
        if (m_Pdu->GetOpCode() == EOpCode::NotSet) {
            m_Pdu->SetOpcode(Op);
        }
    }

    const std::shared_ptr<CGenericPdu>& GetPdu() const { return m_Pdu; }
    Header* GetHeader() const { return m_Header; }
    Header* operator->() const { return m_Header; }

private:
    std::shared_ptr<CGenericPdu> m_Pdu;
    Header* m_Header;  // overlaid on m_Pdu's BHS
};

template <class Header, EOpCode Op>
class CTextPacket : public CPacket<Header, Op> {
public:
    explicit CTextPacket(std::shared_ptr<CGenericPdu> pdu)
        : CPacket<Header, Op>(pdu), m_Text(std::move(pdu)) {}

    const CTextContainer& GetText() const { return m_Text; }
    CTextContainer& GetText() { return m_Text; }

private:
    CTextContainer m_Text;
};

template <class Header, EOpCode Op>
class CDataPacket : public CPacket<Header, Op> {
public:
    explicit CDataPacket(std::shared_ptr<CGenericPdu> pdu)
        : CPacket<Header, Op>(pdu), m_DataPdu(std::move(pdu)) {}

    const char* GetData() const { return m_DataPdu->GetData(); }
    std::size_t GetDataLength() const { return m_DataPdu->GetDataLength(); }
    void AppendData(const void* bytes, std::size_t count) { m_DataPdu->AppendData(bytes, count); }
    void SetDataRef(std::shared_ptr<const cnt::array_t<char>> buffer,
                    std::size_t offset,
                    std::size_t count) {
        m_DataPdu->SetDataRef(std::move(buffer), offset, count);
    }

private:
    std::shared_ptr<CGenericPdu> m_DataPdu;
};

using CLoginRequestData = CTextPacket<SLoginRequestHeader, EOpCode::LoginRequest>;
using CTextRequestPacket = CTextPacket<STextRequestHeader, EOpCode::TextRequest>;
using CLogoutRequestPacket = CTextPacket<SLogoutRequestHeader, EOpCode::LogoutRequest>;
using CNopOutPacket = CPacket<SNopRequestHeader, EOpCode::NopOut>;
using CUnknownRequestPacket = CPacket<SUnknownRequestHeader, EOpCode::NotSet>;
using CTaskManagementRequestPacket =
    CPacket<STaskManagementRequestHeader, EOpCode::TaskManagementRequest>;
using CTaskManagementResponsePacket =
    CPacket<STaskManagementResponseHeader, EOpCode::TaskManagementResponse>;
using CScsiDataOutPacket = CDataPacket<SScsiDataOutHeader, EOpCode::ScsiDataOut>;
using CScsiDataInPacket = CDataPacket<SScsiDataInHeader, EOpCode::ScsiDataIn>;

class CScsiRequestData : public CDataPacket<SScsiRequestHeader, EOpCode::ScsiCommand> {
public:
    using CDataPacket::CDataPacket;

    // The CDB: header bytes 32-47, followed by the bytes of an extended-CDB AHS if the first
    // AHS is one. Raises "Invalid AHS length." or "Invalid extended CDB length.".
    std::shared_ptr<cnt::array_t<char>> GetCDBData() const;
};

}  // namespace iscsilib::pdu

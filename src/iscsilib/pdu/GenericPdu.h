// CGenericPdu: one iSCSI PDU as it travels on the connection (RFC 3720, section 10.2): the
// 48-byte Basic Header Segment, the additional header segments and the data segment, padded
// on the wire to a multiple of 4, with the CRC32C digests that Gather adds when asked (the
// connection checks those it receives). The connection's loop builds PDUs with Unserialize;
// commands build answers with CreateNew, SetOpcode and AppendData (or SetDataRef), and the
// connection's loop writes them with Gather (Serialize writes one to a stream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/uio.h>

#include "iscsilib/Array.h"
#include "iscsilib/pdu/OpCode.h"
#include "iscsilib/support/BufferedIoDev.h"
#include "iscsilib/support/IoDev.h"

namespace iscsilib::pdu {

class CGenericPdu {
public:
    static constexpr std::size_t kBhsSize = 48;
    static constexpr std::size_t kMaxDataSegmentLength = 0xffffff;

    // A zeroed header with byte 0 = 0x1f (kind not set yet), no AHS and no data.
    CGenericPdu();

    static std::shared_ptr<CGenericPdu> CreateNew();
    // Reads one whole PDU; the device's exception leaves on end of stream or error. A header
    // announcing a data segment longer than maxDataLength raises exc::CRuntimeExc before
    // anything is allocated for the segment.
    static std::shared_ptr<CGenericPdu> Unserialize(
        const std::shared_ptr<io::io_dev_t>& device,
        std::size_t maxDataLength = kMaxDataSegmentLength);
    // As above, with the limit asked for once the header has arrived.
    static std::shared_ptr<CGenericPdu> Unserialize(
        const std::shared_ptr<io::io_dev_t>& device,
        const std::function<std::size_t()>& maxDataLength);
    // The same in two steps, so that a data segment can go straight where it belongs: the
    // header and additional header segments first (the limit checked as above), then the data
    // segment and its padding, either into the PDU or into dest, which holds
    // GetDeclaredDataLength() bytes.
    static std::shared_ptr<CGenericPdu> UnserializeHeader(
        const std::shared_ptr<io::io_dev_t>& device,
        const std::function<std::size_t()>& maxDataLength);
    void UnserializeData(io::io_dev_t& device);
    void UnserializeDataInto(io::io_dev_t& device, char* dest);
    // Incremental receive, for a connection that reads whatever the socket has: a PDU built
    // from its 48 header bytes, the data segment limit checked as above; GetAHS() then points
    // at room for the announced additional header segments, which the caller fills.
    static std::shared_ptr<CGenericPdu> FromHeader(const unsigned char* bhs,
                                                   std::size_t maxDataLength);
    // Room for the announced data segment (GetDeclaredDataLength() bytes), which the caller
    // fills; null for an empty segment.
    char* PrepareData();
    // The bytes of padding that follow a data segment of count bytes on the wire.
    static std::size_t PaddingOf(std::size_t count) { return (4 - count % 4) % 4; }
    // The most pieces Gather fills.
    static constexpr std::size_t kMaxPieces = 6;
    // Outgoing, for a gathered write: fixes both lengths in the header (as Serialize does) and
    // fills pieces with the header, the AHS, the data segment and its padding, skipping empty
    // ones; returns the number of pieces and adds their bytes to bytes. The PDU must stay
    // alive and unchanged until the pieces are written.
    // With headerDigest, the CRC32C of the header and the AHS follows the AHS; with dataDigest,
    // that of the padded data segment follows it, when there is one (RFC 3720, section 10.2.3).
    std::size_t Gather(iovec* pieces,
                       std::size_t& bytes,
                       bool headerDigest = false,
                       bool dataDigest = false);
    // The DataSegmentLength of the header.
    std::size_t GetDeclaredDataLength() const;
    // Recomputes TotalAHSLength and DataSegmentLength and writes the PDU with one flush.
    void Serialize(const std::shared_ptr<io::io_dev_t>& device);
    // The same into a gathering device, without its flush: several PDUs can leave in one write.
    // The PDU must stay alive and unchanged until the flush.
    void Serialize(io::buffered_io_dev_t& out);

    unsigned char* GetBHS() { return m_Header; }
    const unsigned char* GetBHS() const { return m_Header; }

    EOpCode GetOpCode() const { return static_cast<EOpCode>(m_Header[0] & 0x3f); }
    bool IsImmediate() const { return (m_Header[0] & 0x40) != 0; }
    // Keeps the immediate bit; bit 7 becomes 0.
    void SetOpcode(EOpCode opcode);

    std::size_t GetAHSLength() const { return m_Ahs.size(); }
    unsigned char* GetAHS() { return m_Ahs.empty() ? nullptr : m_Ahs.data(); }
    const unsigned char* GetAHS() const { return m_Ahs.empty() ? nullptr : m_Ahs.data(); }
    // Replaces the additional header segments (for building test PDUs; the target sends none).
    void SetAHS(const void* bytes, std::size_t count);

    std::size_t GetDataLength() const { return m_DataRef ? m_DataRefLength : m_Data.size(); }
    const char* GetData() const;
    // Appends to the data segment and updates DataSegmentLength.
    void AppendData(const void* bytes, std::size_t count);
    // Makes the data segment the given slice of a shared buffer, without copying it; the PDU
    // keeps the buffer alive. A later AppendData copies the slice first.
    void SetDataRef(std::shared_ptr<const cnt::array_t<char>> buffer,
                    std::size_t offset,
                    std::size_t count);

    // One info line on the "iscsi" section: the text, the header as six 64-bit hexadecimal
    // groups, the AHS size and the data size.
    void Log(const std::string& text) const;
    // One line for the trace log: opcode, Initiator Task Tag, CmdSN (initiator PDUs) or
    // StatSN (target PDUs), and the AHS and data segment lengths.
    std::string Describe() const;

private:
    void SetDataSegmentLength(std::size_t count);
    // Checks and writes TotalAHSLength and DataSegmentLength before the PDU leaves.
    void FixLengths();

    alignas(8) unsigned char m_Header[kBhsSize];
    cnt::array_t<unsigned char> m_Ahs;
    cnt::array_t<char> m_Data;
    std::shared_ptr<const cnt::array_t<char>> m_DataRef;  // set when the data is a shared slice
    std::size_t m_DataRefOffset = 0;
    std::size_t m_DataRefLength = 0;
    unsigned char m_HeaderDigest[4] = {};  // as sent by Gather
    unsigned char m_DataDigest[4] = {};
};

}  // namespace iscsilib::pdu

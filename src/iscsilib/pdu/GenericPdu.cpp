/*
 * Turns iSCSI PDUs into wire bytes and back around a raw 48-byte header, whose length fields in
 * bytes 4 to 7 tell how much follows. Receiving goes header first, then the limit check, then room
 * for the AHS, then data and padding; this runs either as blocking reads or in steps where the
 * caller fills the buffers. Outgoing data lives either in the PDU's own array or in a slice of a
 * shared buffer, and GetData and GetDataLength hide which. Gather and Serialize both fix the
 * header's lengths before they emit anything.
 */
#include "iscsilib/pdu/GenericPdu.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "iscsilib/pdu/Crc32c.h"
#include "iscsilib/pdu/RawField.h"
#include "iscsilib/support/BufferedIoDev.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::pdu {
namespace {

constexpr std::size_t kAhsLengthByte = 4;
constexpr std::size_t kDataLengthByte = 5;
const char kPadding[4] = {0, 0, 0, 0};

// Returns a reference into the header, so that reads and writes of the length both go through
// f_u24 and no second copy of the number has to be kept in step.
f_u24& DataSegmentLengthField(unsigned char* header) {
    return *reinterpret_cast<f_u24*>(header + kDataLengthByte);
}

// A read after the header: the stream ending here ends it inside a PDU, never cleanly.
void ReadInsidePdu(io::io_dev_t& device, void* buffer, std::size_t count) {
    try {
        device.read(buffer, count);
    } catch (const exc::CEndOfStreamExc& e) {
        throw exc::CEndOfStreamExc(std::string(e.what()) + " The PDU was not complete.", false);
    }
}

}  // namespace

CGenericPdu::CGenericPdu() {
    std::memset(m_Header, 0, sizeof(m_Header));
    m_Header[0] = static_cast<unsigned char>(EOpCode::NotSet);
}

std::shared_ptr<CGenericPdu> CGenericPdu::CreateNew() {
    return std::make_shared<CGenericPdu>();
}

std::shared_ptr<CGenericPdu> CGenericPdu::Unserialize(const std::shared_ptr<io::io_dev_t>& device,
                                                      std::size_t maxDataLength) {
    // Wraps the fixed limit in a callable, so that both overloads share one receive path.
    return Unserialize(device, [maxDataLength] { return maxDataLength; });
}

std::shared_ptr<CGenericPdu> CGenericPdu::Unserialize(
    const std::shared_ptr<io::io_dev_t>& device,
    const std::function<std::size_t()>& maxDataLength) {
    auto pdu = UnserializeHeader(device, maxDataLength);
    pdu->UnserializeData(*device);
    return pdu;
}

std::shared_ptr<CGenericPdu> CGenericPdu::UnserializeHeader(
    const std::shared_ptr<io::io_dev_t>& device,
    const std::function<std::size_t()>& maxDataLength) {
    auto pdu = CreateNew();
    // An end of stream here, before any byte of the header, is the peer closing between PDUs.
    device->read(pdu->m_Header, kBhsSize);
    const std::size_t announced = DataSegmentLengthField(pdu->m_Header);
    if (const std::size_t limit = maxDataLength(); announced > limit) {
        throw exc::CRuntimeExc("PDU data segment of [%1] bytes exceeds the limit of [%2] bytes.",
                               announced, limit);
    }
    // The header counts the AHS in 4-byte words: a byte of 3 announces 12 bytes, and the largest,
    // 255, announces 1020.
    const std::size_t ahsLength = 4u * pdu->m_Header[kAhsLengthByte];
    if (ahsLength != 0) {
        pdu->m_Ahs.resize(ahsLength);
        ReadInsidePdu(*device, pdu->m_Ahs.data(), ahsLength);
    }
    return pdu;
}

void CGenericPdu::UnserializeData(io::io_dev_t& device) {
    const std::size_t dataLength = GetDeclaredDataLength();
    m_Data.resize(dataLength, cnt::uninitialized);  // read over at once
    UnserializeDataInto(device, m_Data.data());
}

// With a dest outside the PDU, m_Data stays as it was: GetDataLength() does not report these
// bytes, and GetDeclaredDataLength() is the one to ask.
void CGenericPdu::UnserializeDataInto(io::io_dev_t& device, char* dest) {
    const std::size_t dataLength = GetDeclaredDataLength();
    if (dataLength != 0) {
        ReadInsidePdu(device, dest, dataLength);
    }
    // The padding has to be taken off the stream although its value is ignored; left there, it
    // would be read as the start of the next header. A segment of 510 bytes is followed by 2 such
    // bytes.
    if (const std::size_t padding = PaddingOf(dataLength)) {
        char scratch[4];
        ReadInsidePdu(device, scratch, padding);
    }
}

std::size_t CGenericPdu::GetDeclaredDataLength() const {
    return DataSegmentLengthField(const_cast<unsigned char*>(m_Header));
}

void CGenericPdu::Serialize(const std::shared_ptr<io::io_dev_t>& device) {
    io::buffered_io_dev_t buffered(device);
    Serialize(buffered);
    buffered.FlushOutp();
}

std::shared_ptr<CGenericPdu> CGenericPdu::FromHeader(const unsigned char* bhs,
                                                     std::size_t maxDataLength) {
    auto pdu = CreateNew();
    std::memcpy(pdu->m_Header, bhs, kBhsSize);
    const std::size_t announced = DataSegmentLengthField(pdu->m_Header);
    if (announced > maxDataLength) {
        throw exc::CRuntimeExc("PDU data segment of [%1] bytes exceeds the limit of [%2] bytes.",
                               announced, maxDataLength);
    }
    const std::size_t ahsLength = 4u * pdu->m_Header[kAhsLengthByte];
    if (ahsLength != 0) {
        // Sized but not filled: GetAHSLength() now tells the receiver how many bytes to read into
        // GetAHS().
        pdu->m_Ahs.resize(ahsLength);
    }
    return pdu;
}

char* CGenericPdu::PrepareData() {
    // While m_DataRef is set, GetData and GetDataLength look at the shared slice, not at the array
    // the caller is about to fill. The old offset and length may stay, since they are read only
    // together with m_DataRef.
    m_DataRef.reset();
    m_Data.resize(GetDeclaredDataLength(), cnt::uninitialized);  // filled by the caller
    return m_Data.empty() ? nullptr : m_Data.data();
}

void CGenericPdu::FixLengths() {
    // Both lengths are checked before anything is written.
    m_Header[kAhsLengthByte] =
        util::safe_cast<unsigned char>(static_cast<unsigned long>(m_Ahs.size() / 4));
    const std::size_t dataLength = GetDataLength();
    const unsigned int dataLength32 =
        util::safe_cast<unsigned int>(static_cast<unsigned long>(dataLength));
    // The largest length that passes is 0xffffff, or 16777215 bytes.
    if (dataLength32 > kMaxDataSegmentLength) {
        // The 24-bit field cannot describe it; never write a header that disagrees with the data.
        throw exc::CRuntimeExc("Data segment of [%1] bytes is too long for one PDU.", dataLength);
    }
    DataSegmentLengthField(m_Header) = dataLength32;
}

std::size_t CGenericPdu::Gather(iovec* pieces,
                                std::size_t& bytes,
                                bool headerDigest,
                                bool dataDigest) {
    // Must come before the header digest, which covers the length fields; changing them afterwards
    // would make the digest wrong.
    FixLengths();
    std::size_t count = 0;
    auto add = [&](const void* base, std::size_t length) {
        if (length != 0) {
            pieces[count].iov_base = const_cast<void*>(base);
            pieces[count].iov_len = length;
            ++count;
            bytes += length;
        }
    };
    add(m_Header, kBhsSize);
    add(m_Ahs.empty() ? nullptr : m_Ahs.data(), m_Ahs.size());
    if (headerDigest) {
        CCrc32c crc;
        crc.Update(m_Header, kBhsSize);
        // An empty AHS adds nothing: with a count of 0, Update does not touch the pointer.
        crc.Update(m_Ahs.data(), m_Ahs.size());
        // Kept in a member rather than a local, because the piece points at these bytes after
        // Gather has returned.
        CCrc32c::Store(crc.Value(), m_HeaderDigest);
        add(m_HeaderDigest, sizeof(m_HeaderDigest));
    }
    const std::size_t dataLength = GetDataLength();
    add(GetData(), dataLength);
    // An AHS of whole 4-byte words does not change the remainder, so the sum pads as the data
    // alone would: 8 + 5 bytes need 3 more, just as 5 do.
    add(kPadding, PaddingOf(m_Ahs.size() + dataLength));
    if (dataDigest && dataLength != 0) {
        // Computed from the data as it is now, so a change to a shared buffer before the write
        // would leave the digest disagreeing with the bytes sent.
        CCrc32c::Store(CCrc32c::OfDataSegment(GetData(), dataLength), m_DataDigest);
        add(m_DataDigest, sizeof(m_DataDigest));
    }
    return count;
}

// Emits the parts in the same order as Gather but without digests, so it suits a stream on which
// neither digest is in use.
void CGenericPdu::Serialize(io::buffered_io_dev_t& out) {
    FixLengths();
    const std::size_t dataLength = GetDataLength();

    out.write(m_Header, kBhsSize);
    if (!m_Ahs.empty()) {
        out.write(m_Ahs.data(), m_Ahs.size());
    }
    if (dataLength != 0) {
        out.write(GetData(), dataLength);
    }
    if (const std::size_t padding = PaddingOf(m_Ahs.size() + dataLength)) {
        out.write(kPadding, padding);
    }
}

void CGenericPdu::SetOpcode(EOpCode opcode) {
    // Taken out before byte 0 is overwritten: with 0x41 there, setting opcode 0x21 gives 0x61.
    const unsigned char immediate = m_Header[0] & 0x40;
    m_Header[0] =
        static_cast<unsigned char>((static_cast<unsigned char>(opcode) & 0x3f) | immediate);
}

void CGenericPdu::SetAHS(const void* bytes, std::size_t count) {
    m_Ahs.clear();
    m_Ahs.append(static_cast<const unsigned char*>(bytes), count);
    m_Header[kAhsLengthByte] = static_cast<unsigned char>(count / 4);
}

// The shared slice takes precedence over m_Data. An empty segment gives null in both forms.
const char* CGenericPdu::GetData() const {
    if (m_DataRef) {
        return m_DataRefLength == 0 ? nullptr : m_DataRef->data() + m_DataRefOffset;
    }
    return m_Data.empty() ? nullptr : m_Data.data();
}

void CGenericPdu::AppendData(const void* bytes, std::size_t count) {
    // A shared buffer is const and may have other readers, so the slice is copied into m_Data
    // before it grows. The copy has to precede the reset, which may free the buffer.
    if (m_DataRef) {
        m_Data.clear();
        m_Data.append(m_DataRef->data() + m_DataRefOffset, m_DataRefLength);
        m_DataRef.reset();
        m_DataRefOffset = m_DataRefLength = 0;
    }
    m_Data.append(static_cast<const char*>(bytes), count);
    SetDataSegmentLength(m_Data.size());
}

void CGenericPdu::SetDataRef(std::shared_ptr<const cnt::array_t<char>> buffer,
                             std::size_t offset,
                             std::size_t count) {
    // Compared by subtraction so that a huge offset plus count cannot wrap round and pass: in a
    // buffer of 100 bytes, offset 60 leaves 40, and a count of 50 is refused. An empty slice at
    // the very end is allowed.
    if (!buffer || offset > buffer->size() || count > buffer->size() - offset) {
        throw exc::CRuntimeExc("Data slice lies outside its buffer.");
    }
    m_Data.clear();
    m_DataRef = std::move(buffer);
    m_DataRefOffset = offset;
    m_DataRefLength = count;
    SetDataSegmentLength(count);
}

// Only stores the number, without a range check; FixLengths checks the real length again before
// the PDU leaves.
void CGenericPdu::SetDataSegmentLength(std::size_t count) {
    DataSegmentLengthField(m_Header) = static_cast<unsigned int>(count);
}

std::string CGenericPdu::Describe() const {
    // Reads four header bytes as a big-endian number, whatever the byte order of the host. The
    // casts keep a high first byte from overflowing int when shifted by 24.
    const auto be32 = [this](std::size_t at) {
        return static_cast<std::uint32_t>(m_Header[at]) << 24 |
               static_cast<std::uint32_t>(m_Header[at + 1]) << 16 |
               static_cast<std::uint32_t>(m_Header[at + 2]) << 8 | m_Header[at + 3];
    };
    const unsigned int opcode = m_Header[0] & 0x3f;
    // RFC 3720 10.2.1.2: opcodes 0x20 and above are the target's; bytes 24-27 hold CmdSN in
    // the initiator's PDUs and StatSN in most of the target's.
    char text[160];
    std::snprintf(text, sizeof(text), "opcode 0x%02X, ITT 0x%08X, %s %u, AHS %zu, data %zu bytes",
                  opcode, be32(16), opcode >= 0x20 ? "StatSN" : "CmdSN", be32(24), m_Ahs.size(),
                  // A PDU whose header alone has been read yet: the length it declares.
                  GetDataLength() != 0 ? GetDataLength() : GetDeclaredDataLength());
    return text;
}

void CGenericPdu::Log(const std::string& text) const {
    std::string line = text;
    // Six groups of 8 bytes cover the 48 header bytes. Shifting them in one by one puts the first
    // byte of each group in the most significant place, so the text reads in wire order on any
    // host.
    for (std::size_t group = 0; group < 6; ++group) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            value = (value << 8) | m_Header[8 * group + i];
        }
        line += " " + util::hexstr64(value);
    }
    line += " AHS size: " + std::to_string(m_Ahs.size());
    line += " Data size: " + std::to_string(GetDataLength());
    IscsiLog().info(line);
}

}  // namespace iscsilib::pdu

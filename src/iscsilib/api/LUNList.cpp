/*
 * Holds the LUNs of a REPORT LUNS response and converts them to and from its wire form, an 8-byte
 * header followed by 8-byte entries. On the way out a number is encoded into a 16-bit field, moved
 * to the front of the entry and written in big-endian order; reading reverses these steps. The
 * count announced by the header is kept apart from the entries that are present, since a response
 * may be cut short.
 */
#include "iscsilib/LUNList.h"

#include <algorithm>
#include <arpa/inet.h>
#include <string>

#include "iscsilib/support/BinaryStream.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::scsi {
namespace {

// A 4-byte list length in bytes, then 4 reserved bytes.
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kEntryBytes = 8;

constexpr std::uint64_t kPeripheral = 0x0000;  // address method 00b, bus 0
constexpr std::uint64_t kFlat = 0x4000;        // address method 01b
constexpr unsigned long kMaxPeripheralLun = 255;

void WriteEntry(unsigned long lun, unsigned char* bytes) {
    // LUN 5 gives the bytes 00 05 and LUN 300 (0x12C) gives 41 2C, each followed by six zero
    // bytes.
    const std::uint64_t wire = CLUNList::SwapLunWords(CLUNList::EncodeLun(lun));
    for (std::size_t i = 0; i < kEntryBytes; ++i) {
        bytes[i] = static_cast<unsigned char>(wire >> (56 - 8 * i));
    }
}

unsigned long ReadEntry(const unsigned char* bytes) {
    std::uint64_t wire = 0;
    for (std::size_t i = 0; i < kEntryBytes; ++i) {
        wire = (wire << 8) | bytes[i];
    }
    const std::uint64_t field = CLUNList::SwapLunWords(wire);
    unsigned long lun = 0;
    if (!CLUNList::DecodeLun(field, lun)) {
        throw exc::CRuntimeExc("LUN [%1] cannot be addressed.", util::hexstr64(field));
    }
    return lun;
}

}  // namespace

// Swapping twice gives the original value back, so the same function serves both writing and
// reading.
std::uint64_t CLUNList::SwapLunWords(std::uint64_t lun) {
    // Reverses the order of the four 16-bit words and keeps the bytes within each word.
    return ((lun & 0xFFFFULL) << 48) | ((lun & 0xFFFF0000ULL) << 16) |
           ((lun >> 16) & 0xFFFF0000ULL) | ((lun >> 48) & 0xFFFFULL);
}

std::uint64_t CLUNList::EncodeLun(unsigned long lun) {
    if (lun > kMaxLun) {
        throw exc::CRuntimeExc("LUN [%1] cannot be addressed.", util::str(lun));
    }
    // Numbers up to 255 use the peripheral form and larger ones the flat form. DecodeLun relies on
    // this split, so both must change together.
    return lun <= kMaxPeripheralLun ? kPeripheral | lun : kFlat | lun;
}

bool CLUNList::DecodeLun(std::uint64_t field, unsigned long& lun) {
    // A single level: the second to fourth levels (bytes 2-7) are zero.
    if ((field >> 16) != 0) {
        return false;
    }
    // Each number is accepted in one form only: 0x0005 is LUN 5, but 0x4005, the same number in
    // flat form, is refused. Otherwise two different fields would name one unit. The remaining two
    // address methods and nonzero bus numbers are refused as well.
    const std::uint64_t method = field & 0xC000;
    const unsigned long number = static_cast<unsigned long>(field & 0x3FFF);
    if (method == kPeripheral && number <= kMaxPeripheralLun) {
        lun = number;
        return true;
    }
    if (method == kFlat && number > kMaxPeripheralLun) {
        lun = number;
        return true;
    }
    return false;
}

void CLUNList::AddLun(unsigned long lun) {
    ++m_LunsNum;
    m_Luns.push_back(lun);
}

bool CLUNList::FindLUN(unsigned long lun) const {
    return std::find(m_Luns.begin(), m_Luns.end(), lun) != m_Luns.end();
}

unsigned long CLUNList::GetLunId(unsigned int index) const {
    if (index >= m_Luns.size()) {
        throw exc::CRuntimeExc("Index is out of range in CLUNList::GetLunId()");
    }
    return m_Luns[index];
}

unsigned int CLUNList::GetActualLunsNum() const {
    return util::safe_cast<unsigned int>(m_Luns.size());
}

std::shared_ptr<cnt::array_t<char>> CLUNList::Serial() const {
    io::mem_stream_t stream;
    stream.GetBuf()->reserve(kHeaderBytes + kEntryBytes * m_Luns.size());
    // The length counts the entries without the header: two LUNs give 16 in a response of 24
    // bytes.
    stream.write(htonl(util::safe_cast<std::uint32_t>(kEntryBytes * m_Luns.size())));
    stream.write(std::uint32_t{0});
    for (const unsigned long lun : m_Luns) {
        unsigned char entry[kEntryBytes];
        WriteEntry(lun, entry);
        stream.write(entry);
    }
    return stream.GetBuf();
}

void CLUNList::Unserial(std::shared_ptr<cnt::array_t<char>> data) {
    // Taken before data is moved into the stream, after which the pointer is empty.
    const std::size_t size = data->size();
    io::mem_stream_t stream(std::move(data));
    std::uint32_t length = 0;
    std::uint32_t reserved = 0;
    stream.read(length);
    stream.read(reserved);
    // If the header announces 80 bytes but only 24 bytes arrived, m_LunsNum becomes 10 while
    // m_Luns gets the 2 entries present.
    m_LunsNum = ntohl(length) / kEntryBytes;
    const std::uint32_t present = static_cast<std::uint32_t>((size - kHeaderBytes) / kEntryBytes);
    m_Luns.resize(present);
    for (auto& lun : m_Luns) {
        unsigned char entry[kEntryBytes];
        stream.read(entry);
        lun = ReadEntry(entry);
    }
}

void CLUNList::Trace() const {
    IscsiLog().tr("Report LUNs response.");
    IscsiLog().tr("Maximum number of LUNs: " + std::to_string(static_cast<int>(m_LunsNum)));
    IscsiLog().tr("Actual amount of LUNs: " + std::to_string(static_cast<int>(m_Luns.size())));
    for (const unsigned long lun : m_Luns) {
        IscsiLog().tr("LUN: " + std::to_string(static_cast<unsigned long long>(lun)));
    }
}

}  // namespace iscsilib::scsi

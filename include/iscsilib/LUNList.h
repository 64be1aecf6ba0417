// CLUNList: the LUN list of a REPORT LUNS answer (SPC-3 6.21): builds the parameter data from
// LUN numbers and parses such data back, and turns the LUN field of a PDU into the number of
// the unit it addresses. CScsiDevice builds one per REPORT LUNS, on any thread; an
// object belongs to its creator.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "iscsilib/Array.h"

namespace iscsilib::scsi {

class CLUNList {
public:
    CLUNList() = default;

    void AddLun(unsigned long lun);
    bool FindLUN(unsigned long lun) const;
    // Raises "Index is out of range in CLUNList::GetLunId()" at or beyond the end.
    unsigned long GetLunId(unsigned int index) const;
    // The number of LUNs the list stands for: after Unserial of data cut to an allocation
    // length it is larger than the number of LUNs present.
    unsigned int GetMaxLunsNum() const { return m_LunsNum; }
    unsigned int GetActualLunsNum() const;

    // REPORT LUNS parameter data: LUN LIST LENGTH, four reserved bytes, eight bytes per LUN,
    // each in the form of EncodeLun. A LUN above kMaxLun raises "LUN [%1] cannot be addressed.".
    std::shared_ptr<cnt::array_t<char>> Serial() const;
    // Parses REPORT LUNS parameter data; a buffer shorter than its header raises the binary
    // stream's short-read error, an entry that DecodeLun refuses "LUN [%1] cannot be addressed."
    // with the entry's field value.
    void Unserial(std::shared_ptr<cnt::array_t<char>> data);
    // Trace lines of the list on the "iscsi" section.
    void Trace() const;

    // The eight bytes of a LUN: four big-endian 16-bit words, least significant word first.
    // The shuffle is its own inverse.
    static std::uint64_t SwapLunWords(std::uint64_t lun);

    // The largest LUN a single-level address can carry (flat space addressing, SAM-3 4.9.7).
    static constexpr unsigned long kMaxLun = 16383;
    // The LUN field value (as the PDU header holds it: bytes 0-1 in the low 16 bits) that
    // addresses lun: peripheral device addressing (00 LL) for LUNs 0-255, flat space
    // addressing (01b and 14 bits) for 256-kMaxLun. Each LUN has exactly one form.
    static std::uint64_t EncodeLun(unsigned long lun);
    // The LUN that a field value addresses: false for any form but the one EncodeLun gives
    // (other address methods, a bus number, more levels, a LUN below 256 in flat form).
    static bool DecodeLun(std::uint64_t field, unsigned long& lun);

private:
    std::uint32_t m_LunsNum = 0;
    std::vector<unsigned long> m_Luns;
};

}  // namespace iscsilib::scsi

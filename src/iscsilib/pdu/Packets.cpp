#include "iscsilib/pdu/Packets.h"

#include <cstring>

#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::pdu {

std::shared_ptr<cnt::array_t<char>> CScsiRequestData::GetCDBData() const {
    constexpr std::size_t kBasicCdb = 16;
    constexpr unsigned char kExtendedCdbType = 1;
    const auto& pdu = GetPdu();
    auto cdb = std::make_shared<cnt::array_t<char>>(kBasicCdb);
    std::memcpy(cdb->data(), GetHeader()->Cdb, kBasicCdb);

    const std::size_t ahsBytes = pdu->GetAHSLength();
    if (ahsBytes == 0) {
        return cdb;
    }
    if (ahsBytes < 4) {
        throw exc::CRuntimeExc("Invalid AHS length.");
    }
    const unsigned char* ahs = pdu->GetAHS();
    const std::size_t ahsLength = (static_cast<std::size_t>(ahs[0]) << 8) | ahs[1];
    if (ahs[2] != kExtendedCdbType) {
        return cdb;
    }
    // AHSLength counts the reserved byte and the CDB bytes beyond the first 16; the CDB bytes
    // must lie inside the AHS that was received.
    if (ahsLength < 2 || ahsLength + 3 > ahsBytes) {
        throw exc::CRuntimeExc("Invalid extended CDB length.");
    }
    cdb->resize(15 + ahsLength);
    std::memcpy(cdb->data() + kBasicCdb, ahs + 4, ahsLength - 1);
    return cdb;
}

}  // namespace iscsilib::pdu

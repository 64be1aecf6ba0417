// The 6-bit opcode of an iSCSI PDU (RFC 3720, section 10.2.1.2) and the login stage codes.
#pragma once

#include <cstdint>

namespace iscsilib::pdu {

enum class EOpCode : std::uint8_t {
    NopOut = 0x00,
    ScsiCommand = 0x01,
    TaskManagementRequest = 0x02,
    LoginRequest = 0x03,
    TextRequest = 0x04,
    ScsiDataOut = 0x05,
    LogoutRequest = 0x06,
    Snack = 0x10,
    NotSet =
        0x1f,  // a new PDU whose kind is not set yet; also the packet type of unsupported requests
    NopIn = 0x20,
    ScsiResponse = 0x21,
    TaskManagementResponse = 0x22,
    LoginResponse = 0x23,
    TextResponse = 0x24,
    ScsiDataIn = 0x25,
    LogoutResponse = 0x26,
    ReadyToTransfer = 0x31,
    Reject = 0x3f,
};

// CSG/NSG of a Login Request (RFC 3720, section 10.12.3); 2 is not a stage.
enum class ELoginStageCode : std::uint8_t {
    SecurityNegotiation = 0,
    LoginOperationalNegotiation = 1,
    FullFeaturePhase = 3,
};

}  // namespace iscsilib::pdu

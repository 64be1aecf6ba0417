#include "iscsilib/scsi/SupportedOpCodes.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "iscsilib/ScsiExc.h"
#include "iscsilib/pdu/tools.h"
#include "iscsilib/scsi/ScsiLayouts.h"

namespace iscsilib::target::scsi_impl {
namespace {

struct SCommand {
    unsigned char OpCode;
    bool HasServiceAction;
    std::uint16_t ServiceAction;
    // The CDB usage data (SPC-4 6.35.3): the operation code, then for each CDB byte the bits
    // the device looks at; where a service action is, its value. Its length is the CDB's.
    std::initializer_list<unsigned char> Usage;
};

// clang-format off
const SCommand kCommands[] = {
    {0x00, false, 0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},                          // TEST UNIT READY
    {0x03, false, 0, {0x03, 0x01, 0x00, 0x00, 0xFF, 0x00}},                          // REQUEST SENSE
    {0x08, false, 0, {0x08, 0x1F, 0xFF, 0xFF, 0xFF, 0x00}},                          // READ (6)
    {0x0A, false, 0, {0x0A, 0x1F, 0xFF, 0xFF, 0xFF, 0x00}},                          // WRITE (6)
    {0x12, false, 0, {0x12, 0x01, 0xFF, 0xFF, 0xFF, 0x00}},                          // INQUIRY
    {0x1A, false, 0, {0x1A, 0x00, 0xFF, 0x00, 0xFF, 0x00}},                          // MODE SENSE (6)
    {0x25, false, 0, {0x25, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // READ CAPACITY (10)
    {0x28, false, 0, {0x28, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00}},  // READ (10)
    {0x2A, false, 0, {0x2A, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00}},  // WRITE (10)
    {0x2E, false, 0, {0x2E, 0xF2, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00}},  // WRITE AND VERIFY (10)
    {0x2F, false, 0, {0x2F, 0xF6, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00}},  // VERIFY (10)
    {0x34, false, 0, {0x34, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00}},  // PRE-FETCH (10)
    {0x35, false, 0, {0x35, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00}},  // SYNCHRONIZE CACHE (10)
    {0x41, false, 0, {0x41, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00}},  // WRITE SAME (10)
    {0x42, false, 0, {0x42, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00}},  // UNMAP
    {0x5A, false, 0, {0x5A, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00}},  // MODE SENSE (10)
    {0x88, false, 0, {0x88, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},                          // READ (16)
    {0x89, false, 0, {0x89, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0x00, 0x00, 0x00, 0xFF, 0x00, 0x00}},                          // COMPARE AND WRITE
    {0x8A, false, 0, {0x8A, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},                          // WRITE (16)
    {0x8E, false, 0, {0x8E, 0xF2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},                          // WRITE AND VERIFY (16)
    {0x8F, false, 0, {0x8F, 0xF6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},                          // VERIFY (16)
    {0x90, false, 0, {0x90, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},                          // PRE-FETCH (16)
    {0x91, false, 0, {0x91, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},                          // SYNCHRONIZE CACHE (16)
    {0x93, false, 0, {0x93, 0xF9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},                          // WRITE SAME (16)
    {0x9E, true, 0x10, {0x9E, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},                        // READ CAPACITY (16)
    {0x9E, true, 0x12, {0x9E, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},                        // GET LBA STATUS
    {0xA0, false, 0, {0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                      0x00, 0x00}},                                                  // REPORT LUNS
    {0xA3, true, 0x0C, {0xA3, 0x0C, 0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0x00, 0x00}},                                                // REPORT SUPPORTED OPERATION CODES
    {0xA8, false, 0, {0xA8, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0x00, 0x00}},                                                  // READ (12)
    {0xAA, false, 0, {0xAA, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0x00, 0x00}},                                                  // WRITE (12)
    {0xAE, false, 0, {0xAE, 0xF2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0x00, 0x00}},                                                  // WRITE AND VERIFY (12)
    {0xAF, false, 0, {0xAF, 0xF6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0x00, 0x00}},                                                  // VERIFY (12)
};
// clang-format on

constexpr unsigned char kUnmap = 0x42;

bool Offered(const SCommand& command, bool canUnmap) {
    return command.OpCode != kUnmap || canUnmap;
}

// No command has a timeout of its own: both timeouts are 0, "not specified".
void AppendTimeouts(cnt::array_t<char>& buffer) {
    CCommandTimeoutsDescriptor timeouts;
    timeouts.Set<FTimeoutsDescriptorLength>(CCommandTimeoutsDescriptor::Size() - 2);
    timeouts.AppendTo(buffer);
}

}  // namespace

std::shared_ptr<cnt::array_t<char>> MakeAllCommandsData(bool canUnmap, bool timeouts) {
    auto buffer = std::make_shared<cnt::array_t<char>>();
    CAllCommandsHeader header;
    header.AppendTo(*buffer);
    for (const SCommand& command : kCommands) {
        if (!Offered(command, canUnmap)) {
            continue;
        }
        CCommandDescriptor descriptor;
        descriptor.Set<FOperationCode>(command.OpCode);
        descriptor.Set<FServiceAction16>(command.ServiceAction);
        // CTDP (bit 1): a timeouts descriptor follows; SERVACTV (bit 0): the service action
        // field is valid.
        descriptor.Set<FCommandFlags>((timeouts ? 0x02 : 0x00) |
                                      (command.HasServiceAction ? 0x01 : 0x00));
        descriptor.Set<FCdbLength>(command.Usage.size());
        descriptor.AppendTo(*buffer);
        if (timeouts) {
            AppendTimeouts(*buffer);
        }
    }
    header.Set<FCommandDataLength>(buffer->size() - CAllCommandsHeader::Size());
    std::memcpy(buffer->data(), header.Data(), CAllCommandsHeader::Size());
    return buffer;
}

std::shared_ptr<cnt::array_t<char>> MakeOneCommandData(unsigned int reportingOptions,
                                                       unsigned int opcode,
                                                       unsigned int serviceAction,
                                                       bool canUnmap,
                                                       bool timeouts) {
    if (reportingOptions < 1 || reportingOptions > 3) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb, "Unsupported REPORTING OPTIONS [%1].",
                       Hex2Str(reportingOptions));
    }
    const SCommand* found = nullptr;
    bool hasServiceActions = false;
    for (const SCommand& command : kCommands) {
        if (command.OpCode != opcode || !Offered(command, canUnmap)) {
            continue;
        }
        hasServiceActions = command.HasServiceAction;
        if (!command.HasServiceAction || command.ServiceAction == serviceAction) {
            found = &command;
        }
    }
    // A command with service actions is found by its service action in every form; one
    // without them only by operation code (SPC-4 6.35.1).
    if (reportingOptions == 2 && found != nullptr && !hasServiceActions) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb, "Operation code [%1] has no service actions.",
                       Hex2Str(opcode));
    }
    if (found != nullptr && !hasServiceActions && reportingOptions == 3 && serviceAction != 0) {
        found = nullptr;
    }
    COneCommandHeader header;
    auto buffer = std::make_shared<cnt::array_t<char>>();
    if (found == nullptr) {
        header.Set<FSupport>(0x01);  // not supported
        header.AppendTo(*buffer);
        return buffer;
    }
    // CTDP (bit 7) when a timeouts descriptor follows; SUPPORT 011b: supported as the
    // standard defines it.
    header.Set<FSupport>((timeouts ? 0x80 : 0x00) | 0x03);
    header.Set<FCdbLength>(found->Usage.size());
    header.AppendTo(*buffer);
    for (const unsigned char bits : found->Usage) {
        buffer->append(reinterpret_cast<const char*>(&bits), 1);
    }
    if (timeouts) {
        AppendTimeouts(*buffer);
    }
    return buffer;
}

}  // namespace iscsilib::target::scsi_impl

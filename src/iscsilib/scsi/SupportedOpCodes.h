// The answers of REPORT SUPPORTED OPERATION CODES (SPC-4 6.35): the device's command set as a
// table, with the CDB usage data of every command. Pure functions of their arguments, called
// on the connection's loop or a worker.
#pragma once

#include <memory>

#include "iscsilib/Array.h"

namespace iscsilib::target::scsi_impl {

// The service actions of MAINTENANCE IN (0xA3) that the device has.
constexpr unsigned int kReportTargetPortGroups = 0x0A;
constexpr unsigned int kReportSupportedOpCodes = 0x0C;

// Every command of the device (UNMAP only for a unit that can unmap), each with a command
// timeouts descriptor when timeouts is set (RCTD).
std::shared_ptr<cnt::array_t<char>> MakeAllCommandsData(bool canUnmap, bool timeouts);

// One command, for REPORTING OPTIONS 1 (by operation code), 2 (by operation code and service
// action) or 3 (either); a command the device lacks is answered as not supported. Raises
// CScsiExc(InvalidFieldInCdb) for other options and for option 2 on a command without
// service actions.
std::shared_ptr<cnt::array_t<char>> MakeOneCommandData(unsigned int reportingOptions,
                                                       unsigned int opcode,
                                                       unsigned int serviceAction,
                                                       bool canUnmap,
                                                       bool timeouts);

}  // namespace iscsilib::target::scsi_impl

/*
 * Refuses the requests that reach a connection after its logout. Each handler defined here ignores
 * its arguments and throws through Refuse, so output parameters keep the caller's values.
 * StartScsi, in the class itself, returns false instead of throwing, so a caller has to handle
 * both forms of refusal.
 */
#include "iscsilib/connection/ShutdownPhase.h"

#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {
namespace {

// The noreturn attribute tells the compiler that control does not come back, which lets
// AcceptScsiDataOut, a bool function, end without a return statement.
[[noreturn]] void Refuse() {
    throw exc::CRuntimeExc("No command is valid at this phase.");
}

}  // namespace

CShutdownPhase::~CShutdownPhase() = default;

void CShutdownPhase::HandleLogin(const std::list<SPair>& /*request*/,
                                 std::list<SPair>& /*response*/,
                                 SLoginStage& /*stage*/) {
    Refuse();
}

void CShutdownPhase::HandleLogout() {
    Refuse();
}

void CShutdownPhase::HandleSendTargets(const std::string& /*value*/,
                                       std::list<SPair>& /*response*/) {
    Refuse();
}

void CShutdownPhase::HandleScsi(std::shared_ptr<cnt::array_t<char>> /*cdb*/,
                                std::shared_ptr<cnt::array_t<char>> /*data*/,
                                unsigned long /*lun*/,
                                char& /*status*/,
                                std::shared_ptr<cnt::array_t<char>>& /*dataIn*/,
                                std::shared_ptr<cnt::array_t<char>>& /*sense*/) {
    Refuse();
}

// Produces no result: the exception leaves before commandBytes, status or sense is set.
bool CShutdownPhase::AcceptScsiDataOut(std::shared_ptr<cnt::array_t<char>> /*cdb*/,
                                       unsigned long /*lun*/,
                                       std::uint64_t /*expectedLength*/,
                                       std::uint64_t& /*commandBytes*/,
                                       char& /*status*/,
                                       std::shared_ptr<cnt::array_t<char>>& /*sense*/) {
    Refuse();
}

}  // namespace iscsilib::target

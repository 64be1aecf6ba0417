/*
 * Turns an iSCSI login status into an exception that carries both the status and a readable
 * message. The message is looked up in a table shared by all instances, and a caller may add its
 * own text to it. Clone and Generate let the error be stored and thrown again without losing its
 * status.
 */
#include "iscsilib/LoginExc.h"

namespace iscsilib {

// Filled during static initialization, so a CLoginExc built by another file's static initializer
// may run before the table exists.
const std::map<CLoginExc::EStatus, std::string> CLoginExc::s_msgs = CLoginExc::InitMsgMap();

std::map<CLoginExc::EStatus, std::string> CLoginExc::InitMsgMap() {
    std::map<EStatus, std::string> msgs;
    msgs[Success] = "Login is proceeding OK";
    msgs[TargetMovedTemporarily] =
        "The requested iSCSI Target Name(ITN) has temporarily moved to the address provided.";
    msgs[TargetMovedPermanently] =
        "The requested ITN has permanently moved to the address provided.";
    msgs[InitiatorError] = "Miscellaneous iSCSI initiator errors.";
    msgs[AuthenticationFailure] =
        "The initiator could not be successfully authenticated or target authentication is not "
        "supported.";
    msgs[AuthorizationFailure] = "The initiator is not allowed access to the given target.";
    msgs[NotFound] = "The requested ITN does not exist at this address.";
    msgs[TargetRemoved] =
        "The requested ITN has been removed and no forwarding address is provided.";
    msgs[UnsupportedVersion] = "The requested iSCSI version range is not supported by the target.";
    msgs[TooManyConnections] = "Too many connections on this SSID.";
    msgs[MissingParameter] = "Missing parameters (e.g., iSCSI Initiator and / or Target Name).";
    msgs[CannotIncludeInSession] =
        "Target does not support session spanning to this connection(address).";
    msgs[SessionTypeNotSupported] =
        "Target does not support this type of of session or not from this Initiator.";
    msgs[SessionDoesNotExist] = "Attempt to add a connection to a non - existent session.";
    msgs[InvalidDuringLogin] = "Invalid Request type during Login.";
    msgs[TargetError] = "Target hardware or software error.";
    msgs[ServiceUnavailable] = "The iSCSI service or target is not currently operational.";
    msgs[OutOfResources] = "The target has insufficient session, connection, or other resources.";
    return msgs;
}

std::string CLoginExc::GetErrMessage(EStatus status) {
    const auto it = s_msgs.find(status);
    if (it != s_msgs.end()) {
        return it->second;
    }
    // A status without an entry still gets a message, showing its low 16 bits in decimal.
    return "Unexpected status code: " + std::to_string(static_cast<unsigned int>(status) & 0xffff);
}

CLoginExc::CLoginExc(EStatus status) : CIScsiExc(GetErrMessage(status)), m_Status(status) {}

// Delegates first, so the message for the status is in place before the caller's text is added.
CLoginExc::CLoginExc(const std::string& text, EStatus status) : CLoginExc(status) {
    AddTraceRegenExc(text);
}

CLoginExc::~CLoginExc() = default;

std::shared_ptr<exc::exc_base_t> CLoginExc::Clone() const {
    return std::make_shared<CLoginExc>(*this);
}

// Throws by the static type of *this. A derived class needs its own override, as this one would
// throw only the CLoginExc part; the same holds for the copy made in Clone.
void CLoginExc::Generate() const {
    throw *this;
}

}  // namespace iscsilib

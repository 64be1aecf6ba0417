// CLoginExc: a login failure with its iSCSI login status (RFC 3720, section 10.13.5) encoded
// as Status-Class * 256 + Status-Detail, and the fixed message of that status. Raised while a
// connection logs in, it is answered with a Login Response of that status, after which the
// connection ends.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "iscsilib/IScsiExc.h"

namespace iscsilib {

class CLoginExc : public CIScsiExc {
public:
    enum EStatus : unsigned int {
        Success = 0x0000,
        TargetMovedTemporarily = 0x0101,
        TargetMovedPermanently = 0x0102,
        InitiatorError = 0x0200,
        AuthenticationFailure = 0x0201,
        AuthorizationFailure = 0x0202,
        NotFound = 0x0203,
        TargetRemoved = 0x0204,
        UnsupportedVersion = 0x0205,
        TooManyConnections = 0x0206,
        MissingParameter = 0x0207,
        CannotIncludeInSession = 0x0208,
        SessionTypeNotSupported = 0x0209,
        SessionDoesNotExist = 0x020A,
        InvalidDuringLogin = 0x020B,
        TargetError = 0x0300,
        ServiceUnavailable = 0x0301,
        OutOfResources = 0x0302,
    };

    // The message is that of the status.
    explicit CLoginExc(EStatus status);
    // As above; text is added to the trace, not to the message.
    CLoginExc(const std::string& text, EStatus status);
    ~CLoginExc() override;

    EStatus GetStatus() const { return m_Status; }
    unsigned int GetRawStatus() const { return static_cast<unsigned int>(GetStatus()); }

    // The status's message, or "Unexpected status code: " and the low 16 bits in decimal.
    static std::string GetErrMessage(EStatus status);
    static std::map<EStatus, std::string> InitMsgMap();

    std::shared_ptr<exc::exc_base_t> Clone() const override;
    [[noreturn]] void Generate() const override;

private:
    static const std::map<EStatus, std::string> s_msgs;

    EStatus m_Status;
};

}  // namespace iscsilib

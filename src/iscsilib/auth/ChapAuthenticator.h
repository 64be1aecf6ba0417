// CChapAuthenticator: the target's side of the CHAP exchange of one login (RFC 3720 section
// 11.1.4, CHAP_A 5 = MD5): it agrees to AuthMethod CHAP, sends the identifier and a challenge
// of random bytes, checks the initiator's CHAP_N and CHAP_R, and, when the initiator sends a
// challenge of its own, answers it with the target's name and response (mutual CHAP). Every
// failure is CLoginExc AuthenticationFailure; the exchange cannot be repeated. Built by the
// login phase for a target (or discovery) with CHAP; used on the connection's loop.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>

#include "iscsilib/ChapSettings.h"
#include "iscsilib/auth/Chap.h"
#include "iscsilib/auth/ChapChallenges.h"
#include "iscsilib/pdu/tools.h"

namespace iscsilib::target {

class CChapAuthenticator {
public:
    using random_t = std::function<chap::bytes_t(std::size_t)>;

    // random: the source of the identifier and the challenge; the system's by default.
    // outstanding: the server's challenges not answered yet; this exchange's own is in it
    // while it waits, and a mutual challenge found in it is refused. Without one, only this
    // exchange's own challenge is refused.
    explicit CChapAuthenticator(SChapSettings settings,
                                random_t random = chap::RandomBytes,
                                std::shared_ptr<CChapChallenges> outstanding = nullptr);
    CChapAuthenticator(const CChapAuthenticator&) = delete;
    CChapAuthenticator& operator=(const CChapAuthenticator&) = delete;
    ~CChapAuthenticator();

    // True for the keys this exchange answers: AuthMethod and CHAP_*.
    static bool IsSecurityKey(const std::string& key);

    // The security keys of one Login Request, in the order the exchange needs them; the
    // answers are appended. Returns true when the request moved the exchange on.
    bool HandleRequest(const std::list<SPair>& request, std::list<SPair>& response);
    // True once the initiator has proved its secret (and the target its own, if asked).
    bool IsDone() const { return m_State == EState::Done; }

private:
    enum class EState { AwaitMethod, AwaitAlgorithm, AwaitResponse, Done, Failed };

    void Fail(const std::string& reason) const;
    void HandleMethod(const std::string& offer, std::list<SPair>& response);
    void HandleAlgorithm(const std::string& offer, std::list<SPair>& response);
    void HandleResponse(const std::list<SPair>& request, std::list<SPair>& response);

    const SChapSettings m_Settings;
    // The challenge no longer waits for its answer.
    void Withdraw();

    const random_t m_Random;
    const std::shared_ptr<CChapChallenges> m_Outstanding;
    bool m_Registered = false;  // m_Challenge is in m_Outstanding
    EState m_State = EState::AwaitMethod;
    unsigned char m_Identifier = 0;
    chap::bytes_t m_Challenge;
};

}  // namespace iscsilib::target

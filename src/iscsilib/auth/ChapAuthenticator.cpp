#include "iscsilib/auth/ChapAuthenticator.h"

#include <algorithm>
#include <sstream>

#include "iscsilib/LoginExc.h"
#include "iscsilib/support/Util.h"

namespace iscsilib::target {
namespace {

// The value of the first pair with this key, or nullptr.
const std::string* Find(const std::list<SPair>& request, const char* key) {
    for (const SPair& pair : request) {
        if (pair.Key == key) {
            return &pair.Value;
        }
    }
    return nullptr;
}

bool ListContains(const std::string& list, const std::string& value) {
    std::istringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item == value) {
            return true;
        }
    }
    return false;
}

// CHAP_I: a number from 0 to 255, decimal or "0x" hex (RFC 3720 section 5.1).
bool ParseIdentifier(const std::string& text, unsigned char& identifier) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        chap::bytes_t bytes;
        if (!chap::DecodeBinary(text, bytes)) {
            return false;
        }
        // Leading zero bytes do not change the number.
        const auto first =
            std::find_if(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; });
        if (bytes.end() - first > 1) {
            return false;
        }
        identifier = first == bytes.end() ? 0 : *first;
        return true;
    }
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const int value = std::stoi(text);
    if (value > 255) {
        return false;
    }
    identifier = static_cast<unsigned char>(value);
    return true;
}

}  // namespace

CChapAuthenticator::CChapAuthenticator(SChapSettings settings,
                                       random_t random,
                                       std::shared_ptr<CChapChallenges> outstanding)
    : m_Settings(std::move(settings)),
      m_Random(std::move(random)),
      m_Outstanding(std::move(outstanding)) {}

CChapAuthenticator::~CChapAuthenticator() {
    Withdraw();
}

void CChapAuthenticator::Withdraw() {
    if (m_Registered) {
        m_Outstanding->Remove(m_Challenge);
        m_Registered = false;
    }
}

bool CChapAuthenticator::IsSecurityKey(const std::string& key) {
    return key == "AuthMethod" || key.compare(0, 5, "CHAP_") == 0;
}

bool CChapAuthenticator::HandleRequest(const std::list<SPair>& request,
                                       std::list<SPair>& response) {
    const EState before = m_State;
    if (const std::string* method = Find(request, "AuthMethod")) {
        HandleMethod(*method, response);
    }
    if (const std::string* algorithm = Find(request, "CHAP_A")) {
        HandleAlgorithm(*algorithm, response);
    }
    if (Find(request, "CHAP_N") || Find(request, "CHAP_R") || Find(request, "CHAP_I") ||
        Find(request, "CHAP_C")) {
        HandleResponse(request, response);
    }
    return m_State != before;
}

void CChapAuthenticator::Fail(const std::string& reason) const {
    // Logged once, with the initiator and the reason, as the connection ends.
    throw CLoginExc("CHAP authentication failed: " + reason, CLoginExc::AuthenticationFailure);
}

void CChapAuthenticator::HandleMethod(const std::string& offer, std::list<SPair>& response) {
    if (m_State != EState::AwaitMethod) {
        Fail("AuthMethod offered again.");
    }
    if (!ListContains(offer, "CHAP")) {
        Fail("The initiator does not offer CHAP, which this target requires.");
    }
    response.push_back({"AuthMethod", "CHAP"});
    m_State = EState::AwaitAlgorithm;
}

void CChapAuthenticator::HandleAlgorithm(const std::string& offer, std::list<SPair>& response) {
    if (m_State != EState::AwaitAlgorithm) {
        Fail("CHAP_A out of order.");
    }
    if (!ListContains(offer, "5")) {
        Fail("The initiator does not offer CHAP with MD5.");
    }
    const chap::bytes_t identifier = m_Random(1);
    m_Challenge = m_Random(chap::kChallengeLength);
    if (identifier.size() != 1 || m_Challenge.size() != chap::kChallengeLength) {
        throw CLoginExc("No random bytes for the CHAP challenge.", CLoginExc::TargetError);
    }
    // Outstanding challenges are unique server-wide, so that no connection's answer serves
    // another (16 random bytes repeat only when the random source is broken).
    if (m_Outstanding) {
        if (!m_Outstanding->Add(m_Challenge)) {
            throw CLoginExc("The random source repeated a CHAP challenge.", CLoginExc::TargetError);
        }
        m_Registered = true;
    }
    m_Identifier = identifier[0];
    response.push_back({"CHAP_A", "5"});
    response.push_back({"CHAP_I", util::str(static_cast<unsigned int>(m_Identifier))});
    response.push_back({"CHAP_C", chap::EncodeHex(m_Challenge)});
    m_State = EState::AwaitResponse;
}

void CChapAuthenticator::HandleResponse(const std::list<SPair>& request,
                                        std::list<SPair>& response) {
    if (m_State != EState::AwaitResponse) {
        Fail("CHAP response out of order.");
    }
    // Whatever follows, this challenge has been answered once and is never accepted again. It
    // stays outstanding until the initiator's own challenge has been checked against it.
    m_State = EState::Failed;
    const std::string* name = Find(request, "CHAP_N");
    const std::string* answer = Find(request, "CHAP_R");
    if (!name || !answer) {
        Fail("CHAP_N or CHAP_R is missing.");
    }
    chap::bytes_t received;
    if (!chap::DecodeBinary(*answer, received)) {
        Fail("CHAP_R is not a binary value.");
    }
    const chap::bytes_t expected =
        chap::Md5Response(m_Identifier, m_Settings.initiatorSecret, m_Challenge);
    // Both comparisons always run, so the time taken tells nothing about which one failed.
    const bool nameMatches = chap::EqualConstantTime(
        chap::bytes_t(name->begin(), name->end()),
        chap::bytes_t(m_Settings.initiatorUser.begin(), m_Settings.initiatorUser.end()));
    const bool responseMatches = chap::EqualConstantTime(received, expected);
    if (!nameMatches || !responseMatches) {
        Fail(util::str_format("Wrong CHAP name or response from [%1].", {*name}));
    }

    const std::string* identifier = Find(request, "CHAP_I");
    const std::string* challenge = Find(request, "CHAP_C");
    if (!identifier && !challenge) {
        Withdraw();
        m_State = EState::Done;
        return;
    }
    if (!identifier || !challenge) {
        Fail("Mutual CHAP needs both CHAP_I and CHAP_C.");
    }
    if (!m_Settings.IsMutual()) {
        Fail("The initiator asks the target to authenticate itself; no target secret is set.");
    }
    unsigned char theirIdentifier = 0;
    chap::bytes_t theirChallenge;
    if (!ParseIdentifier(*identifier, theirIdentifier) ||
        !chap::DecodeBinary(*challenge, theirChallenge) ||
        theirChallenge.size() > chap::kMaxChallengeLength) {
        Fail("Invalid CHAP_I or CHAP_C from the initiator.");
    }
    if (theirChallenge.size() < chap::kMinChallengeLength) {
        Fail(util::str_format("The initiator's challenge is shorter than [%1] bytes.",
                              {util::str(chap::kMinChallengeLength)}));
    }
    // A challenge equal to ours, or to one the server waits to see answered on any other
    // connection, would make the target compute an answer that logs someone in there (a
    // reflection attack, also across targets whose secrets a holder of this one knows).
    if (chap::EqualConstantTime(theirChallenge, m_Challenge) ||
        (m_Outstanding && m_Outstanding->Contains(theirChallenge))) {
        Fail("The initiator's challenge is one the target has sent.");
    }
    Withdraw();
    response.push_back({"CHAP_N", m_Settings.targetUser});
    response.push_back({"CHAP_R", chap::EncodeHex(chap::Md5Response(
                                      theirIdentifier, m_Settings.targetSecret, theirChallenge))});
    m_State = EState::Done;
}

}  // namespace iscsilib::target

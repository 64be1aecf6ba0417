// The attacks of a host without credentials on a logged-in initiator (the victim), as a table
// shared by the server tests and by the end-to-end tool that runs it against the host program:
// each row is the attacker's action, the kinds of target the victim may use (open, CHAP, or an
// access list) and the status the attacker is answered last; in every row the victim's session
// and connection go on untouched. The server under attack serves the targets named here with
// the credentials and list given here. One thread per context.
#pragma once

#include <array>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "e2e/TestInitiator.h"
#include "iscsilib/ChapSettings.h"

namespace iscsilib::e2e::attacks {

constexpr unsigned int kBlock = 512;
extern const char* const kVictim;      // the victim's InitiatorName
extern const char* const kOpen;        // no CHAP, no list
extern const char* const kChapTarget;  // kVictimChap, mutual
extern const char* const kListed;      // initiators kListedPattern, address 127.0.0.1
extern const char* const kMine;        // the attacker's own CHAP target, kMineChap
extern const char* const kListedPattern;
extern const target::SChapSettings kVictimChap;
extern const target::SChapSettings kMineChap;

enum class EKind { Open, Chap, Listed };
const char* TargetOf(EKind kind);
const char* NameOf(EKind kind);

// One answer to a Login Request; status -1 when the connection closed without one.
struct SAnswer {
    int status = -1;  // class << 8 | detail
    bool transit = false;
    unsigned short tsih = 0;
    std::list<SPair> keys;
};

// A Login Request with these stages (CSG, NSG, T) and keys, and its answer.
SAnswer Step(CTestInitiator& initiator,
             const std::list<SPair>& keys,
             unsigned char csg,
             unsigned char nsg,
             bool transit,
             unsigned short tsih = 0);
// The first two steps of a CHAP login: the method, then the target's challenge.
SAnswer ChapChallenge(CTestInitiator& initiator, const std::string& name, const char* target);
std::string ChapResponse(const SAnswer& challenge, const std::string& secret);
std::string Value(const std::list<SPair>& keys, const std::string& key);
// A connection to 127.0.0.1 from another loopback address (which kListed refuses).
std::unique_ptr<CTestInitiator> ConnectFrom(const char* source, int port);

struct SContext {
    int port = 0;
    unsigned short victimTsih = 0;
    unsigned int victimNextCmdSn = 0;
    std::vector<std::unique_ptr<CTestInitiator>> parked;  // attackers left connected
};

struct SRow {
    const char* action;
    std::vector<EKind> kinds;
    std::function<int(SContext&, EKind)> attack;  // returns the last status answered
    int status;
};
const std::vector<SRow>& Rows();

// The victim's full login (with CHAP where the target wants it) and a write of its blocks;
// fills the context's victim fields. Raises when the login fails.
std::unique_ptr<CTestInitiator> LoginVictim(SContext& context, EKind kind);
// Empty when the victim reads back what it wrote; otherwise what went wrong.
std::string CheckVictim(CTestInitiator& victim);

// Wrong CHAP responses from one connection after the other; the milliseconds each waited for
// its answer, and the statuses.
std::vector<long> GuessOneAfterTheOther(int port, int guesses, std::vector<int>& statuses);

}  // namespace iscsilib::e2e::attacks

/*
 * Holds a table of hostile or malformed logins to an iSCSI target, each with the status the target
 * must answer, and the helpers that carry them out. LoginVictim sets up a genuine session and
 * notes its TSIH and next CmdSN in the context, so it must run before the rows that read them;
 * CheckVictim then tells whether that session and its data survived. The rows build their logins
 * from single requests sent with Step, which lets them choose stages and flags a proper initiator
 * would not. Statuses are written as class and detail in one number, so 0x0201 is class 2, detail
 * 1.
 */
#include "e2e/AttackTable.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "iscsilib/auth/Chap.h"
#include "iscsilib/pdu/Headers.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/support/SocketDev.h"

namespace iscsilib::e2e::attacks {

const char* const kVictim = "iqn.2026-01.org.example:good-1";
const char* const kOpen = "iqn.2026-01.org.example:open";
const char* const kChapTarget = "iqn.2026-01.org.example:chap";
const char* const kListed = "iqn.2026-01.org.example:listed";
const char* const kMine = "iqn.2026-01.org.example:mine";
// The star takes in the victim's name. Two rows further down use names close to this pattern to
// separate the check of a name's form from the check against the list.
const char* const kListedPattern = "iqn.2026-01.org.example:good-*";
const target::SChapSettings kVictimChap{"victim", "victim-secret-123", kChapTarget,
                                        "chap-target-secret"};
// A second account, valid for another target only. Rows that use it pass their own CHAP proof, so
// a refusal there must have another cause.
const target::SChapSettings kMineChap{"mallory", "mallory-secret-12", kMine, "mine-target-secret"};

namespace {

// LoginVictim and Impostor share this value. An initiator's name together with its ISID identifies
// its session at a target, so a new login that repeats both asks to replace the victim's.
const std::array<unsigned char, 6> kVictimIsid{0x80, 0x00, 0x12, 0x34, 0x56, 0x78};

// A login with the victim's ISID.
std::unique_ptr<CTestInitiator> Impostor(SContext& context, const char* source = "127.0.0.1") {
    // Only the ISID is set here; the victim's InitiatorName comes with the keys that each row
    // sends.
    auto attacker = ConnectFrom(source, context.port);
    attacker->SetIsid(kVictimIsid);
    return attacker;
}

// Written by LoginVictim and compared by CheckVictim, so both must use the same eight blocks.
const std::vector<char>& VictimData() {
    static const std::vector<char> data(8 * kBlock, 'v');
    return data;
}

}  // namespace

const char* TargetOf(EKind kind) {
    switch (kind) {
        case EKind::Open:
            return kOpen;
        case EKind::Chap:
            return kChapTarget;
        case EKind::Listed:
            return kListed;
    }
    return "";
}

const char* NameOf(EKind kind) {
    switch (kind) {
        case EKind::Open:
            return "open";
        case EKind::Chap:
            return "CHAP";
        case EKind::Listed:
            return "listed";
    }
    return "";
}

// Returns the first match. A key that is absent and one with an empty value give the same result,
// which ChapResponse treats alike as no identifier.
std::string Value(const std::list<SPair>& keys, const std::string& key) {
    for (const SPair& pair : keys) {
        if (pair.Key == key) {
            return pair.Value;
        }
    }
    return "";
}

// Sends one Login Request and reads one answer. It does not throw when the connection breaks or
// times out: the answer then keeps the values it started with, and so it does for a reply other
// than a Login Response. Callers therefore judge by the fields alone.
SAnswer Step(CTestInitiator& initiator,
             const std::list<SPair>& keys,
             unsigned char csg,
             unsigned char nsg,
             bool transit,
             unsigned short tsih) {
    auto request = initiator.MakeLoginRequest(keys, tsih, nsg, transit);
    // MakeLoginRequest is not told the current stage, so the flags are replaced as a whole. A
    // transit from stage 1 to 3 sets the T bit and, below it, 4 | 3 = 7.
    pdu::CLoginRequestData(request)->Flags = static_cast<unsigned char>(
        (transit ? pdu::kTransitBit : 0) | (csg << 2) | (nsg & pdu::kNsgMask));
    SAnswer answer;
    try {
        initiator.Send(request);
        const auto pdu = initiator.Receive();
        if (pdu->GetOpCode() != pdu::EOpCode::LoginResponse) {
            return answer;
        }
        pdu::CPacket<pdu::SLoginResponseHeader, pdu::EOpCode::LoginResponse> response(pdu);
        // Going through unsigned char keeps a byte of 0x80 or above from being sign-extended into
        // the combined status.
        answer.status = static_cast<unsigned char>(response->StatusClass) << 8 |
                        static_cast<unsigned char>(response->StatusDetail);
        answer.transit = (response->Flags & pdu::kTransitBit) != 0;
        answer.tsih = response->Tsih;
        buf2pairsList(pdu->GetData(), static_cast<int>(pdu->GetDataLength()), answer.keys);
    } catch (const std::exception&) {
    }
    return answer;
}

// Computes the MD5 response from the identifier, the secret and the decoded challenge, all but the
// secret taken from the target's answer. It throws if the answer has no usable challenge, so a
// broken setup is not mistaken for a refused login.
std::string ChapResponse(const SAnswer& challenge, const std::string& secret) {
    target::chap::bytes_t bytes;
    const std::string identifier = Value(challenge.keys, "CHAP_I");
    if (!target::chap::DecodeBinary(Value(challenge.keys, "CHAP_C"), bytes) || identifier.empty()) {
        throw std::runtime_error("no CHAP challenge in the answer");
    }
    // CHAP_I arrives as decimal text, but a single byte goes into the hash.
    const auto id = static_cast<unsigned char>(std::stoi(identifier));
    return target::chap::EncodeHex(target::chap::Md5Response(id, secret, bytes));
}

// Takes a login as far as the challenge and leaves it there. The first request names the parties
// and offers CHAP, and its answer is dropped; the second picks algorithm 5, MD5, and its answer
// carries CHAP_I and CHAP_C. If the first is refused, that shows only as an answer without these
// keys.
SAnswer ChapChallenge(CTestInitiator& initiator, const std::string& name, const char* target) {
    Step(initiator,
         {{"InitiatorName", name},
          {"SessionType", "Normal"},
          {"TargetName", target},
          {"AuthMethod", "CHAP"}},
         0, 1, true);
    return Step(initiator, {{"CHAP_A", "5"}}, 0, 1, true);
}

std::unique_ptr<CTestInitiator> ConnectFrom(const char* source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    // The port stays zero, so the system picks one. Binding to a chosen loopback address is what
    // makes the target see that address as the peer.
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<unsigned short>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // A failed socket call ends here too, since bind refuses the descriptor -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect from " + std::string(source));
    }
    return std::make_unique<CTestInitiator>(std::make_shared<io::socket_dev_t>(fd),
                                            CTestInitiator::kDefaultTimeoutMs);
}

// Logs in the way the kind of target demands and leaves behind what the rows need: known data on
// the unit, the session's TSIH and its next CmdSN. The caller must keep the returned connection,
// because the rows are about a session that is still alive.
std::unique_ptr<CTestInitiator> LoginVictim(SContext& context, EKind kind) {
    auto victim = std::make_unique<CTestInitiator>(context.port);
    victim->SetIsid(kVictimIsid);
    if (kind == EKind::Chap) {
        const SAnswer challenge = ChapChallenge(*victim, kVictim, kChapTarget);
        const SAnswer proved =
            Step(*victim,
                 {{"CHAP_N", kVictimChap.initiatorUser},
                  {"CHAP_R", ChapResponse(challenge, kVictimChap.initiatorSecret)}},
                 0, 1, true);
        const SAnswer done = Step(*victim, {}, 1, 3, true);
        // Both answers count: the first must let the login leave the security stage, and the
        // second must accept the move to the full feature phase.
        if (!proved.transit || done.status != 0) {
            throw std::runtime_error("the victim's CHAP login failed");
        }
        context.victimTsih = done.tsih;
    } else {
        context.victimTsih = victim
                                 ->Login({{"InitiatorName", kVictim},
                                          {"SessionType", "Normal"},
                                          {"TargetName", TargetOf(kind)}})
                                 .tsih;
    }
    victim->Write16(0, 0, VictimData(), kBlock);
    // Read after the write, which uses a number itself, so this is the one the target expects
    // next. Any further command by the victim makes it stale.
    context.victimNextCmdSn = victim->GetCmdSn();
    return victim;
}

// An empty result means that all is well. Otherwise the text tells changed data from a connection
// that no longer works.
std::string CheckVictim(CTestInitiator& victim) {
    try {
        if (victim.Read16(0, 0, 8, kBlock) != VictimData()) {
            return "the victim read back other data";
        }
    } catch (const std::exception& e) {
        return std::string("the victim's connection: ") + e.what();
    }
    return std::string();
}

// Makes each guess on a new connection, opened only when the one before has been answered, and
// returns how long each refusal took in milliseconds. The statuses are appended in the same order
// to the caller's vector, which is not cleared first.
std::vector<long> GuessOneAfterTheOther(int port, int guesses, std::vector<int>& statuses) {
    std::vector<long> waits;
    for (int i = 0; i < guesses; ++i) {
        CTestInitiator attacker(port);
        const SAnswer challenge = ChapChallenge(attacker, kVictim, kChapTarget);
        // The clock starts after the challenge is in hand, so only the answer to the wrong
        // response is timed.
        const auto start = std::chrono::steady_clock::now();
        statuses.push_back(Step(attacker,
                                {{"CHAP_N", kVictimChap.initiatorUser},
                                 {"CHAP_R", ChapResponse(challenge, "not-the-secret-1")}},
                                0, 1, true)
                               .status);
        waits.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count()));
    }
    return waits;
}

const std::vector<SRow>& Rows() {
    // The rows are static and outlive this call, so their lambdas capture this one by value; a
    // reference would dangle from the first return on.
    const auto victimKeys = [](EKind kind) {
        return std::list<SPair>{
            {"InitiatorName", kVictim}, {"SessionType", "Normal"}, {"TargetName", TargetOf(kind)}};
    };
    static const std::vector<SRow> rows = {
        // Reinstatement only after authentication and authorization.
        {"first Login Request with the victim's ISID and InitiatorName, then nothing",
         {EKind::Open, EKind::Chap, EKind::Listed},
         [victimKeys](SContext& t, EKind kind) {
             // The request asks for no transit, so it is accepted with status 0 and the login
             // stays unfinished. That alone must not replace the victim's session.
             auto attacker = Impostor(t);
             const int status = Step(*attacker, victimKeys(kind), 0, 1, false).status;
             // Without this move the connection would close on return, and the target would not be
             // left with a pending login.
             t.parked.push_back(std::move(attacker));  // stays connected, mid-login
             return status;
         },
         0x0000},
        {"the victim's ISID and InitiatorName with a wrong CHAP response",
         {EKind::Chap},
         [](SContext& t, EKind) {
             // The response is well formed, 32 hex digits for the 16 bytes of an MD5 value, so it
             // is refused for being wrong and not for its form.
             auto attacker = Impostor(t);
             ChapChallenge(*attacker, kVictim, kChapTarget);
             return Step(*attacker,
                         {{"CHAP_N", kVictimChap.initiatorUser},
                          {"CHAP_R", "0x00112233445566778899aabbccddeeff"}},
                         0, 1, true)
                 .status;
         },
         0x0201},
        {"the victim's ISID and InitiatorName, skipping CHAP",
         {EKind::Chap},
         [victimKeys](SContext& t, EKind kind) {
             // Starts in stage 1 and asks for stage 3, so the security stage, where CHAP would
             // take place, is never entered.
             return Step(*Impostor(t), victimKeys(kind), 1, 3, true).status;
         },
         0x0201},
        {"the victim's ISID and InitiatorName from an address the list refuses",
         {EKind::Listed},
         [victimKeys](SContext& t, EKind kind) {
             // The name is one the list accepts; only the source address differs from the
             // victim's, and that decides the status.
             return Step(*Impostor(t, "127.0.0.2"), victimKeys(kind), 1, 3, true).status;
         },
         0x0202},
        {"the victim's TSIH and CID without CHAP",
         {EKind::Chap},
         [victimKeys](SContext& t, EKind kind) {
             // With the victim's TSIH the login claims to belong to the existing session rather
             // than to start a new one, and this must call for CHAP all the same.
             return Step(*Impostor(t), victimKeys(kind), 1, 3, true, t.victimTsih).status;
         },
         0x0201},
        {"the victim's TSIH and CID from an address the list refuses",
         {EKind::Listed},
         [victimKeys](SContext& t, EKind kind) {
             return Step(*Impostor(t, "127.0.0.2"), victimKeys(kind), 1, 3, true, t.victimTsih)
                 .status;
         },
         0x0202},
        {"the victim's TSIH mid-login, then a SCSI command with the victim's next CmdSN",
         {EKind::Chap},
         [victimKeys](SContext& t, EKind kind) {
             auto attacker = Impostor(t);
             std::list<SPair> keys = victimKeys(kind);
             keys.push_back({"AuthMethod", "CHAP"});
             // Offers CHAP but proves nothing, so this connection is still in the login phase when
             // the command follows. The answer is not looked at.
             Step(*attacker, keys, 0, 1, true, t.victimTsih);
             pdu::CPacket<pdu::SScsiRequestHeader, pdu::EOpCode::ScsiCommand> command(
                 pdu::CGenericPdu::CreateNew());
             command->Flags = 0x80 | 0x40;  // F, R: READ (16) of one block
             // Were the command taken into the victim's session, it would use up this number, and
             // the victim's own next command would come as a duplicate.
             command->CmdSn = t.victimNextCmdSn;
             command->ExpectedDataTransferLength = kBlock;
             attacker->Send(command.GetPdu());
             SAnswer refused;
             try {
                 const auto answer = attacker->Receive();
                 // Reads the status class and detail straight from bytes 36 and 37 of the Login
                 // Response header, so 0x02 and 0x0b make 0x020b. Step cannot be used, as the
                 // request was no login.
                 refused.status = answer->GetBHS()[36] << 8 | answer->GetBHS()[37];
             } catch (const std::exception&) {
             }
             return refused.status;
         },
         0x020b},
        // Login stages (RFC 3720, sections 5.3 and 10.12.3).
        {"first Login Request in the full feature phase (CSG 3, NSG 3, T)",
         {EKind::Open},
         [](SContext& t, EKind) {
             CTestInitiator attacker(t.port);
             return Step(attacker,
                         {{"InitiatorName", "iqn.2026-01.org.example:other"},
                          {"SessionType", "Normal"},
                          {"TargetName", kOpen}},
                         3, 3, true)
                 .status;
         },
         0x0200},
        {"a transit to the same stage",
         {EKind::Open},
         [](SContext& t, EKind) {
             CTestInitiator attacker(t.port);
             return Step(attacker, {{"InitiatorName", "iqn.2026-01.org.example:other"}}, 1, 1, true)
                 .status;
         },
         0x0200},
        {"a transit backwards, then the stage it left",
         {EKind::Open},
         [](SContext& t, EKind) {
             CTestInitiator attacker(t.port);
             // This first move, from stage 0 to stage 1, is legal; the fault lies in the next
             // request, which claims to be in stage 0 again.
             Step(attacker, {{"InitiatorName", "iqn.2026-01.org.example:other"}}, 0, 1, true);
             return Step(attacker, {}, 0, 1, true).status;
         },
         0x0200},
        // Names.
        {"a login without InitiatorName",
         {EKind::Open},
         [](SContext& t, EKind) {
             CTestInitiator attacker(t.port);
             // The stages and the other keys are in order, so the absent name is the only reason
             // for a refusal.
             return Step(attacker, {{"SessionType", "Normal"}, {"TargetName", kOpen}}, 1, 3, true)
                 .status;
         },
         0x0207},
        {"the victim's ISID and InitiatorName, then another TargetName",
         {EKind::Chap, EKind::Listed},
         [victimKeys](SContext& t, EKind kind) {
             auto attacker = Impostor(t);
             // Holds the login open in stage 0 without transit, so that a second request can
             // follow on the same connection.
             Step(*attacker, victimKeys(kind), 0, 1, false);
             // The login began against a protected target and now names the one that asks for no
             // CHAP. Taking the new name would mix the checks of one target with the session of
             // another, so the change itself is refused.
             return Step(*attacker, {{"TargetName", kOpen}}, 0, 3, true).status;
         },
         0x0200},
        {"an InitiatorName matching the pattern but for a trailing space",
         {EKind::Listed},
         [](SContext& t, EKind) {
             CTestInitiator attacker(t.port);
             // The star would match "2 " as well, so the list alone would let this name in. The
             // expected 0x0207 shows that its form is checked, where a refusal by the list gives
             // 0x0202.
             return Step(attacker,
                         {{"InitiatorName", "iqn.2026-01.org.example:good-2 "},
                          {"SessionType", "Normal"},
                          {"TargetName", kListed}},
                         1, 3, true)
                 .status;
         },
         0x0207},
        {"an InitiatorName with a character iSCSI names do not have",
         {EKind::Listed},
         [](SContext& t, EKind) {
             CTestInitiator attacker(t.port);
             return Step(attacker,
                         {{"InitiatorName", "iqn.2026-01.org.example:good_2"},
                          {"SessionType", "Normal"},
                          {"TargetName", kListed}},
                         1, 3, true)
                 .status;
         },
         0x0207},
        // CHAP across targets and connections.
        {"another target's outstanding challenge as the mutual challenge of one's own login",
         {EKind::Chap},
         [](SContext& t, EKind) {
             // Must stay in scope until the end of the lambda: the challenge is outstanding only
             // while this login is still open.
             CTestInitiator pending(t.port);
             const SAnswer theirs = ChapChallenge(pending, kVictim, kChapTarget);
             CTestInitiator attacker(t.port);
             const SAnswer mine = ChapChallenge(attacker, "iqn.2026-01.org.example:mallory", kMine);
             // Proves its own account correctly and hands over the other login's identifier and
             // challenge as its own. A target that answered would compute a response to a
             // challenge it had issued itself.
             return Step(attacker,
                         {{"CHAP_N", kMineChap.initiatorUser},
                          {"CHAP_R", ChapResponse(mine, kMineChap.initiatorSecret)},
                          {"CHAP_I", Value(theirs.keys, "CHAP_I")},
                          {"CHAP_C", Value(theirs.keys, "CHAP_C")}},
                         0, 1, true)
                 .status;
         },
         0x0201},
        {"a 1-byte mutual challenge",
         {EKind::Chap},
         [](SContext& t, EKind) {
             CTestInitiator attacker(t.port);
             // A login with correct credentials of its own, so that the length of the challenge
             // sent below is the only thing left to refuse.
             const SAnswer mine = ChapChallenge(attacker, "iqn.2026-01.org.example:mallory", kMine);
             return Step(attacker,
                         {{"CHAP_N", kMineChap.initiatorUser},
                          {"CHAP_R", ChapResponse(mine, kMineChap.initiatorSecret)},
                          {"CHAP_I", "7"},
                          {"CHAP_C", "0x5a"}},
                         0, 1, true)
                 .status;
         },
         0x0201},
    };
    return rows;
}

}  // namespace iscsilib::e2e::attacks

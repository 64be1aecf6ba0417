/*
 * Plays an iSCSI initiator over one TCP connection, so that tests can log in, run commands and
 * inspect the raw PDUs answered. Requests go out through Send and answers come in through Receive,
 * which add and strip CRC32C digests once a login has agreed on them. The object carries the
 * sequence state: m_CmdSn advances with each non-immediate request, m_ExpStatSn follows the
 * answers through NoteStatSn, and m_NextTag numbers the tasks. A login therefore comes before
 * other requests. The last functions inspect the test process itself through /proc, for its
 * threads and its accepted sockets.
 */
#include "e2e/TestInitiator.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "iscsilib/pdu/Crc32c.h"
#include "iscsilib/pdu/Headers.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/support/MemDev.h"
#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::e2e {
namespace {

using pdu::CGenericPdu;
using pdu::EOpCode;

// Serves error texts, so an opcode that is not listed gets a general name instead of raising a
// second error.
const char* OpcodeName(EOpCode opcode) {
    switch (opcode) {
        case EOpCode::NopIn:
            return "NOP-In";
        case EOpCode::ScsiResponse:
            return "SCSI Response";
        case EOpCode::LoginResponse:
            return "Login Response";
        case EOpCode::TextResponse:
            return "Text Response";
        case EOpCode::ScsiDataIn:
            return "Data-In";
        case EOpCode::LogoutResponse:
            return "Logout Response";
        case EOpCode::ReadyToTransfer:
            return "R2T";
        case EOpCode::Reject:
            return "Reject";
        default:
            return "unexpected opcode";
    }
}

// Reads a field in network byte order: 00 00 12 34 gives 4660. The casts come before the shifts
// because a first byte of 0x80 or more would not fit a signed int.
unsigned int Be32(const unsigned char* p) {
    return (static_cast<unsigned int>(p[0]) << 24) | (static_cast<unsigned int>(p[1]) << 16) |
           (static_cast<unsigned int>(p[2]) << 8) | p[3];
}

// Splits milliseconds into the two fields of timeval: 1500 becomes 1 s and 500000 us. Zero in both
// means to wait without limit.
void SetTimeout(int fd, int option, int timeoutMs) {
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// Writes the text format of Login and Text PDUs, where a zero byte ends each pair: SendTargets=All
// takes 15 characters and the zero, 16 bytes.
void AppendKeys(CGenericPdu& pdu, const std::list<SPair>& keys) {
    for (const auto& pair : keys) {
        const std::string text = pair.Key + "=" + pair.Value;
        pdu.AppendData(text.data(), text.size());
        const char zero = 0;
        pdu.AppendData(&zero, 1);
    }
}

std::list<SPair> KeysOf(const CGenericPdu& pdu) {
    std::list<SPair> keys;
    buf2pairsList(pdu.GetData(), static_cast<int>(pdu.GetDataLength()), keys);
    return keys;
}

}  // namespace

// Prints the header by byte offset, because the meaning of the later fields depends on the opcode;
// field40, for instance, is the buffer offset in both Data-In and R2T. A text too long for the
// buffer is cut, not overrun.
std::string DescribePdu(const CGenericPdu& pdu) {
    const unsigned char* h = pdu.GetBHS();
    char line[256];
    std::snprintf(line, sizeof(line),
                  "%s (opcode 0x%02x, flags 0x%02x, byte2 0x%02x, byte3 0x%02x, ITT %u, "
                  "field20 %u, StatSN %u, ExpCmdSN %u, MaxCmdSN %u, field36 %u, field40 %u, "
                  "field44 %u, data %zu bytes)",
                  OpcodeName(pdu.GetOpCode()), static_cast<unsigned>(pdu.GetOpCode()), h[1], h[2],
                  h[3], Be32(h + 16), Be32(h + 20), Be32(h + 24), Be32(h + 28), Be32(h + 32),
                  Be32(h + 36), Be32(h + 40), Be32(h + 44), pdu.GetDataLength());
    std::string text = line;
    // In a Login Response bytes 36 and 37 are the status class and detail, which field36 shows
    // only packed together with the bytes after them.
    if (pdu.GetOpCode() == EOpCode::LoginResponse) {
        text += " status class " + std::to_string(h[36]) + " detail " + std::to_string(h[37]);
    }
    return text;
}

CTestInitiator::CTestInitiator(int port, int timeoutMs, const std::string& host)
    : CTestInitiator(io::socket_dev_t::Connect(host, port), timeoutMs) {}

// Both constructors end here. The timeouts turn a silent target into an exception from Receive, so
// a test fails instead of hanging.
CTestInitiator::CTestInitiator(std::shared_ptr<io::socket_dev_t> device, int timeoutMs)
    : m_Device(std::move(device)) {
    // Each initiator object is a session of its own (a random-type ISID, RFC 3720 10.12.5),
    // unless a test sets the ISID of another.
    static std::atomic<unsigned int> s_Sessions{0};
    // Atomic, as tests may create initiators on several threads. Only the low 16 bits reach the
    // ISID: number 258 ends it in 01 02, and the values repeat after 65536 initiators in one
    // process.
    const unsigned int number = ++s_Sessions;
    m_Isid = {0x80,
              0x00,
              0x12,
              0x34,
              static_cast<unsigned char>(number >> 8),
              static_cast<unsigned char>(number)};
    SetTimeout(m_Device->GetNativeHandle(), SO_RCVTIMEO, timeoutMs);
    SetTimeout(m_Device->GetNativeHandle(), SO_SNDTIMEO, timeoutMs);
    // Sends small PDUs at once instead of letting TCP hold them back to fill a segment, which
    // would distort timings.
    const int one = 1;
    ::setsockopt(m_Device->GetNativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Applies from the next PDU on, in both directions. Login PDUs never carry digests, so this must
// wait until the last Login Response has been received.
void CTestInitiator::SetDigests(bool header, bool data) {
    m_HeaderDigest = header;
    m_DataDigest = data;
}

// Stays armed until a PDU with this opcode is sent, then works once; a second call before that
// replaces the first. The function gets the bytes as they go on the wire, digests included, and
// may change their number.
void CTestInitiator::MangleNextSend(EOpCode opcode,
                                    std::function<void(std::vector<unsigned char>&)> mangle) {
    m_MangleOpcode = opcode;
    m_Mangle = std::move(mangle);
}

// With no digests and nothing to mangle, the PDU is written straight to the socket. Otherwise it
// is first serialized into memory, since the digests belong between its parts: a 48-byte header
// with 8 bytes of data goes out as 48 + 4 + 8 + 4 = 64 bytes.
void CTestInitiator::Send(const std::shared_ptr<CGenericPdu>& pdu) {
    const bool mangle = m_Mangle && pdu->GetOpCode() == m_MangleOpcode;
    if (!m_HeaderDigest && !m_DataDigest && !mangle) {
        pdu->Serialize(m_Device);
        return;
    }
    auto plain = std::make_shared<io::mem_dev_t>();
    pdu->Serialize(plain);
    const auto& bytes = *plain->GetBuf();
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    // The header digest covers the basic header and the additional header segments together.
    const std::size_t header = CGenericPdu::kBhsSize + pdu->GetAHSLength();
    std::vector<unsigned char> wire(at, at + header);
    const auto appendDigest = [&wire](std::uint32_t digest) {
        unsigned char four[pdu::CCrc32c::kSize];
        pdu::CCrc32c::Store(digest, four);
        wire.insert(wire.end(), four, four + sizeof(four));
    };
    if (m_HeaderDigest) {
        appendDigest(pdu::CCrc32c::Compute(at, header));
    }
    wire.insert(wire.end(), at + header, at + bytes.size());
    // The digest runs over everything after the header, padding included. A PDU without data has
    // no data digest, even when data digests are on.
    if (m_DataDigest && pdu->GetDataLength() != 0) {
        appendDigest(pdu::CCrc32c::Compute(at + header, bytes.size() - header));
    }
    // Comes after the digests are computed, so they still describe the original bytes and a
    // changed byte shows up as a digest error.
    if (mangle) {
        m_Mangle(wire);
        m_Mangle = nullptr;
    }
    m_Device->write(wire.data(), wire.size());
}

// Bypasses digests, mangling and sequence numbers, so a test can send partial or malformed PDUs.
void CTestInitiator::SendBytes(const void* bytes, std::size_t count) {
    m_Device->write(bytes, count);
}

// With digests on, it rebuilds the PDU as it would look without them and parses that copy. A
// timeout, a closed connection, a parse error and a wrong digest all surface as one exception type
// with the cause in its text.
std::shared_ptr<CGenericPdu> CTestInitiator::Receive() {
    try {
        if (!m_HeaderDigest && !m_DataDigest) {
            return CGenericPdu::Unserialize(m_Device);
        }
        // Header, AHS and data without their digests, each digest checked as it comes.
        std::vector<unsigned char> plain(CGenericPdu::kBhsSize);
        m_Device->read(plain.data(), plain.size());
        // Byte 4 counts the additional header in words of four bytes, so 2 means 8 bytes. The next
        // three bytes are the data length without padding: 00 02 01 is 513.
        const std::size_t ahs = 4u * plain[4];
        const std::size_t data = static_cast<std::size_t>(plain[5]) << 16 |
                                 static_cast<std::size_t>(plain[6]) << 8 | plain[7];
        const auto readDigest = [this](const unsigned char* from, std::size_t count,
                                       const char* what) {
            unsigned char four[pdu::CCrc32c::kSize];
            m_Device->read(four, sizeof(four));
            if (pdu::CCrc32c::Load(four) != pdu::CCrc32c::Compute(from, count)) {
                throw exc::CRuntimeExc("Wrong [%1] digest.", what);
            }
        };
        plain.resize(plain.size() + ahs);
        if (ahs != 0) {
            m_Device->read(plain.data() + CGenericPdu::kBhsSize, ahs);
        }
        if (m_HeaderDigest) {
            readDigest(plain.data(), plain.size(), "header");
        }
        const std::size_t start = plain.size();
        // Data is padded to a multiple of four: 5 bytes take 8 on the wire. The outer remainder
        // keeps a length of 8 at 8 instead of 12.
        const std::size_t padded = data + (4 - data % 4) % 4;
        plain.resize(start + padded);
        if (padded != 0) {
            // The address is taken after the resize, which may have moved the buffer.
            m_Device->read(plain.data() + start, padded);
        }
        // Mirrors Send: the digest includes the padding and is absent when there is no data.
        if (m_DataDigest && data != 0) {
            readDigest(plain.data() + start, padded, "data");
        }
        auto buffer = std::make_shared<cnt::array_t<char>>(
            reinterpret_cast<const char*>(plain.data()), plain.size());
        // The length fields in the header are unchanged and do not count digests, so the ordinary
        // parser can read the rebuilt bytes.
        return CGenericPdu::Unserialize(std::make_shared<io::mem_dev_t>(buffer));
    } catch (const std::exception& e) {
        throw exc::CRuntimeExc("Initiator received no PDU: [%1].", e.what());
    }
}

// Reads and throws away whatever still arrives, so answers a test wants to see must be received
// before this. An orderly close and a reset both count as closed; only running out of time gives
// false.
bool CTestInitiator::WaitForClose(int timeoutMs) {
    // One fixed deadline for the whole call, so a target that keeps sending cannot extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char scratch[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return false;
        }
        pollfd poller{m_Device->GetNativeHandle(), POLLIN, 0};
        const int ready = ::poll(&poller, 1, static_cast<int>(left));
        if (ready == 0) {
            return false;
        }
        if (ready < 0) {
            // A signal is no sign of a close; the wait resumes with the time that is left.
            if (errno == EINTR) {
                continue;
            }
            return true;
        }
        const ssize_t n = ::recv(m_Device->GetNativeHandle(), scratch, sizeof(scratch), 0);
        if (n <= 0) {
            return true;
        }
    }
}

// Closes one direction only: the target sees the end of the stream, while its answers can still be
// received.
void CTestInitiator::CloseWrite() {
    ::shutdown(m_Device->GetNativeHandle(), SHUT_WR);
}

void CTestInitiator::Abort() {
    // Lingering for zero seconds makes the close below drop unsent data and send a reset instead
    // of an orderly end. The option has to be set before the close.
    linger abortive{1, 0};
    ::setsockopt(m_Device->GetNativeHandle(), SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    m_Device->close();
}

// Takes exactly the next PDU, so no other answer may be outstanding. The StatSN is noted only once
// the opcode has matched.
std::shared_ptr<CGenericPdu> CTestInitiator::ReceiveExpecting(EOpCode opcode, const char* what) {
    auto pdu = Receive();
    if (pdu->GetOpCode() != opcode) {
        throw exc::CRuntimeExc("Initiator expected [%1] but received [%2].", what,
                               DescribePdu(*pdu));
    }
    NoteStatSn(*pdu);
    return pdu;
}

// Keeps the number that later requests acknowledge: after an answer with StatSN 7, the next
// request carries ExpStatSN 8.
void CTestInitiator::NoteStatSn(const CGenericPdu& pdu) {
    switch (pdu.GetOpCode()) {
        case EOpCode::ScsiDataIn:
            if ((pdu.GetBHS()[1] & 0x01) == 0) {
                return;  // StatSN only counts with the S bit
            }
            break;
        case EOpCode::ReadyToTransfer:
            // An R2T shows the next StatSN without using it up; counting it would put the
            // acknowledgement one ahead.
            return;
        default:
            break;
    }
    m_ExpStatSn = Be32(pdu.GetBHS() + 24) + 1;
}

// Builds the request without sending it, so a test can alter it first. It is immediate, so it
// carries the current CmdSN without using it up. A tsih of 0 asks for a new session.
std::shared_ptr<CGenericPdu> CTestInitiator::MakeLoginRequest(const std::list<SPair>& keys,
                                                              unsigned short tsih,
                                                              unsigned char nextStage,
                                                              bool transit) {
    m_LoginSent = true;
    pdu::CLoginRequestData request(CGenericPdu::CreateNew());
    request.GetPdu()->GetBHS()[0] |= pdu::kImmediateBit;
    // The current stage is fixed at 1, operational negotiation, in bits 2 and 3, and the next
    // stage sits in the low two bits. A transit to stage 3, full feature, gives 0x80 + 0x04 + 0x03
    // = 0x87.
    request->Flags = static_cast<unsigned char>((transit ? pdu::kTransitBit : 0) | (1 << 2) |
                                                (nextStage & pdu::kNsgMask));
    std::memcpy(request->Isid, m_Isid.data(), m_Isid.size());
    request->Tsih = tsih;
    request->InitiatorTaskTag = m_NextTag++;
    request->Cid = m_Cid;
    request->CmdSn = m_CmdSn;
    request->ExpStatSn = m_ExpStatSn;
    AppendKeys(*request.GetPdu(), keys);
    return request.GetPdu();
}

// One request and one response: further rounds, if the target wants them, are up to the caller. A
// nonzero status class raises, redirection included, so a returned result always means success.
SLoginResult CTestInitiator::Login(const std::list<SPair>& keys,
                                   unsigned short tsih,
                                   unsigned char nextStage) {
    std::list<SPair> named = keys;
    // The name is added only to the object's first Login Request, and only if the caller gave
    // none. A request built earlier with MakeLoginRequest counts as the first, even if the caller
    // left the name out on purpose.
    if (!m_LoginSent && std::none_of(keys.begin(), keys.end(), [](const SPair& pair) {
            return pair.Key == "InitiatorName";
        })) {
        named.push_front({"InitiatorName", kInitiatorName});
    }
    Send(MakeLoginRequest(named, tsih, nextStage));
    SLoginResult result;
    result.pdu = ReceiveExpecting(EOpCode::LoginResponse, "Login Response");
    pdu::CPacket<pdu::SLoginResponseHeader, EOpCode::LoginResponse> response(result.pdu);
    if (static_cast<unsigned char>(response->StatusClass) != 0) {
        throw exc::CRuntimeExc("Login refused: [%1].", DescribePdu(*result.pdu));
    }
    result.keys = KeysOf(*result.pdu);
    result.tsih = response->Tsih;
    result.statSn = response->StatSn;
    result.expCmdSn = response->ExpCmdSn;
    result.maxCmdSn = response->MaxCmdSn;
    m_Tsih = result.tsih;
    return result;
}

SLoginResult CTestInitiator::LoginDiscovery() {
    return Login({{"InitiatorName", "iqn.2026-01.org.example:test"},
                  {"SessionType", "Discovery"},
                  {"HeaderDigest", "None"},
                  {"DataDigest", "None"},
                  {"MaxRecvDataSegmentLength", "262144"}});
}

SLoginResult CTestInitiator::LoginNormalWithDigests(const std::string& target,
                                                    const std::string& headerDigest,
                                                    const std::string& dataDigest) {
    SLoginResult result = Login({{"InitiatorName", "iqn.2026-01.org.example:test"},
                                 {"SessionType", "Normal"},
                                 {"TargetName", target},
                                 {"HeaderDigest", headerDigest},
                                 {"DataDigest", dataDigest},
                                 {"MaxRecvDataSegmentLength", "262144"}});
    // The target's answer decides, not the offer: if CRC32C,None is offered and None comes back,
    // the digest stays off. A key missing from the answer leaves it off too.
    bool header = false;
    bool data = false;
    for (const SPair& pair : result.keys) {
        header = header || (pair.Key == "HeaderDigest" && pair.Value == "CRC32C");
        data = data || (pair.Key == "DataDigest" && pair.Value == "CRC32C");
    }
    SetDigests(header, data);
    return result;
}

SLoginResult CTestInitiator::LoginNormal(const std::string& target) {
    return Login({{"InitiatorName", "iqn.2026-01.org.example:test"},
                  {"SessionType", "Normal"},
                  {"TargetName", target},
                  {"HeaderDigest", "None"},
                  {"DataDigest", "None"},
                  {"MaxRecvDataSegmentLength", "262144"}});
}

// Not immediate, so it uses up a CmdSN. The reserved transfer tag marks the start of a new text
// exchange, and only the keys of the first response are returned.
std::list<SPair> CTestInitiator::SendTargets(const std::string& value) {
    pdu::CTextRequestPacket request(CGenericPdu::CreateNew());
    request->Flags = pdu::kFinalBit;
    request->InitiatorTaskTag = m_NextTag++;
    request->TargetTransferTag = pdu::kReservedTag;
    request->CmdSn = m_CmdSn++;
    request->ExpStatSn = m_ExpStatSn;
    AppendKeys(*request.GetPdu(), {{"SendTargets", value}});
    Send(request.GetPdu());
    return KeysOf(*ReceiveExpecting(EOpCode::TextResponse, "Text Response"));
}

// Sends a ping and waits for its answer, which must be the next PDU to arrive.
std::shared_ptr<CGenericPdu> CTestInitiator::Nop(bool immediate) {
    pdu::CNopOutPacket request(CGenericPdu::CreateNew());
    if (immediate) {
        request.GetPdu()->GetBHS()[0] |= pdu::kImmediateBit;
    }
    request->Flags = pdu::kFinalBit;
    const unsigned int tag = m_NextTag++;
    unsigned char* bhs = request.GetPdu()->GetBHS();
    const unsigned char tagBytes[4] = {
        static_cast<unsigned char>(tag >> 24), static_cast<unsigned char>(tag >> 16),
        static_cast<unsigned char>(tag >> 8), static_cast<unsigned char>(tag)};
    // Writes the task tag in network byte order at offset 16; the four 0xff bytes after it are the
    // reserved transfer tag, which marks a ping started by the initiator.
    std::memcpy(bhs + 16, tagBytes, 4);
    std::memset(bhs + 20, 0xff, 4);
    // With m_CmdSn at 5, both kinds send 5; the immediate one leaves it at 5, the other moves it
    // to 6.
    request->CmdSn = immediate ? m_CmdSn : m_CmdSn++;
    request->ExpStatSn = m_ExpStatSn;
    Send(request.GetPdu());
    return ReceiveExpecting(EOpCode::NopIn, "NOP-In");
}

// Returns once the target has answered, but leaves the socket open, so a test can then watch the
// target close it.
void CTestInitiator::Logout() {
    pdu::CLogoutRequestPacket request(CGenericPdu::CreateNew());
    request.GetPdu()->GetBHS()[0] |= pdu::kImmediateBit;
    request->Flags = pdu::kFinalBit;  // reason 0: close the session
    request->InitiatorTaskTag = m_NextTag++;
    request->CmdSn = m_CmdSn;
    request->ExpStatSn = m_ExpStatSn;
    Send(request.GetPdu());
    ReceiveExpecting(EOpCode::LogoutResponse, "Logout Response");
}

// Takes the CmdSN while building, so non-immediate commands should be sent in the order they were
// built.
std::shared_ptr<CGenericPdu> CTestInitiator::MakeScsiCommand(const SScsiRequest& request,
                                                             unsigned int tag) {
    const bool write = !request.writeData.empty();
    pdu::CScsiRequestData command(CGenericPdu::CreateNew());
    if (request.immediate) {
        command.GetPdu()->GetBHS()[0] |= pdu::kImmediateBit;
    }
    // The final bit says that no unsolicited Data-Out follows, so data beyond the immediate part
    // waits for an R2T. The lowest bits ask for simple ordering. A read gets 0x80 + 0x40 + 0x01 =
    // 0xC1, a write 0xA1.
    command->Flags = static_cast<unsigned char>(pdu::kFinalBit | (request.read ? 0x40 : 0) |
                                                (write ? pdu::kWriteBit : 0) | 0x01);
    command->Lun = request.lun;
    command->InitiatorTaskTag = tag;
    command->ExpectedDataTransferLength = request.expectedLength;
    command->CmdSn = request.immediate ? m_CmdSn : m_CmdSn++;
    command->ExpStatSn = m_ExpStatSn;
    std::memcpy(command->Cdb, request.cdb.data(), std::min<std::size_t>(request.cdb.size(), 16));
    // Limited to the data there is: 65536 immediate bytes asked for with 4096 to write sends 4096.
    const std::size_t immediateBytes = std::min(request.immediateBytes, request.writeData.size());
    if (immediateBytes != 0) {
        command.AppendData(request.writeData.data(), immediateBytes);
    }
    return command.GetPdu();
}

// Handles one PDU of a running command and returns true when that command has its status. Scsi and
// ScsiPipelined call it until then; R2Ts are answered in here, so a single call may send many
// PDUs.
bool CTestInitiator::TakeScsiPdu(const SScsiRequest& request,
                                 unsigned int tag,
                                 const std::shared_ptr<CGenericPdu>& received,
                                 SScsiResult& result) {
    if (!request.keepData) {
        result.pdus.clear();  // only the last PDU is kept
    }
    result.pdus.push_back(received);
    const unsigned char* h = received->GetBHS();
    switch (received->GetOpCode()) {
        case EOpCode::ReadyToTransfer: {
            pdu::CPacket<pdu::SReadyToTransferHeader, EOpCode::ReadyToTransfer> r2t(received);
            const unsigned int offset = r2t->BufferOffset;
            const unsigned int length = r2t->DesiredDataTransferLength;
            // The offset is tested first, so the subtraction cannot wrap, and offset plus length
            // is never formed, as that sum could overflow. With 8192 bytes to write, offset 4096
            // and length 8192 fail because only 4096 remain.
            if (r2t->InitiatorTaskTag != tag || offset > request.writeData.size() ||
                length > request.writeData.size() - offset) {
                throw exc::CRuntimeExc("Initiator received an R2T it cannot answer: [%1].",
                                       DescribePdu(*received));
            }
            // Data-Out PDUs are numbered from zero again for each R2T.
            unsigned int dataSn = 0;
            // Cuts the requested range into pieces: 20000 bytes with a dataOutSegment of 8192 go
            // as 8192, 8192 and 3616, and only the last has the final bit. The dataOutSegment must
            // not be zero, or the loop would make no progress.
            for (unsigned int done = 0; done < length;) {
                const unsigned int piece = static_cast<unsigned int>(
                    std::min<std::size_t>(length - done, request.dataOutSegment));
                pdu::CScsiDataOutPacket out(CGenericPdu::CreateNew());
                out->Flags = (done + piece == length) ? pdu::kFinalBit : 0;
                out->Lun = request.lun;
                out->InitiatorTaskTag = tag;
                // Returned unchanged, so that the target can match the data to its R2T.
                out->TargetTransferTag = r2t->TargetTransferTag;
                out->ExpStatSn = m_ExpStatSn;
                out->DataSn = dataSn++;
                out->BufferOffset = offset + done;
                out.AppendData(request.writeData.data() + offset + done, piece);
                Send(out.GetPdu());
                done += piece;
            }
            return false;
        }
        case EOpCode::ScsiDataIn: {
            pdu::CScsiDataInPacket in(received);
            const std::size_t offset = in->BufferOffset;
            // Counted even when the bytes are not kept, so large reads can be checked for length
            // without holding them.
            result.dataInBytes += in.GetDataLength();
            if (request.keepData && in.GetDataLength() != 0) {
                // Data goes to its own offset, so the buffer only grows and a gap left by a PDU
                // still to come reads as zeros.
                if (result.dataIn.size() < offset + in.GetDataLength()) {
                    result.dataIn.resize(offset + in.GetDataLength());
                }
                std::memcpy(result.dataIn.data() + offset, in.GetData(), in.GetDataLength());
            }
            // The S bit means this Data-In also carries the status. No SCSI Response follows, so
            // waiting for one would end in a timeout.
            if ((h[1] & 0x01) != 0) {
                NoteStatSn(*received);
                result.status = in->Status;
                result.flags = h[1];
                result.residual = in->ResidualCount;
                result.statSn = in->StatSn;
                return true;
            }
            return false;
        }
        case EOpCode::ScsiResponse: {
            NoteStatSn(*received);
            pdu::CPacket<pdu::SScsiResponseHeader, EOpCode::ScsiResponse> response(received);
            if (response->InitiatorTaskTag != tag) {
                throw exc::CRuntimeExc("Initiator received a response for another task: [%1].",
                                       DescribePdu(*received));
            }
            result.status = response->Status;
            result.flags = h[1];
            result.residual = response->ResidualCount;
            result.expDataSn = response->ExpDataSn;
            result.statSn = response->StatSn;
            // The first two bytes are the length of the sense data and are skipped: 20 bytes of
            // data give 18 in sense.
            if (received->GetDataLength() > 2) {
                result.sense.assign(received->GetData() + 2,
                                    received->GetData() + received->GetDataLength());
            }
            return true;
        }
        case EOpCode::Reject:  // kept in result.pdus; the command's own answer follows
            NoteStatSn(*received);
            return false;
        default:
            throw exc::CRuntimeExc("Initiator received [%1] during a SCSI command.",
                                   DescribePdu(*received));
    }
}

// Returns without waiting; the caller receives the answers itself and finds them by this tag.
unsigned int CTestInitiator::SendScsi(const SScsiRequest& request) {
    const unsigned int tag = m_NextTag++;
    Send(MakeScsiCommand(request, tag));
    return tag;
}

SScsiResult CTestInitiator::Scsi(const SScsiRequest& request) {
    const unsigned int tag = m_NextTag++;
    Send(MakeScsiCommand(request, tag));
    SScsiResult result;
    // The loop has no body because receiving, answering R2Ts and collecting data all happen in its
    // condition.
    while (!TakeScsiPdu(request, tag, Receive(), result)) {
    }
    return result;
}

// Keeps as many commands in flight as the target's window allows. The maxCmdSn passed in must be
// the latest one seen, for example from the login result. Results stand in the order of the
// requests, whatever order the answers come in.
std::vector<SScsiResult> CTestInitiator::ScsiPipelined(const std::vector<SScsiRequest>& requests,
                                                       unsigned int maxCmdSn) {
    std::vector<SScsiResult> results(requests.size());
    std::map<unsigned int, std::size_t> open;  // task tag -> request
    std::size_t sent = 0;
    std::size_t done = 0;
    while (done < requests.size()) {
        // Only CmdSNs up to the last MaxCmdSN seen (RFC 3720, section 3.2.2.1).
        while (sent < requests.size() && static_cast<int>(maxCmdSn - m_CmdSn) >= 0) {
            const unsigned int tag = m_NextTag++;
            // Recorded before the send, so the answer's tag leads back to the request and its
            // result slot.
            open[tag] = sent;
            Send(MakeScsiCommand(requests[sent++], tag));
        }
        const std::shared_ptr<CGenericPdu> received = Receive();
        const unsigned int windowEnd = Be32(received->GetBHS() + 32);
        // The signed difference stays right when the numbers wrap: 2 after 0xfffffffe is 4 ahead.
        // The window only moves forward; an older, smaller value is ignored.
        if (static_cast<int>(windowEnd - maxCmdSn) > 0) {
            maxCmdSn = windowEnd;
        }
        const unsigned int tag = Be32(received->GetBHS() + 16);
        const auto it = open.find(tag);
        // A PDU that belongs to no running command, such as a ping from the target, ends the run
        // with an exception.
        if (it == open.end()) {
            throw exc::CRuntimeExc("Initiator received a PDU for no open task: [%1].",
                                   DescribePdu(*received));
        }
        if (TakeScsiPdu(requests[it->second], tag, received, results[it->second])) {
            // Once removed, a second answer with the same tag is reported as belonging to no open
            // task.
            open.erase(it);
            ++done;
        }
    }
    return results;
}

// Reads a header field in network byte order for the tests. The offset may be at most 44, as the
// basic header has 48 bytes.
unsigned int Field32(const pdu::CGenericPdu& pdu, std::size_t offset) {
    const unsigned char* h = pdu.GetBHS() + offset;
    return (static_cast<unsigned int>(h[0]) << 24) | (static_cast<unsigned int>(h[1]) << 16) |
           (static_cast<unsigned int>(h[2]) << 8) | h[3];
}

// The 16-byte READ and WRITE layout: the address in bytes 2 to 9, the block count in 10 to 13,
// both with the highest byte first, the rest zero. LBA 0x1234 puts 0x12 in byte 8 and 0x34 in byte
// 9.
std::vector<unsigned char> Cdb16(unsigned char opcode, std::uint64_t lba, unsigned int blocks) {
    std::vector<unsigned char> cdb(16, 0);
    cdb[0] = opcode;
    for (int i = 0; i < 8; ++i) {
        cdb[2 + i] = static_cast<unsigned char>(lba >> (56 - 8 * i));
    }
    for (int i = 0; i < 4; ++i) {
        cdb[10 + i] = static_cast<unsigned char>(blocks >> (24 - 8 * i));
    }
    return cdb;
}

// The byte count must fit 32 bits. Any status other than GOOD raises, so the caller gets either a
// full buffer or an exception.
std::vector<char> CTestInitiator::Read16(unsigned long lun,
                                         std::uint64_t lba,
                                         unsigned int blocks,
                                         unsigned int blockSize) {
    SScsiRequest request;
    request.lun = lun;
    request.cdb = Cdb16(0x88, lba, blocks);
    request.expectedLength = blocks * blockSize;
    request.read = true;
    SScsiResult result = Scsi(request);
    if (result.status != 0) {
        throw exc::CRuntimeExc("READ (16) at LBA [%1] answered with status [%2].", lba,
                               static_cast<int>(result.status));
    }
    // Makes the result exactly as long as asked for; bytes the target did not deliver read as
    // zeros.
    result.dataIn.resize(request.expectedLength);
    return result.dataIn;
}

// The data should be a whole number of blocks: the division drops a remainder, so 1000 bytes would
// name one block of 512 but announce 1000.
void CTestInitiator::Write16(unsigned long lun,
                             std::uint64_t lba,
                             const std::vector<char>& data,
                             unsigned int blockSize) {
    SScsiRequest request;
    request.lun = lun;
    request.cdb = Cdb16(0x8a, lba, static_cast<unsigned int>(data.size() / blockSize));
    request.expectedLength = static_cast<unsigned int>(data.size());
    request.writeData = data;
    // Up to 64 KiB travels with the command and the rest follows on R2T: of 200000 bytes, 65536 go
    // at once and 134464 later.
    request.immediateBytes = std::min<std::size_t>(data.size(), 65536);
    SScsiResult result = Scsi(request);
    if (result.status != 0) {
        throw exc::CRuntimeExc("WRITE (16) at LBA [%1] answered with status [%2].", lba,
                               static_cast<int>(result.status));
    }
}

// Linux lists one directory per thread here, the caller's included; the names with a leading dot
// are not threads. Returns 0 when the directory cannot be opened.
int CountThreads() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        ::closedir(dir);
    }
    return count;
}

// Linux keeps at most 15 characters of a thread's name, so a longer prefix matches nothing.
int CountThreadsNamed(const std::string& prefix) {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            // A thread may end between the listing and this open. The name then stays empty and
            // does not match a prefix that has text.
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.compare(0, prefix.size(), prefix) == 0) {
                ++count;
            }
        }
        ::closedir(dir);
    }
    return count;
}

int FindAcceptedSocket(int localPort, const std::string& peer) {
    // The kernel's table names the socket's inode; the descriptor is then found by its link
    // text alone, so that no descriptor another thread may be closing is touched.
    const std::size_t colon = peer.rfind(':');
    in_addr peerAddress{};
    if (colon == std::string::npos ||
        ::inet_pton(AF_INET, peer.substr(0, colon).c_str(), &peerAddress) != 1) {
        return -1;
    }
    char local[32];
    char remote[32];
    std::snprintf(local, sizeof(local), "0100007F:%04X", static_cast<unsigned int>(localPort));
    std::snprintf(remote, sizeof(remote), "%08X:%04X",
                  static_cast<unsigned int>(peerAddress.s_addr),
                  static_cast<unsigned int>(std::stoi(peer.substr(colon + 1))));
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::string inode;
    std::getline(table, line);  // the heading
    while (inode.empty() && std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            node;
        // Both ends must match in this order. When the client runs in the same process, its own
        // socket is listed too, with the two addresses swapped.
        if (from == local && to == remote) {
            inode = node;
        }
    }
    if (inode.empty()) {
        return -1;
    }
    const std::string link = "socket:[" + inode + "]";
    int found = -1;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            char target[64] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
            // The link text comes without a closing zero, so its length is taken from the return
            // value. A descriptor closed in the meantime gives -1 and is passed over.
            if (n > 0 && link == std::string(target, static_cast<std::size_t>(n))) {
                found = std::atoi(entry->d_name);
                break;
            }
        }
        ::closedir(dir);
    }
    return found;
}

}  // namespace iscsilib::e2e

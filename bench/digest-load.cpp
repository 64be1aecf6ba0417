// Sequential READ (16) or WRITE (16) load on one iSCSI LUN with a fixed number of commands in
// flight, for bench/digest-bench.sh. bench/iscsi-load.c (libiscsi) offers neither data digests
// nor more than one R2T outstanding, so this is a small initiator of its own: one thread, one
// connection, a poll loop. It logs in offering exactly the keys asked for (CRC32C header and data
// digests, InitialR2T, ImmediateData, FirstBurstLength, MaxOutstandingR2T) and ends with exit
// status 2 when the target settles on anything else, so that a row measures what it says. It
// reads the unit's capacity, keeps DEPTH commands of BYTES each outstanding for SECONDS
// (wrapping at the end of the unit), waits for the last ones and prints one line:
//   ops N bytes N seconds S iops N mbs N
// (mbs in 10^6 bytes per second), then the negotiated keys on a second line. Writes send
// immediate data, unsolicited Data-Out up to FirstBurstLength and Data-Out for every R2T as
// the keys allow. Every digest received is checked (with the library's CRC32C), every Data-In
// must arrive in order, and any status but GOOD, a Reject, a lost connection or 10 s without a
// completion ends it with exit status 1. With -V each block written carries its LBA and each
// block read is checked against it.
//   digest-load -o read|write -m DEPTH -b BYTES (-t SECONDS | -n OPS) [-H] [-D] [-r yes|no]
//               [-i yes|no] [-f FIRST-BURST] [-R MAX-OUTSTANDING-R2T] [-V]
//               iscsi://HOST:PORT/IQN/LUN
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "iscsilib/pdu/Crc32c.h"

namespace {

using iscsilib::pdu::CCrc32c;

// Length of the basic header segment (BHS) that starts a PDU in either direction.
constexpr std::size_t kBhs = 48;
// The reserved tag value: as a target transfer tag it marks unsolicited Data-Out, and in a NOP-In
// it means that no answer is wanted.
constexpr std::uint32_t kNoTag = 0xffffffffu;
constexpr std::uint32_t kOurMaxRecv = 262144;  // MaxRecvDataSegmentLength we declare
constexpr std::uint32_t kMaxBurst = 262144;    // MaxBurstLength we offer

// Opcodes take the low six bits of byte 0, so received ones are masked with 0x3f. Requests sent as
// immediate have 0x40 added.
enum : unsigned char {
    kNopOut = 0x00,
    kScsiCommand = 0x01,
    kLoginRequest = 0x03,
    kLogoutRequest = 0x06,
    kDataOut = 0x05,
    kNopIn = 0x20,
    kScsiResponse = 0x21,
    kLoginResponse = 0x23,
    kDataIn = 0x25,
    kLogoutResponse = 0x26,
    kR2t = 0x31,
    kAsyncMessage = 0x32,
    kReject = 0x3f,
};

// Ends the run with exit status 1 through the handler in main. Bad arguments and unwanted keys
// leave with status 2 instead, without this type.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& what) {
    throw Failure(what);
}

double Now() {
    // The steady clock, so that setting the system time cannot bend a deadline or the measured
    // rate.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Big-endian, as iSCSI and SCSI fields are, and byte by byte, so that p needs no alignment.
std::uint32_t Get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void Put32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void Put64(unsigned char* p, std::uint64_t v) {
    Put32(p, static_cast<std::uint32_t>(v >> 32));
    Put32(p + 4, static_cast<std::uint32_t>(v));
}

// Serial number arithmetic (RFC 1982) on 32 bits: a after b.
bool After(std::uint32_t a, std::uint32_t b) {
    // The unsigned difference wraps, so the order survives an overflow: a = 1 and b = 0xffffffff
    // differ by 2, hence a is after b. Equal numbers give false.
    return static_cast<std::int32_t>(a - b) > 0;
}

std::size_t Padding(std::size_t length) {
    // Data segments are filled up to a multiple of 4: length 5 gives 3. The outer remainder turns
    // the 4 that length 8 would give into 0.
    return (4 - length % 4) % 4;
}

struct Options {
    bool write = false;
    unsigned depth = 1;
    std::uint32_t bytes = 4096;
    double seconds = 3;
    // Not 0: the run ends after this many commands and seconds is ignored.
    std::uint64_t ops = 0;
    bool headerDigest = false;
    bool dataDigest = false;
    bool initialR2t = true;
    bool immediateData = true;
    std::uint32_t firstBurst = 65536;
    std::uint32_t maxOutstandingR2t = 1;
    bool verify = false;
    std::string host;
    std::string port;
    std::string target;
    unsigned lun = 0;
};

// What the login settled on.
struct Keys {
    bool headerDigest = false;
    bool dataDigest = false;
    bool initialR2t = true;
    bool immediateData = true;
    std::uint32_t firstBurst = 65536;
    std::uint32_t maxBurst = 262144;
    std::uint32_t maxOutstandingR2t = 1;
    std::uint32_t targetMaxRecv = 8192;  // what the target declared it receives
};

// One PDU waiting to be written: its header (with digest) here, its data segment by reference
// to a buffer that outlives the write, then the padding and the data digest.
struct OutPdu {
    // The 4 bytes after the BHS hold the header digest; headLength says whether they are sent.
    unsigned char head[kBhs + 4];
    std::size_t headLength = kBhs;
    // Not owned. It points into m_Pattern or a command's buffer, so neither may be reallocated
    // while the PDU waits in m_Out.
    const unsigned char* data = nullptr;
    std::size_t dataLength = 0;
    // At most 3 bytes of padding followed by the 4 of the data digest.
    unsigned char tail[3 + 4] = {};
    std::size_t tailLength = 0;
};

// One slot of the queue depth, used again for command after command. It is active from being
// issued until Complete; done is set there and stays set until the slot's next command. The buffer
// is kept between commands, to save an allocation for each.
struct Command {
    bool active = false;
    std::uint32_t tag = 0;
    std::uint64_t lba = 0;
    std::uint32_t length = 0;
    bool write = false;
    bool read = false;
    std::vector<unsigned char> buffer;  // Data-In lands here; in -V mode also the write's data
    // Start of the whole command's data, not of the next piece, so an offset from an R2T can be
    // added to it directly.
    const unsigned char* writeData = nullptr;
    std::uint32_t received = 0;    // Data-In bytes so far
    std::uint32_t nextDataSn = 0;  // of the next Data-In
    bool done = false;
    unsigned char status = 0;
};

// Methods must run in the order Connect, Login, ReadCapacity, Run, Logout: Login makes the socket
// non-blocking, which Service relies on, and ReadCapacity finds the block size that Run divides
// by. Output goes from Issue through SendScsi and Queue into m_Out, which Flush writes. Input goes
// from Service through Consume to HeaderDone and PduDone, which may queue more output in turn. All
// of this happens on the calling thread, so there are no locks.
class Initiator {
public:
    explicit Initiator(const Options& options) : m_Options(options) {}
    ~Initiator() {
        if (m_Fd >= 0) {
            ::close(m_Fd);
        }
    }

    void Connect();
    void Login();
    void ReadCapacity();
    void Run();
    void Logout();

    const Keys& NegotiatedKeys() const { return m_Keys; }
    std::uint64_t Done() const { return m_Done; }
    double Elapsed() const { return m_Elapsed; }

private:
    // The raw exchange of the login phase: blocking, without digests.
    void WriteAll(const void* bytes, std::size_t count);
    void ReadAll(void* bytes, std::size_t count);

    void Queue(OutPdu&& pdu);
    // Fills the header digest and the padding and data digest of a PDU whose BHS is written.
    void Seal(OutPdu& pdu);
    void Flush();
    void Service(int timeoutMs);
    void Consume(std::size_t count);
    void HeaderDone();
    void PduDone();

    bool Issue(Command& command, std::uint64_t lba, std::uint32_t length, bool write);
    void SendScsi(Command& command, const unsigned char cdb[16]);
    void SendDataOut(Command& command,
                     std::uint32_t ttt,
                     std::uint32_t offset,
                     std::uint32_t length);
    void Complete(Command& command, unsigned char status);
    Command& Lookup(std::uint32_t tag, const char* what);
    void NoteWindow(const unsigned char* bhs);
    void FillPattern(Command& command);
    void CheckPattern(const Command& command) const;

    Options m_Options;
    Keys m_Keys;
    int m_Fd = -1;
    // The number the next command will carry. m_MaxCmdSn is the highest one the target accepts at
    // present.
    std::uint32_t m_CmdSn = 1;
    std::uint32_t m_MaxCmdSn = 1;
    // One past the last status number received; outgoing PDUs carry it as the acknowledgement of
    // that status.
    std::uint32_t m_ExpStatSn = 0;
    std::uint32_t m_NextTag = 1;
    std::uint32_t m_BlockSize = 512;
    std::uint64_t m_Blocks = 0;

    // Must not be resized while a command is in flight: tags hold slot indexes, and m_DataInFor
    // and m_Dest point into the slots.
    std::vector<Command> m_Commands;
    std::vector<unsigned char> m_Pattern;  // what every write sends without -V

    std::deque<OutPdu> m_Out;
    std::size_t m_OutSent = 0;  // bytes of m_Out.front() written

    // The PDU being received: header, AHS and header digest, then the data segment straight
    // into where it belongs, then padding and data digest.
    enum class Stage { Header, HeaderRest, Data, Tail };
    std::vector<unsigned char> m_ReceiveBuffer = std::vector<unsigned char>(256 * 1024);
    Stage m_Stage = Stage::Header;
    // Room for the BHS, an AHS and the header digest. The AHS length is a one-byte count of 4-byte
    // words, so an AHS has at most 255 * 4 = 1020 bytes.
    unsigned char m_Head[kBhs + 1024 + 4] = {};
    std::size_t m_HeadLength = 0;
    std::size_t m_HeadWanted = kBhs;
    std::uint32_t m_DataLength = 0;
    unsigned char* m_Dest = nullptr;
    std::size_t m_DataFilled = 0;
    std::vector<unsigned char> m_Small;  // data of PDUs other than Data-In
    unsigned char m_Tail[3 + 4] = {};
    std::size_t m_TailLength = 0;
    std::size_t m_TailWanted = 0;
    CCrc32c m_DataCrc;
    // The command a Data-In belongs to, found by HeaderDone and used by PduDone; null for other
    // PDUs.
    Command* m_DataInFor = nullptr;
    bool m_LoggedOut = false;

    std::uint64_t m_Issued = 0;
    std::uint64_t m_Done = 0;
    unsigned m_InFlight = 0;
    bool m_Stopping = false;
    double m_Elapsed = 0;
};

void Initiator::Connect() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(m_Options.host.c_str(), m_Options.port.c_str(), &hints, &found) != 0) {
        Fail("cannot resolve " + m_Options.host);
    }
    // A name can resolve to several addresses, IPv6 and IPv4 say; the first that accepts a
    // connection is kept.
    for (addrinfo* a = found; a != nullptr && m_Fd < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            m_Fd = fd;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (m_Fd < 0) {
        Fail("cannot connect to " + m_Options.host + ":" + m_Options.port);
    }
    // Without TCP_NODELAY a small PDU could be held back until earlier data is acknowledged, and
    // the measured latency would include that wait.
    const int one = 1;
    ::setsockopt(m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Bounds the blocking calls of the login at 10 s. Once Login makes the socket non-blocking,
    // the deadlines of the loops around Service take over.
    timeval tv{10, 0};
    ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(m_Fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void Initiator::WriteAll(const void* bytes, std::size_t count) {
    const auto* at = static_cast<const char*>(bytes);
    while (count != 0) {
        // MSG_NOSIGNAL turns a connection closed by the target into an error reported here,
        // instead of a SIGPIPE that kills the process.
        const ssize_t n = ::send(m_Fd, at, count, MSG_NOSIGNAL);
        if (n <= 0) {
            Fail(std::string("send: ") + std::strerror(errno));
        }
        at += n;
        count -= static_cast<std::size_t>(n);
    }
}

void Initiator::ReadAll(void* bytes, std::size_t count) {
    auto* at = static_cast<char*>(bytes);
    while (count != 0) {
        // recv may return part of what was asked for, so the loop goes on until count bytes have
        // arrived. 0 means that the target closed the connection.
        const ssize_t n = ::recv(m_Fd, at, count, 0);
        if (n <= 0) {
            Fail(n == 0 ? "the target closed the connection"
                        : std::string("recv: ") + std::strerror(errno));
        }
        at += n;
        count -= static_cast<std::size_t>(n);
    }
}

// Offers all the keys in the first request and then sends empty ones until the target agrees to
// enter the full feature phase, for at most 8 rounds. The answers are gathered over the rounds and
// compared with the options at the end.
void Initiator::Login() {
    const char* yesNo[] = {"No", "Yes"};
    const std::string digestH = m_Options.headerDigest ? "CRC32C" : "None";
    const std::string digestD = m_Options.dataDigest ? "CRC32C" : "None";
    const std::vector<std::pair<std::string, std::string>> offered = {
        {"InitiatorName", "iqn.2026-12.org.example:digest-load"},
        {"SessionType", "Normal"},
        {"TargetName", m_Options.target},
        {"HeaderDigest", digestH},
        {"DataDigest", digestD},
        {"InitialR2T", yesNo[m_Options.initialR2t]},
        {"ImmediateData", yesNo[m_Options.immediateData]},
        {"MaxRecvDataSegmentLength", std::to_string(kOurMaxRecv)},
        {"MaxBurstLength", std::to_string(kMaxBurst)},
        {"FirstBurstLength", std::to_string(m_Options.firstBurst)},
        {"MaxOutstandingR2T", std::to_string(m_Options.maxOutstandingR2t)},
        {"ErrorRecoveryLevel", "0"},
    };
    std::string text;
    for (const auto& [key, value] : offered) {
        text += key + "=" + value;
        // A NUL ends each pair in iSCSI text. It has to be appended by itself, as a C string would
        // stop before it.
        text.push_back('\0');
    }
    std::map<std::string, std::string> answered;
    bool first = true;
    for (int round = 0; round < 8; ++round) {
        unsigned char bhs[kBhs] = {};
        bhs[0] = kLoginRequest | 0x40;
        bhs[1] = 0x80 | (1 << 2) | 3;  // transit, operational stage -> full feature
        const std::uint32_t length = first ? static_cast<std::uint32_t>(text.size()) : 0;
        Put32(bhs + 4, length);  // byte 4 (AHS length) stays 0
        const unsigned char isid[6] = {0x80, 0x00, 0x21, 0x21, 0x00, 0x01};
        std::memcpy(bhs + 8, isid, sizeof(isid));
        Put32(bhs + 16, m_NextTag++);
        Put32(bhs + 24, m_CmdSn);
        Put32(bhs + 28, m_ExpStatSn);
        WriteAll(bhs, kBhs);
        if (length != 0) {
            std::vector<char> data(text.begin(), text.end());
            // Padding follows the data on the wire but is not counted in the length field above.
            data.resize(data.size() + Padding(data.size()), 0);
            WriteAll(data.data(), data.size());
        }
        first = false;
        unsigned char in[kBhs];
        ReadAll(in, kBhs);
        if ((in[0] & 0x3f) != kLoginResponse) {
            Fail("the target answered the login with opcode " + std::to_string(in[0] & 0x3f));
        }
        // The mask drops byte 4, the AHS length, from the 24-bit data length. The padding is read
        // along with the data, or the next header would be read from the wrong place.
        const std::size_t dataLength = Get32(in + 4) & 0xffffff;
        std::vector<char> data(dataLength + Padding(dataLength));
        if (in[4] != 0) {
            Fail("a Login Response with an AHS");
        }
        if (!data.empty()) {
            ReadAll(data.data(), data.size());
        }
        if (in[36] != 0) {
            Fail("login refused: status class " + std::to_string(in[36]) + " detail " +
                 std::to_string(in[37]));
        }
        // Walks the NUL-separated pairs: in "A=1" NUL "B=2" NUL the first ends at 3 and the next
        // starts at 4. A last pair without its NUL ends at dataLength, and text without "=" is
        // passed over.
        for (std::size_t at = 0; at < dataLength;) {
            const std::size_t end = std::find(data.begin() + static_cast<long>(at),
                                              data.begin() + static_cast<long>(dataLength), '\0') -
                                    data.begin();
            const std::string pair(data.data() + at, end - at);
            const std::size_t equals = pair.find('=');
            if (equals != std::string::npos) {
                answered[pair.substr(0, equals)] = pair.substr(equals + 1);
            }
            at = end + 1;
        }
        // The target's numbers are taken over after each response: its status number plus one is
        // expected next, and the command number it expects is the one sent next.
        m_ExpStatSn = Get32(in + 24) + 1;
        m_CmdSn = Get32(in + 28);
        m_MaxCmdSn = Get32(in + 32);
        // The target must both set the transit bit and name stage 3, full feature; otherwise
        // another round follows.
        if ((in[1] & 0x80) != 0 && (in[1] & 0x03) == 3) {
            break;
        }
        if (round == 7) {
            Fail("the login did not reach the full feature phase");
        }
    }
    const auto value = [&answered](const std::string& key, const std::string& otherwise) {
        const auto it = answered.find(key);
        return it == answered.end() ? otherwise : it->second;
    };
    // A number, or otherwise when the key is not answered or answered Irrelevant.
    const auto number = [&value](const std::string& key, std::uint32_t otherwise) {
        const std::string answer = value(key, std::to_string(otherwise));
        char* end = nullptr;
        // Base 0, because iSCSI also allows numbers in hexadecimal, such as 0x10000.
        const unsigned long parsed = std::strtoul(answer.c_str(), &end, 0);
        return end == answer.c_str() ? otherwise : static_cast<std::uint32_t>(parsed);
    };
    m_Keys.headerDigest = value("HeaderDigest", "None") == "CRC32C";
    m_Keys.dataDigest = value("DataDigest", "None") == "CRC32C";
    // Keys the target does not answer keep their defaults (RFC 3720, section 12).
    m_Keys.initialR2t = value("InitialR2T", "Yes") == "Yes";
    m_Keys.immediateData = value("ImmediateData", "Yes") == "Yes";
    m_Keys.maxBurst = number("MaxBurstLength", 262144);
    // Without a usable answer the offered length counts as accepted. This happens when the key is
    // Irrelevant, as with InitialR2T=Yes and ImmediateData=No, where no unsolicited data is sent.
    // A first burst may not exceed the maximum burst, hence both limits: -f 1000000 is held to
    // 262144 here and in the comparison below.
    m_Keys.firstBurst = std::min(
        number("FirstBurstLength", std::min(m_Options.firstBurst, kMaxBurst)), m_Keys.maxBurst);
    m_Keys.maxOutstandingR2t = number("MaxOutstandingR2T", 1);
    m_Keys.targetMaxRecv = number("MaxRecvDataSegmentLength", 8192);
    if (m_Keys.headerDigest != m_Options.headerDigest ||
        m_Keys.dataDigest != m_Options.dataDigest || m_Keys.initialR2t != m_Options.initialR2t ||
        m_Keys.immediateData != m_Options.immediateData ||
        m_Keys.firstBurst != std::min(m_Options.firstBurst, kMaxBurst) ||
        m_Keys.maxOutstandingR2t != m_Options.maxOutstandingR2t) {
        std::fprintf(stderr,
                     "digest-load: the target settled on HeaderDigest=%s DataDigest=%s "
                     "InitialR2T=%s ImmediateData=%s FirstBurstLength=%u MaxOutstandingR2T=%u, "
                     "not what was offered\n",
                     value("HeaderDigest", "None").c_str(), value("DataDigest", "None").c_str(),
                     yesNo[m_Keys.initialR2t], yesNo[m_Keys.immediateData], m_Keys.firstBurst,
                     m_Keys.maxOutstandingR2t);
        std::exit(2);
    }
    // A receive length of 0 would make the pieces in SendDataOut empty, and its loop would never
    // end.
    if (m_Keys.targetMaxRecv == 0 || m_Keys.maxBurst == 0) {
        Fail("the target declared a length of 0");
    }
    // From here on Flush and Service depend on calls that return EAGAIN instead of waiting.
    const int flags = ::fcntl(m_Fd, F_GETFL);
    ::fcntl(m_Fd, F_SETFL, flags | O_NONBLOCK);
}

void Initiator::Seal(OutPdu& pdu) {
    // The length must be in place before the header digest is computed, as the digest covers it.
    // The same goes for the other header fields, which callers fill in before Queue.
    Put32(pdu.head + 4, static_cast<std::uint32_t>(pdu.dataLength));  // AHS length 0
    pdu.headLength = kBhs;
    if (m_Keys.headerDigest) {
        CCrc32c::Store(CCrc32c::Compute(pdu.head, kBhs), pdu.head + kBhs);
        pdu.headLength += CCrc32c::kSize;
    }
    const std::size_t padding = Padding(pdu.dataLength);
    std::memset(pdu.tail, 0, padding);
    pdu.tailLength = padding;
    // An empty data segment has no digest, even when data digests are on. Otherwise the digest
    // follows the padding: after 5 bytes of data come 3 zeros and then the 4 digest bytes.
    if (m_Keys.dataDigest && pdu.dataLength != 0) {
        CCrc32c::Store(CCrc32c::OfDataSegment(pdu.data, pdu.dataLength), pdu.tail + padding);
        pdu.tailLength += CCrc32c::kSize;
    }
}

void Initiator::Queue(OutPdu&& pdu) {
    Seal(pdu);
    // Copies the header and tail but just the pointer to the data. Nothing is sent until Flush
    // runs, so commands issued together can leave in one writev.
    m_Out.push_back(pdu);
}

void Initiator::Flush() {
    while (!m_Out.empty()) {
        // Room for 64 PDUs of three parts each; the loop condition keeps a PDU from being added
        // with fewer than three places left.
        iovec pieces[192];
        int count = 0;
        std::size_t skip = m_OutSent;
        for (auto it = m_Out.begin(); it != m_Out.end() && count + 3 <= 192; ++it) {
            const std::pair<const void*, std::size_t> parts[3] = {
                {it->head, it->headLength}, {it->data, it->dataLength}, {it->tail, it->tailLength}};
            for (const auto& [base, length] : parts) {
                // Leaves out what an earlier writev has sent, and empty parts too. With m_OutSent
                // at 100 the 48 header bytes are passed over, skip becomes 52 and the data is sent
                // from byte 52.
                if (skip >= length) {
                    skip -= length;
                    continue;
                }
                pieces[count].iov_base = const_cast<char*>(static_cast<const char*>(base) + skip);
                pieces[count].iov_len = length - skip;
                ++count;
                skip = 0;
            }
        }
        const ssize_t n = ::writev(m_Fd, pieces, count);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                // The socket is full or a signal came. m_Out and m_OutSent are unchanged, so the
                // next Flush goes on from the same byte.
                return;
            }
            Fail(std::string("writev: ") + std::strerror(errno));
        }
        std::size_t written = static_cast<std::size_t>(n);
        // Takes the written bytes off the queue. If PDUs of 48 and 4144 bytes wait and 148 were
        // written, the first is removed and m_OutSent becomes 100 for the second.
        while (!m_Out.empty()) {
            const OutPdu& front = m_Out.front();
            const std::size_t whole = front.headLength + front.dataLength + front.tailLength;
            if (m_OutSent + written < whole) {
                m_OutSent += written;
                break;
            }
            written -= whole - m_OutSent;
            m_OutSent = 0;
            m_Out.pop_front();
        }
    }
}

// One turn of the event loop: sends what it can, waits up to timeoutMs for the socket, then
// receives. It may return with nothing done, on a timeout or a signal, so callers loop and check
// their own deadlines.
void Initiator::Service(int timeoutMs) {
    Flush();
    // POLLOUT is asked for just while output is waiting. A socket is writable most of the time,
    // and poll would return at once instead of sleeping.
    pollfd poller{m_Fd, static_cast<short>(POLLIN | (m_Out.empty() ? 0 : POLLOUT)), 0};
    const int ready = ::poll(&poller, 1, timeoutMs);
    if (ready < 0 && errno != EINTR) {
        Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (ready <= 0) {
        return;
    }
    if ((poller.revents & POLLOUT) != 0) {
        Flush();
    }
    // POLLHUP and POLLERR lead on to recv as well, which reports the actual error or the end of
    // the connection.
    if ((poller.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return;
    }
    // What is readable now, a bounded number of reads, so that sending goes on in between.
    for (int reads = 0; reads < 16; ++reads) {
        // A long data segment goes straight to its buffer; anything else through ours.
        const bool direct =
            m_Stage == Stage::Data && m_Dest != nullptr && m_DataLength - m_DataFilled >= 16384;
        unsigned char* into = direct ? m_Dest + m_DataFilled : m_ReceiveBuffer.data();
        // A direct read stops at the end of the data segment, so the padding, the digest and the
        // next PDU still come through m_ReceiveBuffer and Consume.
        const std::size_t room = direct ? m_DataLength - m_DataFilled : m_ReceiveBuffer.size();
        const ssize_t n = ::recv(m_Fd, into, room, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return;
            }
            Fail(std::string("recv: ") + std::strerror(errno));
        }
        if (n == 0) {
            Fail("the target closed the connection");
        }
        if (direct) {
            // Consume does not see the bytes of a direct read, so they enter the digest here.
            if (m_Keys.dataDigest) {
                m_DataCrc.Update(into, static_cast<std::size_t>(n));
            }
            m_DataFilled += static_cast<std::size_t>(n);
            if (m_DataFilled == m_DataLength) {
                // No new bytes, but the segment is complete: this moves the stage on from Data,
                // and finishes the PDU if it has neither padding nor digest.
                Consume(0);
            }
        } else {
            Consume(static_cast<std::size_t>(n));
        }
        if (static_cast<std::size_t>(n) < room) {
            return;  // nothing more to read just now
        }
    }
}

// Cuts the count bytes at the start of the receive buffer into PDUs.
void Initiator::Consume(std::size_t count) {
    // All count bytes are used up before this returns, so the receive buffer carries nothing over.
    // A PDU cut off in the middle lives on in m_Stage and the lengths filled so far, and the next
    // call resumes there.
    const unsigned char* at = m_ReceiveBuffer.data();
    for (;;) {
        switch (m_Stage) {
            case Stage::Header:
            case Stage::HeaderRest: {
                const std::size_t n = std::min(count, m_HeadWanted - m_HeadLength);
                std::memcpy(m_Head + m_HeadLength, at, n);
                m_HeadLength += n;
                at += n;
                count -= n;
                if (m_HeadLength < m_HeadWanted) {
                    return;
                }
                if (m_Stage == Stage::Header) {
                    m_Stage = Stage::HeaderRest;
                    // The full header length is known once the first 48 bytes are in, since byte 4
                    // counts the AHS in 4-byte words. A value of 2 with header digests on gives 48
                    // + 8 + 4 = 60. With neither, the length stays 48 and the header is already
                    // complete.
                    m_HeadWanted = kBhs + 4u * m_Head[4] + (m_Keys.headerDigest ? 4 : 0);
                    if (m_HeadWanted > sizeof(m_Head)) {
                        Fail("an AHS too long");
                    }
                    if (m_HeadLength < m_HeadWanted) {
                        continue;
                    }
                }
                HeaderDone();
                break;
            }
            case Stage::Data: {
                const std::size_t n = std::min(count, m_DataLength - m_DataFilled);
                // n is 0 after a direct read has filled the segment. Bytes that do come this way
                // are copied and added to the digest together.
                if (n != 0) {
                    std::memcpy(m_Dest + m_DataFilled, at, n);
                    if (m_Keys.dataDigest) {
                        m_DataCrc.Update(at, n);
                    }
                }
                m_DataFilled += n;
                at += n;
                count -= n;
                if (m_DataFilled < m_DataLength) {
                    return;
                }
                m_Stage = Stage::Tail;
                m_TailLength = 0;
                // For 4097 bytes with a data digest this is 3 + 4 = 7, the size of m_Tail. It may
                // be 0, and then the Tail stage passes at once.
                m_TailWanted = Padding(m_DataLength) + (m_Keys.dataDigest ? 4 : 0);
                break;
            }
            case Stage::Tail: {
                const std::size_t n = std::min(count, m_TailWanted - m_TailLength);
                std::memcpy(m_Tail + m_TailLength, at, n);
                m_TailLength += n;
                at += n;
                count -= n;
                if (m_TailLength < m_TailWanted) {
                    return;
                }
                PduDone();
                break;
            }
        }
        // Running out of bytes is a reason to stop at a PDU boundary only. In another stage the
        // loop goes round again, because that stage may need no bytes at all.
        if (count == 0 && m_Stage == Stage::Header) {
            return;
        }
    }
}

void Initiator::HeaderDone() {
    if (m_Keys.headerDigest) {
        // The digest covers the BHS and the AHS, which is everything received so far but its own
        // last 4 bytes.
        const std::size_t covered = m_HeadWanted - 4;
        if (CCrc32c::Compute(m_Head, covered) != CCrc32c::Load(m_Head + covered)) {
            Fail("header digest error");
        }
    }
    m_DataLength = Get32(m_Head + 4) & 0xffffff;
    m_DataFilled = 0;
    m_DataCrc = CCrc32c();
    m_DataInFor = nullptr;
    // Checked before any buffer is sized or filled from this length; it is the limit that Login
    // declared to the target.
    if (m_DataLength > kOurMaxRecv) {
        Fail("a data segment of " + std::to_string(m_DataLength) + " bytes");
    }
    if ((m_Head[0] & 0x3f) == kDataIn) {
        Command& command = Lookup(Get32(m_Head + 16), "Data-In");
        const std::uint32_t offset = Get32(m_Head + 40);
        // Checked before the data arrives, because it is received straight into the command's
        // buffer. The offset must equal what has been received, which is at most command.length,
        // so the subtraction cannot wrap and the segment fits in the rest of the buffer.
        if (!command.read || offset != command.received ||
            m_DataLength > command.length - command.received ||
            Get32(m_Head + 36) != command.nextDataSn) {
            Fail("Data-In out of order: offset " + std::to_string(offset) + ", " +
                 std::to_string(m_DataLength) + " bytes, DataSN " +
                 std::to_string(Get32(m_Head + 36)));
        }
        m_DataInFor = &command;
        m_Dest = command.buffer.data() + offset;
    } else {
        // One buffer serves the data of all other PDUs. Its content is received to keep the stream
        // in step and to check the digest, and is not looked at afterwards.
        m_Small.resize(m_DataLength);
        m_Dest = m_Small.data();
    }
    m_Stage = Stage::Data;
    // No data means no padding and no data digest, so the PDU ends with its header and is handled
    // at once.
    if (m_DataLength == 0) {
        m_Stage = Stage::Tail;
        m_TailLength = 0;
        m_TailWanted = 0;
        PduDone();
    }
}

void Initiator::PduDone() {
    if (m_Keys.dataDigest && m_DataLength != 0) {
        // The data digest covers the padding as well, and the received digest stands right after
        // it in m_Tail.
        m_DataCrc.Update(m_Tail, Padding(m_DataLength));
        if (m_DataCrc.Value() != CCrc32c::Load(m_Tail + Padding(m_DataLength))) {
            Fail("data digest error");
        }
    }
    // Made ready for the next header before the PDU is handled. m_Head keeps its content until
    // Consume copies new bytes into it, so bhs stays valid throughout the switch.
    m_Stage = Stage::Header;
    m_HeadLength = 0;
    m_HeadWanted = kBhs;
    const unsigned char* bhs = m_Head;
    const unsigned char opcode = bhs[0] & 0x3f;
    switch (opcode) {
        case kDataIn: {
            NoteWindow(bhs);
            Command& command = *m_DataInFor;
            command.received += m_DataLength;
            ++command.nextDataSn;
            // A target may put the status into the last Data-In instead of sending a SCSI
            // Response. The status number in the header counts only in that case, so m_ExpStatSn
            // is left alone otherwise.
            if ((bhs[1] & 0x01) != 0) {  // status with the last Data-In
                m_ExpStatSn = Get32(bhs + 24) + 1;
                if (command.received != command.length) {
                    Fail("a read ended after " + std::to_string(command.received) + " bytes");
                }
                Complete(command, bhs[3]);
            }
            break;
        }
        case kScsiResponse: {
            NoteWindow(bhs);
            m_ExpStatSn = Get32(bhs + 24) + 1;
            Command& command = Lookup(Get32(bhs + 16), "SCSI Response");
            if (bhs[2] != 0) {
                Fail("SCSI Response with response " + std::to_string(bhs[2]));
            }
            // GOOD status with data missing would count as a full transfer and falsify the rate,
            // so it ends the run.
            if (command.read && command.received != command.length) {
                Fail("a read ended after " + std::to_string(command.received) + " bytes");
            }
            Complete(command, bhs[3]);
            break;
        }
        // The target asks for a part of a write. An R2T carries no status of its own, so
        // m_ExpStatSn does not move.
        case kR2t: {
            NoteWindow(bhs);
            Command& command = Lookup(Get32(bhs + 16), "R2T");
            const std::uint32_t offset = Get32(bhs + 40);
            const std::uint32_t length = Get32(bhs + 44);
            // offset is compared first, so that the subtraction cannot wrap. For a write of 65536
            // bytes, an R2T at offset 49152 may ask for at most 16384.
            if (!command.write || offset > command.length || length > command.length - offset ||
                length == 0) {
                Fail("an R2T for " + std::to_string(length) + " bytes at " +
                     std::to_string(offset));
            }
            SendDataOut(command, Get32(bhs + 20), offset, length);
            break;
        }
        case kNopIn: {
            NoteWindow(bhs);
            const std::uint32_t ttt = Get32(bhs + 20);
            if (ttt != kNoTag) {  // the target's ping: answer it
                OutPdu pdu;
                std::memset(pdu.head, 0, kBhs);
                // Sent as immediate, so it carries m_CmdSn without using it up. The target's tag
                // and LUN field go back unchanged, so that it can match the answer to its ping.
                pdu.head[0] = kNopOut | 0x40;
                pdu.head[1] = 0x80;
                std::memcpy(pdu.head + 8, bhs + 8, 8);
                Put32(pdu.head + 16, kNoTag);
                Put32(pdu.head + 20, ttt);
                Put32(pdu.head + 24, m_CmdSn);
                Put32(pdu.head + 28, m_ExpStatSn);
                Queue(std::move(pdu));
            }
            break;
        }
        case kLogoutResponse:
            m_ExpStatSn = Get32(bhs + 24) + 1;
            m_LoggedOut = true;
            break;
        case kAsyncMessage:
            NoteWindow(bhs);
            m_ExpStatSn = Get32(bhs + 24) + 1;
            // Event 0 reports a SCSI event and the run goes on; any other event ends it.
            if (bhs[36] != 0) {
                Fail("an asynchronous message of event " + std::to_string(bhs[36]));
            }
            break;
        case kReject:
            // Fail does not return, so control cannot run on into the default case.
            Fail("the target rejected a PDU, reason " + std::to_string(bhs[2]));
        default:
            Fail("the target sent opcode " + std::to_string(opcode));
    }
}

void Initiator::NoteWindow(const unsigned char* bhs) {
    const std::uint32_t maxCmdSn = Get32(bhs + 32);
    // The limit moves forward only; a PDU with an older value does not shrink the window.
    if (After(maxCmdSn, m_MaxCmdSn)) {
        m_MaxCmdSn = maxCmdSn;
    }
}

Command& Initiator::Lookup(std::uint32_t tag, const char* what) {
    // The low 16 bits of a tag are the slot, the rest a running number set when the command was
    // issued. Comparing the whole tag catches a late answer to an earlier command of the same
    // slot.
    const std::uint32_t slot = tag & 0xffff;
    if (slot >= m_Commands.size() || !m_Commands[slot].active || m_Commands[slot].tag != tag) {
        Fail(std::string(what) + " for no open command (task tag " + std::to_string(tag) + ")");
    }
    return m_Commands[slot];
}

void Initiator::SendScsi(Command& command, const unsigned char cdb[16]) {
    OutPdu pdu;
    std::memset(pdu.head, 0, kBhs);
    pdu.head[0] = kScsiCommand;
    std::uint32_t immediate = 0;
    std::uint32_t unsolicited = 0;
    if (command.write) {
        if (m_Keys.immediateData) {
            // Immediate data must fit in this one PDU as well as in the first burst, hence the
            // target's receive limit.
            immediate = std::min({command.length, m_Keys.firstBurst, m_Keys.targetMaxRecv});
        }
        // How much may be sent before the first R2T. Take a write of 65536 bytes with a first
        // burst of 32768, a target limit of 8192 and InitialR2T=No: 8192 go with the command,
        // 24576 follow as Data-Out, and the last 32768 wait for R2Ts. With InitialR2T=Yes nothing
        // follows the immediate data.
        unsolicited = m_Keys.initialR2t ? immediate : std::min(command.length, m_Keys.firstBurst);
    }
    // F clear: unsolicited Data-Out follow.
    const bool final = unsolicited == immediate;
    pdu.head[1] = static_cast<unsigned char>((final ? 0x80 : 0) | (command.read ? 0x40 : 0) |
                                             (command.write ? 0x20 : 0) | 0x01);
    pdu.head[9] = static_cast<unsigned char>(m_Options.lun);  // LUNs below 256 only
    if (m_Options.lun > 255) {
        // Flat addressing for larger LUNs: the high six bits go into byte 8 next to the 0x40 mark.
        // LUN 300 is 0x12c and gives the bytes 0x41 and 0x2c.
        pdu.head[8] = static_cast<unsigned char>(0x40 | (m_Options.lun >> 8));
    }
    Put32(pdu.head + 16, command.tag);
    Put32(pdu.head + 20, command.length);
    // Commands advance the number, one each; Data-Out has no command number, and the immediate
    // PDUs leave it as it is.
    Put32(pdu.head + 24, m_CmdSn++);
    Put32(pdu.head + 28, m_ExpStatSn);
    std::memcpy(pdu.head + 32, cdb, 16);
    // For a read the pointer may be null or left from before, but the length is 0 then, and Flush
    // passes over empty parts.
    pdu.data = command.writeData;
    pdu.dataLength = immediate;
    Queue(std::move(pdu));
    if (unsolicited > immediate) {
        SendDataOut(command, kNoTag, immediate, unsolicited - immediate);
    }
}

void Initiator::SendDataOut(Command& command,
                            std::uint32_t ttt,
                            std::uint32_t offset,
                            std::uint32_t length) {
    // Numbering starts again at 0 for each sequence, that is, for the unsolicited data and for
    // each R2T. With a target limit of 8192, 20000 bytes go out as 8192, 8192 and 3616 with
    // numbers 0, 1 and 2, the last one carrying the final flag.
    std::uint32_t dataSn = 0;
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t piece = std::min(length - done, m_Keys.targetMaxRecv);
        OutPdu pdu;
        std::memset(pdu.head, 0, kBhs);
        pdu.head[0] = kDataOut;
        pdu.head[1] = done + piece == length ? 0x80 : 0;
        pdu.head[9] = static_cast<unsigned char>(m_Options.lun);
        if (m_Options.lun > 255) {
            pdu.head[8] = static_cast<unsigned char>(0x40 | (m_Options.lun >> 8));
        }
        Put32(pdu.head + 16, command.tag);
        Put32(pdu.head + 20, ttt);
        Put32(pdu.head + 28, m_ExpStatSn);
        Put32(pdu.head + 36, dataSn++);
        // The offset counts from the start of the command's data, not from the start of this
        // sequence.
        Put32(pdu.head + 40, offset + done);
        pdu.data = command.writeData + offset + done;
        pdu.dataLength = piece;
        Queue(std::move(pdu));
        done += piece;
    }
}

bool Initiator::Issue(Command& command, std::uint64_t lba, std::uint32_t length, bool write) {
    // The number equal to m_MaxCmdSn may still be sent. On false nothing has changed, so Run can
    // try the same block address again later.
    if (After(m_CmdSn, m_MaxCmdSn)) {
        return false;  // beyond the target's window: once it opens
    }
    command.active = true;
    command.done = false;
    // With m_NextTag at 10, slot 3 gets the tag 0x000a0003. The index needs the low 16 bits, which
    // the largest depth of 4096 fits easily.
    command.tag = (m_NextTag++ << 16) | static_cast<std::uint32_t>(&command - m_Commands.data());
    command.lba = lba;
    command.length = length;
    command.write = write;
    command.read = !write;
    command.received = 0;
    command.nextDataSn = 0;
    // Grown before FillPattern and SendScsi take pointers into it; resizing afterwards would leave
    // queued PDUs with a dangling one.
    if (command.buffer.size() < length) {
        command.buffer.resize(length);
    }
    unsigned char cdb[16] = {};
    cdb[0] = write ? 0x8a : 0x88;
    Put64(cdb + 2, lba);
    // The CDB counts blocks while the PDU header counts bytes: 65536 bytes are 128 blocks of 512.
    Put32(cdb + 10, length / m_BlockSize);
    if (write) {
        if (m_Options.verify) {
            FillPattern(command);
            command.writeData = command.buffer.data();
        } else {
            command.writeData = m_Pattern.data();
        }
    }
    SendScsi(command, cdb);
    ++m_InFlight;
    return true;
}

void Initiator::Complete(Command& command, unsigned char status) {
    command.active = false;
    command.done = true;
    command.status = status;
    --m_InFlight;
    // Checked before m_Done is raised, so a failed command is not counted.
    if (status != 0) {
        Fail("a command ended with status " + std::to_string(status));
    }
    // m_Blocks is still 0 while READ CAPACITY completes, which keeps its answer from being checked
    // as if it were a block.
    if (m_Options.verify && command.read && m_Blocks != 0) {
        CheckPattern(command);
    }
    ++m_Done;
}

// Each block: its LBA in the first 8 bytes, then bytes that depend on the LBA and the offset.
void Initiator::FillPattern(Command& command) {
    for (std::uint32_t at = 0; at < command.length; at += m_BlockSize) {
        const std::uint64_t lba = command.lba + at / m_BlockSize;
        unsigned char* block = command.buffer.data() + at;
        Put64(block, lba);
        for (std::uint32_t i = 8; i < m_BlockSize; ++i) {
            // Reduced to one byte: LBA 100 at offset 8 gives 3108, stored as 36. CheckPattern
            // computes the same formula, so the two must change together.
            block[i] = static_cast<unsigned char>(lba * 31 + i);
        }
    }
}

void Initiator::CheckPattern(const Command& command) const {
    // Rebuilds the expected bytes from the LBA alone, so a read run can check blocks written by
    // another run, provided that one used -V. Comparing stops at the first wrong byte of a block.
    for (std::uint32_t at = 0; at < command.length; at += m_BlockSize) {
        const std::uint64_t lba = command.lba + at / m_BlockSize;
        const unsigned char* block = command.buffer.data() + at;
        bool good = (static_cast<std::uint64_t>(Get32(block)) << 32 | Get32(block + 4)) == lba;
        for (std::uint32_t i = 8; good && i < m_BlockSize; ++i) {
            good = block[i] == static_cast<unsigned char>(lba * 31 + i);
        }
        if (!good) {
            Fail("block " + std::to_string(lba) + " read back is not what was written");
        }
    }
}

void Initiator::ReadCapacity() {
    // One slot, filled by hand because Issue builds reads and writes of blocks only. Being slot 0,
    // it needs no index in the low bits of its tag.
    m_Commands.resize(1);
    Command& command = m_Commands[0];
    command.active = true;
    command.tag = (m_NextTag++ << 16);
    // PduDone demands exactly this many bytes of a read, so a shorter answer ends the run and the
    // fields parsed below are all there.
    command.length = 32;
    command.read = true;
    command.write = false;
    command.received = 0;
    command.nextDataSn = 0;
    command.buffer.assign(32, 0);
    unsigned char cdb[16] = {0x9e, 0x10};
    Put32(cdb + 10, 32);
    // Counted here because Complete takes one off again, and m_InFlight is unsigned.
    ++m_InFlight;
    SendScsi(command, cdb);
    const double deadline = Now() + 10;
    while (!command.done) {
        if (Now() > deadline) {
            Fail("no answer to READ CAPACITY (16) in 10 s");
        }
        Service(100);
    }
    // The target reports the address of its last block, so the number of blocks is one more.
    m_Blocks = (static_cast<std::uint64_t>(Get32(command.buffer.data())) << 32 |
                Get32(command.buffer.data() + 4)) +
               1;
    m_BlockSize = Get32(command.buffer.data() + 8);
    // The test for 0 comes first, as the others divide by the block size. The last one makes sure
    // that a whole command fits, which the wrapping in Run takes for granted.
    if (m_BlockSize == 0 || m_Options.bytes % m_BlockSize != 0 ||
        m_Options.bytes / m_BlockSize > m_Blocks) {
        std::fprintf(stderr,
                     "digest-load: %u bytes is not a whole number of %u-byte blocks within the "
                     "unit\n",
                     m_Options.bytes, m_BlockSize);
        std::exit(2);
    }
}

void Initiator::Run() {
    // Replaces the READ CAPACITY slot, which is finished by now. The size then stays fixed for the
    // whole run, as tags and pointers require.
    m_Commands.assign(m_Options.depth, Command{});
    m_Done = 0;  // READ CAPACITY does not count
    // Filled once and shared by all writes without -V, so that producing data costs nothing during
    // the measurement.
    m_Pattern.resize(m_Options.bytes);
    for (std::size_t i = 0; i < m_Pattern.size(); ++i) {
        m_Pattern[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    const std::uint64_t perCommand = m_Options.bytes / m_BlockSize;
    std::uint64_t nextLba = 0;
    const double start = Now();
    const double until = start + m_Options.seconds;
    double lastProgress = start;
    std::uint64_t lastDone = 0;
    for (;;) {
        const double now = Now();
        // Time stops the issuing of commands, not the run: those in flight are still waited for.
        if (m_Options.ops == 0 && now >= until) {
            m_Stopping = true;
        }
        // Every free slot gets a command while there are commands to issue.
        for (Command& command : m_Commands) {
            const bool more = m_Options.ops != 0 ? m_Issued < m_Options.ops : !m_Stopping;
            if (command.active || !more) {
                continue;
            }
            // Commands are not split at the end. On a unit of 1000 blocks with 128 per command,
            // the seventh ends at block 896, and the next starts again at 0, as 896 + 128 exceeds
            // 1000.
            if (nextLba + perCommand > m_Blocks) {
                nextLba = 0;
            }
            if (!Issue(command, nextLba, m_Options.bytes, m_Options.write)) {
                // The window is closed for the other slots too. nextLba has not moved, so no
                // address is left out when it opens again.
                break;
            }
            nextLba += perCommand;
            ++m_Issued;
        }
        // Both conditions are needed: with nothing in flight but commands left to issue, the
        // window may just be closed.
        if (m_InFlight == 0 && (m_Stopping || (m_Options.ops != 0 && m_Issued == m_Options.ops))) {
            break;
        }
        // Waits 100 ms at most, so the time limit and the 10 s check below are looked at even when
        // the target is silent.
        Service(100);
        if (m_Done != lastDone) {
            lastDone = m_Done;
            lastProgress = Now();
        } else if (Now() - lastProgress > 10) {
            Fail("no command completed for 10 s");
        }
    }
    // Includes the wait for the last commands, as m_Done includes those commands.
    m_Elapsed = Now() - start;
}

void Initiator::Logout() {
    OutPdu pdu;
    std::memset(pdu.head, 0, kBhs);
    // An immediate request, so it goes out even if the command window is closed. Run has waited
    // for all commands, so none is cut off.
    pdu.head[0] = kLogoutRequest | 0x40;
    pdu.head[1] = 0x80;  // reason 0: close the session
    Put32(pdu.head + 16, m_NextTag++ << 16);
    Put32(pdu.head + 24, m_CmdSn);
    Put32(pdu.head + 28, m_ExpStatSn);
    Queue(std::move(pdu));
    const double deadline = Now() + 10;
    // Set by PduDone when the Logout Response arrives; other PDUs that come before it are still
    // handled by Service.
    while (!m_LoggedOut) {
        if (Now() > deadline) {
            Fail("no Logout Response in 10 s");
        }
        Service(100);
    }
}

unsigned long Number(const char* text, unsigned long low, unsigned long high, const char* what) {
    char* end = nullptr;
    // strtoul reports an overflow through errno alone and does not clear it on success.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // The whole text has to be a number: "" and "12k" are refused. "-1" wraps to the largest value
    // and fails the upper limit.
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        std::fprintf(stderr, "digest-load: %s must be a number from %lu to %lu\n", what, low, high);
        std::exit(2);
    }
    return value;
}

bool YesNo(const char* text, const char* what) {
    if (std::strcmp(text, "yes") == 0) {
        return true;
    }
    if (std::strcmp(text, "no") != 0) {
        std::fprintf(stderr, "digest-load: %s must be yes or no\n", what);
        std::exit(2);
    }
    return false;
}

// iscsi://HOST[:PORT]/IQN/LUN, HOST of IPv6 in brackets.
bool ParseUrl(const std::string& url, Options& options) {
    const std::string scheme = "iscsi://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        return false;
    }
    std::string rest = url.substr(scheme.size());
    // The first slash ends the portal and the last one starts the LUN; what lies between is the
    // target name. One slash alone is not enough.
    const std::size_t slash = rest.find('/');
    const std::size_t last = rest.rfind('/');
    if (slash == std::string::npos || last == slash) {
        return false;
    }
    std::string portal = rest.substr(0, slash);
    options.target = rest.substr(slash + 1, last - slash - 1);
    // 16383 is the largest LUN that fits the 14 bits of the flat format in SendScsi.
    options.lun = static_cast<unsigned>(Number(rest.substr(last + 1).c_str(), 0, 16383, "LUN"));
    options.port = "3260";
    // An IPv6 address contains colons itself, so the port is looked for after the closing bracket
    // only.
    if (!portal.empty() && portal[0] == '[') {
        const std::size_t close = portal.find(']');
        if (close == std::string::npos) {
            return false;
        }
        options.host = portal.substr(1, close - 1);
        if (close + 1 < portal.size() && portal[close + 1] == ':') {
            options.port = portal.substr(close + 2);
        }
    } else {
        const std::size_t colon = portal.find(':');
        options.host = portal.substr(0, colon);
        if (colon != std::string::npos) {
            options.port = portal.substr(colon + 1);
        }
    }
    return !options.host.empty() && !options.target.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string op = "read";
    int option;
    while ((option = ::getopt(argc, argv, "o:m:b:t:n:HDr:i:f:R:V")) != -1) {
        switch (option) {
            case 'o':
                op = optarg;
                break;
            case 'm':
                options.depth = static_cast<unsigned>(Number(optarg, 1, 4096, "-m DEPTH"));
                break;
            case 'b':
                options.bytes =
                    static_cast<std::uint32_t>(Number(optarg, 512, 64UL << 20, "-b BYTES"));
                break;
            case 't':
                options.seconds = static_cast<double>(Number(optarg, 1, 3600, "-t SECONDS"));
                break;
            case 'n':
                options.ops = Number(optarg, 1, 1UL << 40, "-n OPS");
                break;
            case 'H':
                options.headerDigest = true;
                break;
            case 'D':
                options.dataDigest = true;
                break;
            case 'r':
                options.initialR2t = YesNo(optarg, "-r (InitialR2T)");
                break;
            case 'i':
                options.immediateData = YesNo(optarg, "-i (ImmediateData)");
                break;
            case 'f':
                options.firstBurst = static_cast<std::uint32_t>(
                    Number(optarg, 512, 16777215, "-f FIRST-BURST-LENGTH"));
                break;
            case 'R':
                options.maxOutstandingR2t =
                    static_cast<std::uint32_t>(Number(optarg, 1, 65535, "-R MAX-OUTSTANDING-R2T"));
                break;
            case 'V':
                options.verify = true;
                break;
            default:
                // getopt has already printed what was wrong.
                return 2;
        }
    }
    options.write = op == "write";
    // ParseUrl comes last, so it runs only once argv[optind] is known to be the single argument
    // left.
    if (optind + 1 != argc || (op != "read" && op != "write") || !ParseUrl(argv[optind], options)) {
        std::fprintf(stderr,
                     "usage: digest-load -o read|write -m DEPTH -b BYTES (-t SECONDS | -n OPS) "
                     "[-H] [-D] [-r yes|no] [-i yes|no] [-f FIRST-BURST] [-R MAX-OUTSTANDING-R2T] "
                     "[-V] iscsi://HOST:PORT/IQN/LUN\n");
        return 2;
    }
    try {
        // Declared inside the try block, so its destructor closes the socket when a step throws as
        // well.
        Initiator initiator(options);
        initiator.Connect();
        initiator.Login();
        initiator.ReadCapacity();
        initiator.Run();
        initiator.Logout();
        // Computed in double, so the product is not limited by an integer type.
        const double total = static_cast<double>(initiator.Done()) * options.bytes;
        const double elapsed = initiator.Elapsed();
        std::printf("ops %llu bytes %.0f seconds %.3f iops %.0f mbs %.1f\n",
                    static_cast<unsigned long long>(initiator.Done()), total, elapsed,
                    static_cast<double>(initiator.Done()) / elapsed, total / elapsed / 1e6);
        const Keys& keys = initiator.NegotiatedKeys();
        std::printf(
            "keys HeaderDigest=%s DataDigest=%s InitialR2T=%s ImmediateData=%s "
            "FirstBurstLength=%u MaxBurstLength=%u MaxOutstandingR2T=%u "
            "target's MaxRecvDataSegmentLength=%u\n",
            keys.headerDigest ? "CRC32C" : "None", keys.dataDigest ? "CRC32C" : "None",
            keys.initialR2t ? "Yes" : "No", keys.immediateData ? "Yes" : "No", keys.firstBurst,
            keys.maxBurst, keys.maxOutstandingR2t, keys.targetMaxRecv);
    } catch (const Failure& e) {
        std::fprintf(stderr, "digest-load: %s\n", e.what());
        return 1;
    }
    return 0;
}

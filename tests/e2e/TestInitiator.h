// CTestInitiator: a small iSCSI initiator over one loopback TCP connection, for tests that
// must look at the PDUs on the wire. It logs in with any keys, sends Text, NOP-Out, Logout and
// SCSI commands, answers R2Ts with Data-Out and collects Data-In and the SCSI Response. Every
// read and write is bounded by SO_RCVTIMEO/SO_SNDTIMEO, so no test can hang on a silent target;
// errors are CRuntimeExc texts that say what the initiator received. One thread per object.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "iscsilib/pdu/GenericPdu.h"
#include "iscsilib/pdu/tools.h"
#include "iscsilib/support/SocketDev.h"

namespace iscsilib::e2e {

struct SLoginResult {
    std::shared_ptr<pdu::CGenericPdu> pdu;
    std::list<SPair> keys;
    unsigned short tsih = 0;
    unsigned int statSn = 0;
    unsigned int expCmdSn = 0;
    unsigned int maxCmdSn = 0;
};

struct SScsiRequest {
    unsigned long lun = 0;
    std::vector<unsigned char> cdb;  // up to 16 bytes
    unsigned int expectedLength = 0;
    bool read = false;
    std::vector<char> writeData;         // the whole payload of a write
    std::size_t immediateBytes = 0;      // how much of writeData travels with the command
    std::size_t dataOutSegment = 65536;  // the largest data segment of one Data-Out
    bool immediate = false;
    bool keepData = true;  // false: Data-In is counted in dataInBytes; only the last PDU kept
};

struct SScsiResult {
    unsigned char status = 0;
    unsigned char flags = 0;
    unsigned int residual = 0;
    unsigned int expDataSn = 0;
    unsigned int statSn = 0;
    std::vector<char> dataIn;
    std::size_t dataInBytes = 0;
    std::vector<char> sense;  // without the two SenseLength bytes
    // Every PDU the target sent for the command, in arrival order (R2T, Data-In, Response).
    std::vector<std::shared_ptr<pdu::CGenericPdu>> pdus;
};

class CTestInitiator {
public:
    static constexpr const char* kInitiatorName = "iqn.2026-01.org.example:test";
    static constexpr int kDefaultTimeoutMs = 10000;

    // host: a loopback address in text (IPv6 without brackets).
    explicit CTestInitiator(int port,
                            int timeoutMs = kDefaultTimeoutMs,
                            const std::string& host = "127.0.0.1");
    // Over a socket the test has connected itself.
    CTestInitiator(std::shared_ptr<io::socket_dev_t> device, int timeoutMs);
    CTestInitiator(const CTestInitiator&) = delete;
    CTestInitiator& operator=(const CTestInitiator&) = delete;

    // CRC32C digests on the PDUs sent and received from now on (RFC 3720, section 10.2.3):
    // received digests are checked, and a wrong one raises.
    void SetDigests(bool header, bool data);
    // Changes the wire bytes of the next PDU of this kind sent (digests included), e.g. to flip
    // a bit.
    void MangleNextSend(pdu::EOpCode opcode,
                        std::function<void(std::vector<unsigned char>&)> mangle);
    // A normal login that offers the digests; they are on once the target accepts them.
    SLoginResult LoginNormalWithDigests(const std::string& target,
                                        const std::string& headerDigest,
                                        const std::string& dataDigest);

    // Raw access.
    void Send(const std::shared_ptr<pdu::CGenericPdu>& pdu);
    void SendBytes(const void* bytes, std::size_t count);
    std::shared_ptr<pdu::CGenericPdu> Receive();
    // True when the target closes the connection within the time (end of stream or reset);
    // false when it stays open. PDUs that arrive meanwhile are dropped.
    bool WaitForClose(int timeoutMs);
    // Ends our sending direction; the target reads end of stream.
    void CloseWrite();
    // Closes our side at once (RST when data is unread), as a crashing initiator would.
    void Abort();

    // A Login Request (I bit, CSG 1, the given NSG and T bit) with the keys and the current
    // CmdSN and ExpStatSN; the target's answer must be a Login Response of status 0. Login
    // names the initiator (kInitiatorName) itself when the keys do not, as initiators must.
    std::shared_ptr<pdu::CGenericPdu> MakeLoginRequest(const std::list<SPair>& keys,
                                                       unsigned short tsih,
                                                       unsigned char nextStage = 3,
                                                       bool transit = true);
    SLoginResult Login(const std::list<SPair>& keys,
                       unsigned short tsih = 0,
                       unsigned char nextStage = 3);
    SLoginResult LoginDiscovery();
    SLoginResult LoginNormal(const std::string& target);
    std::list<SPair> SendTargets(const std::string& value);
    // NOP-Out with a fresh task tag; returns the NOP-In.
    std::shared_ptr<pdu::CGenericPdu> Nop(bool immediate = true);
    void Logout();

    SScsiResult Scsi(const SScsiRequest& request);
    // Sends the command PDU only; returns its task tag.
    unsigned int SendScsi(const SScsiRequest& request);
    // Sends the commands as the target's window allows (from maxCmdSn, the last MaxCmdSN the
    // target sent, on), answers their R2Ts as they come; the results in request order.
    std::vector<SScsiResult> ScsiPipelined(const std::vector<SScsiRequest>& requests,
                                           unsigned int maxCmdSn);
    // READ (16) / WRITE (16) of whole blocks; both require GOOD status.
    std::vector<char> Read16(unsigned long lun,
                             std::uint64_t lba,
                             unsigned int blocks,
                             unsigned int blockSize);
    void Write16(unsigned long lun,
                 std::uint64_t lba,
                 const std::vector<char>& data,
                 unsigned int blockSize);

    unsigned int GetCmdSn() const { return m_CmdSn; }
    void SetCmdSn(unsigned int cmdSn) { m_CmdSn = cmdSn; }
    unsigned int GetExpStatSn() const { return m_ExpStatSn; }
    unsigned short GetTsih() const { return m_Tsih; }
    // The ISID and CID of the Login Requests made from now on.
    const std::array<unsigned char, 6>& GetIsid() const { return m_Isid; }
    void SetIsid(const std::array<unsigned char, 6>& isid) { m_Isid = isid; }
    void SetCid(unsigned short cid) { m_Cid = cid; }
    int GetFd() const { return m_Device->GetNativeHandle(); }
    const std::string& GetLocalEndpoint() const { return m_Device->GetLocalEndpoint(); }

private:
    std::shared_ptr<pdu::CGenericPdu> ReceiveExpecting(pdu::EOpCode opcode, const char* what);
    void NoteStatSn(const pdu::CGenericPdu& pdu);
    std::shared_ptr<pdu::CGenericPdu> MakeScsiCommand(const SScsiRequest& request,
                                                      unsigned int tag);
    // Takes one PDU of the command with this tag (answering an R2T with Data-Out); true once
    // its status has come.
    bool TakeScsiPdu(const SScsiRequest& request,
                     unsigned int tag,
                     const std::shared_ptr<pdu::CGenericPdu>& received,
                     SScsiResult& result);

    std::shared_ptr<io::socket_dev_t> m_Device;
    unsigned int m_CmdSn = 1;
    unsigned int m_ExpStatSn = 0;
    unsigned int m_NextTag = 1;
    bool m_LoginSent = false;  // a Login Request has been made on this connection
    unsigned short m_Tsih = 0;
    std::array<unsigned char, 6> m_Isid{};
    unsigned short m_Cid = 0;
    bool m_HeaderDigest = false;
    bool m_DataDigest = false;
    std::function<void(std::vector<unsigned char>&)> m_Mangle;
    pdu::EOpCode m_MangleOpcode = pdu::EOpCode::NotSet;
};

// One line on a PDU: opcode name, flags, tags, sequence numbers and data length.
std::string DescribePdu(const pdu::CGenericPdu& pdu);

// The big-endian 32-bit field at offset of the PDU's basic header segment.
unsigned int Field32(const pdu::CGenericPdu& pdu, std::size_t offset);

// A 16-byte CDB of READ (16) / WRITE (16) layout: opcode, LBA in bytes 2-9, blocks in 10-13.
std::vector<unsigned char> Cdb16(unsigned char opcode, std::uint64_t lba, unsigned int blocks);

// Threads of this process, and those whose name (as the OS keeps it, 15 characters) starts
// with prefix.
int CountThreads();
int CountThreadsNamed(const std::string& prefix);

// The descriptor of the TCP socket of this process on 127.0.0.1 with the given local port and the
// given IPv4 peer endpoint text ("127.0.0.1:port"); -1 when there is none.
int FindAcceptedSocket(int localPort, const std::string& peer);

// Number of recorded log lines whose text contains text (a sink whose Lines() have a Text).
template <class Sink>
int CountLogLines(const Sink& sink, const std::string& text) {
    int count = 0;
    for (const auto& line : sink.Lines()) {
        count += line.Text.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// Polls pred every few milliseconds until it holds or the time is up; returns its last value.
template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs);

}  // namespace iscsilib::e2e

#include <chrono>
#include <thread>

template <class Pred>
bool iscsilib::e2e::WaitUntil(Pred pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/TestInitiator.h"
#include "fakes/FakeAsyncLunDevice.h"
#include "fakes/MemLunDevice.h"
#include "fakes/RecordingLogSink.h"
#include "fakes/Slowdown.h"
#include "fakes/TestPorts.h"
#include "iscsilib/IscsiServer.h"
#include "iscsilib/RamLunDevice.h"
#include "iscsilib/pdu/Headers.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/SocketDev.h"

namespace iscsilib::target {
namespace {

using e2e::Cdb16;
using e2e::CTestInitiator;
using e2e::Field32;
using e2e::SScsiRequest;
using e2e::SScsiResult;
using fakes::CPortBlocker;
using fakes::PortIsFree;

const char kTarget[] = "iqn.2026-01.org.example:server-test";
constexpr unsigned int kBlock = 512;

std::vector<char> RandomBytes(std::size_t count, unsigned int seed) {
    std::mt19937 random(seed);
    std::vector<char> bytes(count);
    for (auto& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

// Sends a 64 KiB WRITE (16) without its data and returns the first PDU the target answers with
// (an R2T, as the target waits for the data).
std::shared_ptr<pdu::CGenericPdu> StartWriteWithoutData(CTestInitiator& initiator,
                                                        unsigned int taskTag) {
    pdu::CScsiRequestData command(pdu::CGenericPdu::CreateNew());
    command->Flags = pdu::kFinalBit | pdu::kWriteBit;
    command->InitiatorTaskTag = taskTag;
    command->ExpectedDataTransferLength = 65536;
    command->CmdSn = initiator.GetCmdSn();
    const auto cdb = Cdb16(0x8a, 0, 128);
    std::memcpy(command->Cdb, cdb.data(), 16);
    initiator.Send(command.GetPdu());
    return initiator.Receive();
}

// True when a TCP socket (IPv4 or IPv6) bound to the local port is in TIME_WAIT.
bool HasTimeWaitOnPort(int port) {
    char wanted[8];
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "06" && local.size() > 5 && local.substr(local.size() - 5) == wanted) {
                return true;
            }
        }
    }
    return false;
}

// The process's virtual memory size in bytes, from /proc/self/status.
[[maybe_unused]] std::uint64_t VirtualMemoryBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            return std::stoull(line.substr(7)) * 1024;
        }
    }
    return 0;
}

// Lowers a resource limit for its lifetime.
// The process's resident memory, as the system counts it.
std::uint64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

class CLimit {
public:
    CLimit(int resource, rlim_t soft) : m_Resource(resource) {
        ::getrlimit(resource, &m_Saved);
        rlimit lowered = m_Saved;
        lowered.rlim_cur = soft;
        m_Set = ::setrlimit(resource, &lowered) == 0;
    }
    ~CLimit() { ::setrlimit(m_Resource, &m_Saved); }
    CLimit(const CLimit&) = delete;
    CLimit& operator=(const CLimit&) = delete;
    bool Set() const { return m_Set; }

private:
    int m_Resource;
    rlimit m_Saved{};
    bool m_Set = false;
};

// A unit whose reads wait (at most 10 s) until the test opens it.
class CGatedLunDevice : public fakes::CMemLunDevice {
public:
    using CMemLunDevice::CMemLunDevice;
    void Read(char* buffer, std::uint64_t offset, std::uint64_t count) override {
        {
            std::unique_lock<std::mutex> lock(m_GateMutex);
            ++m_Reads;
            m_GateChanged.notify_all();
            m_GateChanged.wait_for(lock, std::chrono::seconds(10), [this] { return m_Open; });
        }
        CMemLunDevice::Read(buffer, offset, count);
    }
    bool WaitForRead() {
        std::unique_lock<std::mutex> lock(m_GateMutex);
        return m_GateChanged.wait_for(lock, std::chrono::seconds(10),
                                      [this] { return m_Reads > 0; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_GateMutex);
            m_Open = true;
        }
        m_GateChanged.notify_all();
    }

private:
    std::mutex m_GateMutex;
    std::condition_variable m_GateChanged;
    int m_Reads = 0;      // guarded by m_GateMutex
    bool m_Open = false;  // guarded by m_GateMutex
};

class IscsiServerTest : public ::testing::Test {
protected:
    void StartServer(SServerSettings settings = fakes::AnyPort()) {
        m_Server = std::make_unique<CIscsiServer>(settings);
        auto target = std::make_shared<CIscsiTarget>(kTarget);
        target->AddLunDevice(std::make_shared<devices::CRamLunDevice>(8 << 20, kBlock));
        m_Server->RegisterTarget(target);
    }
    int Port() const { return m_Server->GetPort(); }

    fakes::CRecordingLogSink m_Log;
    std::unique_ptr<CIscsiServer> m_Server;
};

TEST_F(IscsiServerTest, TwoNumberSearchStaysInsideItsRange) {
    ASSERT_TRUE(fakes::PortsAreFree({2960, 2961, 2962}));
    CPortBlocker low(2960);
    CPortBlocker wellKnown(3260);  // busy either way: held here or by someone else
    // In order from the lower bound, the upper one excluded.
    CIscsiServer server(2960, 2962);
    EXPECT_EQ(server.GetPort(), 2961);
    EXPECT_TRUE(m_Log.Has(logging::ELevel::Info, "iSCSI target server started at port [2961]."));
    // No port outside the range, whatever is free: nothing past the upper bound (3261 for a
    // busy 3260), not the well-known port for a range above or around it, nothing for an empty
    // range.
    const std::pair<int, int> full[] = {{2960, 2961}, {3260, 3261}, {3459, 3459}, {3459, 3000}};
    for (const auto& range : full) {
        SCOPED_TRACE(std::to_string(range.first) + "-" + std::to_string(range.second));
        try {
            CIscsiServer outside(range.first, range.second);
            FAIL() << "bound port " << outside.GetPort();
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_STREQ(e.what(), "Unable to find free port.");
        }
    }
}

// Two portal groups: a session through the second logs in with its tag, is told of a change of
// its group's access state by a unit attention, and is then answered as the state says.
TEST_F(IscsiServerTest, PortalGroupsHaveTagsAndAccessStatesTheHostChanges) {
    SServerSettings settings;
    settings.listen = {{"127.0.0.1", 0, 0}, {"127.0.0.1", 0, 0, 7}};
    settings.accessStates = {{7, EAccessState::ActiveNonOptimized}};
    StartServer(settings);
    const auto endpoints = m_Server->GetEndpoints();
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[1].portalGroupTag, 7u);
    EXPECT_EQ(m_Server->GetAccessState(7), EAccessState::ActiveNonOptimized);
    EXPECT_EQ(m_Server->GetAccessState(1), EAccessState::ActiveOptimized);

    CTestInitiator initiator(endpoints[1].port);
    const auto login = initiator.LoginNormal(kTarget);
    EXPECT_EQ(login.keys.front(), (SPair{"TargetPortalGroupTag", "7"}));
    SScsiRequest testUnitReady;
    testUnitReady.cdb = {0x00, 0, 0, 0, 0, 0};
    EXPECT_EQ(initiator.Scsi(testUnitReady).status, 0);

    m_Server->SetAccessState(7, EAccessState::Standby);
    EXPECT_TRUE(m_Log.Has(logging::ELevel::Info, "Target portal group [7] is now [standby]."));
    const auto sense = [&initiator, &testUnitReady] {
        const auto result = initiator.Scsi(testUnitReady);
        return result.status == 0 || result.sense.size() < 14
                   ? std::vector<int>{}
                   : std::vector<int>{result.sense[2] & 0x0F, result.sense[12], result.sense[13]};
    };
    EXPECT_EQ(sense(), (std::vector<int>{0x06, 0x2A, 0x06}));
    EXPECT_EQ(sense(), (std::vector<int>{0x02, 0x04, 0x0B}));
    EXPECT_THROW(m_Server->SetAccessState(3, EAccessState::Standby), exc::CRuntimeExc);

    SServerSettings unknown = settings;
    unknown.accessStates = {{2, EAccessState::Standby}};
    try {
        CIscsiServer refused(unknown);
        ADD_FAILURE() << "a state for a group without addresses was accepted";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "Unknown target portal group [2].");
    }
}

// Sense key, ASC and ASCQ of a CHECK CONDITION, empty for any other answer.
std::vector<int> SenseOf(const SScsiResult& result) {
    if (result.status != 0x02 || result.sense.size() < 14) {
        return {};
    }
    return {result.sense[2] & 0x0F, static_cast<unsigned char>(result.sense[12]),
            static_cast<unsigned char>(result.sense[13])};
}

// The reason of the Reject among a command's PDUs and the opcode of the header it carries.
std::pair<int, int> RejectIn(const SScsiResult& result) {
    for (const auto& pdu : result.pdus) {
        if (pdu->GetOpCode() == pdu::EOpCode::Reject && pdu->GetDataLength() >= 48) {
            return {pdu->GetBHS()[2], pdu->GetData()[0] & 0x3f};
        }
    }
    return {-1, -1};
}

// CRC32C digests, once negotiated, on every PDU both ways; a damaged header digest ends the
// connection; damaged data (a Data-Out, immediate data) is answered with a Reject and the write
// with CHECK CONDITION, its blocks unwritten; an initiator that negotiated digests and sends
// none is cut off.
TEST_F(IscsiServerTest, DigestsGuardEveryPduOnceNegotiated) {
    StartServer();
    const auto login = [this](CTestInitiator& initiator) {
        const auto keys = initiator.LoginNormalWithDigests(kTarget, "CRC32C,None", "CRC32C").keys;
        EXPECT_NE(std::find(keys.begin(), keys.end(), SPair{"HeaderDigest", "CRC32C"}), keys.end());
        EXPECT_NE(std::find(keys.begin(), keys.end(), SPair{"DataDigest", "CRC32C"}), keys.end());
    };
    const auto flipLastByte = [](std::vector<unsigned char>& wire) { wire.back() ^= 0x01; };
    std::vector<char> data(3 * kBlock);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + 1);
    }
    {
        SCOPED_TRACE("round trip");
        CTestInitiator initiator(Port());
        login(initiator);
        initiator.Write16(0, 10, data, kBlock);
        EXPECT_EQ(initiator.Read16(0, 10, 3, kBlock), data);
        initiator.Nop();
    }
    {
        SCOPED_TRACE("a damaged Data-Out and damaged immediate data");
        CTestInitiator initiator(Port());
        login(initiator);
        SScsiRequest write;
        write.cdb = Cdb16(0x8A, 20, 2);
        write.expectedLength = 2 * kBlock;
        write.writeData.assign(data.begin(), data.begin() + 2 * kBlock);
        write.dataOutSegment = kBlock;
        initiator.MangleNextSend(pdu::EOpCode::ScsiDataOut, flipLastByte);
        const SScsiResult refused = initiator.Scsi(write);
        EXPECT_EQ(SenseOf(refused), (std::vector<int>{0x0B, 0x47, 0x05}));
        EXPECT_EQ(RejectIn(refused), (std::pair<int, int>{0x02, 0x05}));
        write.cdb = Cdb16(0x8A, 22, 1);
        write.expectedLength = kBlock;
        write.writeData.resize(kBlock);
        write.immediateBytes = kBlock;
        initiator.MangleNextSend(pdu::EOpCode::ScsiCommand, flipLastByte);
        const SScsiResult immediate = initiator.Scsi(write);
        EXPECT_EQ(SenseOf(immediate), (std::vector<int>{0x0B, 0x47, 0x05}));
        EXPECT_EQ(RejectIn(immediate), (std::pair<int, int>{0x02, 0x01}));
        // Nothing of either write reached the unit, and the session goes on.
        EXPECT_EQ(initiator.Read16(0, 20, 3, kBlock), std::vector<char>(3 * kBlock, 0));
    }
    {
        SCOPED_TRACE("a damaged header digest");
        CTestInitiator initiator(Port());
        login(initiator);
        initiator.MangleNextSend(pdu::EOpCode::NopOut,
                                 [](std::vector<unsigned char>& wire) { wire[48] ^= 0x80; });
        EXPECT_THROW(initiator.Nop(), exc::CRuntimeExc);
        EXPECT_TRUE(initiator.WaitForClose(5000));
    }
    {
        SCOPED_TRACE("digests negotiated, none sent");
        CTestInitiator initiator(Port());
        login(initiator);
        initiator.SetDigests(false, false);
        // Two NOP-Outs without digests: the target takes the second's first bytes for the
        // first's header digest.
        unsigned char nop[48] = {0x40, 0x80};
        std::memset(nop + 20, 0xff, 4);
        nop[19] = 1;
        initiator.SendBytes(nop, sizeof(nop));
        initiator.SendBytes(nop, sizeof(nop));
        EXPECT_TRUE(initiator.WaitForClose(5000));
    }
    EXPECT_TRUE(m_Log.Has(logging::ELevel::Warning, "Data digest error in a Data-Out from"));
}

TEST_F(IscsiServerTest, ListensOnEveryAddressGivenAndSearchesEachRangeInOrder) {
    // The first port of the IPv4 range is taken.
    ASSERT_TRUE(fakes::PortsAreFree({2970, 2971}));
    CPortBlocker taken(2970);
    SServerSettings settings;
    settings.listen = {{"127.0.0.1", 2970, 2972}, {"::1", 0, 0}};
    StartServer(settings);
    const auto endpoints = m_Server->GetEndpoints();
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0].address, "127.0.0.1");
    EXPECT_EQ(endpoints[0].port, 2971);
    EXPECT_EQ(endpoints[1].address, "::1");
    EXPECT_GT(endpoints[1].port, 0);
    EXPECT_EQ(Port(), 2971);
    EXPECT_TRUE(m_Log.Has(logging::ELevel::Info,
                          "Listening on [[::1]:" + std::to_string(endpoints[1].port) + "]."));

    // Each address is a portal group of its own; each connection is told of its own address
    // first, then of the other; IPv6 in brackets.
    EXPECT_EQ(endpoints[0].portalGroupTag, 1u);
    EXPECT_EQ(endpoints[1].portalGroupTag, 2u);
    const std::string v4 = "127.0.0.1:2971,1";
    const std::string v6 = "[::1]:" + std::to_string(endpoints[1].port) + ",2";
    const std::pair<std::string, std::string> ends[] = {{"127.0.0.1", v4}, {"::1", v6}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(ends[i].first);
        CTestInitiator initiator(endpoints[i].port, CTestInitiator::kDefaultTimeoutMs,
                                 ends[i].first);
        initiator.LoginDiscovery();
        EXPECT_EQ(initiator.SendTargets("All"),
                  (std::list<SPair>{{"TargetName", kTarget},
                                    {"TargetAddress", ends[i].second},
                                    {"TargetAddress", i == 0 ? v6 : v4}}));
        CTestInitiator disk(endpoints[i].port, CTestInitiator::kDefaultTimeoutMs, ends[i].first);
        disk.LoginNormal(kTarget);
        EXPECT_EQ(disk.Read16(0, 0, 1, kBlock).size(), kBlock);
    }
}

TEST_F(IscsiServerTest, ListenAddressAndLimitErrorsSayWhatIsWrong) {
    ASSERT_TRUE(fakes::PortsAreFree({2973, 2974}));
    CPortBlocker first(2973);
    CPortBlocker second(2974);
    struct SCase {
        std::vector<SListenAddress> listen;
        std::string message;  // the beginning of the error
    };
    const SCase cases[] = {
        {{{"127.0.0.1", 2973, 2974}}, "Unable to find free port in [2973-2974] on [127.0.0.1]."},
        {{{"::1", 0, 0}, {"0.0.0.0", 2974, 2974}},
         "Unable to find free port in [2974] on [0.0.0.0]."},
        {{{"localhost", 2975, 2975}}, "Invalid listen address [localhost]."},
        {{{"[::1]", 2975, 2975}}, "Invalid listen address [[::1]]."},
        {{{"127.0.0.1", 2976, 2975}}, "Invalid port range [2976-2975] for [127.0.0.1]."},
        {{{"127.0.0.1", 2975, 70000}}, "Invalid port range [2975-70000] for [127.0.0.1]."},
        // Not an address of this host: no other port would help.
        {{{"192.0.2.1", 2975, 2979}}, "Unable to listen on [192.0.2.1]: "},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.message);
        SServerSettings settings;
        settings.listen = c.listen;
        try {
            CIscsiServer server(settings);
            ADD_FAILURE() << "listening on port " << server.GetPort();
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
        }
    }
    // Limits that cannot work.
    SServerSettings pings = fakes::AnyPort();
    pings.pingIntervalMs = 1000;
    pings.pingTimeoutMs = 0;
    SServerSettings keepalive = fakes::AnyPort();
    keepalive.keepaliveCount = 0;
    const std::pair<SServerSettings, std::string> limits[] = {
        {pings, "NOP-In pings need a time-out of at least 1 ms."},
        {keepalive, "TCP keepalive needs an interval and a count of at least 1."}};
    for (const auto& [settings, message] : limits) {
        try {
            CIscsiServer server(settings);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST_F(IscsiServerTest, RegistrationIsLoggedBeforeRegistryErrors) {
    StartServer();
    EXPECT_TRUE(
        e2e::WaitUntil([] { return e2e::CountThreadsNamed("iSCSI server on") == 1; }, 5000));
    EXPECT_TRUE(m_Log.Has(logging::ELevel::Info,
                          std::string("Registering iSCSI target: [") + kTarget + "]."));
    EXPECT_THROW(m_Server->RegisterTarget(std::make_shared<CIscsiTarget>(kTarget)),
                 exc::CRuntimeExc);
    EXPECT_EQ(
        e2e::CountLogLines(m_Log, std::string("Registering iSCSI target: [") + kTarget + "]."), 2);
    try {
        m_Server->UnregisterTarget("iqn.2026-01.org.example:none");
        FAIL();
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "ISCSI target [iqn.2026-01.org.example:none] not found.");
    }
    EXPECT_TRUE(m_Log.Has(logging::ELevel::Info,
                          "Unregistering iSCSI target: [iqn.2026-01.org.example:none]."));
}

TEST_F(IscsiServerTest, AcceptedConnectionHasNagleOffKeepaliveOnAndReportsItsOwnAddress) {
    StartServer(fakes::AnyPort({}, "0.0.0.0"));  // reached on 127.0.0.2 as well
    CTestInitiator initiator(Port());
    initiator.LoginDiscovery();
    // A connection accepted later, on another local address, changes nothing for the first.
    CTestInitiator other(Port(), CTestInitiator::kDefaultTimeoutMs, "127.0.0.2");
    other.LoginDiscovery();
    for (auto* asking : {&initiator, &other}) {
        const std::string address =
            (asking == &other ? "127.0.0.2:" : "127.0.0.1:") + std::to_string(Port()) + ",1";
        SCOPED_TRACE(address);
        EXPECT_EQ(asking->SendTargets("All"),
                  (std::list<SPair>{{"TargetName", kTarget}, {"TargetAddress", address}}));
    }

    const int fd = e2e::FindAcceptedSocket(Port(), initiator.GetLocalEndpoint());
    ASSERT_GE(fd, 0) << "the accepted socket of " << initiator.GetLocalEndpoint()
                     << " was not found";
    // Nagle's algorithm off; keepalive on, with the default timing: the first probe after 60 s
    // idle, then every 10 s, the connection closed after 6 unanswered.
    const std::pair<int, int> options[] = {{IPPROTO_TCP, TCP_NODELAY},
                                           {SOL_SOCKET, SO_KEEPALIVE},
                                           {IPPROTO_TCP, TCP_KEEPIDLE},
                                           {IPPROTO_TCP, TCP_KEEPINTVL},
                                           {IPPROTO_TCP, TCP_KEEPCNT}};
    const int expected[] = {1, 1, 60, 10, 6};
    for (std::size_t i = 0; i < 5; ++i) {
        int value = 0;
        socklen_t length = sizeof(value);
        ASSERT_EQ(::getsockopt(fd, options[i].first, options[i].second, &value, &length), 0);
        EXPECT_EQ(value, expected[i]) << "option " << i;
    }
}

// The window numbers an initiator that waits for each answer sees, for a window of 1 (the
// numbers every earlier release sent by default) and for a window of 4.
TEST_F(IscsiServerTest, SequenceNumbersOnTheWireFollowEachCommandAcrossTheWrap) {
    for (const unsigned int window : {1u, 4u}) {
        SCOPED_TRACE("window " + std::to_string(window));
        SServerSettings settings = fakes::AnyPort();
        settings.commandWindow = window;
        StartServer(settings);
        CTestInitiator initiator(Port());
        initiator.SetCmdSn(0xfffffffe);
        const e2e::SLoginResult login = initiator.LoginNormal(kTarget);
        EXPECT_EQ(login.statSn, 0u);
        EXPECT_EQ(login.expCmdSn, 0xfffffffeu);
        EXPECT_EQ(login.maxCmdSn, 0xfffffffeu + window);
        EXPECT_NE(login.tsih, 0);

        unsigned int statSn = login.statSn;
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE("command " + std::to_string(i) + " with CmdSN " +
                         std::to_string(initiator.GetCmdSn()));
            SScsiRequest request;
            request.cdb = std::vector<unsigned char>(6, 0);  // TEST UNIT READY
            const SScsiResult result = initiator.Scsi(request);
            ASSERT_EQ(result.pdus.size(), 1u) << e2e::DescribePdu(*result.pdus.back());
            const pdu::CGenericPdu& response = *result.pdus.back();
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(Field32(response, 24), ++statSn);
            // ExpCmdSN names the next command; MaxCmdSN does not count the command answered
            // yet, as it is stamped before its answer has left.
            EXPECT_EQ(Field32(response, 28), initiator.GetCmdSn());
            EXPECT_EQ(Field32(response, 32), initiator.GetCmdSn() - 1 + window);
        }
        const auto nop = initiator.Nop();
        EXPECT_EQ(Field32(*nop, 24), ++statSn) << e2e::DescribePdu(*nop);
        EXPECT_EQ(Field32(*nop, 28), 2u);
        EXPECT_EQ(Field32(*nop, 32), 2u + window);
    }
}

TEST_F(IscsiServerTest, WriteIsRequestedWithR2TsOfAtMostMaxBurstLengthOneAtATime) {
    StartServer();
    CTestInitiator initiator(Port());
    initiator.LoginNormal(kTarget);
    const unsigned int length = 65536 + 2 * 262144 + 1024;
    SScsiRequest request;
    request.cdb = Cdb16(0x8a, 8, length / kBlock);
    request.expectedLength = length;
    request.writeData = RandomBytes(length, 1);
    request.immediateBytes = 65536;
    request.dataOutSegment = 16384;  // several Data-Outs per R2T, F on the last
    const SScsiResult result = initiator.Scsi(request);
    ASSERT_EQ(result.status, 0);

    struct SExpected {
        unsigned int offset;
        unsigned int length;
    };
    const SExpected expected[] = {{65536, 262144}, {327680, 262144}, {589824, 1024}};
    ASSERT_EQ(result.pdus.size(), 4u);
    const pdu::CGenericPdu& response = *result.pdus.back();
    ASSERT_EQ(response.GetOpCode(), pdu::EOpCode::ScsiResponse) << e2e::DescribePdu(response);
    unsigned int transferTag = 0;
    for (unsigned int i = 0; i < 3; ++i) {
        const pdu::CGenericPdu& r2t = *result.pdus[i];
        SCOPED_TRACE(e2e::DescribePdu(r2t));
        ASSERT_EQ(r2t.GetOpCode(), pdu::EOpCode::ReadyToTransfer);
        EXPECT_EQ(r2t.GetBHS()[1], 0x80);
        EXPECT_EQ(Field32(r2t, 36), i);  // R2TSN
        EXPECT_EQ(Field32(r2t, 40), expected[i].offset);
        EXPECT_EQ(Field32(r2t, 44), expected[i].length);
        EXPECT_EQ(Field32(r2t, 24), Field32(response, 24));  // R2Ts take no StatSN of their own
        if (i == 0) {
            transferTag = Field32(r2t, 20);
            EXPECT_NE(transferTag, 0xffffffffu);
        }
        EXPECT_EQ(Field32(r2t, 20), transferTag);
    }
    EXPECT_EQ(result.residual, 0u);
    // The unit holds what was written.
    EXPECT_TRUE(initiator.Read16(0, 8, length / kBlock, kBlock) == request.writeData)
        << "the data read back differs from the data written";
}

TEST_F(IscsiServerTest, ReadIsCutIntoDataInOfTheDeclaredSegmentLength) {
    StartServer();
    CTestInitiator initiator(Port());
    initiator.Login(
        {{"SessionType", "Normal"}, {"TargetName", kTarget}, {"MaxRecvDataSegmentLength", "8192"}});
    const std::vector<char> data = RandomBytes(20 * kBlock, 2);
    initiator.Write16(0, 100, data, kBlock);

    SScsiRequest request;
    request.cdb = Cdb16(0x88, 100, 20);
    request.expectedLength = 20 * kBlock;
    request.read = true;
    const SScsiResult result = initiator.Scsi(request);
    EXPECT_TRUE(result.dataIn == data) << "the data read differs from the data written";
    // 8192 + 2048 bytes; the last Data-In carries the status, so no SCSI Response follows.
    ASSERT_EQ(result.pdus.size(), 2u);
    const unsigned int sizes[] = {8192, 2048};
    for (unsigned int i = 0; i < 2; ++i) {
        const pdu::CGenericPdu& in = *result.pdus[i];
        SCOPED_TRACE(e2e::DescribePdu(in));
        ASSERT_EQ(in.GetOpCode(), pdu::EOpCode::ScsiDataIn);
        EXPECT_EQ(in.GetDataLength(), sizes[i]);
        EXPECT_EQ(Field32(in, 36), i);         // DataSN
        EXPECT_EQ(Field32(in, 40), i * 8192);  // Buffer Offset
        EXPECT_EQ(Field32(in, 24), result.statSn);
        // F and S (with GOOD) on the last Data-In only.
        EXPECT_EQ(in.GetBHS()[1] & 0x81, i == 1 ? 0x81 : 0);
        EXPECT_EQ(in.GetBHS()[3], 0);
    }
    EXPECT_EQ(result.flags & 0x06, 0);  // no residual
}

TEST_F(IscsiServerTest, PduBeforeLoginOrGarbageEndsOnlyThatConnection) {
    StartServer();
    auto makeNop = [] {
        pdu::CNopOutPacket nop(pdu::CGenericPdu::CreateNew());
        nop->Flags = pdu::kFinalBit;
        return nop.GetPdu();
    };
    auto makeScsi = [] {
        pdu::CScsiRequestData command(pdu::CGenericPdu::CreateNew());
        command->Flags = pdu::kFinalBit;
        return command.GetPdu();
    };
    auto makeText = [] {
        pdu::CTextRequestPacket text(pdu::CGenericPdu::CreateNew());
        text->Flags = pdu::kFinalBit;
        text.GetText().AddPair("SendTargets", "All");
        return text.GetPdu();
    };
    enum class EThen { Wait, HalfClose, Abort };
    struct SCase {
        const char* name;
        std::shared_ptr<pdu::CGenericPdu> pdu;
        std::string bytes;
        EThen then;
    };
    std::string zeroLengths(48, '\xde');
    std::fill(zeroLengths.begin() + 4, zeroLengths.begin() + 8, '\0');
    const SCase cases[] = {
        {"NOP-Out", makeNop(), "", EThen::Wait},
        {"SCSI Command", makeScsi(), "", EThen::Wait},
        {"Text Request", makeText(), "", EThen::Wait},
        {"48 bytes of garbage with zero lengths", nullptr, zeroLengths, EThen::Wait},
        // Read as a header announcing more than was sent: the connection waits for the rest,
        // like any connection in the middle of a PDU, until the initiator goes.
        {"HTTP request", nullptr,
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + std::string(14, ' '), EThen::HalfClose},
        {"random bytes", nullptr, std::string(RandomBytes(300, 3).data(), 300), EThen::Abort}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTestInitiator initiator(Port());
        if (c.pdu) {
            initiator.Send(c.pdu);
        } else {
            initiator.SendBytes(c.bytes.data(), c.bytes.size());
        }
        if (c.then == EThen::Abort) {
            initiator.Abort();
            continue;
        }
        if (c.then == EThen::HalfClose) {
            initiator.CloseWrite();
        }
        EXPECT_TRUE(initiator.WaitForClose(5000)) << "the target kept the connection open";
    }
    EXPECT_TRUE(e2e::WaitUntil(
        [&] { return e2e::CountLogLines(m_Log, "before the first Login Request.") >= 4; }, 5000))
        << e2e::CountLogLines(m_Log, "before the first Login Request.")
        << " connections ended for a PDU before login";
    // The server goes on serving.
    CTestInitiator initiator(Port());
    initiator.LoginDiscovery();
    EXPECT_EQ(initiator.SendTargets(kTarget).size(), 2u);
}

// A refused login is answered with a Login Response of its status, the request's tag and ISID,
// so that the initiator can tell why; then the connection closes and the server goes on.
TEST_F(IscsiServerTest, RefusedLoginIsAnsweredWithItsStatusThenClosed) {
    StartServer();
    struct SCase {
        const char* name;
        std::list<SPair> keys;
        unsigned short tsih;
        unsigned char nextStage;
        unsigned int status;
    };
    const SCase cases[] = {
        {"unknown target",
         {{"SessionType", "Normal"}, {"TargetName", "iqn.2026-01.org.example:absent"}},
         0,
         3,
         0x0203},
        {"no target name", {{"SessionType", "Normal"}}, 0, 3, 0x0207},
        {"unsupported session type", {{"SessionType", "normal"}}, 0, 3, 0x0209},
        {"reserved next stage", {{"SessionType", "Normal"}, {"TargetName", kTarget}}, 0, 2, 0x0200},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTestInitiator initiator(Port());
        std::list<SPair> keys = c.keys;
        keys.push_front({"InitiatorName", CTestInitiator::kInitiatorName});
        const auto request = initiator.MakeLoginRequest(keys, c.tsih, c.nextStage);
        initiator.Send(request);
        const auto answer = initiator.Receive();
        ASSERT_EQ(answer->GetOpCode(), pdu::EOpCode::LoginResponse) << e2e::DescribePdu(*answer);
        EXPECT_EQ((answer->GetBHS()[36] << 8) | answer->GetBHS()[37], static_cast<int>(c.status));
        EXPECT_EQ(Field32(*answer, 16), Field32(*request, 16));  // the request's tag
        EXPECT_EQ(std::vector<unsigned char>(answer->GetBHS() + 8, answer->GetBHS() + 14),
                  std::vector<unsigned char>(request->GetBHS() + 8, request->GetBHS() + 14));
        EXPECT_EQ(answer->GetBHS()[1] & pdu::kTransitBit, 0);
        EXPECT_EQ(answer->GetDataLength(), 0u);
        EXPECT_TRUE(initiator.WaitForClose(5000)) << "the target kept the connection open";
    }
    CTestInitiator initiator(Port());
    initiator.LoginNormal(kTarget);
    EXPECT_EQ(initiator.Nop()->GetOpCode(), pdu::EOpCode::NopIn);
}

// The data segment's length is checked against the target's MaxRecvDataSegmentLength (8192
// until the login completes, then the declared 262144) before the data is read: a header that
// announces more ends the connection at once, whatever follows.
TEST_F(IscsiServerTest, PduLongerThanTheTargetAcceptsEndsTheConnectionBeforeItsDataArrives) {
    StartServer();
    struct SCase {
        const char* name;
        bool loggedIn;
        unsigned int announced;
    };
    const SCase cases[] = {
        {"8193 bytes before the login", false, 8193},
        {"16 MiB before the login", false, 0xffffff},
        {"262145 bytes after the login", true, 262145},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTestInitiator initiator(Port());
        if (c.loggedIn) {
            initiator.LoginNormal(kTarget);
        }
        auto header = c.loggedIn ? pdu::CGenericPdu::CreateNew()
                                 : initiator.MakeLoginRequest({{"SessionType", "Normal"}}, 0);
        if (c.loggedIn) {
            pdu::CNopOutPacket nop(header);
            header->GetBHS()[0] |= pdu::kImmediateBit;
            nop->Flags = pdu::kFinalBit;
            std::memset(nop->TargetTransferTag, 0xff, 4);
        }
        unsigned char* bhs = header->GetBHS();
        bhs[5] = static_cast<unsigned char>(c.announced >> 16);
        bhs[6] = static_cast<unsigned char>(c.announced >> 8);
        bhs[7] = static_cast<unsigned char>(c.announced);
        initiator.SendBytes(bhs, pdu::CGenericPdu::kBhsSize);
        EXPECT_TRUE(initiator.WaitForClose(5000)) << "the target waits for the data";
    }
    // The largest segments are served: 8192 bytes of keys in a login, 262144 of ping data after.
    CTestInitiator initiator(Port());
    std::list<SPair> keys{{"InitiatorName", CTestInitiator::kInitiatorName},
                          {"SessionType", "Normal"},
                          {"TargetName", kTarget},
                          {"MaxRecvDataSegmentLength", "262144"}};
    std::size_t text = 0;
    for (const SPair& pair : keys) {
        text += pair.Key.size() + pair.Value.size() + 2;  // "key=value" and its NUL
    }
    const std::string filler = "X-org.example.filler";
    keys.push_back({filler, std::string(8192 - text - filler.size() - 2, 'x')});
    initiator.Login(keys);
    pdu::CNopOutPacket nop(pdu::CGenericPdu::CreateNew());
    nop.GetPdu()->GetBHS()[0] |= pdu::kImmediateBit;
    nop->Flags = pdu::kFinalBit;
    nop.GetPdu()->GetBHS()[19] = 99;
    std::memset(nop->TargetTransferTag, 0xff, 4);
    nop->CmdSn = initiator.GetCmdSn();
    const std::vector<char> ping = RandomBytes(262144, 7);
    nop.GetPdu()->AppendData(ping.data(), ping.size());
    initiator.Send(nop.GetPdu());
    const auto answer = initiator.Receive();
    ASSERT_EQ(answer->GetOpCode(), pdu::EOpCode::NopIn) << e2e::DescribePdu(*answer);
    ASSERT_EQ(answer->GetDataLength(), ping.size());
    EXPECT_TRUE(std::equal(ping.begin(), ping.end(), answer->GetData()))
        << "the NOP-In does not echo the ping data";
}

// A login naming a live session joins it only from that session's initiator (ISID and
// InitiatorName), and only in place of its connection; everything else is answered with a
// status and ends that connection alone.
TEST_F(IscsiServerTest, LoginNamingAnotherInitiatorsSessionIsRefusedAndTheSessionGoesOn) {
    StartServer();
    const std::string host = "iqn.2026-01.org.example:test";
    CTestInitiator victim(Port());
    victim.Login({{"InitiatorName", host},
                  {"SessionType", "Normal"},
                  {"TargetName", kTarget},
                  {"MaxRecvDataSegmentLength", "8192"}});
    const unsigned short tsih = victim.GetTsih();
    struct SCase {
        const char* name;
        unsigned short tsih;
        bool victimsIsid;
        const char* initiator;
        unsigned short cid;
        unsigned int status;
    };
    const SCase cases[] = {
        {"a TSIH never given out", 0x7777, true, host.c_str(), 0, 0x020a},
        {"another ISID", tsih, false, host.c_str(), 0, 0x020a},
        {"another InitiatorName", tsih, true, "iqn.2026-01.org.example:intruder", 0, 0x020a},
        {"a second connection", tsih, true, host.c_str(), 1, 0x0206},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTestInitiator intruder(Port());
        if (c.victimsIsid) {
            intruder.SetIsid(victim.GetIsid());
        }
        intruder.SetCid(c.cid);
        // A larger segment length would make the victim receive PDUs it cannot take.
        intruder.Send(intruder.MakeLoginRequest({{"InitiatorName", c.initiator},
                                                 {"SessionType", "Normal"},
                                                 {"TargetName", kTarget},
                                                 {"MaxRecvDataSegmentLength", "262144"}},
                                                c.tsih));
        const auto response = intruder.Receive();
        ASSERT_EQ(response->GetOpCode(), pdu::EOpCode::LoginResponse)
            << e2e::DescribePdu(*response);
        const unsigned char* header = response->GetBHS();
        EXPECT_EQ((header[36] << 8) | header[37], c.status);
        EXPECT_EQ(header[1] & pdu::kTransitBit, 0);
        EXPECT_EQ(std::memcmp(header + 8, intruder.GetIsid().data(), 6), 0);
        EXPECT_TRUE(intruder.WaitForClose(5000)) << "the target kept the connection open";
    }
    // The victim's session is untouched, its negotiated segment length too.
    const std::vector<char> data = RandomBytes(20 * kBlock, 6);
    victim.Write16(0, 0, data, kBlock);
    SScsiRequest read;
    read.cdb = Cdb16(0x88, 0, 20);
    read.expectedLength = 20 * kBlock;
    read.read = true;
    const SScsiResult result = victim.Scsi(read);
    EXPECT_TRUE(result.dataIn == data);
    ASSERT_FALSE(result.pdus.empty());
    EXPECT_EQ(result.pdus.front()->GetDataLength(), 8192u) << e2e::DescribePdu(*result.pdus[0]);
    EXPECT_EQ(m_Server->GetStats().sessions, 1u);
}

// After a connection fault an initiator logs in again with TSIH 0 and the same ISID: the old
// session ends, with its connection and its tasks, before the new one starts.
TEST_F(IscsiServerTest, NewLoginOfTheSameInitiatorEndsItsOldSessionFirst) {
    StartServer();
    CTestInitiator old(Port());
    ASSERT_EQ(old.LoginNormal(kTarget).tsih, 2);
    // A write waiting for its data.
    ASSERT_EQ(StartWriteWithoutData(old, 7)->GetOpCode(), pdu::EOpCode::ReadyToTransfer);

    CTestInitiator renewed(Port());
    renewed.SetIsid(old.GetIsid());
    EXPECT_EQ(renewed.LoginNormal(kTarget).tsih, 3);
    EXPECT_TRUE(e2e::WaitUntil([this] { return m_Server->GetStats().sessions == 1; }, 5000))
        << "the old session still runs";
    EXPECT_TRUE(old.WaitForClose(5000));
    const std::vector<char> data = RandomBytes(4 * kBlock, 7);
    renewed.Write16(0, 0, data, kBlock);
    EXPECT_EQ(renewed.Read16(0, 0, 4, kBlock), data);
    EXPECT_TRUE(e2e::WaitUntil(
        [this] {
            const auto stats = m_Server->GetStats();
            return stats.connections == 1 && stats.sessions == 1;
        },
        5000));
}

// A login with the session's TSIH and the connection's CID replaces the connection. Its write,
// waiting for data, ends without an answer, and the session goes on with the new connection.
TEST_F(IscsiServerTest, LoginWithItsTsihAndCidReplacesTheConnectionAndEndsItsTasks) {
    StartServer();
    CTestInitiator first(Port());
    first.LoginNormal(kTarget);
    ASSERT_EQ(StartWriteWithoutData(first, 7)->GetOpCode(), pdu::EOpCode::ReadyToTransfer);

    CTestInitiator second(Port());
    second.SetIsid(first.GetIsid());
    second.SetCmdSn(first.GetCmdSn() + 1);
    const e2e::SLoginResult login =
        second.Login({{"InitiatorName", "iqn.2026-01.org.example:test"}, {"TargetName", kTarget}},
                     first.GetTsih());
    EXPECT_EQ(login.tsih, first.GetTsih());
    EXPECT_TRUE(first.WaitForClose(5000));
    const std::vector<char> data = RandomBytes(8 * kBlock, 9);
    second.Write16(0, 0, data, kBlock);
    EXPECT_EQ(second.Read16(0, 0, 8, kBlock), data);
    EXPECT_EQ(e2e::CountLogLines(m_Log, "session thread has failed"), 0);
    EXPECT_EQ(m_Server->GetStats().sessions, 1u);
}

TEST_F(IscsiServerTest, DroppedConnectionDuringWriteEndsItsSessionAndServerGoesOn) {
    StartServer();
    {
        CTestInitiator initiator(Port());
        const e2e::SLoginResult login = initiator.LoginNormal(kTarget);
        ASSERT_EQ(login.tsih, 2);
        const auto r2t = StartWriteWithoutData(initiator, 77);
        ASSERT_EQ(r2t->GetOpCode(), pdu::EOpCode::ReadyToTransfer) << e2e::DescribePdu(*r2t);
        EXPECT_TRUE(e2e::WaitUntil([this] { return m_Server->GetStats().sessions == 1; }, 5000));
        initiator.Abort();  // the write is waiting for the data
    }
    // The next connection is served, and reaping the old one ends its session.
    CTestInitiator initiator(Port());
    initiator.LoginNormal(kTarget);
    const std::vector<char> data = RandomBytes(4 * kBlock, 4);
    initiator.Write16(0, 0, data, kBlock);
    EXPECT_TRUE(initiator.Read16(0, 0, 4, kBlock) == data) << "the data read back differs";
    EXPECT_TRUE(e2e::WaitUntil([this] { return m_Server->GetStats().sessions == 1; }, 5000))
        << m_Server->GetStats().sessions << " sessions are alive, not 1";
}

TEST_F(IscsiServerTest, ConcurrentSessionsDoVerifiedIoOnTheirOwnRanges) {
    StartServer();
    constexpr int kSessions = 20;
    std::vector<std::thread> threads;
    std::vector<std::string> failures(kSessions);
    for (int s = 0; s < kSessions; ++s) {
        threads.emplace_back([this, s, &failures] {
            try {
                CTestInitiator initiator(Port());
                initiator.LoginNormal(kTarget);
                const std::uint64_t base = static_cast<std::uint64_t>(s) * 512;  // 256 KiB each
                for (unsigned int round = 0; round < 8; ++round) {
                    const unsigned int blocks = 1 + (round * 37 + s) % 256;
                    const std::vector<char> data = RandomBytes(blocks * kBlock, s * 100 + round);
                    initiator.Write16(0, base + round, data, kBlock);
                    if (initiator.Read16(0, base + round, blocks, kBlock) != data) {
                        failures[s] = "data read back differs in round " + std::to_string(round);
                        return;
                    }
                }
                initiator.Logout();
            } catch (const std::exception& e) {
                failures[s] = e.what();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int s = 0; s < kSessions; ++s) {
        EXPECT_EQ(failures[s], "") << "session " << s;
    }
}

// Logged-in connections sending random, correctly framed PDUs of every kind (SCSI commands with
// random CDBs and flags, Data-Out for random tasks, stray logins, unknown opcodes) and then
// vanishing: whatever each connection meets, the server and its other sessions go on, and no
// session thread is left waiting for data from a connection that has gone.
TEST_F(IscsiServerTest, RandomPdusFromLoggedInInitiatorsDoNotHurtTheServer) {
    StartServer();
    const unsigned char opcodes[] = {0x00, 0x01, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x10};
    std::mt19937 random(3720);
    for (int connection = 0; connection < 40; ++connection) {
        CTestInitiator initiator(Port(), 2000);
        initiator.LoginNormal(kTarget);
        for (int i = 0; i < 20; ++i) {
            auto pdu = pdu::CGenericPdu::CreateNew();
            for (std::size_t b = 0; b < pdu::CGenericPdu::kBhsSize; ++b) {
                pdu->GetBHS()[b] = static_cast<unsigned char>(random());
            }
            pdu->GetBHS()[0] = static_cast<unsigned char>(
                (random() % 8 == 0 ? random() % 64 : opcodes[random() % sizeof(opcodes)]) |
                (random() % 2 ? 0x40 : 0));
            // Mostly a CmdSN the window takes, so that commands reach the session.
            auto* header = reinterpret_cast<pdu::SUnknownRequestHeader*>(pdu->GetBHS());
            if (random() % 4 != 0) {
                header->CmdSn = initiator.GetCmdSn() + static_cast<unsigned int>(random() % 2);
            }
            if (random() % 4 == 0) {
                const std::vector<char> ahs = RandomBytes(4 * (1 + random() % 3), random());
                pdu->SetAHS(ahs.data(), ahs.size());
            }
            const std::vector<char> data = RandomBytes(random() % 700, random());
            pdu->AppendData(data.data(), data.size());
            try {
                initiator.Send(pdu);
            } catch (const exc::CRuntimeExc&) {
                break;  // the target has closed this connection
            }
        }
        initiator.Abort();
    }
    // A new initiator is served as before, and the sessions of the vanished ones have ended.
    CTestInitiator initiator(Port());
    initiator.LoginNormal(kTarget);
    const std::vector<char> data = RandomBytes(64 * kBlock, 11);
    initiator.Write16(0, 64, data, kBlock);
    EXPECT_EQ(initiator.Read16(0, 64, 64, kBlock), data);
    EXPECT_TRUE(e2e::WaitUntil([this] { return m_Server->GetStats().sessions <= 1; }, 10000))
        << m_Server->GetStats().sessions << " sessions are left";
}

TEST_F(IscsiServerTest, ThousandDiscoveryLoginsLeaveABoundedNumberOfThreads) {
    StartServer();
    const int before = e2e::CountThreads();
    int most = before;
    for (int i = 0; i < 1000; ++i) {
        CTestInitiator initiator(Port());
        initiator.LoginDiscovery();
        ASSERT_EQ(initiator.SendTargets("All").size(), 2u) << "login " << i;
        initiator.Logout();
        most = std::max(most, e2e::CountThreads());
    }
    // Only the last few connections may still be ending.
    EXPECT_LE(most, before + 12) << "threads grow with the number of logins";
    EXPECT_LE(m_Server->GetStats().sessions, 3u);
}

TEST_F(IscsiServerTest, AcceptGoesOnAfterRunningOutOfDescriptors) {
    StartServer();
    CTestInitiator before(Port());
    before.LoginNormal(kTarget);
    // The session thread finishes a command just after its answer has left, so the last one may
    // still be finishing while the descriptors are gone. Sanitizer runtimes need descriptors to
    // check a type the first time they meet it: the command finishing then is a second NOP, whose
    // types the first one has shown them already.
    before.Nop();
    before.Nop();
    // The client's socket exists before the descriptors run out; connecting needs none.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    auto device = std::make_shared<io::socket_dev_t>(client);
    std::vector<int> fillers;
    {
        CLimit limit(RLIMIT_NOFILE, static_cast<rlim_t>(client) + 64);
        ASSERT_TRUE(limit.Set());
        for (int fd; (fd = ::dup(client)) >= 0;) {
            fillers.push_back(fd);
        }
        ASSERT_EQ(errno, EMFILE);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(Port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // The server keeps trying: several failures, not one that ends accepting.
        EXPECT_TRUE(e2e::WaitUntil(
            [this] { return e2e::CountLogLines(m_Log, "Failed to accept new connection.") >= 3; },
            5000));
    }
    // The limit goes up before the fillers go, so that the descriptor the server's accept takes
    // never leaves the process without one (sanitizer runtimes need a few themselves).
    for (int fd : fillers) {
        ::close(fd);
    }
    CTestInitiator waiting(device, CTestInitiator::kDefaultTimeoutMs);
    waiting.LoginNormal(kTarget);
    EXPECT_EQ(waiting.Read16(0, 0, 1, kBlock).size(), kBlock);
    EXPECT_EQ(before.Read16(0, 0, 1, kBlock).size(), kBlock);
    EXPECT_TRUE(m_Log.Has(logging::ELevel::Warning, "Failed to accept new connection."));
}

TEST_F(IscsiServerTest, RestartBindsItsPortWhileOldConnectionsAreInTimeWait) {
    // Its own port, under a resource lock, so that nobody takes it between the two runs.
    ASSERT_TRUE(fakes::PortsAreFree({2990}));
    m_Server = std::make_unique<CIscsiServer>(2990, 2991);
    const int port = Port();
    {
        CTestInitiator initiator(port);
        initiator.LoginDiscovery();
        m_Server.reset();  // the target closes first: its side waits in TIME_WAIT
        EXPECT_TRUE(initiator.WaitForClose(5000));
    }
    ASSERT_TRUE(e2e::WaitUntil([port] { return HasTimeWaitOnPort(port); }, 5000));
    m_Server = std::make_unique<CIscsiServer>(2990, 2991);
    EXPECT_EQ(Port(), port);
}

TEST_F(IscsiServerTest, EndedConnectionIsReleasedWithoutWaitingForTheNextOne) {
    StartServer();
    {
        CTestInitiator initiator(Port());
        initiator.LoginNormal(kTarget);
        initiator.Write16(0, 0, RandomBytes(64 * kBlock, 5), kBlock);
        EXPECT_EQ(m_Server->GetStats().connections, 1);
        EXPECT_EQ(m_Server->GetStats().sessions, 1u);
    }
    // Nobody else connects: the connection, its threads and its session go on their own.
    EXPECT_TRUE(e2e::WaitUntil(
        [this] {
            const auto stats = m_Server->GetStats();
            return stats.connections == 0 && stats.sessions == 0;
        },
        5000))
        << m_Server->GetStats().connections << " connections, " << m_Server->GetStats().sessions
        << " sessions";
}

// A dropped connection whose session still has a read in a slow unit: the session's end waits
// for the unit on the connection's own thread, so meanwhile the server accepts and serves other
// initiators; once the unit returns, the connection is released.
TEST_F(IscsiServerTest, SessionEndingBehindASlowUnitDoesNotHoldUpTheServer) {
    m_Server = std::make_unique<CIscsiServer>(fakes::AnyPort());
    auto unit = std::make_shared<CGatedLunDevice>(8 << 20, kBlock);
    auto target = std::make_shared<CIscsiTarget>(kTarget);
    target->AddLunDevice(unit);
    m_Server->RegisterTarget(target);
    {
        CTestInitiator stuck(Port());
        stuck.LoginNormal(kTarget);
        SScsiRequest read;
        read.cdb = Cdb16(0x88, 0, 1);
        read.expectedLength = kBlock;
        read.read = true;
        stuck.SendScsi(read);
        ASSERT_TRUE(unit->WaitForRead());
        stuck.Abort();
    }
    try {
        CTestInitiator next(Port(), 3000);
        next.LoginDiscovery();
        EXPECT_EQ(next.SendTargets("All").size(), 2u);
        unit->Open();
        EXPECT_TRUE(e2e::WaitUntil([this] { return m_Server->GetStats().connections == 1; }, 5000))
            << m_Server->GetStats().connections << " connections, not 1";
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the next initiator was not served: " << e.what();
    }
    unit->Open();
}

TEST_F(IscsiServerTest, ConnectionsBeyondTheLimitAreClosedAtOnceAndLoggedOncePerRun) {
    SServerSettings settings = fakes::AnyPort();
    settings.maxConnections = 2;
    StartServer(settings);
    auto first = std::make_unique<CTestInitiator>(Port());
    first->LoginNormal(kTarget);
    CTestInitiator second(Port());
    second.LoginDiscovery();
    const std::string line = "Connection limit [2] reached";
    for (int i = 0; i < 3; ++i) {
        CTestInitiator refused(Port());
        EXPECT_TRUE(refused.WaitForClose(5000)) << "connection " << i << " was kept";
    }
    EXPECT_EQ(e2e::CountLogLines(m_Log, line), 1);
    EXPECT_EQ(m_Server->GetStats().connections, 2) << "refused connections were kept";
    // Once one has gone, a new connection is served; the next run of refusals is logged anew.
    first.reset();
    ASSERT_TRUE(e2e::WaitUntil([this] { return m_Server->GetStats().connections == 1; }, 5000));
    CTestInitiator third(Port());
    third.LoginNormal(kTarget);
    EXPECT_EQ(third.Read16(0, 0, 1, kBlock).size(), kBlock);
    CTestInitiator refused(Port());
    EXPECT_TRUE(refused.WaitForClose(5000));
    EXPECT_EQ(e2e::CountLogLines(m_Log, line), 2);
    EXPECT_NE(second.Nop(), nullptr);
}

TEST_F(IscsiServerTest, ConnectionThatHasNotLoggedInWithinTheLimitIsClosed) {
    SServerSettings settings = fakes::AnyPort();
    settings.loginTimeoutMs = 300 * fakes::kSlowdown;
    const int closedWithin = static_cast<int>(settings.loginTimeoutMs) + 5000;
    StartServer(settings);
    CTestInitiator loggedIn(Port());
    loggedIn.LoginNormal(kTarget);
    CTestInitiator silent(Port());
    // A login that stays in its operational stage (T 0).
    CTestInitiator halfway(Port());
    halfway.Send(halfway.MakeLoginRequest({{"InitiatorName", "iqn.2026-01.org.example:test"},
                                           {"SessionType", "Normal"},
                                           {"TargetName", kTarget}},
                                          0, /*nextStage=*/1, /*transit=*/false));
    ASSERT_EQ(halfway.Receive()->GetOpCode(), pdu::EOpCode::LoginResponse);
    EXPECT_TRUE(silent.WaitForClose(closedWithin)) << "a connection that sent nothing was kept";
    EXPECT_TRUE(halfway.WaitForClose(closedWithin)) << "a connection stuck in its login was kept";
    EXPECT_EQ(e2e::CountLogLines(m_Log, "has not logged in within [" +
                                            std::to_string(settings.loginTimeoutMs) + "] ms"),
              2);
    // The one that logged in goes on.
    EXPECT_EQ(loggedIn.Read16(0, 0, 1, kBlock).size(), kBlock);
    EXPECT_TRUE(e2e::WaitUntil(
        [this] {
            const auto stats = m_Server->GetStats();
            return stats.connections == 1 && stats.sessions == 1;
        },
        5000));
}

TEST_F(IscsiServerTest, IdleConnectionIsPingedAndClosedWhenPingsGoUnanswered) {
    SServerSettings settings = fakes::AnyPort();
    settings.pingIntervalMs = 100 * fakes::kSlowdown;
    settings.pingTimeoutMs = 300 * fakes::kSlowdown;
    StartServer(settings);
    CTestInitiator initiator(Port());
    const e2e::SLoginResult login = initiator.LoginNormal(kTarget);
    const auto ping = initiator.Receive();
    ASSERT_EQ(ping->GetOpCode(), pdu::EOpCode::NopIn) << e2e::DescribePdu(*ping);
    EXPECT_EQ(Field32(*ping, 16), 0xffffffffu);  // Initiator Task Tag reserved
    const unsigned int tag = Field32(*ping, 20);
    EXPECT_NE(tag, 0xffffffffu);                      // Target Transfer Tag set: answer wanted
    EXPECT_EQ(Field32(*ping, 24), login.statSn + 1);  // the next StatSN
    EXPECT_EQ(Field32(*ping, 28), initiator.GetCmdSn());

    // The answer is not answered, and the ping took no StatSN.
    pdu::CNopOutPacket answer(pdu::CGenericPdu::CreateNew());
    answer.GetPdu()->GetBHS()[0] |= pdu::kImmediateBit;
    answer->Flags = pdu::kFinalBit;
    std::memset(answer->InitiatorTaskTag, 0xff, 4);
    std::memcpy(answer->TargetTransferTag, ping->GetBHS() + 20, 4);
    answer->CmdSn = initiator.GetCmdSn();
    answer->ExpStatSn = login.statSn + 1;
    initiator.Send(answer.GetPdu());
    pdu::CScsiRequestData command(pdu::CGenericPdu::CreateNew());
    command->Flags = pdu::kFinalBit;  // TEST UNIT READY
    command->InitiatorTaskTag = 9;
    command->CmdSn = initiator.GetCmdSn();
    initiator.Send(command.GetPdu());
    for (;;) {
        const auto pdu = initiator.Receive();
        if (pdu->GetOpCode() == pdu::EOpCode::NopIn) {
            EXPECT_NE(Field32(*pdu, 20), tag) << "the answer to the ping was answered";
            continue;  // a later ping
        }
        ASSERT_EQ(pdu->GetOpCode(), pdu::EOpCode::ScsiResponse) << e2e::DescribePdu(*pdu);
        EXPECT_EQ(Field32(*pdu, 24), login.statSn + 1);
        break;
    }
    // Silent from now on: closed once a ping goes unanswered.
    EXPECT_TRUE(initiator.WaitForClose(
        static_cast<int>(settings.pingIntervalMs + settings.pingTimeoutMs) + 5000))
        << "the silent connection was kept";
    EXPECT_EQ(e2e::CountLogLines(m_Log, "did not answer a NOP-In within [" +
                                            std::to_string(settings.pingTimeoutMs) + "] ms"),
              1);
}

TEST_F(IscsiServerTest, DestructionEndsConnectedAndTransferringInitiatorsPromptly) {
    StartServer();
    CTestInitiator idle(Port());
    idle.LoginNormal(kTarget);
    // A write whose data never comes: the session thread waits for it.
    CTestInitiator waiting(Port());
    waiting.LoginNormal(kTarget);
    SScsiRequest request;
    ASSERT_EQ(StartWriteWithoutData(waiting, 5)->GetOpCode(), pdu::EOpCode::ReadyToTransfer);
    // Readers that keep transferring until the server goes.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([this, &stop, &reads] {
            try {
                CTestInitiator reader(Port());
                reader.LoginNormal(kTarget);
                while (!stop) {
                    reader.Read16(0, 0, 2048, kBlock);
                    ++reads;
                }
            } catch (const std::exception&) {
                // the server went away
            }
        });
    }
    ASSERT_TRUE(e2e::WaitUntil([&] { return reads.load() >= 6; }, 10000));

    const auto start = std::chrono::steady_clock::now();
    m_Server.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_TRUE(idle.WaitForClose(2000));
    EXPECT_TRUE(waiting.WaitForClose(2000));
    EXPECT_EQ(e2e::CountLogLines(m_Log, "Failed to stop async connection handler."), 0);
    // The cancelled accept ends the accept loop quietly, and the I/O service stops.
    EXPECT_EQ(e2e::CountLogLines(m_Log, "Failed to accept new connection."), 0);
    EXPECT_EQ(e2e::CountLogLines(m_Log, "iSCSI server was stopped."), 1);
    EXPECT_EQ(e2e::CountThreadsNamed("iSCSI server on"), 0);
}

namespace tmf {

// A Task Management Function Request (RFC 3720, section 10.5), immediate.
std::shared_ptr<pdu::CGenericPdu> Request(CTestInitiator& initiator,
                                          unsigned char function,
                                          unsigned long lun,
                                          unsigned int referencedTag,
                                          unsigned int tag) {
    pdu::CTaskManagementRequestPacket request(pdu::CGenericPdu::CreateNew());
    request.GetPdu()->GetBHS()[0] |= pdu::kImmediateBit;
    request->Flags = static_cast<unsigned char>(pdu::kFinalBit | function);
    request->Lun = lun;
    request->InitiatorTaskTag = tag;
    request->ReferencedTaskTag = referencedTag;
    request->CmdSn = initiator.GetCmdSn();
    request->ExpStatSn = initiator.GetExpStatSn();
    return request.GetPdu();
}

// Starts a one-block WRITE (16) at the LBA without its data; returns its tag and its R2T.
std::pair<unsigned int, std::shared_ptr<pdu::CGenericPdu>> StartWrite(CTestInitiator& initiator,
                                                                      std::uint64_t lba) {
    SScsiRequest write;
    write.cdb = Cdb16(0x8a, lba, 1);
    write.expectedLength = kBlock;
    write.writeData.assign(kBlock, 'x');  // none of it sent with the command
    const unsigned int tag = initiator.SendScsi(write);
    auto r2t = initiator.Receive();
    return {tag, r2t};
}

// The Data-Out an R2T asked for, sent however late.
void SendDataOut(CTestInitiator& initiator, unsigned int tag, const pdu::CGenericPdu& r2t) {
    pdu::CScsiDataOutPacket out(pdu::CGenericPdu::CreateNew());
    out->Flags = pdu::kFinalBit;
    out->InitiatorTaskTag = tag;
    out->TargetTransferTag = Field32(r2t, 20);
    const std::vector<char> data(kBlock, 'x');
    out.AppendData(data.data(), data.size());
    initiator.Send(out.GetPdu());
}

// Sends an ORDERED TEST UNIT READY, which starts only once every earlier command has ended,
// and returns the first PDU that comes back: its own answer when nothing earlier was left
// running, otherwise what the earlier commands sent first.
std::shared_ptr<pdu::CGenericPdu> AfterEverythingEarlier(CTestInitiator& initiator,
                                                         unsigned int tag) {
    pdu::CScsiRequestData command(pdu::CGenericPdu::CreateNew());
    command->Flags = pdu::kFinalBit | 2;  // ATTR: ORDERED
    command->InitiatorTaskTag = tag;
    command->CmdSn = initiator.GetCmdSn();
    command->ExpStatSn = initiator.GetExpStatSn();
    initiator.SetCmdSn(initiator.GetCmdSn() + 1);
    initiator.Send(command.GetPdu());
    return initiator.Receive();
}

}  // namespace tmf

// Each task management function on the wire: a write waiting for its data is aborted without
// an answer, its late Data-Out is discarded, and the connection goes on.
TEST_F(IscsiServerTest, TaskManagementAnswersEachFunctionAndAbortsAWaitingWrite) {
    SServerSettings settings = fakes::AnyPort();
    settings.commandWindow = 8;
    StartServer(settings);
    CTestInitiator initiator(Port());
    initiator.LoginNormal(kTarget);

    SScsiRequest write;
    write.cdb = Cdb16(0x8a, 0, 1);
    write.expectedLength = kBlock;
    write.writeData.assign(kBlock, 'x');  // none of it sent with the command
    const unsigned int writeTag = initiator.SendScsi(write);
    const auto r2t = initiator.Receive();
    ASSERT_EQ(r2t->GetOpCode(), pdu::EOpCode::ReadyToTransfer) << e2e::DescribePdu(*r2t);

    struct SCase {
        const char* name;
        unsigned char function;
        unsigned long lun;
        unsigned int referencedTag;
        unsigned char response;
    };
    const SCase cases[] = {
        {"ABORT TASK of the waiting write", 1, 0, writeTag, 0},
        {"ABORT TASK of the same, finished now", 1, 0, writeTag, 1},
        {"ABORT TASK of an unknown task", 1, 0, 0x777, 1},
        {"ABORT TASK on a LUN that does not exist", 1, 5, writeTag, 2},
        {"ABORT TASK SET", 2, 0, 0, 0},
        {"CLEAR ACA", 3, 0, 0, 5},
        {"CLEAR TASK SET", 4, 0, 0, 0},
        {"LOGICAL UNIT RESET", 5, 0, 0, 0},
        {"LOGICAL UNIT RESET of a LUN that does not exist", 5, 9, 0, 2},
        {"TARGET WARM RESET", 6, 0, 0, 0},
        {"TARGET COLD RESET", 7, 0, 0, 5},
        {"TASK REASSIGN", 8, 0, writeTag, 5},
    };
    unsigned int tag = 0x900;
    for (const SCase& row : cases) {
        SCOPED_TRACE(row.name);
        initiator.Send(tmf::Request(initiator, row.function, row.lun, row.referencedTag, ++tag));
        const auto answer = initiator.Receive();
        ASSERT_EQ(answer->GetOpCode(), pdu::EOpCode::TaskManagementResponse)
            << e2e::DescribePdu(*answer);
        EXPECT_EQ(answer->GetBHS()[1], pdu::kFinalBit);
        EXPECT_EQ(answer->GetBHS()[2], row.response);
        EXPECT_EQ(Field32(*answer, 16), tag);
        if (row.function == 1 && row.referencedTag == writeTag && row.response == 0) {
            // The R2T's Data-Out arrives after the abort: discarded, not a protocol error.
            pdu::CScsiDataOutPacket out(pdu::CGenericPdu::CreateNew());
            out->Flags = pdu::kFinalBit;
            out->InitiatorTaskTag = writeTag;
            out->TargetTransferTag = Field32(*r2t, 20);
            out.AppendData(write.writeData.data(), write.writeData.size());
            initiator.Send(out.GetPdu());
        }
    }
    // No SCSI Response ever came for the aborted write, and the session goes on.
    const auto nop = initiator.Nop();
    EXPECT_EQ(nop->GetOpCode(), pdu::EOpCode::NopIn);
    // Its next command to the unit is told of the resets, once: UNIT ATTENTION 29h/00h.
    SScsiRequest tur;
    tur.cdb = {0x00, 0, 0, 0, 0, 0};
    const SScsiResult attention = initiator.Scsi(tur);
    EXPECT_EQ(attention.status, 0x02);
    ASSERT_GE(attention.sense.size(), 14u);
    EXPECT_EQ(attention.sense[2], 0x06);
    EXPECT_EQ(attention.sense[12], 0x29);
    EXPECT_EQ(initiator.Scsi(tur).status, 0x00);
    const std::vector<char> data = RandomBytes(4 * kBlock, 5);
    initiator.Write16(0, 8, data, kBlock);
    EXPECT_EQ(initiator.Read16(0, 8, 4, kBlock), data);
}

// PREEMPT AND ABORT (SPC-4 5.13.11.2.5): the preempted nexus's command that is in its unit is
// aborted, never answered, and the preempting command completes only once it has stopped; the
// preempted initiator then hears REGISTRATIONS PREEMPTED.
TEST_F(IscsiServerTest, PreemptAndAbortAnswersOnceThePreemptedReadHasStoppedAndNeverAnswersIt) {
    m_Server = std::make_unique<CIscsiServer>(fakes::AnyPort());
    auto unit = std::make_shared<CGatedLunDevice>(8 << 20, kBlock);
    auto target = std::make_shared<CIscsiTarget>(kTarget);
    target->AddLunDevice(unit);
    m_Server->RegisterTarget(target);
    const auto login = [](CTestInitiator& initiator, const std::string& name) {
        initiator.Login({{"InitiatorName", name},
                         {"SessionType", "Normal"},
                         {"TargetName", kTarget},
                         {"MaxRecvDataSegmentLength", "262144"}});
    };
    const auto prout = [](int serviceAction, int type, std::uint64_t key, std::uint64_t sark) {
        SScsiRequest request;
        request.cdb = {0x5F,
                       static_cast<unsigned char>(serviceAction),
                       static_cast<unsigned char>(type),
                       0,
                       0,
                       0,
                       0,
                       0,
                       24,
                       0};
        request.writeData.assign(24, 0);
        for (int i = 0; i < 8; ++i) {
            request.writeData[7 - i] = static_cast<char>(key >> (8 * i));
            request.writeData[15 - i] = static_cast<char>(sark >> (8 * i));
        }
        request.expectedLength = 24;
        return request;
    };
    const auto silentFor = [](CTestInitiator& initiator, int ms) {
        pollfd fd{initiator.GetFd(), POLLIN, 0};
        return ::poll(&fd, 1, ms) == 0;
    };
    CTestInitiator victim(Port());
    login(victim, "iqn.2026-01.org.example:victim");
    ASSERT_EQ(victim.Scsi(prout(6, 0, 0, 0xB)).status, 0x00);
    CTestInitiator fencer(Port());
    login(fencer, "iqn.2026-01.org.example:fencer");
    ASSERT_EQ(fencer.Scsi(prout(6, 0, 0, 0xA)).status, 0x00);

    SScsiRequest read;
    read.cdb = Cdb16(0x88, 0, 1);
    read.expectedLength = kBlock;
    read.read = true;
    victim.SendScsi(read);
    ASSERT_TRUE(unit->WaitForRead());
    auto preempt = std::async(std::launch::async,
                              [&fencer, &prout] { return fencer.Scsi(prout(5, 1, 0xA, 0xB)); });
    EXPECT_EQ(preempt.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "answered while the preempted read was in the unit";
    unit->Open();
    EXPECT_EQ(preempt.get().status, 0x00);
    EXPECT_TRUE(silentFor(victim, 300)) << "the aborted read was answered";
    SScsiRequest tur;
    tur.cdb = {0x00, 0, 0, 0, 0, 0};
    const SScsiResult attention = victim.Scsi(tur);
    EXPECT_EQ(attention.status, 0x02);
    ASSERT_GE(attention.sense.size(), 14u);
    EXPECT_EQ(attention.sense[12], 0x2A);
    EXPECT_EQ(attention.sense[13], 0x05);
    EXPECT_EQ(victim.Scsi(prout(6, 0, 0xB, 0xC)).status, 0x00);  // it may register again
}

// The set-wide functions with tasks outstanding: two writes of this session waiting for their
// data, and one of another session of the same target. Each aborted write stays unanswered
// after its late Data-Out; a write the function does not reach runs once its data comes.
TEST_F(IscsiServerTest, SetWideTaskManagementAbortsTheTasksItReachesAndNoOthers) {
    struct SCase {
        const char* name;
        unsigned char function;
        bool otherSessionAborted;  // the resets reach every session of the unit
    };
    const SCase cases[] = {
        {"ABORT TASK SET", 2, false},
        {"CLEAR TASK SET", 4, false},
        {"LOGICAL UNIT RESET", 5, true},
        {"TARGET WARM RESET", 6, true},
    };
    for (const SCase& row : cases) {
        SCOPED_TRACE(row.name);
        SServerSettings settings = fakes::AnyPort();
        settings.commandWindow = 8;
        StartServer(settings);
        CTestInitiator initiator(Port());
        initiator.LoginNormal(kTarget);
        CTestInitiator other(Port());
        other.LoginNormal(kTarget);
        const auto first = tmf::StartWrite(initiator, 0);
        const auto second = tmf::StartWrite(initiator, 1);
        const auto others = tmf::StartWrite(other, 2);
        for (const auto* started : {&first, &second, &others}) {
            ASSERT_EQ(started->second->GetOpCode(), pdu::EOpCode::ReadyToTransfer)
                << e2e::DescribePdu(*started->second);
        }

        initiator.Send(tmf::Request(initiator, row.function, 0, 0, 0x900));
        const auto answer = initiator.Receive();
        ASSERT_EQ(answer->GetOpCode(), pdu::EOpCode::TaskManagementResponse)
            << e2e::DescribePdu(*answer);
        EXPECT_EQ(answer->GetBHS()[2], 0);  // function complete

        // The ORDERED command's answer comes first: no write was left to answer.
        tmf::SendDataOut(initiator, first.first, *first.second);
        tmf::SendDataOut(initiator, second.first, *second.second);
        const auto next = tmf::AfterEverythingEarlier(initiator, 0x910);
        EXPECT_EQ(next->GetOpCode(), pdu::EOpCode::ScsiResponse) << e2e::DescribePdu(*next);
        EXPECT_EQ(Field32(*next, 16), 0x910u) << e2e::DescribePdu(*next);
        tmf::SendDataOut(other, others.first, *others.second);
        if (row.otherSessionAborted) {
            const auto own = tmf::AfterEverythingEarlier(other, 0x920);
            EXPECT_EQ(Field32(*own, 16), 0x920u) << e2e::DescribePdu(*own);
        } else {
            const auto response = other.Receive();
            ASSERT_EQ(response->GetOpCode(), pdu::EOpCode::ScsiResponse)
                << e2e::DescribePdu(*response);
            EXPECT_EQ(Field32(*response, 16), others.first);
            EXPECT_EQ(response->GetBHS()[3], 0);  // GOOD
        }
    }
}

// Block commands of an asynchronous unit hold no worker while the unit works: with one
// worker, eight commands are in the unit at once, and all are answered when it completes.
TEST_F(IscsiServerTest, AsynchronousUnitsHoldNoWorkerWhileTheyWork) {
    SServerSettings settings = fakes::AnyPort();
    settings.commandWindow = 16;
    settings.workers = 1;
    m_Server = std::make_unique<CIscsiServer>(settings);
    auto unit = std::make_shared<fakes::CFakeAsyncLunDevice>(1 << 20, kBlock);
    unit->Info().CompletionTimeout = std::chrono::seconds(20);  // a waiting worker would stay
    auto target = std::make_shared<CIscsiTarget>(kTarget);
    target->AddLunDevice(std::shared_ptr<IAsyncLunDevice>(unit));
    m_Server->RegisterTarget(target);
    CTestInitiator initiator(Port());
    initiator.LoginNormal(kTarget);
    const std::vector<char> data = RandomBytes(8 * kBlock, 3);
    initiator.Write16(0, 8, data, kBlock);

    unit->SetMode(fakes::CFakeAsyncLunDevice::EMode::Never);
    const int before = unit->Submissions();
    constexpr int kCommands = 8;
    std::vector<unsigned int> tags;
    for (int i = 0; i < kCommands; ++i) {
        SScsiRequest read;
        read.cdb = Cdb16(0x88, static_cast<std::uint64_t>(i), 1);
        read.expectedLength = kBlock;
        read.read = true;
        read.keepData = true;
        tags.push_back(initiator.SendScsi(read));
    }
    for (int i = 0; i < 500 && unit->Submissions() < before + kCommands; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(unit->Submissions(), before + kCommands);  // none waits for a worker
    unit->SetMode(fakes::CFakeAsyncLunDevice::EMode::Inline);
    unit->ReleaseHeld();
    for (int i = 0; i < kCommands; ++i) {
        const auto answer = initiator.Receive();
        ASSERT_EQ(answer->GetOpCode(), pdu::EOpCode::ScsiDataIn) << e2e::DescribePdu(*answer);
        EXPECT_NE(answer->GetBHS()[1] & pdu::kStatusBit, 0);  // GOOD in the Data-In
    }

    // The other block commands too, those of several steps included (the library's COMPARE
    // AND WRITE reads, compares on the loop, then writes) are in the unit at once.
    unit->SetMode(fakes::CFakeAsyncLunDevice::EMode::Never);
    const std::vector<char> block(data.begin(), data.begin() + kBlock);
    std::vector<char> caw = block;
    caw.insert(caw.end(), block.begin(), block.end());  // compare with block 8, write it again
    std::vector<char> unmap(24, 0);
    unmap[1] = 22;
    unmap[3] = 16;
    unmap[15] = 100;  // LBA 100, one block
    unmap[19] = 1;
    auto request = [](std::vector<unsigned char> cdb, std::vector<char> out) {
        SScsiRequest r;
        r.cdb = std::move(cdb);
        r.expectedLength = static_cast<unsigned int>(out.size());
        r.immediateBytes = out.size();
        r.writeData = std::move(out);
        return r;
    };
    const std::vector<SScsiRequest> others = {
        request({0x89, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0}, caw),
        request({0x2F, 0x02, 0, 0, 0, 8, 0, 0, 1, 0}, block),  // VERIFY, BYTCHK 1
        request({0x41, 0, 0, 0, 0, 200, 0, 0, 8, 0}, block),   // WRITE SAME (10)
        request({0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, unmap),
    };
    const int inUnit = unit->Submissions();
    for (const SScsiRequest& each : others) {
        initiator.SendScsi(each);
        initiator.SendScsi(each);
    }
    // All but the second COMPARE AND WRITE, which waits in the range lock's queue for the
    // first one's block.
    const int expected = inUnit + 2 * static_cast<int>(others.size()) - 1;
    for (int i = 0; i < 500 && unit->Submissions() < expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(unit->Submissions(), expected);
    unit->SetMode(fakes::CFakeAsyncLunDevice::EMode::Inline);
    unit->ReleaseHeld();
    for (std::size_t i = 0; i < 2 * others.size(); ++i) {
        const auto answer = initiator.Receive();
        ASSERT_EQ(answer->GetOpCode(), pdu::EOpCode::ScsiResponse) << e2e::DescribePdu(*answer);
        EXPECT_EQ(answer->GetBHS()[3], 0) << e2e::DescribePdu(*answer);  // GOOD
    }
    EXPECT_EQ(initiator.Read16(0, 8, 8, kBlock), data);
}

// Task management over an asynchronous unit: a command whose I/O is in the unit is never
// answered once aborted, and the TMF Response waits for the unit's completion; a LOGICAL UNIT
// RESET waits for a unit that never completes no longer than the unit's completion timeout.
TEST_F(IscsiServerTest, TaskManagementWaitsForAnAsynchronousUnitsCompletion) {
    SServerSettings settings = fakes::AnyPort();
    settings.commandWindow = 8;
    m_Server = std::make_unique<CIscsiServer>(settings);
    auto unit = std::make_shared<fakes::CFakeAsyncLunDevice>(1 << 20, kBlock);
    unit->Info().CompletionTimeout = std::chrono::seconds(20);  // the abort's part
    auto target = std::make_shared<CIscsiTarget>(kTarget);
    target->AddLunDevice(std::shared_ptr<IAsyncLunDevice>(unit));
    m_Server->RegisterTarget(target);
    CTestInitiator initiator(Port());
    initiator.LoginNormal(kTarget);
    auto submitted = [&](int count) {
        for (int i = 0; i < 500 && unit->Submissions() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return unit->Submissions() >= count;
    };

    unit->SetMode(fakes::CFakeAsyncLunDevice::EMode::Never);
    SScsiRequest read;
    read.cdb = Cdb16(0x88, 0, 1);
    read.expectedLength = kBlock;
    read.read = true;
    const unsigned int readTag = initiator.SendScsi(read);
    ASSERT_TRUE(submitted(1));
    initiator.Send(tmf::Request(initiator, 1, 0, readTag, 0x901));
    // The TMF Response waits for the read to leave the unit: a ping sent after the TMF is
    // answered before it.
    EXPECT_NO_THROW(initiator.Nop()) << "the TMF was answered while its task was in the unit";
    unit->ReleaseHeld();
    auto answer = initiator.Receive();
    ASSERT_EQ(answer->GetOpCode(), pdu::EOpCode::TaskManagementResponse)
        << e2e::DescribePdu(*answer);
    EXPECT_EQ(answer->GetBHS()[2], 0);  // function complete
    EXPECT_EQ(Field32(*answer, 16), 0x901u);
    EXPECT_EQ(initiator.Nop()->GetOpCode(), pdu::EOpCode::NopIn);  // nothing for the read

    // A command of several steps aborted in its first: the library's COMPARE AND WRITE whose
    // read is in the unit. The TMF Response waits for the read, and the write never follows.
    unit->TakeCalls();
    SScsiRequest caw;
    caw.cdb = {0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
    caw.writeData.assign(2 * kBlock, 0);
    caw.expectedLength = 2 * kBlock;
    caw.immediateBytes = caw.writeData.size();
    const unsigned int cawTag = initiator.SendScsi(caw);
    ASSERT_TRUE(submitted(2));
    const auto cawAbort = std::chrono::steady_clock::now();
    initiator.Send(tmf::Request(initiator, 1, 0, cawTag, 0x903));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unit->ReleaseHeld();
    answer = initiator.Receive();
    EXPECT_GE(std::chrono::steady_clock::now() - cawAbort, std::chrono::milliseconds(100));
    ASSERT_EQ(answer->GetOpCode(), pdu::EOpCode::TaskManagementResponse)
        << e2e::DescribePdu(*answer);
    EXPECT_EQ(Field32(*answer, 16), 0x903u);
    EXPECT_EQ(initiator.Nop()->GetOpCode(), pdu::EOpCode::NopIn);
    EXPECT_EQ(unit->TakeCalls(), std::vector<std::string>{"read"});

    unit->Info().CompletionTimeout = std::chrono::milliseconds(500);  // the reset's part
    const unsigned int secondTag = initiator.SendScsi(read);
    ASSERT_TRUE(submitted(3));
    const auto reset = std::chrono::steady_clock::now();
    initiator.Send(tmf::Request(initiator, 5, 0, 0, 0x902));
    answer = initiator.Receive();
    const auto took = std::chrono::steady_clock::now() - reset;
    ASSERT_EQ(answer->GetOpCode(), pdu::EOpCode::TaskManagementResponse)
        << e2e::DescribePdu(*answer) << " for the read of tag " << secondTag;
    EXPECT_EQ(answer->GetBHS()[2], 0);
    EXPECT_LT(took, std::chrono::seconds(5));
    unit->ReleaseHeld();  // late: into the buffers the library kept for it
    unit->SetMode(fakes::CFakeAsyncLunDevice::EMode::Inline);
    SScsiRequest tur;
    tur.cdb = {0x00, 0, 0, 0, 0, 0};
    EXPECT_EQ(initiator.Scsi(tur).status, 0x02);  // the reset's unit attention, once
    const std::vector<char> data = RandomBytes(4 * kBlock, 7);
    initiator.Write16(0, 8, data, kBlock);
    EXPECT_EQ(initiator.Read16(0, 8, 4, kBlock), data);
}

namespace deep {

constexpr unsigned int kDepth = 32;

SScsiRequest Read(std::uint64_t lba, unsigned int blocks, bool keep = true) {
    SScsiRequest request;
    request.cdb = Cdb16(0x88, lba, blocks);
    request.expectedLength = blocks * kBlock;
    request.read = true;
    request.keepData = keep;
    return request;
}

SScsiRequest Write(std::uint64_t lba, std::vector<char> data) {
    SScsiRequest request;
    request.cdb = Cdb16(0x8a, lba, static_cast<unsigned int>(data.size() / kBlock));
    request.expectedLength = static_cast<unsigned int>(data.size());
    request.writeData = std::move(data);
    return request;
}

// The process's resident size in bytes, from /proc/self/status.
std::uint64_t ResidentBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

}  // namespace deep

// Many sessions, each with a full window of writes and then of reads in flight at once, every
// block verified; run under TSan as well.
TEST_F(IscsiServerTest, ManySessionsAtDepth32WriteAndReadBackTheirOwnBlocks) {
    SServerSettings settings = fakes::AnyPort();
    settings.commandWindow = deep::kDepth;
    StartServer(settings);
    constexpr int kSessions = 12;
    constexpr unsigned int kBlocks = 8;  // 4 KiB per command
    std::vector<std::string> failures(kSessions);
    std::vector<std::thread> threads;
    for (int s = 0; s < kSessions; ++s) {
        threads.emplace_back([this, s, &failures] {
            try {
                CTestInitiator initiator(Port());
                const e2e::SLoginResult login = initiator.LoginNormal(kTarget);
                const std::uint64_t base = static_cast<std::uint64_t>(s) * deep::kDepth * kBlocks;
                std::vector<SScsiRequest> writes;
                std::vector<SScsiRequest> reads;
                for (unsigned int i = 0; i < deep::kDepth; ++i) {
                    writes.push_back(deep::Write(base + i * kBlocks,
                                                 RandomBytes(kBlocks * kBlock, s * 1000 + i)));
                    reads.push_back(deep::Read(base + i * kBlocks, kBlocks));
                }
                unsigned int maxCmdSn = login.maxCmdSn;
                for (const SScsiResult& result : initiator.ScsiPipelined(writes, maxCmdSn)) {
                    if (result.status != 0) {
                        failures[s] = "a write failed";
                        return;
                    }
                    maxCmdSn = Field32(*result.pdus.back(), 32);
                }
                const std::vector<SScsiResult> results = initiator.ScsiPipelined(reads, maxCmdSn);
                for (unsigned int i = 0; i < deep::kDepth; ++i) {
                    if (results[i].status != 0 || results[i].dataIn != writes[i].writeData) {
                        failures[s] = "read " + std::to_string(i) + " differs";
                        return;
                    }
                }
            } catch (const std::exception& e) {
                failures[s] = e.what();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int s = 0; s < kSessions; ++s) {
        EXPECT_EQ(failures[s], "") << "session " << s;
    }
    // A command counts until its worker has finished with it, which may be just after its answer
    // has reached the initiator.
    EXPECT_TRUE(e2e::WaitUntil([this] { return m_Server->GetStats().commandsInFlight == 0; }, 5000))
        << m_Server->GetStats().commandsInFlight << " commands still in flight";
}

// 32 sessions with 32 reads of 1 MiB each in flight, and one session that never reads its
// answers: with small data bounds the readers all finish, the one that does not read holds only
// its own share, the server's resident size stays near its bound, and the server is destroyed
// promptly with that session's window still full.
TEST_F(IscsiServerTest, DataInFlightStaysWithinItsBoundsWhenAConnectionStopsReading) {
    SServerSettings settings = fakes::AnyPort();
    settings.commandWindow = deep::kDepth;
    settings.sessionDataBytes = 2u << 20;
    settings.serverDataBytes = 16u << 20;
    m_Server = std::make_unique<CIscsiServer>(settings);
    auto target = std::make_shared<CIscsiTarget>(kTarget);
    target->AddLunDevice(std::make_shared<devices::CRamLunDevice>(64u << 20, kBlock));
    m_Server->RegisterTarget(target);
    const std::uint64_t before = deep::ResidentBytes();
    constexpr unsigned int kMiB = (1u << 20) / kBlock;

    CTestInitiator stalled(Port());
    stalled.LoginNormal(kTarget);
    for (unsigned int i = 0; i < deep::kDepth; ++i) {
        stalled.SendScsi(deep::Read(i * kMiB, kMiB));  // and never reads an answer
    }

    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> peak{0};
    std::thread sampler([&] {
        while (running) {
            const std::uint64_t now = deep::ResidentBytes();
            if (now > peak) {
                peak = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    constexpr int kReaders = 32;
    std::vector<std::string> failures(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([this, r, &failures] {
            try {
                CTestInitiator initiator(Port(), 60000);
                const unsigned int window = initiator.LoginNormal(kTarget).maxCmdSn;
                std::vector<SScsiRequest> reads;
                for (unsigned int i = 0; i < deep::kDepth; ++i) {
                    reads.push_back(deep::Read((r + i) % 64 * kMiB, kMiB, false));
                }
                for (const SScsiResult& result : initiator.ScsiPipelined(reads, window)) {
                    if (result.status != 0 || result.dataInBytes != (1u << 20)) {
                        failures[r] = "a read came back incomplete";
                    }
                }
            } catch (const std::exception& e) {
                failures[r] = e.what();
            }
        });
    }
    for (auto& thread : readers) {
        thread.join();
    }
    running = false;
    sampler.join();
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_EQ(failures[r], "") << "reader " << r;
    }
    // A reader's data is reserved until its answer has left and its worker has let go, which may
    // be just after the reader has it; what stays is the stalled session's share.
    EXPECT_TRUE(e2e::WaitUntil(
        [&] { return m_Server->GetStats().dataBytes <= settings.sessionDataBytes; }, 5000))
        << m_Server->GetStats().dataBytes << " bytes reserved";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The bound plus what 100 threads and their allocator arenas keep (about 100 MiB here);
    // without the bounds the growth is 550-700 MiB on the same machine.
    EXPECT_LT(peak - before, settings.serverDataBytes + (256u << 20)) << "peak " << peak;
#else
    (void)before;
#endif
    m_Server.reset();  // with the stalled session's answers still queued
}

// The write side of the data bounds: a write holds its length from its start, while it waits
// for Data-Out that may never come, so a writer that stalls holds its own session's share and
// no more; others go on, and the share comes back when the write is aborted or its connection
// ends.
TEST_F(IscsiServerTest, StalledWriterHoldsItsShareOfTheDataBoundsUntilItsWriteEnds) {
    constexpr unsigned int kMiB = 1u << 20;
    SServerSettings settings = fakes::AnyPort();
    settings.commandWindow = 8;
    settings.sessionDataBytes = kMiB;
    settings.serverDataBytes = 2 * kMiB;
    StartServer(settings);
    const auto held = [this] { return m_Server->GetStats().dataBytes; };
    const auto stallWrite = [](CTestInitiator& initiator) {
        SScsiRequest write;
        write.cdb = Cdb16(0x8a, 0, kMiB / kBlock);
        write.expectedLength = kMiB;
        write.writeData.assign(kMiB, 's');  // none of it ever sent
        const unsigned int tag = initiator.SendScsi(write);
        const auto r2t = initiator.Receive();
        EXPECT_EQ(r2t->GetOpCode(), pdu::EOpCode::ReadyToTransfer) << e2e::DescribePdu(*r2t);
        return tag;
    };
    CTestInitiator other(Port());
    other.LoginNormal(kTarget);
    {
        CTestInitiator stalled(Port());
        stalled.LoginNormal(kTarget);
        const unsigned int tag = stallWrite(stalled);
        EXPECT_EQ(held(), kMiB);
        // Another session reads a share of its own beside it.
        EXPECT_EQ(other.Read16(0, 0, kMiB / kBlock, kBlock).size(), kMiB);
        stalled.Send(tmf::Request(stalled, 1, 0, tag, 0x900));  // ABORT TASK
        const auto answer = stalled.Receive();
        ASSERT_EQ(answer->GetOpCode(), pdu::EOpCode::TaskManagementResponse)
            << e2e::DescribePdu(*answer);
        EXPECT_EQ(answer->GetBHS()[2], 0);
        EXPECT_TRUE(e2e::WaitUntil([&] { return held() == 0; }, 5000)) << held() << " bytes held";

        stallWrite(stalled);
        EXPECT_EQ(held(), kMiB);
        stalled.Abort();  // the connection ends with the write waiting
    }
    EXPECT_TRUE(e2e::WaitUntil([&] { return held() == 0; }, 5000)) << held() << " bytes held";
    // The write ended with its connection, and so did the session.
    EXPECT_TRUE(e2e::WaitUntil(
        [this] {
            const auto stats = m_Server->GetStats();
            return stats.sessions == 1 && stats.commandsInFlight == 0;
        },
        5000))
        << m_Server->GetStats().sessions << " sessions, " << m_Server->GetStats().commandsInFlight
        << " commands in flight";
    EXPECT_EQ(other.Read16(0, 0, 2 * kMiB / kBlock, kBlock).size(), 2 * kMiB);
}

// Immediate SCSI commands, which the window does not count, are limited per session: with four
// outstanding (writes waiting for their data) the fifth is answered with a Reject "too many
// immediate commands" carrying its header, and the session goes on.
TEST_F(IscsiServerTest, ImmediateScsiCommandsBeyondTheLimitAreRejected) {
    SServerSettings settings = fakes::AnyPort();
    settings.immediateCommands = 4;
    StartServer(settings);
    CTestInitiator initiator(Port());
    initiator.LoginNormal(kTarget);
    SScsiRequest write;
    write.cdb = Cdb16(0x8a, 0, 1);
    write.expectedLength = kBlock;
    write.writeData.assign(kBlock, 'w');
    write.immediate = true;
    for (int i = 0; i < 4; ++i) {
        initiator.SendScsi(write);
        const auto r2t = initiator.Receive();
        ASSERT_EQ(r2t->GetOpCode(), pdu::EOpCode::ReadyToTransfer) << e2e::DescribePdu(*r2t);
    }
    const unsigned int refused = initiator.SendScsi(write);
    const auto reject = initiator.Receive();
    ASSERT_EQ(reject->GetOpCode(), pdu::EOpCode::Reject) << e2e::DescribePdu(*reject);
    EXPECT_EQ(reject->GetBHS()[2], 0x06);
    ASSERT_EQ(reject->GetDataLength(), 48u);      // the refused PDU's header
    auto header = pdu::CGenericPdu::CreateNew();  // the rejected PDU's header, as sent back
    std::memcpy(header->GetBHS(), reject->GetData(), pdu::CGenericPdu::kBhsSize);
    EXPECT_EQ(header->GetOpCode(), pdu::EOpCode::ScsiCommand);
    EXPECT_EQ(Field32(*header, 16), refused);
    EXPECT_EQ(initiator.Nop()->GetOpCode(), pdu::EOpCode::NopIn);
}

// Faults of the thread-per-step design, each on the wire. A unit that says it may block (the
// recording fake) runs its commands on the workers, so the pool is what the writes would park.
class EventDrivenFaults : public IscsiServerTest {
protected:
    void StartWithBlockingUnit(unsigned int workers) {
        SServerSettings settings = fakes::AnyPort();
        settings.workers = workers;
        settings.commandWindow = 8;
        m_Server = std::make_unique<CIscsiServer>(settings);
        auto target = std::make_shared<CIscsiTarget>(kTarget);
        m_Unit = std::make_shared<fakes::CMemLunDevice>(8 << 20, kBlock);
        target->AddLunDevice(m_Unit);
        m_Server->RegisterTarget(target);
    }
    // A Data-Out answering an R2T of StartWriteWithoutData with all its 64 KiB.
    static std::shared_ptr<pdu::CGenericPdu> DataOutFor(const pdu::CGenericPdu& r2t,
                                                        unsigned int taskTag) {
        pdu::CScsiDataOutPacket out(pdu::CGenericPdu::CreateNew());
        out->Flags = pdu::kFinalBit;
        out->InitiatorTaskTag = taskTag;
        out->TargetTransferTag = Field32(r2t, 20);
        const std::vector<char> data(65536, 'w');
        out.AppendData(data.data(), data.size());
        return out.GetPdu();
    }

    std::shared_ptr<fakes::CMemLunDevice> m_Unit;
};

// A write waiting for its Data-Out holds no thread: with two workers, 256 sessions that never
// answer their R2T leave a fresh initiator's READ and the thread count as they were.
TEST_F(EventDrivenFaults, WritesWaitingForDataHoldNoWorker) {
    StartWithBlockingUnit(2);
    const int threadsBefore = e2e::CountThreads();
    std::vector<std::unique_ptr<CTestInitiator>> stalled;
    for (int i = 0; i < 256; ++i) {
        stalled.push_back(std::make_unique<CTestInitiator>(Port()));
        stalled.back()->LoginNormal(kTarget);
        ASSERT_EQ(StartWriteWithoutData(*stalled.back(), 1)->GetOpCode(),
                  pdu::EOpCode::ReadyToTransfer);
    }
    EXPECT_EQ(e2e::CountThreads(), threadsBefore);
    CTestInitiator fresh(Port());
    fresh.LoginNormal(kTarget);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fresh.Read16(0, 0, 8, kBlock).size(), 8 * kBlock);
    // The bound is 100 ms; the check leaves room for the sanitizer builds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(m_Server->GetStats().commandsInFlight, 256u);
}

// ABORT TASK naming a LUN that does not exist is refused, and refused only: the write it
// named still takes its data and completes.
TEST_F(EventDrivenFaults, RefusedAbortLeavesTheWriteItNamedAlone) {
    StartWithBlockingUnit(4);
    CTestInitiator initiator(Port());
    initiator.LoginNormal(kTarget);
    const auto r2t = StartWriteWithoutData(initiator, 5);
    ASSERT_EQ(r2t->GetOpCode(), pdu::EOpCode::ReadyToTransfer);
    initiator.Send(tmf::Request(initiator, 1, 0x0009, 5, 0x901));  // LUN 9: none
    const auto refusal = initiator.Receive();
    ASSERT_EQ(refusal->GetOpCode(), pdu::EOpCode::TaskManagementResponse);
    EXPECT_EQ(refusal->GetBHS()[2], 2);  // LUN does not exist
    initiator.Send(DataOutFor(*r2t, 5));
    const auto answer = initiator.Receive();
    ASSERT_EQ(answer->GetOpCode(), pdu::EOpCode::ScsiResponse) << e2e::DescribePdu(*answer);
    EXPECT_EQ(answer->GetBHS()[3], 0);  // GOOD
}

// A tag reused after its write was aborted names the new write alone: the old task's end and
// the abort reach nothing of it.
TEST_F(EventDrivenFaults, TagReusedAfterAnAbortBelongsToTheNewWrite) {
    StartWithBlockingUnit(4);
    CTestInitiator initiator(Port());
    initiator.LoginNormal(kTarget);
    ASSERT_EQ(StartWriteWithoutData(initiator, 5)->GetOpCode(), pdu::EOpCode::ReadyToTransfer);
    initiator.Send(tmf::Request(initiator, 1, 0, 5, 0x901));
    const auto aborted = initiator.Receive();
    ASSERT_EQ(aborted->GetOpCode(), pdu::EOpCode::TaskManagementResponse);
    EXPECT_EQ(aborted->GetBHS()[2], 0);  // function complete
    initiator.SetCmdSn(initiator.GetCmdSn() + 1);
    const auto r2t = StartWriteWithoutData(initiator, 5);
    ASSERT_EQ(r2t->GetOpCode(), pdu::EOpCode::ReadyToTransfer) << e2e::DescribePdu(*r2t);
    initiator.Send(DataOutFor(*r2t, 5));
    const auto answer = initiator.Receive();
    ASSERT_EQ(answer->GetOpCode(), pdu::EOpCode::ScsiResponse) << e2e::DescribePdu(*answer);
    EXPECT_EQ(answer->GetBHS()[3], 0);
    EXPECT_EQ(m_Unit->Contents(0, 4), std::vector<char>(4, 'w'));
}

// A unit that throws something other than a std::exception fails that command only: CHECK
// CONDITION, no worker lost, nothing left in flight, and the session goes on.
TEST_F(EventDrivenFaults, AnythingAUnitThrowsIsACheckCondition) {
    StartWithBlockingUnit(1);
    m_Unit->FailOn(fakes::ELunOp::Read, std::make_exception_ptr(42));
    CTestInitiator initiator(Port());
    initiator.LoginNormal(kTarget);
    SScsiRequest read;
    read.cdb = Cdb16(0x88, 0, 1);
    read.expectedLength = kBlock;
    read.read = true;
    for (int i = 0; i < 3; ++i) {  // more than the one worker: none of them ended
        EXPECT_EQ(initiator.Scsi(read).status, 0x02);
    }
    EXPECT_TRUE(
        e2e::WaitUntil([this] { return m_Server->GetStats().commandsInFlight == 0; }, 5000));
    const std::vector<char> data = RandomBytes(kBlock, 3);
    initiator.Write16(0, 1, data, kBlock);
    EXPECT_EQ(m_Unit->Contents(kBlock, kBlock), data);
}

// Idle connections cost no thread: thousands of them leave the thread count as it was, and
// the memory they take stays small.
TEST_F(IscsiServerTest, ThousandsOfIdleConnectionsUseNoMoreThreadsThanOne) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Each connection takes a descriptor on both sides, all in this process.
    const rlim_t wanted = 2 * 10000 + 256;
    const rlim_t raised =
        std::min<rlim_t>(files.rlim_max, std::max<rlim_t>(files.rlim_cur, wanted));
    CLimit limit(RLIMIT_NOFILE, raised);
    ASSERT_TRUE(limit.Set());
    const int connections = static_cast<int>(std::min<rlim_t>(10000, (raised - 256) / 2));
    SServerSettings settings = fakes::AnyPort();
    settings.loginTimeoutMs = 0;  // idle for as long as the test takes
    StartServer(settings);
    CTestInitiator first(Port());
    first.LoginDiscovery();
    ASSERT_TRUE(e2e::WaitUntil([this] { return m_Server->GetStats().connections == 1; }, 5000));
    const int threads = e2e::CountThreads();
    const std::uint64_t before = ResidentBytes();
    std::vector<int> clients;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < connections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    EXPECT_TRUE(
        e2e::WaitUntil([&] { return m_Server->GetStats().connections == 1 + connections; }, 60000))
        << m_Server->GetStats().connections << " connections served";
    EXPECT_EQ(e2e::CountThreads(), threads);
    const std::uint64_t grown = ResidentBytes() - std::min(before, ResidentBytes());
    RecordProperty("connections", connections);
    RecordProperty("residentBytesPerConnection", static_cast<int>(grown / connections));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr std::uint64_t kBytesPerConnection = 64u * 1024;  // the sanitizers' shadow memory
#else
    constexpr std::uint64_t kBytesPerConnection = 16u * 1024;
#endif
    EXPECT_LT(grown / connections, kBytesPerConnection) << grown << " bytes for " << connections;
    for (int fd : clients) {
        ::close(fd);
    }
    EXPECT_TRUE(e2e::WaitUntil([this] { return m_Server->GetStats().connections == 1; }, 20000));
    EXPECT_NE(first.Nop(), nullptr);
}

}  // namespace
}  // namespace iscsilib::target

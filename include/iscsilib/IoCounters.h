// SIoCounters and CIoCounters: what the SCSI commands of one logical unit, or of one session,
// have done: commands, reads and writes with their bytes, errors, commands running now and a
// latency histogram. CIoCounters is counted from the worker threads with relaxed atomics (no
// lock on the I/O path); Get() copies it into a plain SIoCounters for a host to show, from any
// thread. The values of one copy are each exact but not taken at one instant.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace iscsilib::target {

struct SIoCounters {
    // Upper bounds of the latency buckets in microseconds; the last bucket is unbounded.
    static constexpr std::array<std::uint64_t, 14> kLatencyBoundsUs = {
        100,   250,   500,    1000,   2500,   5000,    10000,
        25000, 50000, 100000, 250000, 500000, 1000000, 2500000};
    static constexpr std::size_t kLatencyBuckets = kLatencyBoundsUs.size() + 1;

    std::uint64_t commands = 0;   // every SCSI command answered
    std::uint64_t reads = 0;      // READ commands
    std::uint64_t writes = 0;     // commands that write: WRITE, WRITE AND VERIFY, WRITE SAME, ...
    std::uint64_t bytesRead = 0;  // Data-In bytes of the READ commands
    std::uint64_t bytesWritten = 0;  // Data-Out bytes of the commands that write
    std::uint64_t errors = 0;        // commands answered with a status other than GOOD
    std::uint64_t inFlight = 0;      // commands running now
    // Commands by the time from their start on a worker to their answer (not counting the
    // Data-Out transfer before it): latency[i] counts those above bound i - 1 and at most bound i.
    std::array<std::uint64_t, kLatencyBuckets> latency{};
    std::uint64_t latencySumUs = 0;
};

class CIoCounters {
public:
    enum class EKind { Read, Write, Other };

    CIoCounters() = default;
    CIoCounters(const CIoCounters&) = delete;
    CIoCounters& operator=(const CIoCounters&) = delete;

    void Start() { m_InFlight.fetch_add(1, std::memory_order_relaxed); }
    // A command that Start counted and that was not run after all.
    void Abandon() { m_InFlight.fetch_sub(1, std::memory_order_relaxed); }
    // One command that Start counted has been answered.
    void Finish(EKind kind, std::uint64_t bytes, bool failed, std::uint64_t latencyUs) {
        constexpr auto relaxed = std::memory_order_relaxed;
        m_InFlight.fetch_sub(1, relaxed);
        m_Commands.fetch_add(1, relaxed);
        if (kind == EKind::Read) {
            m_Reads.fetch_add(1, relaxed);
            m_BytesRead.fetch_add(bytes, relaxed);
        } else if (kind == EKind::Write) {
            m_Writes.fetch_add(1, relaxed);
            m_BytesWritten.fetch_add(bytes, relaxed);
        }
        if (failed) {
            m_Errors.fetch_add(1, relaxed);
        }
        std::size_t bucket = 0;
        while (bucket < SIoCounters::kLatencyBoundsUs.size() &&
               latencyUs > SIoCounters::kLatencyBoundsUs[bucket]) {
            ++bucket;
        }
        m_Latency[bucket].fetch_add(1, relaxed);
        m_LatencySumUs.fetch_add(latencyUs, relaxed);
    }

    SIoCounters Get() const {
        constexpr auto relaxed = std::memory_order_relaxed;
        SIoCounters copy;
        copy.commands = m_Commands.load(relaxed);
        copy.reads = m_Reads.load(relaxed);
        copy.writes = m_Writes.load(relaxed);
        copy.bytesRead = m_BytesRead.load(relaxed);
        copy.bytesWritten = m_BytesWritten.load(relaxed);
        copy.errors = m_Errors.load(relaxed);
        copy.inFlight = m_InFlight.load(relaxed);
        for (std::size_t i = 0; i < copy.latency.size(); ++i) {
            copy.latency[i] = m_Latency[i].load(relaxed);
        }
        copy.latencySumUs = m_LatencySumUs.load(relaxed);
        return copy;
    }

private:
    std::atomic<std::uint64_t> m_Commands{0};
    std::atomic<std::uint64_t> m_Reads{0};
    std::atomic<std::uint64_t> m_Writes{0};
    std::atomic<std::uint64_t> m_BytesRead{0};
    std::atomic<std::uint64_t> m_BytesWritten{0};
    std::atomic<std::uint64_t> m_Errors{0};
    std::atomic<std::uint64_t> m_InFlight{0};
    std::array<std::atomic<std::uint64_t>, SIoCounters::kLatencyBuckets> m_Latency{};
    std::atomic<std::uint64_t> m_LatencySumUs{0};
};

}  // namespace iscsilib::target

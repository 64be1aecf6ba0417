// CLoginThrottle: slows down guessing of CHAP secrets, per initiator address (per /64 for IPv6,
// which one host commonly holds whole). Every failed CHAP login from an address makes the next
// CHAP response from that address wait longer before it is checked (doubling from a first
// delay up to a most), until the address has been quiet for a while; only a bounded number of
// responses from one address may wait at once, and one more is refused unchecked. Failures are
// logged once per burst, with a count, instead of once each. Server-wide; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <boost/thread/mutex.hpp>

namespace iscsilib::target {

class CLoginThrottle {
public:
    struct SLimits {
        std::chrono::milliseconds firstDelay{200};
        std::chrono::milliseconds maxDelay{8000};
        // Responses of one address waiting at once; one more is refused unchecked.
        std::size_t maxWaiting = 4;
        // Without failures for this long, an address starts afresh.
        std::chrono::milliseconds quiet{60000};
        // During a burst, a line with the count at most this often.
        std::chrono::milliseconds reportEvery{10000};
    };

    // What Admit decided for one CHAP response.
    struct SAdmission {
        bool admitted = true;               // false: refuse the login without checking
        std::chrono::milliseconds delay{};  // wait this long before checking it
        std::shared_ptr<void> waiting;      // counts as waiting while held
    };

    CLoginThrottle() : CLoginThrottle(SLimits{}) {}
    explicit CLoginThrottle(SLimits limits) : m_Limits(limits) {}
    CLoginThrottle(const CLoginThrottle&) = delete;
    CLoginThrottle& operator=(const CLoginThrottle&) = delete;

    // address: the initiator's endpoint ("192.0.2.7:51000", "[::1]:51000") or address.
    SAdmission Admit(const std::string& address);
    // A CHAP login from the address has failed; who (the connection, its initiator and
    // target) and reason go into the burst's first log line.
    void Failed(const std::string& address, const std::string& who, const std::string& reason);
    // Failures counted for the address in its current burst.
    unsigned int GetFailures(const std::string& address);

    // What the throttle counts by: the address of an endpoint, for IPv6 its /64 prefix
    // ("2001:db8::/64").
    static std::string AddressOf(const std::string& endpoint);

private:
    using clock = std::chrono::steady_clock;
    struct SState {
        unsigned int failures = 0;
        std::size_t waiting = 0;
        clock::time_point lastFailure;
        clock::time_point lastReport;
        unsigned int unreported = 0;  // failures since the last line
    };

    // Shared with the admissions, which may outlive the throttle.
    struct SShared {
        boost::mutex mutex;
        std::map<std::string, SState> states;  // guarded by mutex
    };

    // The wait before the next response of an address with this many failures.
    std::chrono::milliseconds DelayFor(unsigned int failures) const;
    // Drops addresses that have been quiet long enough, reporting what they had not yet.
    void Sweep(clock::time_point now);  // needs the lock

    const SLimits m_Limits;
    const std::shared_ptr<SShared> m_Shared = std::make_shared<SShared>();
};

}  // namespace iscsilib::target

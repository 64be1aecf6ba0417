/*
 * Turns an initiator's endpoint into the key it is counted by and keeps a failure count, a number
 * of waiting responses and the log bookkeeping per key. Admit reads the count to set the wait,
 * Failed raises it, and DelayFor turns it into milliseconds. There is no timer: Admit, Failed and
 * GetFailures run Sweep first, which drops quiet addresses, so a failure after a quiet period
 * starts a new burst.
 */
#include "iscsilib/auth/LoginThrottle.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

#include <boost/thread/lock_guard.hpp>

#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::target {

std::string CLoginThrottle::AddressOf(const std::string& endpoint) {
    std::string address = endpoint;
    if (!endpoint.empty() && endpoint.front() == '[') {
        const auto close = endpoint.find(']');
        address = close == std::string::npos ? endpoint : endpoint.substr(1, close - 1);
    } else {
        const auto colon = endpoint.find(':');
        if (colon != std::string::npos && endpoint.find(':', colon + 1) == std::string::npos) {
            return endpoint.substr(0, colon);  // IPv4
        }
    }
    // One IPv6 host commonly holds a whole /64: its addresses count as one, and an IPv4 address
    // seen as IPv4-mapped as itself.
    const auto zone = address.find('%');
    // inet_pton takes no zone, so "fe80::1%eth0" has to become "fe80::1" or it would be counted as
    // plain text.
    if (zone != std::string::npos) {
        address.erase(zone);
    }
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
        return address;
    }
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char text[INET6_ADDRSTRLEN] = {};
    if (std::memcmp(bytes, kMapped, sizeof(kMapped)) == 0) {
        inet_ntop(AF_INET, bytes + 12, text, sizeof(text));
        return text;
    }
    // Clearing the lower 64 bits turns "2001:db8:1:2::5" into "2001:db8:1:2::/64".
    std::memset(bytes + 8, 0, 8);
    inet_ntop(AF_INET6, bytes, text, sizeof(text));
    return std::string(text) + "/64";
}

CLoginThrottle::SAdmission CLoginThrottle::Admit(const std::string& endpoint) {
    const std::string address = AddressOf(endpoint);
    const clock::time_point now = clock::now();
    boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
    Sweep(now);
    SAdmission admission;
    const auto it = m_Shared->states.find(address);
    // An address without failures is neither delayed nor counted as waiting.
    if (it == m_Shared->states.end() || it->second.failures == 0) {
        return admission;
    }
    SState& state = it->second;
    if (state.waiting >= m_Limits.maxWaiting) {
        admission.admitted = false;
        return admission;
    }
    admission.delay = DelayFor(state.failures);
    ++state.waiting;
    // The entry stays while anything waits: Sweep keeps addresses with waiting responses.
    admission.waiting = std::shared_ptr<void>(nullptr, [shared = m_Shared, address](void*) {
        boost::lock_guard<boost::mutex> unlock(shared->mutex);
        const auto found = shared->states.find(address);
        if (found != shared->states.end() && found->second.waiting != 0) {
            --found->second.waiting;
        }
    });
    return admission;
}

void CLoginThrottle::Failed(const std::string& endpoint,
                            const std::string& who,
                            const std::string& reason) {
    const std::string address = AddressOf(endpoint);
    const clock::time_point now = clock::now();
    boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
    Sweep(now);
    SState& state = m_Shared->states[address];
    ++state.failures;
    state.lastFailure = now;
    if (state.failures == 1) {
        state.lastReport = now;
        IscsiLog().warn(util::str_format(
            "CHAP login from %1 failed: %2 Further failures from [%3] are delayed and counted.",
            {who, reason, address}));
        return;
    }
    ++state.unreported;
    if (now - state.lastReport >= m_Limits.reportEvery) {
        IscsiLog().warn(util::str_format(
            "[%1] more failed CHAP logins from [%2]; the next waits [%3] ms.",
            {util::str(state.unreported), address,
             util::str(static_cast<long long>(DelayFor(state.failures).count()))}));
        state.unreported = 0;
        state.lastReport = now;
    }
}

std::chrono::milliseconds CLoginThrottle::DelayFor(unsigned int failures) const {
    if (failures == 0) {
        return std::chrono::milliseconds(0);
    }
    auto delay = m_Limits.firstDelay;
    // With the default limits, failures 1, 2 and 6 give 200, 400 and 6400 ms; the seventh reaches
    // 12800, cut to 8000. Stopping at the limit also keeps a large count from overflowing the
    // delay.
    for (unsigned int i = 1; i < failures && delay < m_Limits.maxDelay; ++i) {
        delay *= 2;
    }
    return std::min(delay, m_Limits.maxDelay);
}

unsigned int CLoginThrottle::GetFailures(const std::string& endpoint) {
    boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
    Sweep(clock::now());
    const auto it = m_Shared->states.find(AddressOf(endpoint));
    return it == m_Shared->states.end() ? 0 : it->second.failures;
}

void CLoginThrottle::Sweep(clock::time_point now) {
    for (auto it = m_Shared->states.begin(); it != m_Shared->states.end();) {
        SState& state = it->second;
        if (state.waiting != 0 || now - state.lastFailure < m_Limits.quiet) {
            ++it;
            continue;
        }
        // The entry holds the only count of these failures, so they are logged before it is
        // erased.
        if (state.unreported != 0) {
            IscsiLog().warn(util::str_format("[%1] more failed CHAP logins from [%2].",
                                             {util::str(state.unreported), it->first}));
        }
        it = m_Shared->states.erase(it);
    }
}

}  // namespace iscsilib::target

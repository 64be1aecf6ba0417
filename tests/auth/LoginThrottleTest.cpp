#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "fakes/RecordingLogSink.h"
#include "iscsilib/auth/LoginThrottle.h"

namespace iscsilib::target {
namespace {

using std::chrono::milliseconds;

TEST(LoginThrottle, CountsByAddressAndIpv6Prefix) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.7:51000", "192.0.2.7"},
        {"192.0.2.7", "192.0.2.7"},
        {"[2001:db8:1:2:3:4:5:6]:51000", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2:ffff::1]:1", "2001:db8:1:2::/64"},
        {"[::ffff:192.0.2.9]:1", "192.0.2.9"},
        {"[fe80::1%eth0]:3260", "fe80::/64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(CLoginThrottle::AddressOf(c.first), c.second);
    }
}

// Failures make the next responses of the address wait, doubling up to the most; a bounded
// number wait at once; a quiet address starts afresh, and the burst is logged once with the
// rest counted when it ends.
TEST(LoginThrottle, DelaysGrowPerAddressAndEndWithQuiet) {
    fakes::CRecordingLogSink log(logging::ELevel::Warning);
    CLoginThrottle::SLimits limits;
    limits.firstDelay = milliseconds(100);
    limits.maxDelay = milliseconds(300);
    limits.maxWaiting = 2;
    limits.quiet = milliseconds(500);
    CLoginThrottle throttle(limits);
    const std::string host = "192.0.2.7:1";
    EXPECT_EQ(throttle.Admit(host).delay, milliseconds(0));
    const long expected[] = {100, 200, 300, 300};
    for (const long delay : expected) {
        throttle.Failed(host, "[" + host + "]", "Wrong.");
        const auto admission = throttle.Admit(host);
        EXPECT_TRUE(admission.admitted);
        EXPECT_EQ(admission.delay, milliseconds(delay));
    }
    EXPECT_EQ(throttle.Admit("192.0.2.8:1").delay, milliseconds(0)) << "another address";
    {
        const auto first = throttle.Admit(host);
        const auto second = throttle.Admit(host);
        EXPECT_FALSE(throttle.Admit(host).admitted) << "a third waiting at once";
    }
    EXPECT_TRUE(throttle.Admit(host).admitted) << "once the others are done";
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_EQ(throttle.GetFailures(host), 0u);
    EXPECT_EQ(log.At(logging::ELevel::Warning).size(), 2u);
}

}  // namespace
}  // namespace iscsilib::target

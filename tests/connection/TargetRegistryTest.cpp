/*
 * Checks how targets number their units and how the registry validates, compares, lists and
 * releases targets, first on one thread and then on several. Units are added to a CIscsiTarget,
 * which numbers them from 0; targets are added to a CTargetsList, directly or through
 * CIscsiServerCtx, and are looked up by name. The name rules are applied on adding to the list,
 * not on constructing the target. Failures are compared by their full message text, so a change of
 * wording breaks these tests.
 */
#include <gtest/gtest.h>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <iscsilib/IscsiTarget.h>
#include <iscsilib/connection/IscsiServerCtx.h>
#include <iscsilib/connection/TargetsList.h>
#include <iscsilib/support/RuntimeExc.h>

#include "fakes/MemLunDevice.h"

namespace iscsilib::target {
namespace {

// Each call makes a separate unit, so comparing pointers tells units apart.
std::shared_ptr<ILunDevice> NewUnit() {
    return std::make_shared<fakes::CMemLunDevice>(1 << 20, 512);
}

// Turns a raised CRuntimeExc into its text, so that one comparison covers both the failure and its
// wording. An exception of another type passes through and fails the test; a call that raises
// nothing gives the marker text, which matches none of the expected messages.
template <class F>
std::string MessageOf(F f) {
    try {
        f();
    } catch (const exc::CRuntimeExc& e) {
        return e.what();
    }
    return "<nothing raised>";
}

TEST(IscsiTarget, NumbersUnitsInOrderOfAddingAndAppendsThemToTheList) {
    CIscsiTarget target("iqn.2024-01.test:a");
    const auto unit = NewUnit();
    EXPECT_EQ(target.AddLunDevice(unit), 0u);
    EXPECT_EQ(target.AddLunDevice(NewUnit()), 1u);
    EXPECT_EQ(target.AddLunDevice(unit), 2u);  // the same unit again gets its own number
    EXPECT_EQ(target.GetLunDevice(0), unit);
    EXPECT_EQ(target.GetLunDevice(2), unit);

    // The list starts with an entry of its own to show that EnumLuns appends and does not clear
    // what the caller passed.
    std::list<unsigned long> luns{42};
    target.EnumLuns(luns);
    EXPECT_EQ(luns, (std::list<unsigned long>{42, 0, 1, 2}));
}

TEST(IscsiTarget, UnknownLunRaisesNoLuFound) {
    // The empty name is accepted here because the target itself does not check it.
    CIscsiTarget target("");
    EXPECT_EQ(MessageOf([&] { target.GetLunDevice(0); }), "No LU found.");
    target.AddLunDevice(NewUnit());
    target.AddLunDevice(NewUnit());
    EXPECT_EQ(MessageOf([&] { target.GetLunDevice(7); }), "No LU found.");
}

constexpr char kName[] = "iqn.2024-01.test:t";

TEST(TargetsList, ComparesNamesInAnyCaseAndListsThemAsRegistered) {
    CTargetsList list;
    for (const char* name : {"iqn.2024-01.test:b", "iqn.2024-01.test:A", "eui.02004567A425678D"}) {
        list.AddTarget(std::make_shared<CIscsiTarget>(name));
    }
    std::list<std::string> names{"first"};
    list.EnumTargetNames(names);
    // The expected order is by name, not by registration: b, A and eui were added in that sequence
    // and come out as eui, A, b. The spelling given at registration is kept.
    EXPECT_EQ(names, (std::list<std::string>{"first", "eui.02004567A425678D", "iqn.2024-01.test:A",
                                             "iqn.2024-01.test:b"}));
    EXPECT_EQ(list.GetTarget("IQN.2024-01.TEST:a"), list.GetTarget("iqn.2024-01.test:A"));
    EXPECT_NE(list.FindTarget("eui.02004567a425678d"), nullptr);
    // The message quotes the spelling of the refused newcomer, "B", not that of the registered
    // "b".
    EXPECT_EQ(
        MessageOf([&] { list.AddTarget(std::make_shared<CIscsiTarget>("iqn.2024-01.test:B")); }),
        "ISCSI target [iqn.2024-01.test:B] has already been registered.");
    list.RemoveTarget("Iqn.2024-01.Test:B");
    EXPECT_EQ(list.FindTarget("iqn.2024-01.test:b"), nullptr);
}

TEST(TargetsList, RefusesNamesThatAreNotIscsiNames) {
    struct SCase {
        const char* name;
        // Only the part of the message after the name; the check below puts the fixed text and the
        // final dot around it.
        const char* fault;  // empty: accepted
    };
    const char* const kChars = "only letters, digits, '-', '.' and ':' may appear in it";
    const char* const kIqn =
        "\"iqn.\" must be followed by a date (yyyy-mm), a dot and a reversed domain name";
    // The prefix "iqn.2024-01.test:" is 17 bytes long, so 206 more make exactly 223, the longest
    // name accepted.
    const std::string longest = "iqn.2024-01.test:" + std::string(223 - 17, 'x');
    const SCase cases[] = {
        {"iqn.2001-04.com.example", ""},
        {"iqn.2001-04.com.example:storage:diskarrays-sn-a8675309", ""},
        {"IQN.2001-12.COM.Example:Disk.1", ""},
        {"eui.0123456789abcdef", ""},
        {"naa.52004567BA64678D", ""},
        {"naa.60060E8005431B000000431B0000089C", ""},
        {longest.c_str(), ""},
        {"", "it does not begin with \"iqn.\", \"eui.\" or \"naa.\""},
        {"disk0", "it does not begin with \"iqn.\", \"eui.\" or \"naa.\""},
        {"iqn2001-04.com.example", "it does not begin with \"iqn.\", \"eui.\" or \"naa.\""},
        {"iqn.2001-04.com.example:a b", kChars},
        {"iqn.2001-04.com.example:a_b", kChars},
        {"iqn.2001-04.com.example:d\xc3\xa9j\xc3\xa0", kChars},
        {"iqn.2001-04", kIqn},
        {"iqn.2001-04.", kIqn},
        {"iqn.2001-13.com.example", kIqn},
        {"iqn.01-04.com.example", kIqn},
        {"iqn.2001-04:com.example", kIqn},
        {"iqn.2001-04..com", kIqn},
        {"iqn.2001-04.com.:x", kIqn},
        {"eui.0123456789abcde", "\"eui.\" must be followed by 16 hexadecimal digits"},
        {"eui.0123456789abcdeg", "\"eui.\" must be followed by 16 hexadecimal digits"},
        {"naa.0123456789abcdef0", "\"naa.\" must be followed by 16 or 32 hexadecimal digits"},
        {nullptr, "it is longer than 223 bytes"},
    };
    for (const SCase& c : cases) {
        // The null row stands for the longest name plus one byte, 224 in all. It is built here,
        // since the table holds plain pointers and has no string to keep that name alive.
        const std::string name = c.name ? c.name : longest + "x";
        SCOPED_TRACE(name);
        CTargetsList list;
        const std::string message =
            MessageOf([&] { list.AddTarget(std::make_shared<CIscsiTarget>(name)); });
        // An accepted name must also be found afterwards; the absence of an exception alone would
        // not show that it was stored.
        if (*c.fault == '\0') {
            EXPECT_EQ(message, "<nothing raised>");
            EXPECT_NE(list.FindTarget(name), nullptr);
        } else {
            EXPECT_EQ(message, "Invalid iSCSI target name [" + name + "]: " + c.fault + ".");
        }
    }
}

TEST(TargetsList, UnknownNameIsEmptyForFindAndAnErrorForGetAndRemove) {
    CTargetsList list;
    EXPECT_EQ(list.FindTarget("x"), nullptr);
    // "x" would be refused by AddTarget, yet lookups and removal do not judge the form of a name:
    // they report it as not found.
    EXPECT_EQ(MessageOf([&] { list.GetTarget("x"); }), "ISCSI target [x] not found.");
    EXPECT_EQ(MessageOf([&] { list.RemoveTarget("x"); }), "ISCSI target [x] not found.");
}

TEST(TargetsList, RemovedTargetStaysUsableByWhoeverHoldsIt) {
    CTargetsList list;
    list.AddTarget(std::make_shared<CIscsiTarget>(kName));
    const auto held = list.GetTarget(kName);  // as a logged-in session holds it
    // Removal gives up the list's own reference; the target lives on through `held` and still
    // numbers its first unit 0.
    list.RemoveTarget(kName);
    EXPECT_EQ(list.FindTarget(kName), nullptr);
    EXPECT_EQ(held->AddLunDevice(NewUnit()), 0u);
    EXPECT_NE(held->GetLunDevice(0), nullptr);
    list.AddTarget(std::make_shared<CIscsiTarget>(kName));  // the name is free again
}

TEST(IscsiServerCtx, RegistryIsShared) {
    CIscsiServerCtx ctx;
    ctx.RegisterTarget(std::make_shared<CIscsiTarget>(kName));
    // What was registered through the context must be visible in the list it hands out, and the
    // same holds for the removal below.
    EXPECT_NE(ctx.GetTargetsList()->FindTarget(kName), nullptr);
    ctx.UnregisterTarget(kName);
    EXPECT_EQ(ctx.GetTargetsList()->FindTarget(kName), nullptr);
    EXPECT_THROW(ctx.UnregisterTarget(kName), exc::CRuntimeExc);
}

TEST(IscsiTarget, ConcurrentAddsGetDistinctNumbers) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    CIscsiTarget target("t");
    std::vector<std::vector<unsigned long>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run.
        // Each thread appends only to got[t], and the outer vector has its full size beforehand,
        // so the results need no lock.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                got[t].push_back(target.AddLunDevice(NewUnit()));
                std::list<unsigned long> luns;
                target.EnumLuns(luns);  // readers alongside the writers
            }
        });
    }
    // The results may be read only after the joins, when no thread can still be appending.
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<unsigned long> all;
    for (const auto& numbers : got) {
        all.insert(numbers.begin(), numbers.end());
    }
    // A number given out twice would shrink the set below 8 * 200 = 1600. With 1600 distinct
    // numbers and 1599 as the largest, they must be exactly 0 to 1599, without a gap.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(*all.rbegin(), static_cast<unsigned long>(kThreads * kPerThread - 1));
}

TEST(TargetsList, ConcurrentRegistrationAndLookups) {
    constexpr int kThreads = 8;
    CTargetsList list;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // Thread and iteration are both part of the name, so no two additions collide and
                // an exception here would be a real failure.
                const std::string name =
                    "iqn.2024-01.test:t" + std::to_string(t) + "-" + std::to_string(i);
                list.AddTarget(std::make_shared<CIscsiTarget>(name));
                EXPECT_NE(list.FindTarget(name), nullptr);
                std::list<std::string> names;
                list.EnumTargetNames(names);
                // Each thread removes its 50 even-numbered names and leaves the 50 odd ones, so 8
                // * 50 = 400 remain at the end.
                if (i % 2 == 0) {
                    list.RemoveTarget(name);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::list<std::string> names;
    list.EnumTargetNames(names);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * 50));
}

}  // namespace
}  // namespace iscsilib::target

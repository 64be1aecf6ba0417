/*
 * Checks how targets number their units and how the list of targets registers, finds and removes
 * them by name, first on one thread and then under concurrent use. Targets are held by shared
 * pointer, so the list and a session can own the same one, and removal from the list ends only the
 * list's share. The threaded tests work on one shared object and check its final state after all
 * threads are joined.
 */
#include <gtest/gtest.h>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <iscsilib/IscsiTarget.h>
#include <iscsilib/support/RuntimeExc.h>
#include <iscsilib/target/server/IscsiServerCtx.h>
#include <iscsilib/target/server/TargetsList.h>

#include "fakes/MemLunDevice.h"

namespace iscsilib::target {
namespace {

// Each call makes a separate device, so tests can tell units apart by pointer.
std::shared_ptr<ILunDevice> NewUnit() {
    return std::make_shared<fakes::CMemLunDevice>(1 << 20, 512);
}

// Gives the error text, or a marker that equals none of the expected messages, so a call that
// raises nothing fails the comparison.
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

    // The 42 already in the list must survive, which shows that EnumLuns adds to the caller's list
    // and does not clear it.
    std::list<unsigned long> luns{42};
    target.EnumLuns(luns);
    EXPECT_EQ(luns, (std::list<unsigned long>{42, 0, 1, 2}));
}

// The error is the same for a target without units and for a number past the end, here 7 when only
// 0 and 1 exist. An empty target name is accepted.
TEST(IscsiTarget, UnknownLunRaisesNoLuFound) {
    CIscsiTarget target("");
    EXPECT_EQ(target.GetTargetName(), "");
    EXPECT_EQ(MessageOf([&] { target.GetLunDevice(0); }), "No LU found.");
    target.AddLunDevice(NewUnit());
    target.AddLunDevice(NewUnit());
    EXPECT_EQ(MessageOf([&] { target.GetLunDevice(7); }), "No LU found.");
}

// Added as b, A, a but listed as A (65), a (97), b (98), so the order comes from the byte values
// and not from the order of adding.
TEST(TargetsList, ListsNamesInByteOrderAndKeepsCaseDistinct) {
    CTargetsList list;
    for (const char* name : {"b", "A", "a"}) {
        list.AddTarget(std::make_shared<CIscsiTarget>(name));
    }
    std::list<std::string> names{"first"};
    list.EnumTargetNames(names);
    EXPECT_EQ(names, (std::list<std::string>{"first", "A", "a", "b"}));
    EXPECT_NE(list.GetTarget("a"), list.GetTarget("A"));
}

TEST(TargetsList, RefusesADuplicateNameAndKeepsTheFirst) {
    CTargetsList list;
    const auto first = std::make_shared<CIscsiTarget>("t");
    list.AddTarget(first);
    EXPECT_EQ(MessageOf([&] { list.AddTarget(std::make_shared<CIscsiTarget>("t")); }),
              "ISCSI target [t] has already been registered.");
    EXPECT_EQ(list.GetTarget("t"), first);
}

TEST(TargetsList, UnknownNameIsEmptyForFindAndAnErrorForGetAndRemove) {
    CTargetsList list;
    EXPECT_EQ(list.FindTarget("x"), nullptr);
    EXPECT_EQ(MessageOf([&] { list.GetTarget("x"); }), "ISCSI target [x] not found.");
    EXPECT_EQ(MessageOf([&] { list.RemoveTarget("x"); }), "ISCSI target [x] not found.");
}

// The list drops its pointer, but the one in held keeps the target alive and able to take new
// units.
TEST(TargetsList, RemovedTargetStaysUsableByWhoeverHoldsIt) {
    CTargetsList list;
    list.AddTarget(std::make_shared<CIscsiTarget>("t"));
    const auto held = list.GetTarget("t");  // as a logged-in session holds it
    list.RemoveTarget("t");
    EXPECT_EQ(list.FindTarget("t"), nullptr);
    EXPECT_EQ(held->AddLunDevice(NewUnit()), 0u);
    EXPECT_NE(held->GetLunDevice(0), nullptr);
    list.AddTarget(std::make_shared<CIscsiTarget>("t"));  // the name is free again
}

// Changes made through the context show in the list it hands out. A second removal of the same
// name raises.
TEST(IscsiServerCtx, RegistryIsShared) {
    CIscsiServerCtx ctx;
    ctx.RegisterTarget(std::make_shared<CIscsiTarget>("t"));
    EXPECT_NE(ctx.GetTargetsList()->FindTarget("t"), nullptr);
    ctx.UnregisterTarget("t");
    EXPECT_EQ(ctx.GetTargetsList()->FindTarget("t"), nullptr);
    EXPECT_THROW(ctx.UnregisterTarget("t"), exc::CRuntimeExc);
}

// 8 threads adding 200 units each must get 1600 different numbers. With the highest at 1599, they
// are exactly 0 to 1599, so no number was skipped or given twice.
TEST(IscsiTarget, ConcurrentAddsGetDistinctNumbers) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    CIscsiTarget target("t");
    // Sized before the threads start, and each thread appends to its own inner vector, so the test
    // needs no lock here.
    std::vector<std::vector<unsigned long>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                got[t].push_back(target.AddLunDevice(NewUnit()));
                std::list<unsigned long> luns;
                target.EnumLuns(luns);  // readers alongside the writers
            }
        });
    }
    // All writers must be finished before got is read below.
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<unsigned long> all;
    for (const auto& numbers : got) {
        all.insert(numbers.begin(), numbers.end());
    }
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(*all.rbegin(), static_cast<unsigned long>(kThreads * kPerThread - 1));
}

// Names such as t3-17 are unique to a thread and a step, so no add can be refused as a duplicate.
// Each thread must find its own name while others add, list and remove.
TEST(TargetsList, ConcurrentRegistrationAndLookups) {
    constexpr int kThreads = 8;
    CTargetsList list;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                list.AddTarget(std::make_shared<CIscsiTarget>(name));
                EXPECT_NE(list.FindTarget(name), nullptr);
                std::list<std::string> names;
                list.EnumTargetNames(names);
                // Removes the even steps 0 to 98, which leaves 50 names per thread and 400 in all
                // for the count at the end.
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

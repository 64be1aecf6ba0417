#include <gtest/gtest.h>
#include <memory>

#include <iscsilib/RamLunDevice.h>

#include "CountingAsyncLunDevice.h"
#include "CountingLunDevice.h"
#include "fakes/FakeAsyncLunDevice.h"
#include "fakes/MemLunDevice.h"

namespace iscsihost {
namespace {

using iscsilib::fakes::CMemLunDevice;
using iscsilib::fakes::ELunOp;
using iscsilib::target::SLunCapabilities;

// The wrapper is what the host serves every unit through, so it must report what the wrapped
// unit reports and nothing more: a write-through unit behind it still says it has no cache.
TEST(CountingLunDevice, ReportsTheWrappedUnitsCapabilitiesAndPassesFlushAndUnmapOn) {
    struct SCase {
        const char* Name;
        SLunCapabilities Capabilities;
    };
    SLunCapabilities cached;
    cached.volatileCache = true;
    cached.storageKey = "file:1:2";
    SLunCapabilities thinNonBlocking;
    thinNonBlocking.canUnmap = true;
    thinNonBlocking.mayBlock = false;
    for (const SCase& c : {SCase{"defaults", {}}, SCase{"cached", cached},
                           SCase{"thin, never blocks", thinNonBlocking}}) {
        SCOPED_TRACE(c.Name);
        auto unit = std::make_shared<CMemLunDevice>(1 << 20, 512);
        unit->SetCapabilities(c.Capabilities);
        CCountingLunDevice counting(unit, std::make_shared<SIoCounters>());
        const SLunCapabilities seen = counting.GetCapabilities();
        EXPECT_EQ(seen.volatileCache, c.Capabilities.volatileCache);
        EXPECT_EQ(seen.canUnmap, c.Capabilities.canUnmap);
        EXPECT_EQ(seen.mayBlock, c.Capabilities.mayBlock);
        EXPECT_EQ(seen.storageKey, c.Capabilities.storageKey);
    }

    auto unit = std::make_shared<CMemLunDevice>(1 << 20, 512);
    CCountingLunDevice counting(unit, std::make_shared<SIoCounters>());
    counting.Flush(512, 1024);
    counting.Unmap(4096, 512);
    const auto calls = unit->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Op, ELunOp::Flush);
    EXPECT_EQ(calls[1].Op, ELunOp::Unmap);
    EXPECT_EQ(calls[1].Offset, 4096u);

    // The RAM unit served through the wrapper: no cache, thin, runs where connections are
    // served.
    CCountingLunDevice ram(std::make_shared<iscsilib::devices::CRamLunDevice>(1 << 20, 512),
                           std::make_shared<SIoCounters>());
    EXPECT_FALSE(ram.GetCapabilities().volatileCache);
    EXPECT_TRUE(ram.GetCapabilities().canUnmap);
    EXPECT_FALSE(ram.GetCapabilities().mayBlock);
}

// The physical block size of the host's option replaces the asynchronous unit's own; without
// it the unit's passes.
TEST(CountingLunDevice, AsynchronousUnitsGetThePhysicalBlockSizeTheHostSets) {
    auto unit = std::make_shared<iscsilib::fakes::CFakeAsyncLunDevice>(1 << 20, 512);
    unit->Info().PhysicalBlockSize = 1024;
    EXPECT_EQ(
        CCountingAsyncLunDevice(unit, std::make_shared<SIoCounters>()).GetInfo().PhysicalBlockSize,
        1024u);
    EXPECT_EQ(CCountingAsyncLunDevice(unit, std::make_shared<SIoCounters>(), 4096)
                  .GetInfo()
                  .PhysicalBlockSize,
              4096u);
}

}  // namespace
}  // namespace iscsihost

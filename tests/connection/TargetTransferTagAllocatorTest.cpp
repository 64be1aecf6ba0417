#include <gtest/gtest.h>

#include "iscsilib/connection/TargetTransferTagAllocator.h"

namespace iscsilib::target {
namespace {

TEST(TargetTransferTagAllocator, StartsAtOne) {
    CTargetTransferTagAllocator tags;
    EXPECT_EQ(tags.AllocNewTag(), 1u);
    EXPECT_EQ(tags.AllocNewTag(), 2u);
}

// 0xFFFFFFFF means "no Target Transfer Tag" (RFC 3720, section 10.7.4) and is never handed out.
TEST(TargetTransferTagAllocator, SkipsReservedTagAtWrap) {
    CTargetTransferTagAllocator tags(0xfffffffeu);
    EXPECT_EQ(tags.AllocNewTag(), 0xfffffffeu);
    EXPECT_EQ(tags.AllocNewTag(), 0u);
    EXPECT_EQ(tags.AllocNewTag(), 1u);
}

}  // namespace
}  // namespace iscsilib::target

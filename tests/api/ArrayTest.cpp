#include <gtest/gtest.h>
#include <string>

#include <iscsilib/Array.h>

namespace iscsilib {
namespace {

std::string Text(const cnt::array_t<char>& a) {
    return std::string(a.data(), a.size());
}

// Every way of growing keeps what the buffer held; room set aside is filled without moving.
TEST(Array, GrowingKeepsTheBytesAndReservedRoomStaysPut) {
    cnt::array_t<char> a;
    a.append("abc", 3);
    a.append("defgh", 5);  // past the first room
    EXPECT_EQ(Text(a), "abcdefgh");

    a.reserve(1 << 16);
    EXPECT_EQ(Text(a), "abcdefgh");
    const char* const room = a.data();
    a.resize(1 << 15, cnt::uninitialized);
    a.append("xyz", 3);
    EXPECT_EQ(a.data(), room);
    EXPECT_EQ(std::string(a.data(), 8), "abcdefgh");
    EXPECT_EQ(std::string(a.data() + (1 << 15), 3), "xyz");

    a.resize(2);
    a.resize(1 << 17);  // beyond the room: zeros after what is kept
    EXPECT_EQ(std::string(a.data(), 3), std::string("ab\0", 3));
    EXPECT_EQ(a[(1 << 17) - 1], '\0');
}

}  // namespace
}  // namespace iscsilib

/*
 * Takes one array_t through append, reserve, growing and shrinking while a std::vector receives
 * the same changes, and compares the two after each step. The steps build on the state the earlier
 * ones leave, so their order matters. The constructors from bytes and from a size are checked
 * last, on arrays of their own.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "iscsilib/Array.h"

namespace iscsilib::cnt {
namespace {

// Every step that may move the buffer keeps what it held, and only the zero-filling steps write
// zeros: checked against std::vector after each step, across growth beyond the capacity.
TEST(Array, KeepsItsBytesWhereverItGrows) {
    array_t<char> array;
    std::vector<char> expected;
    const auto check = [&](const std::string& step) {
        SCOPED_TRACE(step);
        // A size mismatch leaves the lambda here, before std::equal could read past the end of the
        // array.
        ASSERT_EQ(array.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), array.begin()));
    };
    std::vector<char> bytes(300000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 + 1);
    }
    array.append(bytes.data(), 1000);
    expected.assign(bytes.begin(), bytes.begin() + 1000);
    check("append to an empty array");
    array.reserve(1 << 20);
    const char* reserved = array.data();
    check("reserve beyond the capacity");
    array.append(bytes.data() + 1000, 200000);
    expected.insert(expected.end(), bytes.begin() + 1000, bytes.begin() + 201000);
    check("append within the reserved room");
    // 1000 + 200000 bytes fit in the reserved 1048576, so the append must not have moved the
    // buffer.
    EXPECT_EQ(array.data(), reserved);
    array.resize(1 << 21);
    expected.resize(1 << 21, 0);
    check("resize with zeros beyond the capacity");
    array.resize(5000);
    expected.resize(5000);
    check("shrink");
    array.resize(2 << 21, uninitialized);
    std::copy(bytes.begin(), bytes.end(), array.begin() + 5000);
    expected.resize(5000);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    // Only 5000 + 300000 bytes hold known values, so the array is cut to 305000 before the
    // comparison.
    array.resize(expected.size());
    check("resize for the caller to fill beyond the capacity");
    array.append(bytes.data(), 0);
    check("append nothing");

    const array_t<char> copied(bytes.data(), 70000);
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), bytes.begin()));
    const array_t<char> zeros(70000);
    EXPECT_EQ(std::count(zeros.begin(), zeros.end(), 0), 70000);
}

}  // namespace
}  // namespace iscsilib::cnt

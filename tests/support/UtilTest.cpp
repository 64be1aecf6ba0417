/*
 * Pins down the small text and number helpers and the exception type they raise: placeholder
 * formatting, checked casts, strict decimal parsing, fixed-width hex and rethrowing with an added
 * trace line. The tests share no state. Some compare whole error messages, so rewording one of
 * those breaks its test.
 */
#include <gtest/gtest.h>

#include <iscsilib/support/RuntimeExc.h>
#include <iscsilib/support/Util.h>

namespace iscsilib {
namespace {

TEST(Util, StrFormatFillsNumberedArguments) {
    EXPECT_EQ(util::str_format("Session [%1]", {"3"}), "Session [3]");
    EXPECT_EQ(util::str_format("%2 then %1", {"a", "b"}), "b then a");
    // Missing arguments and a lone percent stay as they are.
    EXPECT_EQ(util::str_format("%1 %3 100%", {"x"}), "x %3 100%");
}

TEST(Util, SafeCastRefusesValuesThatDoNotFit) {
    EXPECT_EQ(util::safe_cast<unsigned char>(255UL), 255);
    try {
        util::safe_cast<unsigned char>(256UL);
        FAIL() << "256 fits no byte";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "Unable to cast value from [unsigned long] to [unsigned char].");
    }
    // Both types here have the same size, so it is the sign that does not fit; below, 0x80000000
    // is one more than the largest int.
    EXPECT_THROW(util::safe_cast<unsigned int>(-1), exc::CRuntimeExc);
    EXPECT_THROW(util::safe_cast<int>(0x80000000U), exc::CRuntimeExc);
}

TEST(Util, FromStrParsesWholeDecimalNumbersOnly) {
    EXPECT_EQ(util::fromStr<unsigned long>("65536"), 65536UL);
    // The C function strtoul would take several of these: it skips the space, accepts the minus
    // and stops at the x. The last one is too large for 64 bits.
    for (const char* bad : {"", "12x", "-1", " 1", "0x10", "99999999999999999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(util::fromStr<unsigned long>(bad), exc::CRuntimeExc);
    }
    // A well-formed number, but one above the largest unsigned char: the range checked is that of
    // the requested type.
    EXPECT_THROW(util::fromStr<unsigned char>("256"), exc::CRuntimeExc);
}

TEST(Util, HexStr64HasSixteenDigits) {
    EXPECT_EQ(util::hexstr64(0x1f), "000000000000001f");
}

TEST(RuntimeExc, RegenTraceKeepsTypeAndMessage) {
    try {
        try {
            throw exc::CRuntimeExc("Invalid initiator task tag [%1].", 7);
        } catch (const std::exception& e) {
            // Only a std::exception reference is passed on, yet the outer handler still catches a
            // CRuntimeExc with its message; the new text goes into the trace.
            exc::RegenTraceExc("Receiver loop has failed.", e);
        }
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "Invalid initiator task tag [7].");
        ASSERT_EQ(e.GetTrace().size(), 1u);
        EXPECT_EQ(e.GetTrace()[0], "Receiver loop has failed.");
    }
}

}  // namespace
}  // namespace iscsilib

/*
 * Checks that CLoginExc takes its what() text from a table keyed by status, while the text passed
 * by the caller is kept in the trace. A status outside the table still gets a message, and a clone
 * thrown through the base can be caught as CLoginExc.
 */
#include <gtest/gtest.h>

#include <iscsilib/LoginExc.h>

namespace iscsilib {
namespace {

TEST(LoginExc, MessagesOfTheTable) {
    EXPECT_EQ(CLoginExc::GetErrMessage(CLoginExc::Success), "Login is proceeding OK");
    EXPECT_EQ(CLoginExc::GetErrMessage(CLoginExc::InvalidDuringLogin),
              "Invalid Request type during Login.");
    EXPECT_EQ(CLoginExc::InitMsgMap().size(), 18u);
}

TEST(LoginExc, UnknownStatusPrintsLow16Bits) {
    // 0x0303 is 3 * 256 + 3 = 771. The table is searched with the whole value and only the printed
    // number is cut to 16 bits: 0x1020B becomes 0x020B, 523.
    EXPECT_EQ(CLoginExc::GetErrMessage(static_cast<CLoginExc::EStatus>(0x0303)),
              "Unexpected status code: 771");
    // 0x1020B is not in the table although its low bits are InvalidDuringLogin.
    EXPECT_EQ(CLoginExc::GetErrMessage(static_cast<CLoginExc::EStatus>(0x1020B)),
              "Unexpected status code: 523");
}

TEST(LoginExc, CallersTextGoesToTheTrace) {
    const CLoginExc e("Unexpected session type.", CLoginExc::SessionTypeNotSupported);
    EXPECT_STREQ(e.what(),
                 "Target does not support this type of of session or not from this Initiator.");
    ASSERT_EQ(e.GetTrace().size(), 1u);
    EXPECT_EQ(e.GetTrace()[0], "Unexpected session type.");
    EXPECT_EQ(e.GetRawStatus(), static_cast<unsigned int>(e.GetStatus()));
    EXPECT_EQ(e.GetRawStatus(), 0x0209u);
    // A copy raised through the base keeps its type.
    try {
        e.Clone()->Generate();
    } catch (const CLoginExc& copy) {
        EXPECT_EQ(copy.GetStatus(), CLoginExc::SessionTypeNotSupported);
    }
}

}  // namespace
}  // namespace iscsilib

/*
 * Checks the error value type. NoError is one shared instance with code 0 and no text, and codes 1
 * to 6 each count as errors. Equality compares codes alone, and copies and assignments carry both
 * the code and the text.
 */
#include "ipc/IPCErrorCode.h"

#include <gtest/gtest.h>

using Velmora::IPC::IPCErrorCode;

TEST(IPCErrorCode, CodesTextsAndEquality)
{
    const IPCErrorCode& none = IPCErrorCode::NoError();
    EXPECT_EQ(none.mCode, 0);
    EXPECT_TRUE(none.mMessage.empty());
    EXPECT_FALSE(none.IsError());
    EXPECT_EQ(&none, &IPCErrorCode::NoError()); // one shared value

    // A value built from a code alone has an empty text and never equals NoError.
    for (int code = 1; code <= 6; ++code)
    {
        IPCErrorCode value(code);
        EXPECT_TRUE(value.IsError()) << code;
        EXPECT_TRUE(value.mMessage.empty()) << code;
        EXPECT_NE(value, none) << code;
    }
    // The texts differ but the codes are both 2, so the values compare equal.
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::kConnectionError, "one text"), IPCErrorCode(2, "another text"));
    EXPECT_NE(IPCErrorCode(3), IPCErrorCode(4));
    EXPECT_EQ(IPCErrorCode::kXPCError, 1);
    EXPECT_EQ(IPCErrorCode::kTimeout, 3);
    EXPECT_EQ(IPCErrorCode::kBusy, 4);
    EXPECT_EQ(IPCErrorCode::kNoPendingRequest, 5);
    EXPECT_EQ(IPCErrorCode::kMalformedMessage, 6);
}

TEST(IPCErrorCode, CopiesCarryBothFields)
{
    IPCErrorCode original(IPCErrorCode::kMalformedMessage, "bad frame");
    IPCErrorCode copy(original);
    EXPECT_EQ(copy.mCode, IPCErrorCode::kMalformedMessage);
    EXPECT_EQ(copy.mMessage, "bad frame");
    IPCErrorCode assigned;
    assigned = original;
    EXPECT_EQ(assigned.mCode, IPCErrorCode::kMalformedMessage);
    EXPECT_EQ(assigned.mMessage, "bad frame");
    // Assigning NoError clears the earlier text as well as the code.
    assigned = IPCErrorCode::NoError();
    EXPECT_FALSE(assigned.IsError());
    EXPECT_TRUE(assigned.mMessage.empty());
}

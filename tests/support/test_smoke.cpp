/*
 * Checks ExceptionClassName and that logging calls with a null first argument return without
 * throwing.
 */
#include "logging/U_LogFile.h"

#include <gtest/gtest.h>

TEST(Smoke, LogCallsNeverThrow) {
    Exception e("x");
    EXPECT_STREQ(ExceptionClassName(e), "Exception");
    WriteLog(nullptr, "text", 2);
    WriteLogException(nullptr, "text", e);
}

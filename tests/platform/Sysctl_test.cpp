/*
 * Tests SysctlByName, which answers sysctl.proc_translated from a chosen ProcTranslatedAnswer and
 * reports other names, such as hw.ncpu, as missing. The answer comes from SetProcTranslatedAnswer
 * when one is set, otherwise from the UPDATER_PROC_TRANSLATED variable. TearDown resets it to
 * kFromEnvironment so each test starts from the environment. A failure returns -1 with errno set
 * and leaves the caller's buffer unchanged.
 */
#include "platform/Sysctl.h"

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/TempDir.h"

using Velmora::Platform::ProcTranslatedAnswer;
using Velmora::Platform::SetProcTranslatedAnswer;
using Velmora::Platform::SysctlByName;

namespace {

struct Answer
{
    int mResult;
    int mErrno;
    int mValue;
};

// Presets the value to -7 and clears errno, so a failure shows the untouched sentinel and its own
// errno. errno is recorded only when the call fails.
Answer AskTranslated()
{
    int value = -7;
    std::size_t size = sizeof(value);
    errno = 0;
    const int result = SysctlByName("sysctl.proc_translated", &value, &size, nullptr, 0);
    return Answer{result, result == 0 ? 0 : errno, value};
}

class SysctlTest : public ::testing::Test
{
protected:
    void TearDown() override { SetProcTranslatedAnswer(ProcTranslatedAnswer::kFromEnvironment); }
};

TEST_F(SysctlTest, NoTranslationEntryByDefault)
{
    ::unsetenv("UPDATER_PROC_TRANSLATED");
    const Answer answer = AskTranslated();
    EXPECT_EQ(-1, answer.mResult);
    EXPECT_EQ(ENOENT, answer.mErrno);
    EXPECT_EQ(-7, answer.mValue);
}

TEST_F(SysctlTest, SetterChoosesTheAnswer)
{
    struct Case
    {
        ProcTranslatedAnswer mAnswer;
        int mResult;
        int mErrno;
        int mValue;
    };
    // kNative writes 0 and kTranslated writes 1. kNotFound and kFailure fail with ENOENT and
    // EPERM, and the value stays -7.
    const Case cases[] = {
        {ProcTranslatedAnswer::kNotFound, -1, ENOENT, -7},
        {ProcTranslatedAnswer::kNative, 0, 0, 0},
        {ProcTranslatedAnswer::kTranslated, 0, 0, 1},
        {ProcTranslatedAnswer::kFailure, -1, EPERM, -7},
    };
    for (const Case& c : cases)
    {
        SetProcTranslatedAnswer(c.mAnswer);
        const Answer answer = AskTranslated();
        EXPECT_EQ(c.mResult, answer.mResult) << static_cast<int>(c.mAnswer);
        EXPECT_EQ(c.mErrno, answer.mErrno) << static_cast<int>(c.mAnswer);
        EXPECT_EQ(c.mValue, answer.mValue) << static_cast<int>(c.mAnswer);
    }
}

TEST_F(SysctlTest, EnvironmentChoosesTheAnswer)
{
    struct Case
    {
        const char* mText;
        int mResult;
        int mErrno;
        int mValue;
    };
    // Text that is none of the known forms, such as junk, is treated like ENOENT.
    const Case cases[] = {
        {"1", 0, 0, 1}, {"0", 0, 0, 0}, {"ENOENT", -1, ENOENT, -7}, {"EPERM", -1, EPERM, -7}, {"junk", -1, ENOENT, -7},
    };
    for (const Case& c : cases)
    {
        testsupport::ScopedEnv env("UPDATER_PROC_TRANSLATED", c.mText);
        const Answer answer = AskTranslated();
        EXPECT_EQ(c.mResult, answer.mResult) << c.mText;
        EXPECT_EQ(c.mErrno, answer.mErrno) << c.mText;
        EXPECT_EQ(c.mValue, answer.mValue) << c.mText;
    }
}

TEST_F(SysctlTest, SetterWinsOverEnvironment)
{
    testsupport::ScopedEnv env("UPDATER_PROC_TRANSLATED", "1");
    SetProcTranslatedAnswer(ProcTranslatedAnswer::kNotFound);
    EXPECT_EQ(ENOENT, AskTranslated().mErrno);
}

TEST_F(SysctlTest, OtherNamesAndMisuse)
{
    SetProcTranslatedAnswer(ProcTranslatedAnswer::kTranslated);
    int value = 0;
    std::size_t size = sizeof(value);
    errno = 0;
    EXPECT_EQ(-1, SysctlByName("hw.ncpu", &value, &size, nullptr, 0));
    EXPECT_EQ(ENOENT, errno);

    // Size query without a buffer.
    size = 0;
    // A null buffer with a size pointer asks for the needed size: the call succeeds and reports
    // sizeof(int).
    EXPECT_EQ(0, SysctlByName("sysctl.proc_translated", nullptr, &size, nullptr, 0));
    EXPECT_EQ(sizeof(int), size);

    // Too small a buffer.
    char small = 0;
    size = 1;
    EXPECT_EQ(-1, SysctlByName("sysctl.proc_translated", &small, &size, nullptr, 0));
    EXPECT_EQ(ENOMEM, errno);

    // Read-only entry.
    const int newValue = 0;
    size = sizeof(value);
    // Supplying a new value is refused with EPERM even though the buffer is large enough for the
    // read.
    EXPECT_EQ(-1, SysctlByName("sysctl.proc_translated", &value, &size, &newValue, sizeof(newValue)));
    EXPECT_EQ(EPERM, errno);
}

} // namespace

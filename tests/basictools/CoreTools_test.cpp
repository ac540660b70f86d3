/*
 * Tests the singleton template, the exception that carries its raise location, and the scope
 * timer. The singleton tests use Counted, whose slow constructor widens the window in which racing
 * threads can collide, and Throwing, whose constructor fails while sFail is set. Each singleton
 * test destroys the instance before and after itself, so the shared static counters start from a
 * known state. The timing tests capture log output through LogCapture, configured with a category
 * and level text, and then read the emitted lines. FixedTiming pins the elapsed time so that the
 * reported number can be checked exactly.
 */
#include "basictools/Exception.h"
#include "basictools/Singleton.h"
#include "basictools/Timing.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts constructions; slow to construct so that racing threads overlap.
class Counted : public CSingleton<Counted>
{
    friend class CSingleton<Counted>;

public:
    // Static counters shared by every test that uses Counted, so each test resets them. They are
    // atomic because several threads may construct at once.
    static inline std::atomic<int> sConstructed{0};
    static inline std::atomic<int> sDestroyed{0};
    ~Counted() override { ++sDestroyed; }
    int mValue = 42;

private:
    Counted()
    {
        // The 20 ms pause keeps the first construction running while the other threads call
        // GetInstance, so a missing lock would push sConstructed above 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++sConstructed;
    }
};

class Throwing : public CSingleton<Throwing>
{
    friend class CSingleton<Throwing>;

public:
    // Starts true so the first GetInstance throws; the test clears it to let the next attempt
    // succeed.
    static inline bool sFail = true;

private:
    Throwing()
    {
        if (sFail)
            throw std::runtime_error("not now");
    }
};

TEST(Singleton, RacingFirstUseCreatesOneInstance)
{
    // Drops any instance left by another test so that this test really observes the first
    // construction.
    Counted::DestroyInstance();
    Counted::sConstructed = 0;
    std::vector<Counted*> seen(8, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            // Every thread spins until go is set, so all eight reach GetInstance together instead
            // of one by one as they are created.
            while (!go.load())
                std::this_thread::yield();
            seen[i] = Counted::GetInstance();
        });
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(Counted::sConstructed.load(), 1);
    for (Counted* instance : seen)
        EXPECT_EQ(instance, seen[0]);
    EXPECT_EQ(seen[0]->mValue, 42);
    Counted::DestroyInstance();
}

TEST(Singleton, DestroyThenRecreate)
{
    Counted::DestroyInstance();
    Counted::sConstructed = 0;
    Counted::sDestroyed = 0;
    Counted::DestroyInstance(); // nothing to destroy
    EXPECT_EQ(Counted::sDestroyed.load(), 0);

    Counted* first = Counted::GetInstance();
    first->mValue = 7;
    EXPECT_EQ(Counted::GetInstance(), first);
    Counted::DestroyInstance();
    EXPECT_EQ(Counted::sDestroyed.load(), 1);
    Counted::DestroyInstance(); // twice: nothing more
    EXPECT_EQ(Counted::sDestroyed.load(), 1);

    Counted* second = Counted::GetInstance();
    // One count for the first instance and one for the rebuilt one.
    EXPECT_EQ(Counted::sConstructed.load(), 2);
    EXPECT_EQ(second->mValue, 42); // a fresh instance
    Counted::DestroyInstance();
}

TEST(Singleton, ThrowingConstructorStoresNothing)
{
    Throwing::sFail = true;
    EXPECT_THROW(Throwing::GetInstance(), std::runtime_error);
    // The mutex was released and nothing was kept: a later call tries again.
    Throwing::sFail = false;
    Throwing* instance = Throwing::GetInstance();
    EXPECT_NE(instance, nullptr);
    EXPECT_EQ(Throwing::GetInstance(), instance);
    Throwing::DestroyInstance();
}

TEST(Exception, TextCarriesTheLocation)
{
    const Velmora::CException error("Bad thing", "basictools/some_unit.cpp", 138);
    // what() is the message followed directly by "(file:line)". An empty message leaves only the
    // parenthesized location, as the next case shows.
    EXPECT_STREQ(error.what(), "Bad thing(basictools/some_unit.cpp:138)");

    const Velmora::CException empty("", "file", 5);
    EXPECT_STREQ(empty.what(), "(file:5)");
}

TEST(Exception, ThrowMacroLocatesTheRaise)
{
    try
    {
        VELMORA_THROW(std::string("raised"));
    }
    catch (const std::exception& error)
    {
        const std::string text = error.what();
        // The macro supplies the file and line itself, so the pattern accepts any non-empty file
        // and any decimal line after the text.
        EXPECT_TRUE(std::regex_match(text, std::regex(R"(raised\(.+:[0-9]+\))"))) << text;
        return;
    }
    FAIL() << "no exception";
}

// Sets the end of the timer by hand so the truncation can be checked exactly.
class FixedTiming : public Velmora::CTiming
{
public:
    FixedTiming(const std::string& name, bool inMilliseconds, std::chrono::nanoseconds elapsed)
        : CTiming(name, 1, inMilliseconds, "timing")
    {
        // Overwriting mStop after the base constructor has run makes the logged duration exactly
        // the given elapsed time.
        mStop = mStart + elapsed;
    }
};

TEST(Timing, TruncatesToTheUnit)
{
    testsupport::LogCapture log("timing info\n");
    {
        // 1999900 ns is 1.9999 ms and is logged as 1 ms, so the value is truncated, not rounded.
        FixedTiming timer("ProcessProductInfo", true, std::chrono::nanoseconds(1999900));
        EXPECT_STREQ(timer.GetUnitName(), "ms");
    }
    {
        // 999 ns is below one microsecond and is logged as 0 micros.
        FixedTiming timer("Complete Scan", false, std::chrono::nanoseconds(999));
        EXPECT_STREQ(timer.GetUnitName(), "micros");
    }
    {
        // Exactly 5000 ns leaves no remainder and is logged as 5 micros.
        FixedTiming timer("Exact", false, std::chrono::nanoseconds(5000));
    }
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("| timing      | info    | ProcessProductInfo : 1 ms\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("| Complete Scan : 0 micros\n"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("| Exact : 5 micros\n"), std::string::npos) << lines[2];
}

TEST(Timing, MeasuresTheScope)
{
    testsupport::LogCapture log("timing info\n");
    {
        Velmora::CTiming timer("Sleep", 1, true, "timing");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string marker = "| Sleep : ";
    const std::size_t at = lines[0].find(marker);
    ASSERT_NE(at, std::string::npos) << lines[0];
    // stol reads the leading digits after the marker. Only a lower bound of 30 is checked, since
    // scheduling can stretch the sleep.
    const long elapsed = std::stol(lines[0].substr(at + marker.size()));
    EXPECT_GE(elapsed, 30);
    EXPECT_NE(lines[0].find(" ms\n"), std::string::npos);
}

TEST(Timing, BelowItsLevelLogsNothing)
{
    // With the timing category at error, the level-1 timer (written as info, as the first Timing
    // test shows) is dropped. Only the level-4 timer, written as error, appears.
    testsupport::LogCapture log("timing error\n");
    {
        Velmora::CTiming timer("Quiet", 1, true, "timing");
    }
    {
        Velmora::CTiming timer("Loud", 4, true, "timing");
    }
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("| error   | Loud : "), std::string::npos) << lines[0];
}

} // namespace

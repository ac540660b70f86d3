/*
 * Scope timer: construction records a steady-clock start, and the destructor logs the name,
 * elapsed time and unit through CLog::Log at the stored level and category.
 */
#include "basictools/Timing.h"

#include "basictools/Log.h"

namespace Velmora {

CTiming::CTiming(const std::string& inName, int inLevel, bool inMilliseconds, std::string_view inCategory)
    : mName(inName), mCategory(inCategory), mLevel(inLevel), mInMilliseconds(inMilliseconds), mStop()
{
    mStart = std::chrono::steady_clock::now();
}

CTiming::~CTiming()
{
    try
    {
        const long long elapsed = GetElapsed();
        CLog::Log(mCategory, mLevel, mName, " : ", elapsed, " ", GetUnitName());
    }
    catch (...)
    {
        // A timer must never throw out of a scope's end.
    }
}

const char* CTiming::GetUnitName() const
{
    return mInMilliseconds ? "ms" : "micros";
}

long long CTiming::GetElapsed()
{
    // A default time_point marks "not stopped"; the first call fixes the end, so later calls and
    // the destructor report the same span.
    if (mStop == std::chrono::steady_clock::time_point())
        mStop = std::chrono::steady_clock::now();
    const long long nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(mStop - mStart).count();
    // Division truncates: 1999999 ns gives 1 ms, or 1999 micros.
    return mInMilliseconds ? nanoseconds / 1000000 : nanoseconds / 1000;
}

} // namespace Velmora

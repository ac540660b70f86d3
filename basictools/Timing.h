#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace Velmora {

// Scoped timer: when it ends it logs "<name> : <elapsed> <unit>" in its category at its level.
class CTiming
{
public:
    CTiming(const std::string& inName, int inLevel, bool inMilliseconds, std::string_view inCategory);
    virtual ~CTiming();

    // "ms" when counting milliseconds, else "micros".
    virtual const char* GetUnitName() const;

    // Elapsed time between start and stop (stop taken now when still zero), in the unit.
    long long GetElapsed();

protected:
    std::string mName;
    std::string mCategory;
    int mLevel;
    bool mInMilliseconds;
    std::chrono::steady_clock::time_point mStart;
    std::chrono::steady_clock::time_point mStop; // zero (epoch) until the timer ends

private:
    CTiming(const CTiming&) = delete;
    CTiming& operator=(const CTiming&) = delete;
};

} // namespace Velmora

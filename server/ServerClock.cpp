/*
 * Reads the steady clock for intervals and the wall clock for the local time of day, with one
 * stateless instance for the process.
 */
#include "server/ServerClock.h"

#include <chrono>
#include <ctime>

std::int64_t TSystemClock::MonotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int32_t TSystemClock::TimeOfDayMs()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const int second = local.tm_sec > 59 ? 59 : local.tm_sec; // a leap second stays within the day
    // For 05:11:19.123: (5 * 60 + 11) * 60 + 19 = 18679 seconds, giving 18679123.
    return static_cast<std::int32_t>(((local.tm_hour * 60 + local.tm_min) * 60 + second) * 1000 + millis);
}

TSystemClock& TSystemClock::Instance()
{
    static TSystemClock clock;
    return clock;
}

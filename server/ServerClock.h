// The clocks the server's session and login rules run on.
//
// Session expiry and the login throttle measure intervals on a monotonic millisecond clock; a session's `Time`
// is the wall-clock time of day of its login. Tests put a hand-driven clock in place of the system's.
#pragma once

#include <cstdint>

class TServerClock
{
public:
    TServerClock() = default;
    TServerClock(const TServerClock&) = delete;
    TServerClock& operator=(const TServerClock&) = delete;
    virtual ~TServerClock() = default;

    // Milliseconds since an arbitrary start; never goes back.
    virtual std::int64_t MonotonicMs() = 0;
    // Milliseconds since the last local midnight, 0 .. 86 399 999.
    virtual std::int32_t TimeOfDayMs() = 0;
};

class TSystemClock : public TServerClock
{
public:
    std::int64_t MonotonicMs() override;
    std::int32_t TimeOfDayMs() override;

    // The process-wide instance, for servers that were given no clock.
    static TSystemClock& Instance();
};

// The clocks the server's session and login rules run on.
//
// Session expiry and the login throttle measure intervals on a monotonic millisecond clock; a session's `Time`
// is the wall-clock time of day of its login. Tests put a hand-driven clock in place of the system's.
#pragma once

#include <cstdint>

class TClock
{
public:
    TClock() = default;
    TClock(const TClock&) = delete;
    TClock& operator=(const TClock&) = delete;
    virtual ~TClock() = default;

    // Milliseconds since an arbitrary start; never goes back.
    virtual std::int64_t MonotonicMs() = 0;
    // Milliseconds since the last local midnight, 0 .. 86 399 999.
    virtual std::int32_t TimeOfDayMs() = 0;
};

class TSystemClock : public TClock
{
public:
    std::int64_t MonotonicMs() override;
    std::int32_t TimeOfDayMs() override;

    // The process-wide instance, for servers that were given no clock.
    static TSystemClock& Instance();
};

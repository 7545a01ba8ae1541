// Waiting on a socket descriptor with a deadline, shared by the plain socket stream and the channels layered over
// the socket.
#pragma once

#include <chrono>
#include <cstdint>

using TSteadyClock = std::chrono::steady_clock;

// The time point `ms` milliseconds from now.
TSteadyClock::time_point DeadlineAfter(std::uint32_t ms);

// Waits until `fd` is ready for `events` or the deadline passes; true when ready (errors and hang-ups count as
// ready, so the next call reports them). A failing poll raises ESocketError "`operation` error %d, %s".
bool PollUntil(int fd, short events, TSteadyClock::time_point deadline, const char* operation);

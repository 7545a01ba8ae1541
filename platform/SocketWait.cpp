/*
 * Bounds a wait by a fixed end time: DeadlineAfter sets it once, and PollUntil works out what is
 * left before each poll, so signals that interrupt it don't restart the full wait.
 */
#include "platform/SocketWait.h"

#include "platform/SocketError.h"

#include <cerrno>
#include <poll.h>

namespace {

// Milliseconds left until `deadline`, 0 once it has passed.
int RemainingMs(TSteadyClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TSteadyClock::now()).count();
    // Never negative, which poll takes as no limit; 0 still checks once without blocking.
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

TSteadyClock::time_point DeadlineAfter(std::uint32_t ms)
{
    return TSteadyClock::now() + std::chrono::milliseconds(ms);
}

bool PollUntil(int fd, short events, TSteadyClock::time_point deadline, const char* operation)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        const int rc = ::poll(&entry, 1, RemainingMs(deadline));
        if (rc > 0) {
            return true;
        }
        if (rc == 0) {
            return false;
        }
        if (errno != EINTR) {
            RaiseSocketError(operation, errno);
        }
    }
}

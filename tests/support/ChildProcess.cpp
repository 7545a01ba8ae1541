/*
 * Starts a child with posix_spawn or fork, collects what it writes, and ends and reaps it. Start()
 * builds a plan of argument lists and descriptors, launches the child from it and keeps the
 * parent's ends in the object. The waits then loop over ReadSome(), which polls the output, the
 * error stream and the pidfd together and appends what arrives to the two text buffers. Reap()
 * records the exit once, and the other methods take that record as the sign that the pid may no
 * longer be signalled or waited for. Release() stops what still runs before it closes the
 * descriptors, and serves the destructor, move assignment and a failed start.
 */
#include "tests/support/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace {

using TClock = std::chrono::steady_clock;

// How long the output is read on after the child has ended: what a program still holding the pipe (a child of
// its own) writes later is not waited for.
constexpr auto DrainLimit = std::chrono::seconds(2);

// The milliseconds left until `end`, as poll takes them. A deadline 250 ms in the past gives 0,
// not -250, because poll takes a negative timeout as no limit; the upper bound of 1000000 keeps
// the value within an int.
int Remaining(TClock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000000));
}

// Sets the descriptor to -1, which the rest of the class reads as closed, so a second call does
// nothing and cannot close a number reused since.
void CloseFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Both ends are close-on-exec, so another program started meanwhile does not hold them open and
// delay the end of the stream. The child's copies made by dup2 onto 0, 1 and 2 lose the flag.
void Pipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
}

// "A=b=c" gives "A"; an item without '=' is returned whole, since substr takes npos as up to the
// end.
std::string NameOf(const std::string& item)
{
    return item.substr(0, item.find('='));
}

std::vector<std::string> EnvironmentOf(const TChildOptions& options)
{
    // The inherited variables to leave out: those to unset and those given anew, so that a
    // replaced variable is not in the list twice.
    std::vector<std::string> names = options.Unset;
    for (const std::string& item : options.Environment) {
        names.push_back(NameOf(item));
    }
    std::vector<std::string> result;
    if (options.InheritEnvironment) {
        for (char** item = environ; *item; ++item) {
            const std::string text(*item);
            if (std::find(names.begin(), names.end(), NameOf(text)) == names.end()) {
                result.push_back(text);
            }
        }
    }
    // Added after the filter, so a variable named in both `Unset` and `Environment` ends up set.
    result.insert(result.end(), options.Environment.begin(), options.Environment.end());
    return result;
}

// The C form of a list; `items` must outlive it.
std::vector<char*> NullTerminated(std::vector<std::string>& items)
{
    // The pointers go straight into the strings' own storage, so the list must not grow or change
    // either while they are in use.
    std::vector<char*> pointers;
    for (std::string& item : items) {
        pointers.push_back(item.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

// Everything the child needs, made before it starts: the process that starts it may have threads, so a forked
// child only calls what is safe there.
struct TChildProcess::TPlan
{
    std::vector<std::string> Arguments;
    std::vector<std::string> Environment;
    std::vector<char*> Argv;
    std::vector<char*> Envp;
    // The descriptors that become the child's 0, 1 and 2 (-1: its own, inherited); 2 may name the child's 1.
    int Source[3] = {-1, -1, -1};
    bool ErrorToOutput = false;
    // The descriptors the parent closes once the child has started.
    std::vector<int> ChildEnds;

    // Runs when Start() returns or throws. The parent must let go of the child's pipe ends, or its
    // own copy of the write end would keep the output from ever reading as ended.
    ~TPlan()
    {
        for (int fd : ChildEnds) {
            ::close(fd);
        }
    }
    // Records the descriptor before the caller checks it, so a later throw still closes it. A
    // failed open's -1 may be recorded too; closing that merely fails.
    int Keep(int fd)
    {
        ChildEnds.push_back(fd);
        return fd;
    }
};

TChildProcess::TChildProcess(TChildOptions options)
{
    if (options.Arguments.empty()) {
        throw std::runtime_error("no program to run");
    }
    Start(options, nullptr);
}

// The pointer to `body` is needed only during Start(), because the forked copy runs the function
// inside that call and exits there.
TChildProcess::TChildProcess(const std::function<int()>& body, TChildOptions options)
{
    Start(options, &body);
}

void TChildProcess::Start(const TChildOptions& options, const std::function<int()>* body)
{
    // Set before anything can fail, because Release() in the handler below stops a started child
    // with them.
    m_stopSignal = options.StopSignal;
    m_stopGrace = options.StopGrace;
    TPlan plan;
    plan.Arguments = options.Arguments;
    plan.Environment = EnvironmentOf(options);
    plan.Argv = NullTerminated(plan.Arguments);
    plan.Envp = NullTerminated(plan.Environment);
    try {
        int null = -1;
        const auto devNull = [&] {
            if (null < 0) {
                null = plan.Keep(::open("/dev/null", O_RDWR | O_CLOEXEC));
            }
            return null;
        };
        if (options.Terminal) {
            m_outputFd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (m_outputFd < 0 || ::grantpt(m_outputFd) != 0 || ::unlockpt(m_outputFd) != 0) {
                throw std::runtime_error("no pseudo-terminal");
            }
            // A second descriptor for the same terminal lets CloseInput() close the writing side
            // while reading goes on. dup does not carry the close-on-exec flag over, so it is set
            // separately.
            m_input = ::dup(m_outputFd);
            ::fcntl(m_input, F_SETFD, FD_CLOEXEC);
            const int slave = plan.Keep(::open(::ptsname(m_outputFd), O_RDWR | O_NOCTTY | O_CLOEXEC));
            if (slave < 0) {
                throw std::runtime_error("the pseudo-terminal does not open");
            }
            plan.Source[0] = plan.Source[1] = plan.Source[2] = slave;
        } else {
            // Returns the child's end of a stream and stores this process's end, if there is one,
            // in `ours`. The result -1 means that the child's descriptor is left as inherited.
            const auto stream = [&](TChildStream kind, bool input, int& ours) {
                switch (kind) {
                case TChildStream::Null:
                    return devNull();
                case TChildStream::Pipe: {
                    int fds[2];
                    Pipe(fds);
                    // fds[0] is the reading end and fds[1] the writing end: for the input this
                    // process keeps the writing end, for an output the reading one.
                    ours = input ? fds[1] : fds[0];
                    return plan.Keep(input ? fds[0] : fds[1]);
                }
                case TChildStream::File: {
                    // The file is opened twice so that each side has its own offset: the child's
                    // writes do not move the place this process reads from. The truncating open
                    // comes first, so reading starts on an empty file.
                    const int fd =
                        plan.Keep(::open(options.OutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
                    ours = ::open(options.OutputFile.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0 || ours < 0 || input) {
                        throw std::runtime_error(options.OutputFile + ": cannot be the output");
                    }
                    m_outputIsFile = true;
                    return fd;
                }
                case TChildStream::Inherit:
                case TChildStream::ToOutput:
                    break;
                }
                return -1;
            };
            plan.Source[0] = stream(options.Input, true, m_input);
            plan.Source[1] = stream(options.Output, false, m_outputFd);
            plan.ErrorToOutput = options.Error == TChildStream::ToOutput;
            plan.Source[2] = plan.ErrorToOutput ? -1 : stream(options.Error, false, m_errorFd);
        }

        // posix_spawn will do when nothing has to run in the child before the program; a function,
        // a change of user or an explicit wish needs the fork below.
        if (body == nullptr && !options.RunAs && !options.Fork) {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            for (int target = 0; target < 3; ++target) {
                if (plan.Source[target] >= 0) {
                    posix_spawn_file_actions_adddup2(&actions, plan.Source[target], target);
                }
            }
            // The actions run in the order they were added, so by now 1 is already the child's
            // output and 2 becomes a copy of that.
            if (plan.ErrorToOutput) {
                posix_spawn_file_actions_adddup2(&actions, 1, 2);
            }
            // A descriptor dup'ed onto itself loses its close-on-exec flag.
            for (int fd : options.KeepDescriptors) {
                posix_spawn_file_actions_adddup2(&actions, fd, fd);
            }
            const std::string& program = plan.Arguments.front();
            const int rc =
                program.find('/') == std::string::npos
                    ? ::posix_spawnp(&m_pid, program.c_str(), &actions, nullptr, plan.Argv.data(), plan.Envp.data())
                    : ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, plan.Argv.data(), plan.Envp.data());
            posix_spawn_file_actions_destroy(&actions);
            if (rc != 0) {
                // After a failed spawn the pid's value is unspecified; left as it is, Release()
                // could signal an unrelated process.
                m_pid = -1;
                throw std::runtime_error(program + ": " + std::strerror(rc));
            }
            // Where the call fails this is -1, which poll skips; the waits then notice the end
            // through their short rounds and Reap().
            m_pidFd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
            return;
        }

        // Forked: the child tells why it could not run through a pipe that its exec closes.
        int failure[2];
        Pipe(failure);
        const uid_t runAs = options.RunAs && ::geteuid() == 0 ? *options.RunAs : ::geteuid();
        // Text still in the stdio buffers would be copied by the fork and could be written by both
        // processes.
        std::fflush(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(failure[0]);
            for (int target = 0; target < 3; ++target) {
                if (plan.Source[target] >= 0) {
                    ::dup2(plan.Source[target], target);
                }
            }
            if (plan.ErrorToOutput) {
                ::dup2(1, 2);
            }
            for (int fd : options.KeepDescriptors) {
                ::fcntl(fd, F_SETFD, 0);
            }
            int error = 0;
            // The order matters: setgroups and setgid need the privilege that setuid gives up. The
            // same number serves as group and user.
            if (runAs != ::geteuid() &&
                (::setgroups(0, nullptr) != 0 || ::setgid(runAs) != 0 || ::setuid(runAs) != 0)) {
                error = errno;
            } else if (body != nullptr) {
                ::close(failure[1]);
                // Nothing of the test's own may run on in the copy: an escaping exception ends it too.
                int result = 125;
                // The result becomes the exit status, of which the parent sees the low eight bits:
                // 3 is read as 3, 256 as 0.
                try {
                    result = (*body)();
                } catch (...) {
                }
                ::_exit(result);
            } else {
                ::execvpe(plan.Argv[0], plan.Argv.data(), plan.Envp.data());
                error = errno;
            }
            [[maybe_unused]] const ssize_t told = ::write(failure[1], &error, sizeof error);
            ::_exit(127);
        }
        ::close(failure[1]);
        if (m_pid < 0) {
            // Kept at once, because the close that follows may change errno.
            const int error = errno;
            ::close(failure[0]);
            throw std::runtime_error(std::string("fork: ") + std::strerror(error));
        }
        // This read waits until the child has closed its end, by a successful exec or before
        // running `body`, and then gets 0 bytes. A whole int means failure: a missing program
        // sends ENOENT, and the exception carries its text.
        int error = 0;
        ssize_t got;
        while ((got = ::read(failure[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        ::close(failure[0]);
        if (got == static_cast<ssize_t>(sizeof error)) {
            // The child is about to exit, so this wait is short; it leaves no zombie and records
            // the exit, so Release() has nothing to stop.
            Reap(true);
            throw std::runtime_error((body ? std::string("the child") : plan.Arguments.front()) + ": " +
                                     std::strerror(error));
        }
        m_pidFd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the descriptors
        // and any started child are released here.
        Release();
        throw;
    }
}

TChildProcess::TChildProcess(TChildProcess&& other) noexcept
{
    *this = std::move(other);
}

TChildProcess& TChildProcess::operator=(TChildProcess&& other) noexcept
{
    if (this != &other) {
        // The child owned so far is stopped and reaped before its fields are overwritten. For the
        // move constructor the fields still hold their initial values, so this finds nothing to
        // do.
        Release();
        m_pid = std::exchange(other.m_pid, -1);
        m_input = std::exchange(other.m_input, -1);
        m_outputFd = std::exchange(other.m_outputFd, -1);
        m_errorFd = std::exchange(other.m_errorFd, -1);
        m_pidFd = std::exchange(other.m_pidFd, -1);
        m_outputIsFile = std::exchange(other.m_outputIsFile, false);
        m_stopSignal = other.m_stopSignal;
        m_stopGrace = other.m_stopGrace;
        m_output = std::move(other.m_output);
        m_error = std::move(other.m_error);
        // A moved-from optional still holds a value, so it is emptied explicitly; with the pid at
        // -1 the source no longer owns a child.
        m_exit = std::exchange(other.m_exit, std::nullopt);
    }
    return *this;
}

TChildProcess::~TChildProcess()
{
    Release();
}

void TChildProcess::Release()
{
    // This comes before the descriptors are closed, because Stop() still reads the remaining
    // output through them.
    if (m_pid > 0 && !m_exit) {
        Stop(m_stopSignal, m_stopGrace);
    }
    m_pid = -1;
    m_exit.reset();
    m_outputIsFile = false;
    CloseFd(m_input);
    CloseFd(m_outputFd);
    CloseFd(m_errorFd);
    CloseFd(m_pidFd);
}

bool TChildProcess::Reap(bool hang)
{
    // A pid that has been waited for can be given to another process, so it is not waited for
    // again.
    if (m_exit) {
        return true;
    }
    if (m_pid <= 0) {
        return false;
    }
    int status = 0;
    TChildExit exit;
    pid_t done;
    while ((done = ::wait4(m_pid, &status, hang ? 0 : WNOHANG, &exit.Usage)) < 0 && errno == EINTR) {
    }
    // With WNOHANG a child still running gives 0, which ends here as false.
    if (done != m_pid) {
        return false;
    }
    // An exit with status 3 gives Code 3 and Signal 0; an end by SIGKILL gives Code -1 and Signal
    // 9.
    exit.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    exit.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    m_exit = exit;
    // The pidfd of an ended child stays readable, so keeping it would make every later poll return
    // at once.
    CloseFd(m_pidFd);
    return true;
}

bool TChildProcess::Running()
{
    return m_pid > 0 && !Reap(false);
}

bool TChildProcess::Write(const std::string& text)
{
    // A child that has ended must not end the test with SIGPIPE.
    static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    static_cast<void>(ignored);
    // A write may take only part of the text, so the loop goes on from `done`. Once the input is
    // closed the descriptor is -1 and the write fails, which gives false.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(m_input, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

void TChildProcess::CloseInput()
{
    // On a terminal the input is the terminal itself: it stays open for the output.
    CloseFd(m_input);
}

bool TChildProcess::ReadSome(int limitMs)
{
    char buffer[4096];
    // A regular file always polls as ready, even at its end, so it is read directly and left out
    // of the poll below.
    if (m_outputIsFile) {
        const ssize_t n = ::read(m_outputFd, buffer, sizeof buffer);
        if (n > 0) {
            m_output.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        // A file has no end to wait for: what the child writes later is read by a later call.
        limitMs = std::min(limitMs, 10);
    }
    // The child's end shows on its pidfd: a wait for it returns as soon as it has ended.
    pollfd fds[3] = {{m_outputIsFile ? -1 : m_outputFd, POLLIN, 0}, {m_errorFd, POLLIN, 0}, {m_pidFd, POLLIN, 0}};
    if (fds[0].fd < 0 && fds[1].fd < 0 && fds[2].fd < 0) {
        if (!m_exit || m_outputIsFile) {
            ::poll(nullptr, 0, std::min(limitMs, 1)); // no pidfd: looked at again soon
        }
        return false;
    }
    int ready;
    while ((ready = ::poll(fds, 3, limitMs)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) {
        return false;
    }
    bool got = false;
    for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        // At most 4096 bytes are taken from each stream per call. A hang-up can be reported while
        // data is still in the pipe, so the stream is closed only when a read finds its end or
        // fails.
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (i == 0 ? m_output : m_error).append(buffer, static_cast<std::size_t>(n));
            got = true;
        } else if (n == 0 || errno != EINTR) {
            // The end (a terminal whose last user has gone reads as an error).
            CloseFd(i == 0 ? m_outputFd : m_errorFd);
        }
    }
    if (fds[2].revents != 0) {
        Reap(false);
    }
    return got;
}

std::optional<std::string> TChildProcess::WaitForMatch(const std::string& pattern, std::chrono::milliseconds limit,
                                                       const std::string& text)
{
    // `text` refers to the buffer that ReadSome() fills, so each round sees the new output. The
    // search covers everything received so far, and may match before all has arrived: "port (\d+)"
    // can give "80" while the rest of 8080 is still to come, unless the pattern includes what
    // follows.
    const std::regex re(pattern);
    const auto end = TClock::now() + limit;
    for (;;) {
        std::smatch match;
        if (std::regex_search(text, match, re)) {
            return match.size() > 1 ? match[1].str() : match[0].str();
        }
        // Checked after the search, so text already received matches even with a limit of 0. Once
        // both streams have closed nothing more can arrive, and the wait ends early.
        if (TClock::now() >= end || (m_outputFd < 0 && m_errorFd < 0)) {
            return std::nullopt;
        }
        ReadSome(std::min(Remaining(end), 100));
    }
}

std::optional<std::string> TChildProcess::WaitForOutput(const std::string& pattern, std::chrono::milliseconds limit)
{
    return WaitForMatch(pattern, limit, m_output);
}

std::optional<std::string> TChildProcess::WaitForError(const std::string& pattern, std::chrono::milliseconds limit)
{
    return WaitForMatch(pattern, limit, m_error);
}

bool TChildProcess::WaitForText(const std::string& text, std::chrono::milliseconds limit)
{
    const auto end = TClock::now() + limit;
    while (m_output.find(text) == std::string::npos) {
        if (TClock::now() >= end || m_outputFd < 0) {
            return false;
        }
        ReadSome(std::min(Remaining(end), 100));
    }
    return true;
}

std::optional<TChildExit> TChildProcess::Wait(std::chrono::milliseconds limit)
{
    const auto end = TClock::now() + limit;
    // The output is read while waiting, since a child blocked on a full pipe would never end.
    while (!Reap(false)) {
        // Read before the deadline is looked at: a wait of no time still takes what the child has written.
        ReadSome(std::min(Remaining(end), 10));
        // The second Reap() catches a child that ended during the last read, just as the time ran
        // out.
        if (TClock::now() >= end && !Reap(false)) {
            return std::nullopt;
        }
    }
    // What the child wrote last may still be in the pipe. Reading goes on until a round of up to
    // 50 ms brings nothing.
    const auto drained = TClock::now() + DrainLimit;
    while (TClock::now() < drained && ReadSome(50)) {
    }
    return m_exit;
}

void TChildProcess::Signal(int signal)
{
    // Reap() comes first so that no signal goes to the pid of a child already waited for, which
    // may belong to another process by now.
    if (m_pid > 0 && !Reap(false)) {
        ::kill(m_pid, signal);
    }
}

TChildExit TChildProcess::Stop(int signal, std::chrono::milliseconds grace)
{
    if (m_pid <= 0) {
        return m_exit.value_or(TChildExit{});
    }
    Signal(signal);
    // SIGKILL cannot be caught, so it gets no grace. For another signal, a Wait() that succeeds
    // has already read the rest of the output; otherwise the child is killed, reaped and its
    // output read here.
    if (signal == SIGKILL || !Wait(grace)) {
        Signal(SIGKILL);
        Reap(true);
        const auto drained = TClock::now() + DrainLimit;
        while (TClock::now() < drained && ReadSome(50)) {
        }
    }
    return *m_exit;
}

// Uses write directly, because a forked child ends with _exit, which does not flush the stdio
// buffers. On an error the rest of the text is dropped without notice.
void TChildProcess::WriteOutput(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;
        }
        done += static_cast<std::size_t>(wrote);
    }
}

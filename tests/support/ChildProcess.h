// A program, or a function, run in a child process by a test or a benchmark. The object owns the child: when it
// goes, the child is stopped (the stop signal, then SIGKILL once the grace has passed) and reaped. Every wait is
// bounded. The child's standard streams are on /dev/null, inherited, on pipes (or a file) this object reads, or on
// a pseudo-terminal.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

// Where one of the child's standard streams goes.
enum class TChildStream
{
    Null,     // /dev/null
    Inherit,  // this process's own
    Pipe,     // a pipe: Write() for the input, Output() or Error() for what the child writes
    ToOutput, // standard error only: where the output goes, in the order the child writes
    File,     // standard output only: the file `OutputFile`, made anew, read back by Output() and the waits; the
              // child never waits for this process to read, as it may on a pipe (standard error then not Pipe)
};

struct TChildOptions
{
    // The program (looked up in PATH when it holds no '/') and its arguments; argv[0] is the program.
    std::vector<std::string> Arguments;
    // The environment: this process's own (or none) with `Environment`'s "NAME=value" items replacing or adding
    // variables, and the variables named in `Unset` taken out.
    bool InheritEnvironment = true;
    std::vector<std::string> Environment;
    std::vector<std::string> Unset;
    TChildStream Input = TChildStream::Null;
    TChildStream Output = TChildStream::Pipe;
    TChildStream Error = TChildStream::ToOutput;
    std::string OutputFile;
    // All three streams on one pseudo-terminal instead (Output() holds what it shows, Write() types).
    bool Terminal = false;
    // Descriptors the child keeps open under their own numbers.
    std::vector<int> KeepDescriptors;
    // When root runs the test: the user and group the child drops to before it runs anything.
    std::optional<uid_t> RunAs;
    // Started with fork instead of posix_spawn (RunAs implies it): slower from a large process, but the peak
    // memory its exit reports counts this process's resident memory when it started, where a spawned child's
    // counts this process's peak until then.
    bool Fork = false;
    // How the owner's end stops a child still running: this signal, then SIGKILL once `StopGrace` has passed.
    int StopSignal = SIGKILL;
    std::chrono::milliseconds StopGrace{0};
};

// How the child ended.
struct TChildExit
{
    int Code = -1;  // the exit status; -1 when it did not exit by itself (a signal ended it)
    int Signal = 0; // the signal that ended it, else 0
    rusage Usage{}; // what it used (ru_maxrss: its peak resident memory in KiB)

    bool Succeeded() const { return Code == 0; }
};

class TChildProcess
{
public:
    // Starts the program; throws std::runtime_error (with the reason) when it cannot be started.
    explicit TChildProcess(TChildOptions options);
    // Runs `body` in a forked copy of this process, which exits with its result (`options.Arguments` is not
    // used). The copy has this process's threads' memory but only the calling thread.
    TChildProcess(const std::function<int()>& body, TChildOptions options);
    TChildProcess(TChildProcess&& other) noexcept;
    TChildProcess& operator=(TChildProcess&& other) noexcept;
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;
    ~TChildProcess();

    pid_t Pid() const { return m_pid; }
    // Whether it is still running (reaps it when it has ended).
    bool Running();

    // Writes to its input (the pipe or the terminal); false when the child no longer reads it.
    bool Write(const std::string& text);
    // Closes its input's pipe: the child reads the end of its input.
    void CloseInput();

    // Reads the output until `pattern` (a regular expression) matches it, at most `limit`; the match's first
    // group (the whole match when it has none), or nothing.
    std::optional<std::string> WaitForOutput(const std::string& pattern,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same for standard error on a pipe of its own.
    std::optional<std::string> WaitForError(const std::string& pattern,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads the output until it holds `text`, at most `limit`.
    bool WaitForText(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Waits for the end, at most `limit`, reading its output meanwhile and to its end after; nothing when it is
    // still running then.
    std::optional<TChildExit> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Sends `signal` (while it runs).
    void Signal(int signal);
    // Sends `signal`, waits at most `grace`, then kills it: how it ended. Once ended, how it did.
    TChildExit Stop(int signal, std::chrono::milliseconds grace);

    const std::string& Output() const { return m_output; }
    const std::string& Error() const { return m_error; }
    // How it ended, once it has.
    const std::optional<TChildExit>& Exit() const { return m_exit; }

    // For a function run in a child: writes `text` whole to its standard output.
    static void WriteOutput(const std::string& text);

private:
    struct TPlan;
    void Start(const TChildOptions& options, const std::function<int()>* body);
    void Release();
    // Reads what its pipes hold, waiting at most `limitMs` for something; false when nothing came.
    bool ReadSome(int limitMs);
    // Reaps it when it has ended (hang: waits until it has).
    bool Reap(bool hang);
    std::optional<std::string> WaitForMatch(const std::string& pattern, std::chrono::milliseconds limit,
                                            const std::string& text);

    pid_t m_pid = -1;
    int m_input = -1;
    int m_outputFd = -1;
    int m_errorFd = -1;
    int m_pidFd = -1; // readable once the child has ended; -1 where the kernel has none
    bool m_outputIsFile = false;
    int m_stopSignal = SIGKILL;
    std::chrono::milliseconds m_stopGrace{0};
    std::string m_output;
    std::string m_error;
    std::optional<TChildExit> m_exit;
};

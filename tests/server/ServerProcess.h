// One run of the built kolvane-server (the test is given its path with kolvane_test_starts_server): `environment` is
// added to the test's own environment without the variables the server reads, `input` is written to its standard
// input (then closed), standard error and output are caught through one pipe. The process is killed with the
// object.
#pragma once

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TServerProcess
{
public:
    // `launcher`, when given, runs the server: its words, then the server's path and `arguments`.
    TServerProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   const std::string& input = {}, const std::vector<std::string>& launcher = {})
        : m_child(Options(arguments, environment, launcher))
    {
        m_child.Write(input);
        m_child.CloseInput();
    }

    // Reads output until it matches `pattern` (bounded); the first group of the match, or nothing.
    std::optional<std::string> WaitFor(const std::string& pattern,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return m_child.WaitForOutput(pattern, limit);
    }
    std::uint16_t WaitListening()
    {
        const auto port = WaitFor("listening on 127\\.0\\.0\\.1:([0-9]+)");
        return port ? static_cast<std::uint16_t>(std::stoi(*port)) : 0;
    }
    // The exit status, or -1 when it did not end normally within the limit.
    int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        const std::optional<TChildExit> exit = m_child.Wait(limit);
        return exit ? exit->Code : -1;
    }
    void Signal(int signal) { m_child.Signal(signal); }
    // SIGTERM, then WaitExit().
    int Stop()
    {
        m_child.Signal(SIGTERM);
        return WaitExit();
    }
    pid_t Pid() const { return m_child.Pid(); }
    const std::string& Text() const { return m_child.Output(); }

private:
    static TChildOptions Options(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment, const std::vector<std::string>& launcher)
    {
        TChildOptions options;
        options.Arguments = launcher;
        options.Arguments.push_back(KOLVANE_SERVER_EXE);
        options.Arguments.insert(options.Arguments.end(), arguments.begin(), arguments.end());
        options.Unset = {"KOLVANE_ADMIN_PASSWORD", "XDG_DATA_HOME"};
        options.Environment = environment;
        options.Input = TChildStream::Pipe;
        return options;
    }

    TChildProcess m_child;
};

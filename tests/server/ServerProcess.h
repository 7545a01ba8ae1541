// One run of the built kolvane-server (the test is given its path with kolvane_test_starts_server): `environment` is
// added to the test's own environment without the variables the server reads, `input` is written to its standard
// input (then closed), standard error and output are caught through one pipe. The process is killed with the
// object.
#pragma once

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

class TServerProcess
{
public:
    // `launcher`, when given, runs the server: its words, then the server's path and `arguments`.
    TServerProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   const std::string& input = {}, const std::vector<std::string>& launcher = {})
    {
        int output[2];
        int in[2];
        if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        m_output = output[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, output[1], 2);

        std::vector<std::string> args = launcher;
        args.push_back(KOLVANE_SERVER_EXE);
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** item = environ; *item; ++item) {
            const std::string text(*item);
            if (text.rfind("KOLVANE_ADMIN_PASSWORD=", 0) != 0 && text.rfind("XDG_DATA_HOME=", 0) != 0) {
                env.push_back(text);
            }
        }
        env.insert(env.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (std::string& item : env) {
            envp.push_back(item.data());
        }
        envp.push_back(nullptr);

        const int rc = posix_spawn(&m_pid, args.front().c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        ::close(in[0]);
        if (rc != 0) {
            throw std::runtime_error("posix_spawn failed");
        }
        if (!input.empty()) {
            [[maybe_unused]] const ssize_t written = ::write(in[1], input.data(), input.size());
        }
        ::close(in[1]);
    }
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;
    ~TServerProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_output);
    }

    // Reads output until it matches `pattern` (bounded); the first group of the match, or nothing.
    std::optional<std::string> WaitFor(const std::string& pattern,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const std::regex re(pattern);
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::smatch match;
            if (std::regex_search(m_text, match, re)) {
                return match.size() > 1 ? match[1].str() : match[0].str();
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) {
                return std::nullopt;
            }
        }
    }
    std::uint16_t WaitListening()
    {
        const auto port = WaitFor("listening on 127\\.0\\.0\\.1:([0-9]+)");
        return port ? static_cast<std::uint16_t>(std::stoi(*port)) : 0;
    }
    // The exit status, or -1 when it did not end normally within the limit.
    int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                while (ReadSome(100)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ReadSome(10);
        }
        return -1;
    }
    void Signal(int signal) { ::kill(m_pid, signal); }
    // SIGTERM, then WaitExit().
    int Stop()
    {
        ::kill(m_pid, SIGTERM);
        return WaitExit();
    }
    pid_t Pid() const { return m_pid; }
    const std::string& Text() const { return m_text; }

private:
    bool ReadSome(int limitMs)
    {
        pollfd poller{m_output, POLLIN, 0};
        if (::poll(&poller, 1, limitMs) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = ::read(m_output, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        m_text.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_text;
};

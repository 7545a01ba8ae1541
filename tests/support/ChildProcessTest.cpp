// The child-process helper the tests and benchmarks start programs with, run on /bin/sh.
#include "tests/support/ChildProcess.h"

#include "tests/support/CaseName.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Options for a child that runs `script` under /bin/sh -c. Fields a test does not set afterwards
// keep their TChildOptions defaults.
TChildOptions Shell(const std::string& script)
{
    TChildOptions options;
    options.Arguments = {"/bin/sh", "-c", script};
    return options;
}

// Whether `pid` names no process any more, not even one waiting to be reaped.
bool Gone(pid_t pid)
{
    // Signal 0 delivers nothing and only checks that the pid exists. A zombie still makes kill
    // succeed, and EPERM means that a process is there, so only ESRCH counts as gone.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

using ::PrintTo;

struct TStreamCase
{
    const char* Name;
    TChildStream Error;
    const char* Output; // what Output() holds at the end
    const char* Errors; // what Error() holds
};

class ChildStreamsTest : public ::testing::TestWithParam<TStreamCase>
{
};

TEST_P(ChildStreamsTest, OutputAndErrorGoWhereTheyAreSent)
{
    // The error line is written between two output lines, so the merged case checks the order as
    // well: both streams must land in one text as they were written.
    TChildOptions options = Shell("echo out; echo err >&2; echo more");
    options.Error = GetParam().Error;
    TChildProcess child(options);
    const std::optional<TChildExit> exit = child.Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->Code, 0);
    EXPECT_EQ(child.Output(), GetParam().Output);
    EXPECT_EQ(child.Error(), GetParam().Errors);
}

INSTANTIATE_TEST_SUITE_P(Streams, ChildStreamsTest,
                         ::testing::Values(TStreamCase{"Merged", TChildStream::ToOutput, "out\nerr\nmore\n", ""},
                                           TStreamCase{"Apart", TChildStream::Pipe, "out\nmore\n", "err\n"},
                                           TStreamCase{"ErrorDropped", TChildStream::Null, "out\nmore\n", ""}),
                         CaseName);

TEST(ChildProcessTest, ReadsItsInputAndReportsItsExitStatus)
{
    TChildOptions options = Shell("read line; echo \"got $line\"; exit 3");
    options.Input = TChildStream::Pipe;
    TChildProcess child(options);
    // The newline ends the shell's `read`, so the script can go on before CloseInput gives it end
    // of input.
    ASSERT_TRUE(child.Write("hello\n"));
    child.CloseInput();
    const std::optional<TChildExit> exit = child.Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->Code, 3);
    EXPECT_EQ(exit->Signal, 0);
    EXPECT_EQ(child.Output(), "got hello\n");
}

TEST(ChildProcessTest, EnvironmentIsChangedAsAsked)
{
    ASSERT_EQ(::setenv("KOLVANE_CHILD_INHERITED", "inherited", 1), 0);
    ASSERT_EQ(::setenv("KOLVANE_CHILD_UNSET", "present", 1), 0);
    // `${NAME-unset}` without a colon falls back only when the variable does not exist. An empty
    // one would print nothing, so this tells removal from emptying.
    TChildOptions options = Shell("echo \"$KOLVANE_CHILD_INHERITED|${KOLVANE_CHILD_UNSET-unset}|$KOLVANE_CHILD_SET\"");
    // KOLVANE_CHILD_INHERITED is also set in this process, so the entry here must win over the
    // inherited value.
    options.Environment = {"KOLVANE_CHILD_SET=set", "KOLVANE_CHILD_INHERITED=replaced"};
    options.Unset = {"KOLVANE_CHILD_UNSET"};
    {
        TChildProcess child(options);
        ASSERT_TRUE(child.Wait());
        EXPECT_EQ(child.Output(), "replaced|unset|set\n");
    }
    options.Environment = {"KOLVANE_CHILD_SET=only"};
    // Now neither variable set above reaches the child: the first field is empty, the second shows
    // its fallback, and only the listed entry remains.
    options.InheritEnvironment = false;
    TChildProcess child(options);
    ASSERT_TRUE(child.Wait());
    EXPECT_EQ(child.Output(), "|unset|only\n");
}

TEST(ChildProcessTest, WaitsAreBoundedAndTheOwnerStopsTheChild)
{
    pid_t pid = -1;
    {
        // `exec` turns the shell into the sleep, so the pid checked below is the sleeping program
        // itself and no grandchild is left behind.
        TChildProcess child(Shell("echo ready; exec sleep 600"));
        pid = child.Pid();
        ASSERT_TRUE(child.WaitForText("ready"));
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(child.Wait(200ms));
        // The bound is loose for slow machines, yet far below the 600 seconds a wait for the
        // child's own end would take.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
        EXPECT_TRUE(child.Running());
    }
    // The child object is destroyed by now, which is why the pid was copied out of it first.
    EXPECT_TRUE(Gone(pid)) << "the child was left running or unreaped";
}

TEST(ChildProcessTest, StopKillsAChildThatIgnoresTheSignalOnceTheGraceHasPassed)
{
    TChildProcess child(Shell("trap '' TERM; echo ready; while :; do sleep 1; done"));
    // The script prints "ready" after setting its trap. Stopping it earlier could let SIGTERM end
    // it by the default action, and the test would see that signal instead of SIGKILL.
    ASSERT_TRUE(child.WaitForText("ready"));
    const TChildExit exit = child.Stop(SIGTERM, 300ms);
    EXPECT_EQ(exit.Signal, SIGKILL);
    // A child ended by a signal has no exit code, and Code is then -1.
    EXPECT_EQ(exit.Code, -1);
    EXPECT_TRUE(Gone(child.Pid()));
}

TEST(ChildProcessTest, StopLetsAChildEndByItselfWithinTheGrace)
{
    // A shell runs its trap only once the foreground command has returned, which can take the rest
    // of a one-second sleep. The grace of 20 seconds leaves ample room for that.
    TChildProcess child(Shell("trap 'echo bye; exit 5' TERM; echo ready; while :; do sleep 1; done"));
    ASSERT_TRUE(child.WaitForText("ready"));
    const TChildExit exit = child.Stop(SIGTERM, 20s);
    EXPECT_EQ(exit.Code, 5);
    EXPECT_NE(child.Output().find("bye"), std::string::npos);
}

TEST(ChildProcessTest, WaitForOutputGivesTheFirstGroupOrNothing)
{
    TChildProcess child(Shell("echo 'listening on port 4711'; exec sleep 600"));
    EXPECT_EQ(child.WaitForOutput("port ([0-9]+)"), "4711");
    // Without a group in the pattern the whole match is returned. This text stands before the port
    // matched above, so an earlier match does not use up the output.
    EXPECT_EQ(child.WaitForOutput("listening on"), "listening on");
    EXPECT_FALSE(child.WaitForOutput("never", 100ms));
}

TEST(ChildProcessTest, AProgramThatCannotRunIsAnError)
{
    TChildOptions options;
    options.Arguments = {"/nonexistent/program"};
    // The failure to start must come out of the constructor, not as an exit status found later by
    // Wait.
    EXPECT_THROW(TChildProcess{options}, std::runtime_error);
    options.Arguments = {"kolvane-no-such-program"};
    EXPECT_THROW(TChildProcess{options}, std::runtime_error);
    options.Arguments = {"sh", "-c", "exit 0"}; // looked up in PATH
    TChildProcess child(options);
    ASSERT_TRUE(child.Wait());
    EXPECT_EQ(child.Exit()->Code, 0);
}

TEST(ChildProcessTest, AFunctionRunsInAChildAndItsResultIsTheExitStatus)
{
    int parentValue = 1;
    TChildProcess child(
        [&] {
            // The lambda captures by reference, but it runs in a forked process with its own
            // memory, so the parent's variable must still be 1 at the end.
            parentValue = 2; // the child's copy
            TChildProcess::WriteOutput("from the child");
            return 7;
        },
        {});
    const std::optional<TChildExit> exit = child.Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->Code, 7);
    EXPECT_EQ(child.Output(), "from the child");
    EXPECT_EQ(parentValue, 1);
}

// An exception out of the function ends the copy (it must not go on to run the test binary's other tests).
TEST(ChildProcessTest, AnExceptionOutOfTheFunctionEndsTheChild)
{
    TChildProcess child([]() -> int { throw std::runtime_error("out of the child"); }, {});
    const std::optional<TChildExit> exit = child.Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->Code, 125);
    EXPECT_EQ(child.Output(), "");
}

TEST(ChildProcessTest, RunAsDropsRootBeforeTheProgramRuns)
{
    TChildOptions options = Shell("id -u; id -g; id -G");
    options.RunAs = 65534;
    TChildProcess child(options);
    ASSERT_TRUE(child.Wait());
    // As root, the user, the group and the whole group list must be 65534, so supplementary groups
    // have to go too. Otherwise the user stays the same and only the first line is known
    // beforehand.
    const std::string expected = ::geteuid() == 0 ? "65534\n65534\n65534\n" : std::to_string(::geteuid()) + "\n";
    if (::geteuid() == 0) {
        EXPECT_EQ(child.Output(), expected);
    } else {
        // rfind from position 0 can match only at the start, so this is a prefix check that leaves
        // the group lines open.
        EXPECT_EQ(child.Output().rfind(expected, 0), 0u) << child.Output();
    }
}

// The peak memory a forked child reports does not hold the peak this process has had before it started.
TEST(ChildProcessTest, AForkedProgramsPeakMemoryLeavesOutThisProcesssPastPeak)
{
    constexpr std::size_t Large = 96 << 20;
    // Mapped, touched and given back (past any allocator's caches): this process's peak grows by it.
    void* held = ::mmap(nullptr, Large, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(held, MAP_FAILED);
    // Anonymous pages take up memory only once written, so without this the peak would not grow.
    std::memset(held, 1, Large);
    ASSERT_EQ(::munmap(held, Large), 0);
    TChildOptions options = Shell("exit 0");
    options.Fork = true;
    TChildProcess child(options);
    const std::optional<TChildExit> exit = child.Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->Code, 0);
    // Linux gives ru_maxrss in KiB. The limit is 96 MiB / 1024 / 2 = 49152, while a peak carried
    // over from this process would be at least 98304.
    EXPECT_LT(exit->Usage.ru_maxrss, static_cast<long>(Large / 1024 / 2)) << "KiB";
}

// Output sent to a file never holds the child up, however long this process does not read it; it is read back.
TEST(ChildProcessTest, OutputToAFileNeverWaitsForTheReader)
{
    const std::string path = ::testing::TempDir() + "child-output-" + std::to_string(::getpid());
    TChildOptions options = Shell("head -c 1000000 /dev/zero | tr '\\0' x; echo; echo done");
    options.Output = TChildStream::File;
    options.OutputFile = path;
    TChildProcess child(options);
    const auto end = std::chrono::steady_clock::now() + 60s;
    // The loop asks only whether the child runs and leaves its output alone. A million bytes would
    // overfill a pipe of the usual size and block the writer.
    while (child.Running() && std::chrono::steady_clock::now() < end) {
        ::poll(nullptr, 0, 10);
    }
    EXPECT_FALSE(child.Running()) << "the child waits for its output to be read";
    ASSERT_TRUE(child.WaitForText("done\n"));
    // 1000000 letters, one newline from the bare echo and the five bytes of "done\n".
    EXPECT_EQ(child.Output().size(), 1000006u);
    ::unlink(path.c_str());
}

TEST(ChildProcessTest, KeptDescriptorsStayOpenAndOthersClose)
{
    int fds[2];
    // Both pipes are close-on-exec, so a write end reaches the shell only if the helper keeps it
    // open on purpose.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int other[2];
    ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
    TChildOptions options = Shell("echo kept >&" + std::to_string(fds[1]) + "; echo leaked >&" +
                                  std::to_string(other[1]) + " 2>/dev/null; exit 0");
    options.KeepDescriptors = {fds[1]};
    {
        TChildProcess child(options);
        ASSERT_TRUE(child.Wait());
    }
    ::close(fds[1]);
    ::close(other[1]);
    char buffer[64] = {};
    EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "kept\n");
    // Zero is end of file: nothing was written and no write end is left. This process had to close
    // its own write ends first, or the read would block.
    EXPECT_EQ(::read(other[0], buffer, sizeof buffer), 0);
    ::close(fds[0]);
    ::close(other[0]);
}

TEST(ChildProcessTest, OnATerminalTheChildSeesOneAndIsTyped)
{
    TChildOptions options = Shell("test -t 0 && test -t 1 && test -t 2 && echo tty; read line; echo \"typed $line\"");
    options.Terminal = true;
    TChildProcess child(options);
    ASSERT_TRUE(child.WaitForText("tty")) << child.Output();
    ASSERT_TRUE(child.Write("abc\n"));
    // A terminal can echo what is typed, so "abc" alone would not prove that the script read it.
    // The prefix comes only from the script.
    ASSERT_TRUE(child.WaitForText("typed abc")) << child.Output();
    const std::optional<TChildExit> exit = child.Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->Code, 0);
}

TEST(ChildProcessTest, MovingHandsTheChildOn)
{
    TChildProcess first(Shell("exec sleep 600"));
    const pid_t pid = first.Pid();
    {
        TChildProcess second(std::move(first));
        EXPECT_EQ(second.Pid(), pid);
        EXPECT_EQ(first.Pid(), -1);
    }
    // `first` is still alive here, so it was the end of `second` that stopped and reaped the
    // child.
    EXPECT_TRUE(Gone(pid));
}

} // namespace

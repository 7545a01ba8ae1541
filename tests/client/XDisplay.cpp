/*
 * Starts a private X server and a window manager as child processes, then lets tests run shell
 * commands on that display and query it through Xlib. Construction runs in a fixed order: the
 * server reports its display number through a pipe, that number becomes the display name, and the
 * manager is started with that name and polled until it announces itself. The Xlib queries each
 * open and close a connection of their own by that name, so they share no connection state. Built
 * without KOLVANE_HAVE_XFIXES, those queries return 0 or false at once.
 */
#include "tests/client/XDisplay.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef KOLVANE_HAVE_XFIXES
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#endif

namespace {

// Bounds the server start, the manager start and each of the two waits in SyncWithManager
// separately, so the limits add up rather than being shared.
constexpr int StartLimitMs = 10000;

using TClock = std::chrono::steady_clock;

// A child with its streams on /dev/null (the programs' chatter stays out of the test log), DISPLAY set to
// `display` when given; stopped with SIGTERM, killed when it has not ended within three seconds.
TChildProcess Spawn(std::vector<std::string> arguments, const std::string& display, int keepFd = -1)
{
    TChildOptions options;
    options.Arguments = std::move(arguments);
    if (!display.empty()) {
        options.Environment = {"DISPLAY=" + display};
    }
    options.Output = TChildStream::Null;
    options.Error = TChildStream::Null;
    // A negative number means there is nothing to pass on. StartServer passes its pipe's write end
    // here, because that descriptor is close-on-exec and Xvfb has to write to it.
    if (keepFd >= 0) {
        options.KeepDescriptors = {keepFd};
    }
    options.StopSignal = SIGTERM;
    options.StopGrace = std::chrono::seconds(3);
    return TChildProcess(std::move(options));
}

} // namespace

TXDisplay::TXDisplay()
{
    // The order matters: StartServer sets m_name, which StartManager passes on as DISPLAY. When
    // the server fails, the manager is not tried and m_error keeps the server's reason.
    m_started = StartServer() && StartManager();
}

TXDisplay::~TXDisplay()
{
    // The manager is a client of the server, so it goes first; the other way round it would lose
    // its display while still running.
    m_manager.reset();
    m_server.reset();
}

bool TXDisplay::Installed(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // With "/usr/bin:/bin" the first pass takes 0 to 8, the next starts at 9 and finds no further
    // colon, so it takes the rest and ends. The bound includes size() because a trailing colon
    // leaves start there, where substr still gives an empty string.
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty PATH entry is skipped, not taken as the current directory as a shell would.
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

bool TXDisplay::AllInstalled(std::initializer_list<const char*> programs)
{
    for (const char* program : programs) {
        if (!Installed(program)) {
            std::fprintf(stderr, "%s is not installed (scripts/test installs it); skipped\n", program);
            return false;
        }
    }
    return true;
}

bool TXDisplay::UseForThisProcess() const
{
    if (!m_started) {
        std::fprintf(stderr, "no X display for the test: %s\n", m_error.c_str());
        return false;
    }
    // Call this before the Qt application object is created, since Qt picks its platform and
    // display then. The last argument 1 replaces values inherited from the environment.
    setenv("DISPLAY", m_name.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}

bool TXDisplay::StartServer()
{
    // Xvfb picks a free display number and writes it to the pipe once it accepts connections.
    int pipeFds[2];
    // Close-on-exec keeps both ends out of other programs this process starts; a stray copy of the
    // write end would hide the end of file from the loop below.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        m_error = "no pipe";
        return false;
    }
    const std::string fd = std::to_string(pipeFds[1]);
    try {
        m_server = Spawn({"Xvfb", "-displayfd", fd, "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {}, pipeFds[1]);
    } catch (const std::runtime_error& e) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        m_error = e.what();
        return false;
    }
    // The parent's copy has to go, so that read() reports end of file if Xvfb exits early. With it
    // open, the loop would wait out the whole limit.
    close(pipeFds[1]);
    std::string number;
    const auto deadline = TClock::now() + std::chrono::milliseconds(StartLimitMs);
    // The number may arrive in pieces, so only the newline shows that it is complete: "9" followed
    // by "9\n" gives "99\n" and later ":99".
    while (number.empty() || number.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
        pollfd waitFd{pipeFds[0], POLLIN, 0};
        // The time left is worked out again on each pass, so several small reads still share one
        // deadline. A timeout and a poll error both end the loop.
        if (left <= 0 || poll(&waitFd, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char buffer[16];
        const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        number.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    // Digits without the closing newline are refused too, since they could be the start of a
    // longer number.
    if (number.empty() || number.back() != '\n') {
        m_error = "Xvfb did not report a display within the time limit";
        return false;
    }
    number.pop_back();
    m_name = ":" + number;
    return true;
}

bool TXDisplay::StartManager()
{
    try {
        m_manager = Spawn({"openbox", "--sm-disable"}, m_name);
    } catch (const std::runtime_error& e) {
        m_error = e.what();
        return false;
    }
    // Ready once it has announced itself on the root window.
    const auto deadline = TClock::now() + std::chrono::milliseconds(StartLimitMs);
    while (TClock::now() < deadline) {
        // The pipeline's status is that of grep, so it succeeds only when the property holds a
        // window. One probe may take 2000 ms, so the last can end somewhat after the deadline.
        if (Run("xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'", 2000)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_error = "openbox did not start within the time limit";
    return false;
}

bool TXDisplay::Run(const std::string& command, int timeoutMs) const
{
    TChildProcess child = Spawn({"/bin/sh", "-c", command}, m_name);
    const std::optional<TChildExit> exit = child.Wait(std::chrono::milliseconds(timeoutMs));
    // An empty result, when the command has not ended in time, counts as failure just like a
    // non-zero exit status.
    return exit && exit->Succeeded();
}

unsigned long TXDisplay::CursorSerial() const
{
#ifndef KOLVANE_HAVE_XFIXES
    return 0;
#else
    Display* display = XOpenDisplay(m_name.c_str());
    if (!display) {
        return 0;
    }
    unsigned long serial = 0;
    int eventBase = 0;
    int errorBase = 0;
    // The extension is queried first because the cursor request is valid only on a server that has
    // XFixes. If either step fails, serial stays 0.
    if (XFixesQueryExtension(display, &eventBase, &errorBase)) {
        if (XFixesCursorImage* image = XFixesGetCursorImage(display)) {
            serial = image->cursor_serial;
            XFree(image);
        }
    }
    XCloseDisplay(display);
    return serial;
#endif
}

bool TXDisplay::SyncWithManager() const
{
#ifndef KOLVANE_HAVE_XFIXES
    return false;
#else
    Display* display = XOpenDisplay(m_name.c_str());
    if (!display) {
        return false;
    }
    const Window root = DefaultRootWindow(display);
    const Atom desktops = XInternAtom(display, "_NET_NUMBER_OF_DESKTOPS", False);
    // Gives the current desktop count, or -1 when the property is absent or is not a single 32-bit
    // value.
    auto read = [&]() -> long {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        long value = -1;
        if (XGetWindowProperty(display, root, desktops, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data && count == 1 && format == 32) {
            // Xlib hands over format 32 items as C longs, even where a long has 64 bits, so the
            // cast is to long and not to a 32-bit type.
            value = *reinterpret_cast<const long*>(data);
        }
        if (data) {
            XFree(data);
        }
        return value;
    };
    auto ask = [&](long number) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = root;
        event.xclient.message_type = desktops;
        event.xclient.format = 32;
        event.xclient.data.l[0] = number;
        // The request goes to the root window with the substructure masks, which is how a client's
        // message reaches the window manager. The manager then updates the property itself, and
        // that change is what reaches() waits for.
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(display);
    };
    auto reaches = [&](long number) {
        const auto deadline = TClock::now() + std::chrono::milliseconds(StartLimitMs);
        while (read() != number) {
            if (TClock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    const long before = read();
    bool synced = false;
    // A missing property (-1) or a count of 0 leaves nothing to restore, so no request is sent and
    // the result is false. With 4 desktops the manager is asked for 5, then for 4 again.
    if (before > 0) {
        ask(before + 1);
        synced = reaches(before + 1);
        ask(before);
        // The count is put back even when the first change was not seen, and reaches() stands
        // before synced so that the wait for it is not skipped.
        synced = reaches(before) && synced;
    }
    XCloseDisplay(display);
    return synced;
#endif
}

bool TXDisplay::WaitViewable(unsigned long window, int timeoutMs) const
{
#ifndef KOLVANE_HAVE_XFIXES
    (void)window;
    (void)timeoutMs;
    return false;
#else
    Display* display = XOpenDisplay(m_name.c_str());
    if (!display) {
        return false;
    }
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    bool viewable = false;
    for (;;) {
        XWindowAttributes attributes{};
        // A failed query counts as not viewable. IsViewable also needs the window's ancestors to
        // be mapped, so a window inside an unmapped frame does not pass. The check comes before
        // the deadline test, so a timeout of 0 still looks once.
        viewable = XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
        if (viewable || TClock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XCloseDisplay(display);
    return viewable;
#endif
}

bool TXDisplay::OnScreen(unsigned long window, int& x, int& y) const
{
#ifndef KOLVANE_HAVE_XFIXES
    (void)window;
    (void)x;
    (void)y;
    return false;
#else
    Display* display = XOpenDisplay(m_name.c_str());
    if (!display) {
        return false;
    }
    int rootX = 0;
    int rootY = 0;
    Window child = 0;
    // x and y go in relative to the window and come out relative to the root: (10, 20) in a window
    // whose origin is at (100, 50) becomes (110, 70). On failure both keep their input values.
    const bool known = XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
    XCloseDisplay(display);
    if (known) {
        x = rootX;
        y = rootY;
    }
    return known;
#endif
}

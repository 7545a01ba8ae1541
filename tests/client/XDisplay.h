// A private X server (Xvfb) with a window manager (openbox) for the tests whose result a real window manager
// decides: frames, placement, size hints, X input. Started on a free display number, stopped on destruction.
#pragma once

#include "tests/support/ChildProcess.h"

#include <initializer_list>
#include <optional>
#include <string>

class TXDisplay
{
public:
    // Starts both; every wait is bounded. Started() tells whether the display and the manager came up.
    TXDisplay();
    TXDisplay(const TXDisplay&) = delete;
    TXDisplay& operator=(const TXDisplay&) = delete;
    ~TXDisplay();

    bool Started() const { return m_started; }
    // Why it did not start.
    const std::string& Error() const { return m_error; }
    // ":<number>", the value for DISPLAY.
    const std::string& Name() const { return m_name; }

    // Runs a program on this display (argv[0] looked up in PATH) and waits for it, at most `timeoutMs`; true when
    // it exited with 0.
    bool Run(const std::string& command, int timeoutMs = 5000) const;

    // The cursor the pointer shows now, as the X server names it (XFixes' cursor serial: each distinct cursor has
    // its own); 0 when it cannot be read. Safe from any thread: it opens a connection of its own.
    unsigned long CursorSerial() const;

    // A round trip through the window manager: asks it to change the number of desktops and back, and returns once
    // it has done both (at most a few seconds), so that it has handled every input that came before. False when it
    // did not answer or the display cannot be reached.
    bool SyncWithManager() const;
    // Whether the X window is mapped and viewable (placed by the manager), waiting at most `timeoutMs`.
    bool WaitViewable(unsigned long window, int timeoutMs) const;

    // A point of an X window in root (screen) coordinates, as the server has the window placed now; false when
    // the window is not known.
    bool OnScreen(unsigned long window, int& x, int& y) const;

    // Whether `program` is in PATH.
    static bool Installed(const char* program);
    // Whether every one of `programs` is; the first missing one is told on standard error, as a skip.
    static bool AllInstalled(std::initializer_list<const char*> programs);
    // Points this process's Qt at the display (DISPLAY, the xcb platform); false, told on standard error, when the
    // display did not start.
    bool UseForThisProcess() const;

private:
    bool StartServer();
    bool StartManager();

    std::optional<TChildProcess> m_server;
    std::optional<TChildProcess> m_manager;
    std::string m_name;
    std::string m_error;
    bool m_started = false;
};

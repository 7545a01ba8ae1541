// Opening documents and links through the desktop, as the shell's "open" verb does.
#pragma once

#include <functional>

#include <QString>

// What opens a file text: a web address, "mailto:..." or a path. Returns whether the desktop took it.
using TShellOpen = std::function<bool(const QString& file)>;

// Opens `file` with the desktop's handler for it (QDesktopServices). The text is taken as the user would type
// it: "www.example.org" opens as a web address.
bool ShellExecute(const QString& file);
// Replaces the desktop for tests; an empty function restores it.
void SetShellOpen(TShellOpen open);

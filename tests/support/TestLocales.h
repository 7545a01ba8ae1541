// Locales compiled for a test run, so that a test can run in a Russian or a Latin-1 locale on a machine that has
// none installed: localedef builds them from the sources of the locales package into a temporary folder, which
// LOCPATH then names (for this process and the processes it starts). The folder is made on first use, once per
// process, and removed when the process ends.
#pragma once

#include <string>

// The folder of the compiled locales (empty when it cannot be made).
const std::string& CompiledLocaleFolder();

// Makes the locale `name` ("ru_RU.UTF-8": the source ru_RU with the character map UTF-8) loadable; "C" and
// "POSIX" always are. False when localedef cannot build it here.
bool CompileLocale(const std::string& name);

// Switches the process's locale (every category) for the life of the object, back to "C" afterwards; Active()
// says whether the switch succeeded.
class TLocaleScope
{
public:
    explicit TLocaleScope(const std::string& name);
    TLocaleScope(const TLocaleScope&) = delete;
    TLocaleScope& operator=(const TLocaleScope&) = delete;
    ~TLocaleScope();

    bool Active() const { return m_active; }

private:
    bool m_active = false;
};

// `utf8` in the character set `charset` (as iconv names it), '?' for what that set cannot hold.
std::string Utf8In(const std::string& charset, const std::string& utf8);

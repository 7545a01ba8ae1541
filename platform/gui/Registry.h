// Settings store with registry-style keys.
//
// A key path names the store as "Software\<Organisation>\<Application>", optionally followed by groups
// ("...\<Application>\<Group>\..."). Values are texts; the protocol's Windows-1251 bytes are stored as Unicode.
//   Windows: the key under HKEY_LOCAL_MACHINE (QSettings native format, system scope).
//   Elsewhere: the machine-wide INI file <system config dir>/<Organisation>/<Application>.ini. A process that may
//   not write it (an ordinary user) uses the user's own copy <user config dir>/<Organisation>/<Application>.ini
//   instead, which is read first with the machine-wide file as fallback.
// With RootKey HKEY_CURRENT_USER the key is the user's own: on Windows under HKEY_CURRENT_USER, elsewhere in the
// group of the key's path inside the user's INI file, never in the machine-wide one.
// A value that the store holds as anything other than a plain text (a list, a byte array or another typed
// value) is of the wrong type for ReadString.
#pragma once

#include "platform/SysUtils.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QSettings;

class ERegistryException : public Exception
{
public:
    using Exception::Exception;
};

inline constexpr const char* SInvalidRegType = "Invalid data type for '%s'";
inline constexpr const char* SRegSetDataFailed = "Failed to set data for '%s'";

enum class TRootKey
{
    HKEY_LOCAL_MACHINE,
    HKEY_CURRENT_USER,
};

class TRegistry
{
public:
    // The root the next OpenKey opens under; HKEY_LOCAL_MACHINE to begin with.
    TRootKey RootKey = TRootKey::HKEY_LOCAL_MACHINE;

    TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;
    ~TRegistry(); // closes the key

    // Opens `key` for reading and writing; `canCreate` creates a missing one. False when the store cannot be
    // opened for writing (no rights, unreadable or malformed file) or the key is missing and not to be created.
    bool OpenKey(std::string_view key, bool canCreate);
    // Writes pending changes and closes; does nothing when no key is open.
    void CloseKey();
    bool Opened() const { return m_settings != nullptr; }

    bool ValueExists(std::string_view name) const;
    // The text of `name` ("" when missing). A value of another type raises ERegistryException
    // "Invalid data type for '%s'".
    std::string ReadString(std::string_view name) const;
    // Stores `value` as a text. A store that refuses it raises ERegistryException "Failed to set data for '%s'".
    void WriteString(std::string_view name, std::string_view value);
    // Removes `name` (nothing when it is missing). A store that refuses raises ERegistryException
    // "Failed to set data for '%s'".
    void DeleteValue(std::string_view name);
    // The names of the key's values (none when no key is open).
    std::vector<std::string> GetValueNames() const;

private:
    std::unique_ptr<QSettings> m_settings;
};

// The client's settings: the keys and values the window keeps in the settings store (platform/gui/Registry.h),
// every value a text. kolvane-admin reads the server the window last used from the same keys.
//
// SettingsKey, machine-wide (a user who may not write there keeps an own copy):
//   "Host"         the host text
//   "Port"         the port in decimal
//   "Tls"          "1" for a connection inside TLS, "0"; written only once it was on
//   "MaxReplyMiB"  the longest reply taken, in MiB; written only once it differs from the default or is kept
//   "Recent1" (the latest) .. "Recent10"  a server that logged in lately, "<host>:<port>"; "Recent1Tls" ..
//                  "Recent10Tls" "1" for those reached over TLS
//   the trusted certificates in their key below it (platform/gui/KnownCertificates.h)
// WindowStateKey, the user's own (RootKey HKEY_CURRENT_USER):
//   "Width", "Height" of the window, "Splitter" (the sessions part's height), "Columns1", "Columns2" (the
//   column widths of each list, separated by blanks), "AutoRefresh" (the automatic refresh's period in seconds,
//   0: off), all decimal
// FilesKey, the user's own: "CsvFolder", the folder a list was last saved to as CSV.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* SettingsKey = "Software\\Kolvane\\KolvaneClient";
inline constexpr const char* WindowStateKey = "Software\\Kolvane\\KolvaneClient\\Window";
inline constexpr const char* FilesKey = "Software\\Kolvane\\KolvaneClient\\Files";

// The values' names, by key.
namespace ClientValue {
// SettingsKey
inline constexpr const char* Host = "Host";
inline constexpr const char* Port = "Port";
inline constexpr const char* Tls = "Tls";
inline constexpr const char* MaxReplyMiB = "MaxReplyMiB";
// WindowStateKey
inline constexpr const char* Width = "Width";
inline constexpr const char* Height = "Height";
inline constexpr const char* Splitter = "Splitter";
inline constexpr const char* Columns1 = "Columns1";
inline constexpr const char* Columns2 = "Columns2";
inline constexpr const char* AutoRefresh = "AutoRefresh";
// FilesKey
inline constexpr const char* CsvFolder = "CsvFolder";
} // namespace ClientValue

// The recent server at `index` (0: the latest) and whether it was reached over TLS.
std::string RecentServerValue(int index);
std::string RecentServerTlsValue(int index);

// The server the window connects to.
struct TServerSettings
{
    std::string Host; // Windows-1251
    std::int32_t Port = 0;
    bool Tls = false;
    std::int32_t MaxReplyMiB = 0;
};

// Reads "Host", "Port" (an integer text), "Tls" ("1": on) and "MaxReplyMiB" (1..MostReplyMiB) into `server`. A
// store that cannot be opened leaves it as it is, and so do a missing value and a text that does not parse. A
// value of another type than text raises ERegistryException "Invalid data type for '%s'".
void LoadServerSettings(TServerSettings& server);
// Writes them as texts, "Tls" only once it was on and "MaxReplyMiB" only once it is kept or differs from
// DefaultMaxReplyMiB. A store that refuses them keeps what it had; nothing is reported.
void SaveServerSettings(const TServerSettings& server);

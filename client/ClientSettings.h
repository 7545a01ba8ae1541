// The window's settings: the server it connects to, process-wide, read by the window's constructor and written
// back by its destructor, and the user's choice of automatic refresh (settings/ClientStore.h names the keys and
// values).
#pragma once

#include "protocol/Defaults.h"
#include "settings/ClientStore.h"

#include <cstdint>
#include <string>

// Process-wide: the server's host text (Windows-1251) and port.
extern std::string Host;
extern std::int32_t Port;
extern bool Tls; // the connection runs inside TLS
// The longest reply taken, in MiB ("MaxReplyMiB", 1..MostReplyMiB); a longer one is refused with SReplyTooLong.
extern std::int32_t MaxReplyMiB;

// Reads "Host", "Port", "Tls" ("1": on) and "MaxReplyMiB" (decimal; another text is passed over) into Host, Port,
// Tls and MaxReplyMiB. A store that cannot be opened leaves them as they are, and so does a missing value or a
// port text that is not an integer. A value of another type than text raises ERegistryException "Invalid data
// type for '%s'".
void LoadClientSettings();
// Writes Host, Port, Tls ("0"/"1"; only once it was on) and MaxReplyMiB (only once it is kept or differs from
// DefaultMaxReplyMiB) as texts. A store that refuses them keeps what it had; nothing is reported.
void SaveClientSettings();

// The automatic refresh's period in seconds kept in the user's own settings; 0 (off) without one, or with one
// that is no integer or of another type.
int LoadAutoRefresh();
// Keeps it; a store that refuses it leaves the choice to this run.
void SaveAutoRefresh(int seconds);

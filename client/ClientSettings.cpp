/*
 * Keeps the process-wide server settings and the refresh period in step with the store. Loading
 * hands LoadServerSettings a copy of the globals and copies it back on both paths, also when an
 * exception passes through to the caller. The refresh functions work under HKEY_CURRENT_USER and
 * swallow exceptions of type Exception.
 */
#include "client/ClientSettings.h"

#include "platform/SysUtils.h"
#include "platform/gui/Registry.h"
#include "protocol/SendPacketUnit.h"

std::string Host = DefaultHost;
std::int32_t Port = DefaultPort;
bool Tls = false;
std::int32_t MaxReplyMiB = DefaultMaxReplyMiB;

void LoadClientSettings()
{
    // Starting from the globals keeps the value of a setting that LoadServerSettings leaves alone.
    TServerSettings server{Host, Port, Tls, MaxReplyMiB};
    // What was read before a value of another type stays read.
    const auto take = [&server] {
        Host = server.Host;
        Port = server.Port;
        Tls = server.Tls;
        MaxReplyMiB = server.MaxReplyMiB;
    };
    try {
        LoadServerSettings(server);
    } catch (...) {
        take();
        throw;
    }
    take();
}

void SaveClientSettings()
{
    SaveServerSettings({Host, Port, Tls, MaxReplyMiB});
}

int LoadAutoRefresh()
{
    try {
        TRegistry registry;
        registry.RootKey = TRootKey::HKEY_CURRENT_USER;
        // Reading does not create the key; SaveAutoRefresh does.
        if (registry.OpenKey(WindowStateKey, false) && registry.ValueExists(ClientValue::AutoRefresh)) {
            std::int32_t seconds = 0;
            if (TryStrToInt(registry.ReadString(ClientValue::AutoRefresh), seconds)) {
                return seconds;
            }
        }
    } catch (const Exception&) {
        // A value of another type: off, as without one.
    }
    return 0;
}

void SaveAutoRefresh(int seconds)
{
    try {
        TRegistry registry;
        registry.RootKey = TRootKey::HKEY_CURRENT_USER;
        if (registry.OpenKey(WindowStateKey, true)) {
            registry.WriteString(ClientValue::AutoRefresh, IntToStr(seconds));
        }
    } catch (const Exception&) {
        // The choice holds for this run only.
    }
}

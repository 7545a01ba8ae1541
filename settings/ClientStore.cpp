/*
 * Moves the server settings between a TServerSettings and the registry, where numbers and flags
 * are kept as text. Loading overwrites only the fields it finds usable values for, so the caller
 * fills in the defaults first.
 */
#include "settings/ClientStore.h"

#include "platform/SysUtils.h"
#include "platform/gui/Registry.h"
#include "protocol/SendPacketUnit.h"

std::string RecentServerValue(int index)
{
    // Names count from 1: index 0 gives "Recent1", index 9 "Recent10".
    return "Recent" + IntToStr(index + 1);
}

std::string RecentServerTlsValue(int index)
{
    return RecentServerValue(index) + "Tls";
}

void LoadServerSettings(TServerSettings& server)
{
    TRegistry registry; // closes the key on every path
    if (!registry.OpenKey(SettingsKey, true)) {
        return;
    }
    if (registry.ValueExists(ClientValue::Host)) {
        server.Host = registry.ReadString(ClientValue::Host);
    }
    if (registry.ValueExists(ClientValue::Port)) {
        std::int32_t port = 0;
        if (TryStrToInt(registry.ReadString(ClientValue::Port), port)) {
            server.Port = port;
        }
    }
    if (registry.ValueExists(ClientValue::Tls)) {
        // A stored text other than "1" turns TLS off; only a missing value keeps the caller's
        // setting.
        server.Tls = registry.ReadString(ClientValue::Tls) == "1";
    }
    if (registry.ValueExists(ClientValue::MaxReplyMiB)) {
        if (const auto mib = ParseReplyMiB(registry.ReadString(ClientValue::MaxReplyMiB))) {
            server.MaxReplyMiB = *mib;
        }
    }
}

void SaveServerSettings(const TServerSettings& server)
{
    try {
        TRegistry registry;
        if (registry.OpenKey(SettingsKey, true)) {
            registry.WriteString(ClientValue::Host, server.Host);
            registry.WriteString(ClientValue::Port, IntToStr(server.Port));
            // A store that never had TLS on stays as it was.
            if (server.Tls || registry.ValueExists(ClientValue::Tls)) {
                // Once the value exists, "0" has to be written too, or an old "1" would turn TLS
                // on again at the next load.
                registry.WriteString(ClientValue::Tls, server.Tls ? "1" : "0");
            }
            // Going back to the default must likewise replace a kept value, or the old limit would
            // return.
            if (server.MaxReplyMiB != DefaultMaxReplyMiB || registry.ValueExists(ClientValue::MaxReplyMiB)) {
                registry.WriteString(ClientValue::MaxReplyMiB, IntToStr(server.MaxReplyMiB));
            }
        }
    } catch (const Exception&) {
        // The values are lost; at exit there is no one left to tell.
    }
}

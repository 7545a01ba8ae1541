/*
 * Fills a TClientServer from the client's stored settings when KOLVANE_ADMIN_CLIENT_SETTINGS is
 * defined; otherwise returns it with every field empty.
 */
#include "admin/ClientSettings.h"

#include "admin/AdminCommandLine.h"
#include "protocol/SendPacketUnit.h"

#ifdef KOLVANE_ADMIN_CLIENT_SETTINGS
#include "platform/gui/Registry.h"
#include "settings/ClientStore.h"
#endif

TClientServer ReadClientServer()
{
    TClientServer server;
#ifdef KOLVANE_ADMIN_CLIENT_SETTINGS
    // Fields are filled one by one, so an Exception while reading the port keeps a host already
    // read and skips the reply limit.
    try {
        TRegistry registry;
        if (!registry.OpenKey(SettingsKey, false)) {
            return server;
        }
        if (registry.ValueExists(ClientValue::Host)) {
            std::string host = registry.ReadString(ClientValue::Host);
            // An empty host counts as none, so Host is either absent or non-empty.
            if (!host.empty()) {
                server.Host = std::move(host);
            }
        }
        if (registry.ValueExists(ClientValue::Port)) {
            server.Port = ParsePort(registry.ReadString(ClientValue::Port));
        }
        if (registry.ValueExists(ClientValue::MaxReplyMiB)) {
            server.MaxReplyMiB = ParseReplyMiB(registry.ReadString(ClientValue::MaxReplyMiB));
        }
    } catch (const Exception&) {
        // A value of the wrong type: the defaults stand in for it.
    }
#endif
    return server;
}

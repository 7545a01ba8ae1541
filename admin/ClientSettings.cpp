#include "admin/ClientSettings.h"

#include "admin/AdminCommandLine.h"
#include "protocol/SendPacketUnit.h"

#ifdef KOLVANE_ADMIN_CLIENT_SETTINGS
#include "platform/gui/Registry.h"
#endif

TClientServer ReadClientServer()
{
    TClientServer server;
#ifdef KOLVANE_ADMIN_CLIENT_SETTINGS
    try {
        TRegistry registry;
        if (!registry.OpenKey("Software\\Kolvane\\KolvaneClient", false)) {
            return server;
        }
        if (registry.ValueExists("Host")) {
            std::string host = registry.ReadString("Host");
            if (!host.empty()) {
                server.Host = std::move(host);
            }
        }
        if (registry.ValueExists("Port")) {
            server.Port = ParsePort(registry.ReadString("Port"));
        }
        if (registry.ValueExists("MaxReplyMiB")) {
            server.MaxReplyMiB = ParseReplyMiB(registry.ReadString("MaxReplyMiB"));
        }
    } catch (const Exception&) {
        // A value of the wrong type: the defaults stand in for it.
    }
#endif
    return server;
}

// kolvane-admin over TLS against the server in process: --tls and --tls-fingerprint.
#include "admin/AdminCommands.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace {

// Runs the admin tool's `users` command against an in-process server, one table row per way of
// reaching it. The fixture starts the server with a TLS port beside its plain one. The test then
// builds the command line from the row, swapping placeholders for the fingerprint that server
// reports, and calls RunAdmin with its streams and environment replaced. The exit status decides
// which stream is searched for the row's expected texts.
struct TTlsRun
{
    const char* Name;
    bool TlsPort;                    // the run goes to the server's TLS port, else to its plain one
    std::vector<std::string> Before; // options before the port, "FP" standing for the server's fingerprint
    int Status;
    std::vector<const char*> Said; // in the output (status 0) or the error text
};

using ::PrintTo;

// Well formed, 32 hex pairs as SHA-256 needs, so it passes the format check and is refused only on
// comparison with the server's own.
constexpr const char* OtherFingerprint =
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";

// Status 2 marks an option that can't be used, such as "12:34" with two bytes where SHA-256 has
// 32. Status 3 marks a connection that failed or was refused. An empty last list means only the
// status is checked.
const TTlsRun Runs[] = {
    {"MatchingFingerprint", true, {"--tls-fingerprint", "FP"}, 0, {"Admin"}},
    {"FingerprintWithoutColons", true, {"--tls", "--tls-fingerprint", "fp"}, 0, {"Admin"}},
    {"NoFingerprint", true, {"--tls"}, 3, {"is refused", "self-signed", "FP"}},
    {"OtherFingerprint", true, {"--tls-fingerprint", OtherFingerprint}, 3, {"is refused", "FP", OtherFingerprint}},
    {"TlsOnThePlainPort", false, {"--tls-fingerprint", "FP"}, 3, {"closed the connection during the TLS handshake"}},
    {"PlainOnTheTlsPort", true, {}, 3, {}},
    {"MalformedFingerprint", true, {"--tls-fingerprint", "12:34"}, 2, {"not a SHA-256 fingerprint"}},
};

class AdminTlsTest : public ::testing::TestWithParam<TTlsRun>
{
protected:
    AdminTlsTest()
    {
        // The settings must be in place before Start(). Port 0 lets the system choose a free port,
        // which the test reads back through TlsPort().
        Harness.Config.Tls.Host = "127.0.0.1";
        Harness.Config.Tls.Port = 0;
        Harness.Config.Tls.SelfSignedFolder = Harness.Folder.Path();
        Harness.Start();
    }

    TServerHarness Harness;
};

TEST_P(AdminTlsTest, ListsUsersOnlyOverATrustedConnection)
{
    const TTlsRun& row = GetParam();
    const std::string fingerprint = Harness.Server().TlsFingerprint();
    std::string bare;
    for (char c : fingerprint) {
        if (c != ':') {
            bare.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    std::vector<std::string> arguments = {"--host", "127.0.0.1", "--port",
                                          std::to_string(row.TlsPort ? Harness.Server().TlsPort() : Harness.Port())};
    for (const std::string& option : row.Before) {
        // "fp" becomes the same fingerprint in lower case without colons, so "AB:CD" would go in
        // as "abcd".
        arguments.push_back(option == "FP" ? fingerprint : option == "fp" ? bare : option);
    }
    arguments.insert(arguments.end(), {"--format", "csv", "users"});

    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    TAdminEnvironment environment(in, out, err);
    // The password comes from the environment; every other variable reads as unset.
    environment.GetEnv = [](const char* name) -> const char* {
        return std::string(name) == "KOLVANE_PASSWORD" ? "secret" : nullptr;
    };
    // An empty result keeps the settings stored on this machine out of the run.
    environment.ClientServer = [] { return TClientServer{}; };
    environment.Exchange.Timeout = 5000;
    environment.Exchange.FirstWait = 5000;
    EXPECT_EQ(RunAdmin(arguments, environment), row.Status) << err.str();
    const std::string said = row.Status == 0 ? out.str() : err.str();
    for (const char* part : row.Said) {
        // "FP" is replaced only when it is the whole expected text, not inside a longer one.
        const std::string expected = std::string(part) == "FP" ? fingerprint : part;
        EXPECT_NE(said.find(expected), std::string::npos) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, AdminTlsTest, ::testing::ValuesIn(Runs), CaseName);

} // namespace

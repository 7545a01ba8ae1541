// The TLS options of the server's command line.
#include "platform/SysUtils.h"
#include "server/CommandLine.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

namespace {

// One command line and its outcome. The arguments start with the first option, without the
// program's name.
struct TTlsOptions
{
    const char* Name;
    std::vector<std::string> Arguments;
    const char* Error; // empty: accepted
};

using ::PrintTo;

class TlsCommandLineTest : public ::testing::TestWithParam<TTlsOptions>
{
};

TEST_P(TlsCommandLineTest, TakesOrRefusesTheCombination)
{
    const TTlsOptions& row = GetParam();
    // An accepted row needs nothing but the absence of an exception; the values that were read are
    // checked in a test of their own below.
    if (*row.Error == '\0') {
        EXPECT_NO_THROW(ParseCommandLine(row.Arguments));
        return;
    }
    try {
        ParseCommandLine(row.Arguments);
        FAIL() << "accepted";
    } catch (const Exception& e) {
        // Compares the whole message, so a change of wording in the parser has to be repeated in
        // the rows.
        EXPECT_EQ(e.Message(), row.Error);
    }
}

// The rows cover the rules between options. A TLS address needs exactly one source for its key, a
// pair of files or the self-signed one, and a key source needs a TLS address unless a fingerprint
// is to be printed. Turning the plain listener off requires the TLS one. An empty file name counts
// as given, so it gets a message of its own and not the one about a missing half.
INSTANTIATE_TEST_SUITE_P(
    Options, TlsCommandLineTest,
    ::testing::Values(
        TTlsOptions{"SelfSigned", {"--tls-listen", "localhost:8891", "--tls-self-signed"}, ""},
        TTlsOptions{"Files", {"--tls-listen", "[::1]:8891", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, ""},
        TTlsOptions{"TlsOnly", {"--listen", "off", "--tls-listen", "localhost:8891", "--tls-self-signed"}, ""},
        TTlsOptions{"ListenOffAlone", {"--listen", "off"}, "--listen off needs --tls-listen"},
        TTlsOptions{"NoKeyOrCertificate",
                    {"--tls-listen", "localhost:8891"},
                    "--tls-listen needs --tls-cert and --tls-key, or --tls-self-signed"},
        TTlsOptions{"CertificateWithoutKey",
                    {"--tls-listen", "localhost:8891", "--tls-cert", "c.pem"},
                    "--tls-cert and --tls-key go together"},
        TTlsOptions{
            "FilesAndSelfSigned",
            {"--tls-listen", "localhost:8891", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--tls-self-signed"},
            "--tls-self-signed excludes --tls-cert and --tls-key"},
        TTlsOptions{"SelfSignedWithoutAddress", {"--tls-self-signed"}, "a TLS key and certificate need --tls-listen"},
        TTlsOptions{"MalformedAddress",
                    {"--tls-listen", "8891", "--tls-self-signed"},
                    "--tls-listen: expected HOST:PORT, got '8891'"},
        TTlsOptions{"PrintFingerprintSelfSigned", {"--print-fingerprint", "--tls-self-signed", "--db", "u.db"}, ""},
        TTlsOptions{"PrintFingerprintFiles", {"--print-fingerprint", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, ""},
        TTlsOptions{"PrintFingerprintOfNothing",
                    {"--print-fingerprint"},
                    "--print-fingerprint needs --tls-cert and --tls-key, or --tls-self-signed"},
        TTlsOptions{"PrintFingerprintHalfTheFiles",
                    {"--print-fingerprint", "--tls-cert", "c.pem"},
                    "--tls-cert and --tls-key go together"},
        TTlsOptions{"EmptyKeyFile",
                    {"--tls-listen", "localhost:8891", "--tls-cert", "c.pem", "--tls-key", ""},
                    "--tls-key: the file name is empty"}),
    CaseName);

// Gives the two listeners different hosts and ports, so a value stored in the wrong place would
// show.
TEST(TlsCommandLine, KeepsTheAddressesApart)
{
    const TCommandLine options =
        ParseCommandLine({"--listen", "127.0.0.1:8890", "--tls-listen", "[::1]:8891", "--tls-self-signed"});
    EXPECT_TRUE(options.Server.PlainListen);
    EXPECT_EQ(options.Server.Host, "127.0.0.1");
    EXPECT_EQ(options.Server.Port, 8890);
    // The brackets only separate an IPv6 address from its port: "[::1]:8891" gives the host "::1"
    // and the port 8891.
    EXPECT_EQ(options.Server.Tls.Host, "::1");
    // The port is optional, so its presence is asserted before it is read; reading an empty
    // optional is undefined.
    ASSERT_TRUE(options.Server.Tls.Port.has_value());
    EXPECT_EQ(*options.Server.Tls.Port, 8891);
    EXPECT_TRUE(options.TlsSelfSigned);
    // "off" is taken as a switch for the plain listener and not as a HOST:PORT to parse.
    EXPECT_FALSE(
        ParseCommandLine({"--listen", "off", "--tls-listen", "localhost:1", "--tls-self-signed"}).Server.PlainListen);
}

} // namespace

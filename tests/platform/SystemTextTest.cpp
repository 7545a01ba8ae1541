// The system's texts as they enter messages, in every locale the machine can load: C, a Russian UTF-8 locale, a
// Russian 8-bit one and a Latin-1 one, compiled for the test. Each reads as the system's own words once the
// message is shown (Windows-1251 decoded), '?' standing for what Windows-1251 cannot hold.
#include "platform/SystemText.h"

#include "platform/Cp1251.h"
#include "platform/Sockets.h"
#include "tests/support/CaseName.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestLocales.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

namespace {

struct TLocaleCase
{
    const char* Name;
    std::string Locale;
    bool Required;           // the machine must be able to build it (the locales package is installed)
    std::string Charset;     // the locale's character set, as iconv names it
    std::string Refused;     // ECONNREFUSED, as a message shows it (UTF-8)
    std::string Reset;       // ECONNRESET
    std::string UnknownName; // EAI_NONAME
};

using ::PrintTo;

const TLocaleCase LocaleCases[] = {
    {"C", "C", true, "ASCII", "Connection refused", "Connection reset by peer", "Name or service not known"},
    {"RussianUtf8", "ru_RU.UTF-8", true, "UTF-8", "В соединении отказано", "Соединение разорвано другой стороной",
     "Неизвестное имя или служба"},
    {"RussianKoi8", "ru_RU.KOI8-R", false, "KOI8-R", "В соединении отказано", "Соединение разорвано другой стороной",
     "Неизвестное имя или служба"},
    // é has no Windows-1251 byte.
    {"FrenchLatin1", "fr_FR.ISO-8859-1", false, "ISO-8859-1", "Connexion refus?e",
     "Connexion r?-initialis?e par le correspondant", "Nom ou service inconnu"},
};

class SystemTextTest : public ::testing::TestWithParam<TLocaleCase>
{
protected:
    void SetUp() override
    {
        m_locale = std::make_unique<TLocaleScope>(GetParam().Locale);
        if (!m_locale->Active()) {
            if (GetParam().Required) {
                FAIL() << "the locale " << GetParam().Locale << " cannot be built (localedef, locales package)";
            }
            GTEST_SKIP() << "the locale " << GetParam().Locale << " cannot be built here";
        }
    }
    void TearDown() override { m_locale.reset(); }

    std::unique_ptr<TLocaleScope> m_locale;
};

TEST_P(SystemTextTest, ErrorTextsReadAsTheSystemWordsThem)
{
    EXPECT_EQ(Cp1251ToUtf8(SystemErrorText(ECONNREFUSED)), GetParam().Refused);
    EXPECT_EQ(Cp1251ToUtf8(SystemErrorText(ECONNRESET)), GetParam().Reset);
    EXPECT_EQ(Cp1251ToUtf8(LookupErrorText(EAI_NONAME, 0)), GetParam().UnknownName);
    EXPECT_EQ(Cp1251ToUtf8(LookupErrorText(EAI_SYSTEM, ECONNREFUSED)), GetParam().Refused);
    EXPECT_EQ(Cp1251ToUtf8(SystemError("connect", ECONNREFUSED)), "connect: " + GetParam().Refused);
}

// The socket layer's message keeps its form; only the system's part is converted.
TEST_P(SystemTextTest, SocketErrorMessageKeepsItsForm)
{
    std::uint16_t port = 0;
    ::close(ListenOnLoopback(TLoopback::IPv4, port));
    TClientSocket socket;
    socket.Host = "127.0.0.1";
    socket.Port = port;
    try {
        socket.SetActive(true);
        FAIL() << "connected to a closed port";
    } catch (const ESocketError& error) {
        EXPECT_EQ(Cp1251ToUtf8(error.Message()), "Connect error 111, " + GetParam().Refused);
    }
}

// kolvane-admin's messages leave in the terminal's character set (UTF-8 also under C).
TEST_P(SystemTextTest, TerminalTextIsInTheLocalesCharacterSet)
{
    const std::string text = "Ольга, é, x";
    const std::string expected = GetParam().Charset == "ASCII" ? text : Utf8In(GetParam().Charset, text);
    EXPECT_EQ(Utf8ToLocaleText(text), expected);
}

INSTANTIATE_TEST_SUITE_P(Locales, SystemTextTest, ::testing::ValuesIn(LocaleCases), CaseName);

TEST(SystemTextTest, BytesTheLocaleCannotDecodeBecomeQuestionMarks)
{
    TLocaleScope utf8("ru_RU.UTF-8");
    ASSERT_TRUE(utf8.Active());
    EXPECT_EQ(FromSystemText("a\xD0"
                             "b\xFF"),
              "a?b?");
    TLocaleScope ascii("C");
    ASSERT_TRUE(ascii.Active());
    EXPECT_EQ(FromSystemText("a\xE9z"), "a?z");
}

} // namespace

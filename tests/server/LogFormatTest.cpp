// The log's forms: JSON lines of a running server and of the executable, journald's level prefixes.
#include "server/Log.h"
#include "tests/server/ServerProcess.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/JsonReader.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <utility>

namespace {

// UTC with exactly three digits of milliseconds. It is used with regex_match, so the whole field
// must fit.
const std::regex Rfc3339("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");

// One login succeeds and one fails. Every line of the log must parse as JSON on its own, and the
// two exchanges must carry their details as fields.
TEST(LogFormatTest, JsonLinesOfARunningServerCarryTheExchangeAsFields)
{
    TServerHarness harness;
    harness.Config.LogFormat = TLogFormat::Json;
    harness.Start();
    TRecordingBroker admin;
    ASSERT_EQ(harness.Login(admin), "");
    admin.Password = "a \"quoted\"\n password";
    // The name holds Cyrillic letters and a control byte, which JSON allows inside a string only
    // when escaped.
    admin.UserName = Cp("Пётр\x01");
    EXPECT_NE(harness.Login(admin), "");
    harness.Stop();

    std::vector<TJsonValue> exchanges;
    for (const std::string& line : harness.Log.Lines()) {
        SCOPED_TRACE(line);
        const TJsonValue object = ParseJson(line);
        EXPECT_TRUE(std::regex_match(object["time"].Text(), Rfc3339));
        EXPECT_FALSE(object["level"].Text().empty());
        EXPECT_FALSE(object["message"].Text().empty());
        // Only lines about an exchange have this field. The others, such as those about starting
        // and stopping, get just the general checks above.
        if (object.Has("request")) {
            exchanges.push_back(object);
        }
    }
    ASSERT_EQ(exchanges.size(), 2u) << harness.Log.Text();
    // Each line is written by the loop that served its exchange, so a loaded machine may write them in either order.
    if (exchanges[0]["outcome"].Text() != "ok") {
        std::swap(exchanges[0], exchanges[1]);
    }
    EXPECT_EQ(exchanges[0]["level"].Text(), "info");
    EXPECT_EQ(exchanges[0]["request"].Text(), "TLoginPacket");
    EXPECT_EQ(exchanges[0]["outcome"].Text(), "ok");
    EXPECT_TRUE(exchanges[0]["peer"].Text().starts_with("127.0.0.1:"));
    EXPECT_GE(exchanges[0]["duration_ms"].Number(), 0);
    EXPECT_EQ(exchanges[1]["outcome"].Text(), "Неверное имя пользователя или пароль.");
    // The word comes from the password of the failed login and has nothing in it to escape, so the
    // search would find it in raw and in escaped text alike.
    EXPECT_EQ(harness.Log.Text().find("quoted"), std::string::npos);
}

// The second argument says whether the journal reads the stream. If so, a line starts with its
// syslog level, 4 for a warning and 6 for information, and leaves out the time, which the journal
// records itself.
TEST(LogFormatTest, UnderTheJournalTextLinesCarryALevelPrefixAndNoTimeStamp)
{
    std::vector<std::string> lines;
    const auto sink = [&](const std::string& line) { lines.push_back(line); };
    TServerLog(TLogFormat::Text, true, sink).Write(TLogLevel::Warning, "refused 3 connections");
    TServerLog(TLogFormat::Text, true, sink).Write(TLogLevel::Info, "127.0.0.1:1 TLoginPacket ok 1 ms");
    TServerLog(TLogFormat::Text, false, sink).Write(TLogLevel::Info, "plain");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "<4>refused 3 connections");
    EXPECT_EQ(lines[1], "<6>127.0.0.1:1 TLoginPacket ok 1 ms");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\.[0-9]{3} plain")))
        << lines[2];

    // The journal is recognised by the stream JOURNAL_STREAM names being standard error itself.
    struct stat error
    {
    };
    ASSERT_EQ(::fstat(STDERR_FILENO, &error), 0);
    // JOURNAL_STREAM has the form device:inode, so the numbers of the test's own standard error
    // make a matching value, and an inode one higher makes a value that names another stream.
    const std::string own = std::to_string(error.st_dev) + ":" + std::to_string(error.st_ino);
    ::setenv("JOURNAL_STREAM", own.c_str(), 1);
    EXPECT_TRUE(TServerLog::StandardErrorIsJournal());
    ::setenv("JOURNAL_STREAM", (std::to_string(error.st_dev) + ":" + std::to_string(error.st_ino + 1)).c_str(), 1);
    EXPECT_FALSE(TServerLog::StandardErrorIsJournal()); // inherited from a service, but not this stream
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(TServerLog::StandardErrorIsJournal());
}

TEST(LogFormatTest, TheExecutableWritesOnlyJsonLines)
{
    // The folder is new and holds no database yet, so the server makes the first password and logs
    // it as one of the lines counted below.
    TTempFolder folder;
    // With port 0 the system picks a free port, and WaitListening gives back the one chosen, or 0
    // if the server did not come up.
    TServerProcess server({"--listen", "127.0.0.1:0", "--db", folder.File("users.db"), "--log-format", "json"}, {});
    ASSERT_NE(server.WaitListening(), 0) << server.Text();
    ASSERT_EQ(server.Stop(), 0) << server.Text();
    std::istringstream text(server.Text());
    int lines = 0;
    // No line is skipped, so a single one in the text form among the output would fail the test.
    for (std::string line; std::getline(text, line); ++lines) {
        SCOPED_TRACE(line);
        const TJsonValue object = ParseJson(line);
        EXPECT_TRUE(std::regex_match(object["time"].Text(), Rfc3339));
    }
    EXPECT_GE(lines, 3); // the password made, listening, stopping
}

} // namespace

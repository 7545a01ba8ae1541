// The audit trail: the events of a scripted session as parsed JSON, names with any bytes, reopening after a
// rename (SIGHUP to the executable), and a disk that refuses every write.
#include "platform/Cp1251.h"
#include "protocol/SendPacketUnit.h"
#include "server/AuditLog.h"
#include "tests/server/ServerProcess.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/JsonReader.h"
#include "tests/support/TestServer.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>

namespace {

using namespace std::chrono_literals;

// Reads in binary, so a carriage return or a high byte reaches the checks unchanged. A file that
// does not exist gives an empty vector, which lets callers poll for it. A last piece without a
// newline counts as a line too: "a\nb" gives two entries.
std::vector<std::string> FileLines(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Gives the bytes as they stand, for the search for secrets and for the messages of failed checks.
// A missing file gives an empty string.
std::string FileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// An absent person and a person without a name both come back as "", so a row of the expected
// table can write "" for an event such as server_start that has no actor.
std::string NameOf(const TJsonValue& event, const char* who)
{
    return event.Has(who) && event[who].Has("name") ? event[who]["name"].Text() : std::string();
}

// One row of the script's expected trail. Actor and Target hold what NameOf returns, so "" means
// that the event names nobody there.
struct TExpected
{
    const char* Event;
    const char* Outcome;
    const char* Actor;
    const char* Target;
};

class AuditTrailTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The configuration must be complete before Start. googletest builds a new fixture for
        // each test, so each trail begins with its own server_start line.
        Harness.Config.AuditLog = Harness.Folder.File("audit.jsonl");
        // Two wrong passwords are enough to close the account for a while, which keeps the script
        // short: the third try is already refused.
        Harness.Config.Throttle.MaxFailures = 2;
        Harness.Start();
    }

    // Waits (bounded) until the trail holds `count` lines: each exchange writes its event after its reply.
    std::vector<TJsonValue> Events(std::size_t count)
    {
        // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. The
        // wait accepts more lines than asked for, so a caller that needs an exact number compares
        // the size itself.
        EXPECT_TRUE(WaitUntil([&] { return FileLines(Harness.Config.AuditLog).size() >= count; }))
            << FileText(Harness.Config.AuditLog);
        std::vector<TJsonValue> events;
        for (const std::string& line : FileLines(Harness.Config.AuditLog)) {
            events.push_back(ParseJson(line));
        }
        return events;
    }

    TServerHarness Harness;
};

TEST_F(AuditTrailTest, RecordsEveryLoginStopAndChangeOfAScriptedSession)
{
    std::size_t lines = 1; // server_start
    // Waiting for the event of one exchange before sending the next keeps the file in the order of
    // the script. The first step raises `lines` from 1 to 2 and waits for server_start and one
    // login. Both texts are turned into UTF-8 so that a failure prints readably.
    const auto step = [&](const std::string& error, const std::string& expected) {
        EXPECT_EQ(Cp1251ToUtf8(error), Cp1251ToUtf8(expected));
        Events(++lines);
    };

    // The client gets the same reply for an unknown name as for a wrong password. Only the outcome
    // in the trail, unknown_name or wrong_password, tells the two apart.
    TRecordingBroker stranger;
    stranger.UserName = "nobody";
    step(Harness.Login(stranger), SInvalidLogin());
    TRecordingBroker admin;
    admin.Password = "badpass1";
    step(Harness.Login(admin), SInvalidLogin());
    step(Harness.Login(admin), SInvalidLogin());
    admin.Password = "secret";
    step(Harness.Login(admin), SInvalidLogin()); // two failures: refused for a while, unchecked
    // Moves the harness's clock one millisecond past the default lockout instead of waiting for
    // it, so the right password is checked again.
    Harness.Clock.Advance(TLoginThrottleLimits{}.LockoutMs + 1);
    step(Harness.Login(admin), "");
    const std::string adminSign = admin.Sign;

    step(Harness.ChangeUser(admin, -1, "bob", "pw-one", false), "");
    TRecordingBroker bob;
    bob.UserName = "bob";
    bob.Password = "pw-one";
    bob.Computer = "BOBPC";
    step(Harness.Login(bob), "");
    // bob has no administrator rights, so this is refused, yet it must leave an event:
    // access_denied with bob as the actor and eve as the target.
    step(Harness.ChangeUser(bob, -1, "eve", "pw-eve", true), Cp("Недостаточно прав."));
    ASSERT_EQ(Harness.RefreshSessions(admin), ""); // not audited
    const TRecordingBroker::TSessionRow* bobSession = admin.SessionOf("BOBPC");
    ASSERT_NE(bobSession, nullptr);
    // Copied out of the row, which belongs to admin's own lists, because the ID is compared with
    // the login and stop events long after further exchanges.
    const std::string bobSessionID = bobSession->Session;
    step(Harness.StopSession(admin, bobSessionID), "");
    const TRecordingBroker::TUserRow* bobRow = admin.UserNamed("bob");
    ASSERT_NE(bobRow, nullptr);
    const std::int32_t bobID = bobRow->ID;
    step(Harness.ChangeUser(admin, bobID, "robert", "pw-two", true), "");
    // An existing ID with an empty name deletes the user. The call before it renamed bob, so this
    // event must name robert.
    step(Harness.ChangeUser(admin, bobID, "", "", false), "");
    step(Harness.Send(admin, std::make_unique<TLogoutPacket>()), "");
    const std::string listen = "127.0.0.1:" + std::to_string(Harness.Port());
    Harness.Stop();

    // The stop writes the last event, so the trail is read after it. One line for the start,
    // twelve steps and the stop make fourteen.
    const std::vector<TJsonValue> events = Events(++lines);
    // A login has an actor only when it succeeds; a refused one gives the name that was tried as
    // the target. change_user carries the old name as its target and the new one in new_name.
    const std::vector<TExpected> expected{
        {"server_start", "ok", "", ""},
        {"login", "unknown_name", "", "nobody"},
        {"login", "wrong_password", "", "Admin"},
        {"login", "wrong_password", "", "Admin"},
        {"login", "throttled", "", "Admin"},
        {"login", "ok", "Admin", "Admin"},
        {"add_user", "ok", "Admin", "bob"},
        {"login", "ok", "bob", "bob"},
        {"add_user", "access_denied", "bob", "eve"},
        {"stop_sessions", "ok", "Admin", ""},
        {"change_user", "ok", "Admin", "bob"},
        {"delete_user", "ok", "Admin", "robert"},
        {"logout", "ok", "Admin", ""},
        {"server_stop", "ok", "", ""},
    };
    // Stops here on a difference, since the loop below indexes the events and the file's lines by
    // the position in the table.
    ASSERT_EQ(events.size(), expected.size()) << FileText(Harness.Config.AuditLog);
    // UTC with milliseconds, such as 2027-01-03T12:13:03.770Z. regex_match needs the whole text to
    // fit, so nothing may precede or follow it.
    const std::regex time("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i) + ": " + FileLines(Harness.Config.AuditLog)[i]);
        const TJsonValue& event = events[i];
        EXPECT_EQ(event["event"].Text(), expected[i].Event);
        EXPECT_EQ(event["outcome"].Text(), expected[i].Outcome);
        EXPECT_EQ(NameOf(event, "actor"), expected[i].Actor);
        EXPECT_EQ(NameOf(event, "target"), expected[i].Target);
        EXPECT_TRUE(std::regex_match(event["time"].Text(), time)) << event["time"].Text();
        EXPECT_FALSE(event["server"]["host"].Text().empty());
        EXPECT_EQ(event["server"]["listen"].Array().at(0).Text(), listen);
        // The first and the last event are the server's own and come from no client. With fourteen
        // events, numbers 1 to 12 must carry a peer.
        if (i >= 1 && i + 1 < expected.size()) {
            EXPECT_TRUE(event["peer"].Text().starts_with("127.0.0.1:"));
        }
    }
    EXPECT_FALSE(events[1]["target"].Has("id")); // nobody has that name
    EXPECT_EQ(events[2]["target"]["id"].Number(), 1);
    EXPECT_EQ(events[5]["actor"]["id"].Number(), 1);
    EXPECT_EQ(events[6]["target"]["id"].Number(), bobID);
    EXPECT_FALSE(events[6]["admin"].Boolean());
    EXPECT_EQ(events[7]["session"].Text(), bobSessionID);
    ASSERT_EQ(events[9]["sessions"].Array().size(), 1u);
    EXPECT_EQ(events[9]["sessions"].Array()[0].Text(), bobSessionID);
    // The one request changed bob to robert, ordinary rights to administrator's and pw-one to
    // pw-two, so all three flags must be set.
    EXPECT_TRUE(events[10]["changed"]["name"].Boolean());
    EXPECT_TRUE(events[10]["changed"]["rights"].Boolean());
    EXPECT_TRUE(events[10]["changed"]["password"].Boolean());
    EXPECT_EQ(events[10]["new_name"].Text(), "robert");
    EXPECT_EQ(events[11]["target"]["id"].Number(), bobID);
    // The session ID ties a logout to the login that opened the session.
    EXPECT_EQ(events[12]["session"].Text(), events[5]["session"].Text());
    EXPECT_EQ(events[13]["reason"].Text(), "stopped");

    // No secret of any kind.
    const std::string text = FileText(Harness.Config.AuditLog);
    for (const std::string& secret :
         {std::string("secret"), std::string("badpass1"), std::string("pw-one"), std::string("pw-two"),
          std::string("pw-eve"), std::string("$argon2"), adminSign, bob.Sign}) {
        // An empty string is found at position 0 of any text, so a sign that was never filled in
        // would look like a leaked secret. This check names the real cause.
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST_F(AuditTrailTest, NamesWithControlCharactersAndEightBitBytesStayValidJson)
{
    TRecordingBroker admin;
    ASSERT_EQ(Harness.Login(admin), "");
    // Cyrillic, every sort of control character, a quote, a backslash, and 0x98 (no character in Windows-1251).
    const std::string name = Cp("Пётр") + "\x01\t\n\r\"\\\x7F\x98" + Cp("№");
    ASSERT_EQ(Harness.ChangeUser(admin, -1, name, "pw", false), "");
    const std::vector<TJsonValue> events = Events(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2]["event"].Text(), "add_user");
    EXPECT_EQ(events[2]["target"]["name"].Text(), Cp1251ToUtf8(name));
    // The four Cyrillic letters take two bytes each in UTF-8, hence 8. Comparing with a literal
    // checks the text without relying on Cp1251ToUtf8, which the line above uses for its
    // expectation.
    EXPECT_EQ(NameOf(events[2], "target").substr(0, 8), "Пётр");
    // One line per event: the newline in the name is escaped.
    EXPECT_EQ(FileLines(Harness.Config.AuditLog).size(), 3u);
}

TEST(AuditLogTest, AFullDiskIsReportedOnceAndServingGoesOn)
{
    TServerHarness harness;
    // A Linux device that can be opened but fails every write with ENOSPC, so the log is open and
    // still can store nothing.
    harness.Config.AuditLog = "/dev/full";
    harness.Start();
    TRecordingBroker admin;
    // Three logins and three additions all have to succeed although none of their events can be
    // written: a failing audit log must not refuse a request.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(harness.Login(admin), "");
        ASSERT_EQ(harness.ChangeUser(admin, -1, "user" + std::to_string(i), "pw", false), "");
    }
    harness.Stop(); // every exchange is logged once the loops have ended
    const std::string log = harness.Log.Text();
    std::size_t reports = 0;
    for (std::size_t at = log.find("write failed"); at != std::string::npos; at = log.find("write failed", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 1u) << log;
    EXPECT_NE(log.find("audit log /dev/full: write failed: No space left on device"), std::string::npos) << log;
}

TEST(AuditLogTest, SighupReopensTheFileAfterLogrotateRenamedIt)
{
    TTempFolder folder;
    const std::string audit = folder.File("audit.jsonl");
    // A process of its own, because SIGHUP goes to a whole process and would otherwise hit the
    // test program. Port 0 asks the system for a free one.
    TServerProcess server({"--listen", "127.0.0.1:0", "--db", folder.File("users.db"), "--audit-log", audit}, {}, "");
    const std::uint16_t port = server.WaitListening();
    ASSERT_NE(port, 0) << server.Text();
    ASSERT_TRUE(WaitUntil([&] { return FileLines(audit).size() == 1; })); // server_start

    // A rename does not disturb an open file: until it reopens the path, the server would go on
    // writing to what is now audit.jsonl.1.
    std::filesystem::rename(audit, audit + ".1");
    server.Signal(SIGHUP);
    // Reopening by the name creates the file anew.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(audit); }, 10s)) << server.Text();
    RegisterPacketClasses();
    TRecordingBroker stranger;
    stranger.UserName = "nobody";
    // A refused login is enough, as it also writes one event, and that event must land in the new
    // file.
    EXPECT_NE(ExchangeWith(port, stranger, std::make_unique<TLoginPacket>(), 10000), "");
    ASSERT_TRUE(WaitUntil([&] { return FileLines(audit).size() == 1; }, 10s));
    EXPECT_EQ(server.Stop(), 0) << server.Text();

    const std::vector<std::string> old = FileLines(audit + ".1");
    const std::vector<std::string> fresh = FileLines(audit);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(ParseJson(old[0])["event"].Text(), "server_start");
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(ParseJson(fresh.front())["event"].Text(), "login");
    EXPECT_EQ(ParseJson(fresh.back())["event"].Text(), "server_stop");
    // "Terminated" is the system's text for SIGTERM, so the reason tells which signal ended the
    // server.
    EXPECT_EQ(ParseJson(fresh.back())["reason"].Text(), "Terminated");
}

TEST(AuditLogTest, ALineTheDiskCutShortIsTakenBack)
{
    TTempFolder folder;
    const std::string path = folder.File("audit.jsonl");
    std::vector<std::string> warnings;
    TAuditLog audit(path, {"host", {"127.0.0.1:1"}}, [&](const std::string& line) { warnings.push_back(line); });
    // Writes one whole line first. Its size is the mark to which the file must return after the
    // failed writes.
    audit.ServerStarted();
    const auto size = std::filesystem::file_size(path);

    // The file may grow by a few bytes only: the next line is written in part, and the write fails.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit fails with an error instead of ending the
    // test program.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tight = saved;
    // Only the soft limit is lowered, so the process may raise it again without privileges. The
    // next line starts to fit, 40 bytes of it, and the rest is refused.
    tight.rlim_cur = size + 40;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    TRequestReport report;
    report.Kind = TRequestKind::Login;
    report.Outcome = TRequestOutcome::WrongPassword;
    report.TargetName = "someone";
    audit.Request(report, "127.0.0.1:2");
    audit.Request(report, "127.0.0.1:3");
    // The limit holds for the whole process, so it is lifted before any check that could leave the
    // test early and pass it on to later tests.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(std::filesystem::file_size(path), size);

    audit.Request(report, "127.0.0.1:4");
    const std::vector<std::string> lines = FileLines(path);
    // The start and the event from port 4. The two events that failed are lost, not written later,
    // and no fragment of them precedes the new line.
    ASSERT_EQ(lines.size(), 2u) << FileText(path);
    EXPECT_EQ(ParseJson(lines[1])["peer"].Text(), "127.0.0.1:4");
    // One warning for the two failures together and one for the recovery: a change of state is
    // reported, not each lost line.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("write failed"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("written again"), std::string::npos) << warnings[1];
}

TEST(AuditLogTest, APasswordResetFromTheCommandLineIsRecorded)
{
    TTempFolder folder;
    const std::string audit = folder.File("audit.jsonl");
    {
        // Runs once without an audit log to create the database and its first user. The scope ends
        // before the resets use the same file.
        TServerProcess first({"--listen", "127.0.0.1:0", "--db", folder.File("users.db")}, {});
        ASSERT_NE(first.WaitListening(), 0) << first.Text();
        ASSERT_EQ(first.Stop(), 0);
    }
    TServerProcess reset({"--db", folder.File("users.db"), "--reset-password", "admin", "--audit-log", audit}, {},
                         "new-password\n");
    ASSERT_EQ(reset.WaitExit(), 0) << reset.Text();
    // The second process must add to the trail the first one left. The failed reset exits with 1
    // and still records the name it was given.
    TServerProcess unknown({"--db", folder.File("users.db"), "--reset-password", "nobody", "--audit-log", audit}, {},
                           "new-password\n");
    ASSERT_EQ(unknown.WaitExit(), 1) << unknown.Text();

    const std::vector<std::string> lines = FileLines(audit);
    ASSERT_EQ(lines.size(), 2u) << FileText(audit);
    const TJsonValue done = ParseJson(lines[0]);
    EXPECT_EQ(done["event"].Text(), "password_reset");
    EXPECT_EQ(done["outcome"].Text(), "ok");
    EXPECT_EQ(done["target"]["id"].Number(), 1);
    EXPECT_EQ(done["target"]["name"].Text(), "admin");
    const TJsonValue failed = ParseJson(lines[1]);
    EXPECT_EQ(failed["outcome"].Text(), "failed");
    EXPECT_EQ(failed["target"]["name"].Text(), "nobody");
    EXPECT_NE(failed["reason"].Text().find("no user named nobody"), std::string::npos);
    EXPECT_EQ(FileText(audit).find("new-password"), std::string::npos);
}

} // namespace

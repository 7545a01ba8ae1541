// The client window's settings store as the tool reads it, with QSettings pointed at a temporary folder.
#include "admin/ClientSettings.h"
#include "settings/ClientStore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

namespace {

// Checks what ReadClientServer takes from the client's ini file. The fixture points the
// process-wide QSettings paths at a fresh temporary folder, a test may put a file there with
// WriteStore, and the read that follows sees that file or nothing. The redirection has to come
// before the read.
class ClientSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, m_dir.filePath("system"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.filePath("user"));
    }
    void TearDown() override
    {
        // setPath outlives the fixture, so the paths are moved off the folder that is about to be
        // deleted.
        QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, "/nonexistent/kolvane-test/system");
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, "/nonexistent/kolvane-test/user");
    }

    // The client's file in the machine-wide folder, the one a process that may write there reads.
    void WriteStore(const QByteArray& text)
    {
        // QFile doesn't create missing folders, so the path is made first. The file is closed when
        // the function returns, which puts the text on disk before the test reads it.
        QDir().mkpath(m_dir.filePath("system/Kolvane"));
        QFile file(m_dir.filePath("system/Kolvane/KolvaneClient.ini"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    QTemporaryDir m_dir;
};

TEST_F(ClientSettingsTest, ReadsTheServerTheWindowLastUsed)
{
    WriteStore("[General]\nHost=db.example\nPort=9100\nMaxReplyMiB=200\n");
    const TClientServer server = ReadClientServer();
    EXPECT_EQ(server.Host, "db.example");
    EXPECT_EQ(server.Port, 9100);
    EXPECT_EQ(server.MaxReplyMiB, 200);
}

TEST_F(ClientSettingsTest, LeavesOutWhatIsMissingOrMalformed)
{
    WriteStore("[General]\nHost=\nPort=80x\nMaxReplyMiB=0\n");
    const TClientServer server = ReadClientServer();
    EXPECT_EQ(server.Host, std::nullopt);
    EXPECT_EQ(server.Port, std::nullopt);
    EXPECT_EQ(server.MaxReplyMiB, std::nullopt);
}

// The tool finds the server where the window keeps it.
TEST_F(ClientSettingsTest, ReadsWhatTheWindowWrote)
{
    SaveServerSettings({"db.example", 9100, true, 200});
    const TClientServer server = ReadClientServer();
    EXPECT_EQ(server.Host, "db.example");
    EXPECT_EQ(server.Port, 9100);
    EXPECT_EQ(server.MaxReplyMiB, 200);
}

TEST_F(ClientSettingsTest, NoStoreGivesNothing)
{
    // No WriteStore call here, so both redirected folders are still empty.
    const TClientServer server = ReadClientServer();
    EXPECT_EQ(server.Host, std::nullopt);
    EXPECT_EQ(server.Port, std::nullopt);
}

} // namespace

/*
 * Redirects QSettings' INI paths into subfolders of a temporary folder for as long as an object
 * lives. The paths are global to the process and affect only QSettings objects created afterwards,
 * so create this first and keep one instance at a time.
 */
#include "tests/platform/gui/TempSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {

void SetPaths(const QString& machine, const QString& user)
{
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, machine);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, user);
}

} // namespace

TTempSettings::TTempSettings()
{
    SetPaths(MachineDir(), UserDir());
}

TTempSettings::~TTempSettings()
{
    // Runs before m_dir is destroyed, so the paths have moved away by the time the folder is
    // removed.
    SetPaths(QStringLiteral("/nonexistent/kolvane-test/system"), QStringLiteral("/nonexistent/kolvane-test/user"));
}

QString TTempSettings::MachineDir() const
{
    return m_dir.filePath(QStringLiteral("system"));
}

QString TTempSettings::UserDir() const
{
    return m_dir.filePath(QStringLiteral("user"));
}

QString TTempSettings::MachineFile() const
{
    return MachineDir() + QStringLiteral("/Kolvane/KolvaneClient.ini");
}

QString TTempSettings::UserFile() const
{
    return UserDir() + QStringLiteral("/Kolvane/KolvaneClient.ini");
}

void TTempSettings::WriteText(const QString& file, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile out(file);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        out.write(text);
    }
}

QByteArray TTempSettings::ReadText(const QString& file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        return {};
    }
    return in.readAll();
}

void TTempSettings::MakeUnwritable()
{
    const QString blocker = m_dir.filePath(QStringLiteral("blocker"));
    WriteText(blocker, "a file, not a folder");
    // MachineFile() and UserFile() still name the earlier folders after this; only QSettings is
    // redirected.
    SetPaths(blocker + QStringLiteral("/system"), blocker + QStringLiteral("/user"));
}

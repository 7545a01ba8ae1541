/*
 * Keeps texts in a QSettings store named by a backslash-separated key path. Opening a key splits
 * the path, picks the machine-wide or the user's store and enters the group; reads, writes and
 * deletions then work on that one store until it is closed or another key is opened. Names and
 * values change between Windows-1251 and Unicode at this boundary. With no key open, reads come
 * back empty, while writes and deletions raise an exception.
 */
#include "platform/gui/Registry.h"

#include "platform/gui/GuiText.h"

#include <QSettings>
#include <QStringList>

namespace {

#ifdef Q_OS_WIN
constexpr QSettings::Format StoreFormat = QSettings::NativeFormat;
#else
constexpr QSettings::Format StoreFormat = QSettings::IniFormat;
#endif

struct TKeyPath
{
    QString Organisation;
    QString Application;
    QString Group; // "a/b" for deeper keys, empty for the application's own key
};

// Empty parts are skipped, so doubled or leading backslashes make no difference.
// "Software\Org\App\A\B" gives "Org", "App" and the group "A/B"; fewer than three parts fail and
// leave the path as it was.
bool ParseKey(std::string_view key, TKeyPath& path)
{
    QStringList parts = FromCp1251(key).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    if (parts.size() < 3 || parts[0].compare(QLatin1String("Software"), Qt::CaseInsensitive) != 0) {
        return false;
    }
    path.Organisation = parts[1];
    path.Application = parts[2];
    path.Group = parts.mid(3).join(QLatin1Char('/'));
    return true;
}

std::unique_ptr<QSettings> OpenStore(QSettings::Scope scope, const TKeyPath& path)
{
    auto settings = std::make_unique<QSettings>(StoreFormat, scope, path.Organisation, path.Application);
    // Lets the user's copy show machine-wide values it does not hold itself; writes still go to
    // the user's copy.
    settings->setFallbacksEnabled(scope == QSettings::UserScope);
    if (settings->status() != QSettings::NoError || !settings->isWritable()) {
        return nullptr;
    }
    return settings;
}

} // namespace

TRegistry::TRegistry() = default;

TRegistry::~TRegistry()
{
    CloseKey();
}

bool TRegistry::OpenKey(std::string_view key, bool canCreate)
{
    CloseKey();
    TKeyPath path;
    if (!ParseKey(key, path)) {
        return false;
    }
    std::unique_ptr<QSettings> settings;
    if (RootKey == TRootKey::HKEY_CURRENT_USER) {
        // Built here and not by OpenStore, which would turn the machine-wide fallback on for the
        // user scope.
        settings = std::make_unique<QSettings>(StoreFormat, QSettings::UserScope, path.Organisation, path.Application);
        settings->setFallbacksEnabled(false);
        if (settings->status() != QSettings::NoError || !settings->isWritable()) {
            return false;
        }
    } else {
        settings = OpenStore(QSettings::SystemScope, path);
    }
    if (!settings) {
        settings = OpenStore(QSettings::UserScope, path);
    }
    if (!settings) {
        return false;
    }
    if (!path.Group.isEmpty()) {
        settings->beginGroup(path.Group);
    }
    // Tested after entering the group, so the key itself must hold a value or a subgroup; an empty
    // one counts as missing.
    if (!canCreate && settings->childKeys().isEmpty() && settings->childGroups().isEmpty()) {
        return false;
    }
    m_settings = std::move(settings);
    return true;
}

void TRegistry::CloseKey()
{
    if (m_settings) {
        m_settings->sync();
        m_settings.reset();
    }
}

bool TRegistry::ValueExists(std::string_view name) const
{
    return m_settings && m_settings->contains(FromCp1251(name));
}

std::string TRegistry::ReadString(std::string_view name) const
{
    if (!ValueExists(name)) {
        return {};
    }
    const QVariant value = m_settings->value(FromCp1251(name));
    if (value.typeId() != QMetaType::QString) {
        throw ERegistryException(Format(SInvalidRegType, std::string(name).c_str()));
    }
    return ToCp1251(value.toString());
}

void TRegistry::WriteString(std::string_view name, std::string_view value)
{
    if (m_settings) {
        m_settings->setValue(FromCp1251(name), FromCp1251(value));
        // Writes through at once, so that a refusal shows in the status checked below and not
        // first when the key is closed.
        m_settings->sync();
    }
    if (!m_settings || m_settings->status() != QSettings::NoError) {
        throw ERegistryException(Format(SRegSetDataFailed, std::string(name).c_str()));
    }
}

void TRegistry::DeleteValue(std::string_view name)
{
    if (m_settings) {
        m_settings->remove(FromCp1251(name));
        m_settings->sync();
    }
    if (!m_settings || m_settings->status() != QSettings::NoError) {
        throw ERegistryException(Format(SRegSetDataFailed, std::string(name).c_str()));
    }
}

std::vector<std::string> TRegistry::GetValueNames() const
{
    std::vector<std::string> names;
    if (m_settings) {
        for (const QString& name : m_settings->childKeys()) {
            names.push_back(ToCp1251(name));
        }
    }
    return names;
}

/*
 * Decides whether a server certificate is accepted by comparing its fingerprint with the one kept
 * in the registry for its host and port. WindowTrustCheck builds the check that a TLS exchange
 * calls: it looks the fingerprint up, asks the user when there is none, and stores a yes.
 * KeptCertificates and ForgetCertificate list and delete entries of the same registry group. A
 * user's entry hides the machine's for the same host and port, in the check as in the list.
 * Registry exceptions do not leave these functions, while a refusal leaves the check as
 * ESocketError.
 */
#include "platform/gui/KnownCertificates.h"

#include "platform/Cp1251.h"
#include "platform/Sockets.h"
#include "platform/gui/Forms.h"
#include "platform/gui/Registry.h"

#include <algorithm>
#include <map>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace {

// Reads one kept fingerprint; "" when none or the store is unreadable.
std::string ReadKept(TRootKey root, const std::string& key, const std::string& hostPort)
{
    try {
        TRegistry registry;
        registry.RootKey = root;
        if (!registry.OpenKey(key, false) || !registry.ValueExists(hostPort)) {
            return {};
        }
        return registry.ReadString(hostPort);
    } catch (const Exception&) {
        return {}; // a value of another type: as none
    }
}

// The fingerprints of one root, by "host:port"; the machine's root also gives what a user's copy of its store
// holds.
std::map<std::string, std::string> ReadAll(TRootKey root, const std::string& key)
{
    // Declared outside the try block, so entries read before an exception are still returned.
    std::map<std::string, std::string> kept;
    try {
        TRegistry registry;
        registry.RootKey = root;
        if (!registry.OpenKey(key, false)) {
            return kept;
        }
        for (const std::string& hostPort : registry.GetValueNames()) {
            const std::string fingerprint = NormalizeFingerprint(registry.ReadString(hostPort));
            // A value that normalizes to nothing counts as not kept, the same as in
            // KeptFingerprint.
            if (!fingerprint.empty()) {
                kept[hostPort] = fingerprint;
            }
        }
    } catch (const Exception&) {
        // A value of another type: what was read so far.
    }
    return kept;
}

std::string KeptFingerprint(const std::string& key, const std::string& hostPort)
{
    // Normalized before the emptiness test, so a user's value that yields no fingerprint falls
    // through to the machine's instead of hiding it.
    const std::string own = NormalizeFingerprint(ReadKept(TRootKey::HKEY_CURRENT_USER, key, hostPort));
    return own.empty() ? NormalizeFingerprint(ReadKept(TRootKey::HKEY_LOCAL_MACHINE, key, hostPort)) : own;
}

} // namespace

// The check, the list and the deletion all take their key from here, which keeps them on the same
// group.
std::string TrustedCertificatesKey(const std::string& settingsKey)
{
    return settingsKey + "\\TrustedCertificates";
}

std::string TrustQuestionText(const TTlsPeer& peer)
{
    const QString where = QString::fromStdString(HostPortKey(peer.Host, peer.Port));
    // Both arguments go into one arg() call, which substitutes them in a single pass: a "%2"
    // inside the host text would not be taken for a placeholder. The host fills both places marked
    // %1.
    return QStringLiteral("Сертификат сервера %1 не подтверждён известным центром сертификации.\n\n"
                          "Отпечаток SHA-256:\n%2\n\n"
                          "Сверьте его с отпечатком, который показывает на сервере команда "
                          "«kolvane-server --print-fingerprint» (с теми же параметрами TLS, что у сервера). "
                          "Доверять этому сертификату для %1?")
        .arg(where, QString::fromStdString(peer.Fingerprint))
        .toStdString();
}

bool AskTrustCertificate(const TTlsPeer& peer)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Сертификат сервера"),
                    QString::fromStdString(TrustQuestionText(peer)), QMessageBox::NoButton,
                    QApplication::activeWindow());
    box.setObjectName(QStringLiteral("TrustCertificateBox"));
    box.setWindowModality(Qt::ApplicationModal);
    QPushButton* yes = box.addButton(QStringLiteral("&Да"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("&Нет"), QMessageBox::NoRole);
    // Enter, Esc and closing the box all lead to "Нет"; trust takes a deliberate choice of the
    // other button.
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    {
        const TCursorPause normalCursor; // the exchange's wait cursor is not for the question
        box.exec();
    }
    // With custom buttons the value exec() returns is not a standard button code, so the clicked
    // button itself is compared.
    return box.clickedButton() == yes;
}

TTlsTrustCheck WindowTrustCheck(const std::string& settingsKey)
{
    const std::string key = TrustedCertificatesKey(settingsKey);
    // The key is captured by value because the returned function outlives this call and its local
    // variables.
    return [key](const TTlsPeer& peer) {
        const std::string hostPort = HostPortKey(peer.Host, peer.Port);
        const std::string kept = KeptFingerprint(key, hostPort);
        if (!kept.empty()) {
            // An exact text comparison: the kept side is normalized, so peer.Fingerprint has to
            // arrive in that same form.
            if (kept == peer.Fingerprint) {
                return TTlsTrust::Trusted;
            }
            // Thrown before the question can be reached, so a changed certificate cannot be
            // accepted with a quick yes; the old entry has to be forgotten first.
            throw ESocketError(Utf8ToCp1251(
                QStringLiteral("ВНИМАНИЕ: сертификат сервера %1 изменился, соединение отклонено.\n\n"
                               "Доверенный отпечаток SHA-256:\n%2\n\nСервер предъявил:\n%3\n\n"
                               "Возможно, соединение кто-то перехватывает. Если сертификат сервера заменили "
                               "намеренно, сверьте новый отпечаток с тем, что показывает на сервере команда "
                               "«kolvane-server --print-fingerprint», затем забудьте старый в окне "
                               "«Доверенные сертификаты» (меню «Сервис») и войдите снова.")
                    .arg(QString::fromStdString(hostPort), QString::fromStdString(kept),
                         QString::fromStdString(peer.Fingerprint))
                    .toStdString()));
        }
        if (!AskTrustCertificate(peer)) {
            throw ESocketError(""); // declined: nothing to tell
        }
        try {
            TRegistry registry;
            registry.RootKey = TRootKey::HKEY_CURRENT_USER;
            // When the key does not open, the answer goes unsaved just as after an exception, and
            // the connection still proceeds.
            if (registry.OpenKey(key, true)) {
                registry.WriteString(hostPort, peer.Fingerprint);
            }
        } catch (const Exception&) {
            // Trusted for this connection; the question comes again next time.
        }
        // Differs from the Trusted result above in that the user has just agreed; returned whether
        // or not the fingerprint could be stored.
        return TTlsTrust::TrustedNow;
    };
}

std::vector<TKeptCertificate> KeptCertificates(const std::string& settingsKey)
{
    const std::string key = TrustedCertificatesKey(settingsKey);
    std::vector<TKeptCertificate> kept;
    const std::map<std::string, std::string> own = ReadAll(TRootKey::HKEY_CURRENT_USER, key);
    for (const auto& [hostPort, fingerprint] : own) {
        kept.push_back({hostPort, fingerprint, false});
    }
    for (const auto& [hostPort, fingerprint] : ReadAll(TRootKey::HKEY_LOCAL_MACHINE, key)) {
        // With "a:1" in both roots and "b:2" only in the machine's, the list holds the user's
        // "a:1" and then "b:2" marked as Machine.
        if (!own.contains(hostPort)) {
            kept.push_back({hostPort, fingerprint, true});
        }
    }
    return kept;
}

bool ForgetCertificate(const std::string& settingsKey, const TKeptCertificate& certificate)
{
    const std::string key = TrustedCertificatesKey(settingsKey);
    // Only the root the entry was listed from is changed. After a user's entry goes, a machine
    // entry for the same host and port decides again.
    const TRootKey root = certificate.Machine ? TRootKey::HKEY_LOCAL_MACHINE : TRootKey::HKEY_CURRENT_USER;
    try {
        TRegistry registry;
        registry.RootKey = root;
        if (registry.OpenKey(key, false)) {
            registry.DeleteValue(certificate.HostPort);
        }
    } catch (const Exception&) {
        return false;
    }
    // The outcome is judged by reading the root again, not by what DeleteValue reports; an entry
    // that was already gone counts as forgotten.
    return ReadAll(root, key).count(certificate.HostPort) == 0;
}

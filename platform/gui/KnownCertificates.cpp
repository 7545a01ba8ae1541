/*
 * Keeps accepted certificate fingerprints in the registry and asks the user about certificates.
 * WindowTrustCheck hands three callbacks to TrustOnFirstUse: one looks up the fingerprint for a
 * host and port, one stores it, one shows the question. The question itself stores nothing; it
 * only returns the answer.
 */
#include "platform/gui/KnownCertificates.h"

#include "platform/gui/Forms.h"
#include "platform/gui/Registry.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

std::string TrustedCertificatesKey(const std::string& settingsKey)
{
    return settingsKey + "\\TrustedCertificates";
}

bool AskTrustCertificate(const TTlsPeer& peer)
{
    const QString where = QString::fromStdString(HostPortKey(peer.Host, peer.Port));
    // The two-argument arg() fills both places of %1 and replaces in one pass, so a percent sign
    // in the host text is not taken for a marker.
    const QString text = QStringLiteral("Сертификат сервера %1 не подтверждён известным центром сертификации.\n\n"
                                        "Отпечаток SHA-256:\n%2\n\n"
                                        "Сверьте его с отпечатком, который вывел сервер при первом запуске. "
                                        "Доверять этому сертификату для %1?")
                             .arg(where, QString::fromStdString(peer.Fingerprint));
    QMessageBox box(QMessageBox::Warning, QStringLiteral("TLS"), text, QMessageBox::NoButton,
                    QApplication::activeWindow());
    box.setObjectName(QStringLiteral("TrustCertificateBox"));
    box.setWindowModality(Qt::ApplicationModal);
    QPushButton* yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
    // Enter and Esc both fall on No, so a key pressed by reflex declines.
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    {
        const TCursorPause normalCursor; // the exchange's wait cursor is not for the question
        box.exec();
    }
    return box.clickedButton() == yes;
}

TTlsTrustCheck WindowTrustCheck(const std::string& settingsKey)
{
    const std::string key = TrustedCertificatesKey(settingsKey);
    TKnownCertificates known;
    // The callbacks outlive this call, so they hold key by copy. An empty string means that no
    // fingerprint is kept for this host and port.
    known.Load = [key](const std::string& hostPort) {
        TRegistry registry;
        if (!registry.OpenKey(key, false) || !registry.ValueExists(hostPort)) {
            return std::string();
        }
        return registry.ReadString(hostPort);
    };
    known.Save = [key](const std::string& hostPort, const std::string& fingerprint) {
        TRegistry registry;
        if (registry.OpenKey(key, true)) {
            registry.WriteString(hostPort, fingerprint);
        }
    };
    known.Ask = AskTrustCertificate;
    return TrustOnFirstUse(std::move(known));
}

// TLS in the window: what a connection fault of TLS means for the user, in Russian with what to do, and the dialog
// that shows the trusted server certificates and forgets them.
#pragma once

#include <cstdint>
#include <string>

#include <QDialog>

class ESocketError;
class QPushButton;
class TTlsClientSocket;
class TListView;

// Whether a TLS server answers at host:port within `timeoutMs` (a handshake on a fresh connection, certificate
// not checked, nothing kept from it).
bool SpeaksTls(const std::string& host, std::int32_t port, std::uint32_t timeoutMs);

// The message (Windows-1251) for a failure of an exchange on `socket`: a TLS handshake that met no TLS, and a plain
// exchange cut off by a server that speaks TLS there (asked with SpeaksTls within `probeMs`), each say what to do;
// any other failure keeps its own message.
std::string ConnectionFaultText(const ESocketError& error, const TTlsClientSocket& socket, std::uint32_t probeMs);

// "Доверенные сертификаты": the kept fingerprints (server, fingerprint, for whom) of the settings key; "Забыть"
// forgets the selected ones after a question, "Закрыть" (Esc) closes.
class TCertificatesForm : public QDialog
{
    Q_OBJECT

public:
    explicit TCertificatesForm(const std::string& settingsKey, QWidget* parent = nullptr);

    TListView* ListView1 = nullptr;
    QPushButton* Button1 = nullptr; // "Забыть"
    QPushButton* Button2 = nullptr; // "Закрыть"

public slots:
    void Fill();
    void Forget();

private:
    std::string m_settingsKey;
};

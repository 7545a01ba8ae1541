/*
 * Words a failed connection for the user when one side speaks TLS and the other does not, and lets
 * the user drop server certificates kept under a settings key. ConnectionFaultText picks the
 * message and, for a plain connection, may run SpeaksTls, which opens a second connection to find
 * out. The dialog holds no certificate records of its own: Fill and Forget each read them again
 * through KeptCertificates. Forget finds its records by the captions Fill put in the list, so both
 * must use the same host:port text.
 */
#include "client/CertificatesUnit.h"

#include "platform/Cp1251.h"
#include "platform/gui/Dialogs.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiText.h"
#include "platform/gui/KnownCertificates.h"
#include "platform/gui/ListView.h"
#include "platform/tls/TlsSocket.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

std::string Text(const QString& text)
{
    return Utf8ToCp1251(text.toStdString());
}

} // namespace

// The handshake's outcome is the answer: a failure to create the context, connect or finish the
// handshake throws an Exception, which becomes false. The Trust callback accepts whatever
// certificate comes, so a server whose certificate is unknown still counts as speaking TLS.
bool SpeaksTls(const std::string& host, std::int32_t port, std::uint32_t timeoutMs)
{
    TTlsClientSocket probe;
    probe.Host = host;
    probe.Port = port;
    probe.Tls = true;
    // A context of its own: no session of this unchecked handshake is kept for the real connections.
    probe.TlsOptions.Trust = [](const TTlsPeer&) { return TTlsTrust::Trusted; };
    try {
        probe.TlsOptions.Context = std::make_shared<TTlsClientContext>();
        probe.Open();
        probe.StartChannel(timeoutMs);
    } catch (const Exception&) {
        return false;
    }
    return true;
}

std::string ConnectionFaultText(const ESocketError& error, const TTlsClientSocket& socket, std::uint32_t probeMs)
{
    const QString where = QString::fromStdString(HostPortKey(Cp1251ToUtf8(socket.Host), socket.Port));
    if (socket.Tls && error.Fault() == TSocketFault::NotTls) {
        return Text(QStringLiteral("Сервер %1 не отвечает по TLS: похоже, на этом порту он принимает обычные "
                                   "соединения. Снимите флажок «TLS» или укажите порт TLS сервера.")
                        .arg(where));
    }
    // The probe stands last because it makes a new connection and can hold the caller for the
    // timeout. An empty message, which callers use for a silent failure, skips it and is returned
    // empty.
    if (!socket.Tls && !error.Message().empty() && SpeaksTls(socket.Host, socket.Port, probeMs)) {
        return Text(QStringLiteral("Сервер %1 принимает на этом порту только соединения TLS. Отметьте флажок "
                                   "«TLS» и войдите снова.")
                        .arg(where));
    }
    return error.Message();
}

TCertificatesForm::TCertificatesForm(const std::string& settingsKey, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_settingsKey(settingsKey)
{
    setObjectName(QStringLiteral("CertificatesForm"));
    setWindowTitle(QStringLiteral("Доверенные сертификаты"));
    setFont(DesignFont());
    auto* label = new QLabel(QStringLiteral("&Серверы, чьим сертификатам вы доверяете:"), this);
    label->setObjectName(QStringLiteral("Label1"));
    ListView1 = new TListView(this);
    ListView1->setObjectName(QStringLiteral("ListView1"));
    ListView1->SetColumns({{QStringLiteral("Сервер"), 150},
                           {QStringLiteral("Отпечаток SHA-256"), 540},
                           {QStringLiteral("Для кого"), 110}});
    ListView1->setAccessibleDescription(QStringLiteral("Сервер, отпечаток SHA-256 его сертификата и для кого он "
                                                       "сохранён"));
    label->setBuddy(ListView1);
    Button1 = new QPushButton(QStringLiteral("&Забыть"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setToolTip(QStringLiteral("Забыть выбранные сертификаты: при следующем соединении с сервером "
                                       "отпечаток будет запрошен снова (Delete)"));
    Button1->setAccessibleDescription(Button1->toolTip());
    Button2 = new QPushButton(QStringLiteral("Закрыть"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setToolTip(QStringLiteral("Закрыть окно (Esc)"));
    Button2->setAccessibleDescription(Button2->toolTip());
    // Makes Enter close the dialog by default rather than forget a certificate.
    Button2->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(ListView1);
    layout->addLayout(buttons);
    resize(820, 260);

    auto* forgetKey = new QAction(this);
    forgetKey->setShortcut(QKeySequence(Qt::Key_Delete));
    // Delete works only while the list itself has the focus, which is why the action is added to
    // the list and not to the dialog.
    forgetKey->setShortcutContext(Qt::WidgetShortcut);
    ListView1->addAction(forgetKey);
    connect(forgetKey, &QAction::triggered, this, &TCertificatesForm::Forget);
    connect(Button1, &QPushButton::clicked, this, &TCertificatesForm::Forget);
    connect(Button2, &QPushButton::clicked, this, &QDialog::accept);
    // The connection belongs to the list's present selection model; giving the view another model
    // later would replace that object and leave the button without updates.
    connect(ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { Button1->setEnabled(!ListView1->SelectedRows().isEmpty()); });
    Fill();
}

void TCertificatesForm::Fill()
{
    std::vector<TListItem> rows;
    for (const TKeptCertificate& kept : KeptCertificates(m_settingsKey)) {
        rows.push_back({FromCp1251(kept.HostPort),
                        {QString::fromStdString(kept.Fingerprint),
                         kept.Machine ? QStringLiteral("все пользователи") : QStringLiteral("вы")},
                        -1});
    }
    ListView1->Items().SetRows(std::move(rows));
    // After a refill that leaves nothing selected, the first row is taken, so the button and
    // Delete have a target whenever the list has rows.
    if (ListView1->Items().Count() > 0 && ListView1->SelectedRows().isEmpty()) {
        ListView1->SetItemIndex(0);
    }
    // Set here as well as in the selection handler: with no rows at the first fill the selection
    // never changes, no signal comes, and the button would stay enabled.
    Button1->setEnabled(!ListView1->SelectedRows().isEmpty());
}

void TCertificatesForm::Forget()
{
    const QList<int> rows = ListView1->SelectedRows();
    // The Delete key calls this slot directly, whatever the button's state, so an empty selection
    // must be handled here.
    if (rows.isEmpty()) {
        return;
    }
    const std::vector<TKeptCertificate> kept = KeptCertificates(m_settingsKey);
    QStringList names;
    for (int row : rows) {
        names.append(ListView1->Items().Item(row).Caption);
    }
    if (!ConfirmBox(QStringLiteral("Забыть сертификат сервера %1? При следующем соединении с ним отпечаток будет "
                                   "запрошен снова.")
                        .arg(names.join(QStringLiteral(", "))))) {
        return;
    }
    QStringList stayed;
    for (int row : rows) {
        const std::string hostPort = ToCp1251(ListView1->Items().Item(row).Caption);
        // No break after a match: if a server has one record for the user and one for the machine,
        // selecting either row tries to forget both. A refused record is noted and the loop goes
        // on with the rest.
        for (const TKeptCertificate& certificate : kept) {
            if (certificate.HostPort == hostPort && !ForgetCertificate(m_settingsKey, certificate)) {
                stayed.append(FromCp1251(hostPort));
            }
        }
    }
    // Refilled only now, since the row numbers and captions used above refer to the old contents,
    // and before the error box, so the list behind it already shows what remains.
    Fill();
    if (!stayed.isEmpty()) {
        ErrorBox(QStringLiteral("Не удалось забыть сертификат сервера %1: он сохранён для всех пользователей "
                                "компьютера, и изменить это может только администратор.")
                     .arg(stayed.join(QStringLiteral(", "))));
    }
}

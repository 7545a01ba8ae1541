/*
 * Gives the client's tests a controlled start and end, and a ready window to work on. init()
 * creates the temporary store before it resets the global server settings; a case then takes a
 * window from ShownForm() or OpenForm(), may fill it with LogInLocally(), and cleanup() destroys
 * the owned window before the store. A window taken from ShownForm() belongs to the case and must
 * be gone before cleanup() runs.
 */
#include "tests/client/ClientTestBase.h"

#include "client/ClientMainUnit.h"
#include "tests/support/TestRecords.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>

QStringList ItemColumn(const TListView* view, int column)
{
    QStringList texts;
    for (int row = 0; row < view->Items().Count(); ++row) {
        const TListItem& item = view->Items().Item(row);
        // Sub-items start at column 1, so column 2 reads SubItems[1]; a row with too few of them
        // yields an empty text.
        texts.append(column == 0 ? item.Caption : item.SubItems.value(column - 1));
    }
    return texts;
}

TModalAnswer::TAction ReadNameAndCancel(QString& shownName)
{
    return Steps({[&shownName](QWidget* dialog) { shownName = dialog->findChild<QLineEdit*>("Edit1")->text(); },
                  ClickButton(QStringLiteral("Отмена"))});
}

TClientTestBase::TClientTestBase() = default;
TClientTestBase::~TClientTestBase() = default;

void TClientTestBase::init()
{
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
    m_store = std::make_unique<TTempSettings>();
    Host = DefaultHost;
    Port = DefaultPort;
    MaxReplyMiB = DefaultMaxReplyMiB;
}

void TClientTestBase::cleanup()
{
    // Done first, so that whatever the window does on its way out still meets the temporary store.
    m_form.reset();
    // Windows' helpers (a completer's popup) go by deferred deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
    QVERIFY(ClientMainForm == nullptr);
    QVERIFY(QApplication::overrideCursor() == nullptr);
    m_store.reset();
}

std::unique_ptr<TClientMainForm> TClientTestBase::ShownForm(int exchangeTimeout)
{
    auto form = std::make_unique<TClientMainForm>();
    if (exchangeTimeout > 0) {
        form->ExchangeOptions.Timeout = exchangeTimeout;
        form->ExchangeOptions.FirstWait = exchangeTimeout;
    }
    // A run's progress dialog only where a case asks for it: however slow the machine, no other case meets one.
    form->ProgressDelayMs = 3600000;
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get())) {
        return nullptr;
    }
    return form;
}

TClientMainForm* TClientTestBase::OpenForm(int exchangeTimeout)
{
    // A second call builds the new window before the old one is destroyed.
    m_form = ShownForm(exchangeTimeout);
    return m_form.get();
}

void TClientTestBase::LogInLocally(TClientMainForm& form)
{
    TClientBroker& broker = *form.Broker;
    broker.Sign = "S1";
    TLoginPacket login;
    login.UserName = "Admin";
    broker.DoLogin(login);
    TActiveUserPacket sessions;
    // Both sessions have ID 1, so a test has to tell them apart by Session.
    AddSessions(sessions.Users, {{.ID = 1, .Name = "Admin", .Session = "A1B2", .Computer = "Admin"},
                                 {.ID = 1, .Name = "ivanov", .Session = "C3D4", .Computer = "ivanov"}});
    broker.DoActiveUsers(sessions);
    TRegUserPacket users;
    AddUsers(users.Users, {{.ID = 1, .Name = "Admin"}, {.ID = 7, .Name = "ivanov"}});
    broker.DoRegUsers(users);
}

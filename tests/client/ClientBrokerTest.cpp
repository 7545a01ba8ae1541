// The window's broker: the login prompt, the caption and control states of login and logout, and how the
// sessions and users replies fill the two lists and the user cache.
#include "client/ClientMainUnit.h"
#include "platform/Cp1251.h"
#include "platform/SystemInfo.h"
#include "tests/client/ClientTestBase.h"
#include "tests/platform/gui/ModalAnswer.h"
#include "tests/support/TestRecords.h"

#include <limits>
#include <utility>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// The caption comes first, so SubItems[i] is found at index i + 1: in a sessions row, value(1) is
// SubItems[0], the session. It reads Items() directly, while ShownColumn goes through the view's
// model.
QStringList Row(const TListView* view, int row)
{
    const TListItem& item = view->Items().Item(row);
    return QStringList{item.Caption} + item.SubItems;
}

// One column of the list as shown (sorted and filtered), top to bottom.
QStringList ShownColumn(const TListView* view, int column)
{
    QStringList texts;
    // rowCount() of the view's model leaves out the rows the filter hides, so a filter that
    // matches nothing gives an empty list.
    for (int row = 0; row < view->model()->rowCount(); ++row) {
        texts.append(view->model()->index(row, column).data().toString());
    }
    return texts;
}

// Admin's one session and Admin alone in the users list.
void FillAdminOnly(TClientBroker& broker)
{
    // Tests that expect empty lists start from here: with one row in each list, a later count of 0
    // proves that something cleared them.
    TActiveUserPacket sessions;
    sessions.Users.Add(SessionRecord({.ID = 1, .Name = "Admin", .Admin = true, .Session = "S", .Computer = "PC"}));
    broker.DoActiveUsers(sessions);
    TRegUserPacket users;
    users.Users.Add(UserRecord({.ID = 1, .Name = "Admin", .Admin = true}));
    broker.DoRegUsers(users);
}

// Four sessions whose columns sort differently by value and by text; with `pastMidnight` a fifth whose Time is two
// days and an hour and a half: it shows, and sorts as, 01:30:00.
void FillSessions(TClientBroker& broker, bool withNegative = false, bool pastMidnight = false)
{
    // Time is in milliseconds: 9000000 is 9000 seconds, or 2.5 hours. The order of the Add calls
    // is the row number, so S-a is row 1 and S-d row 4.
    TActiveUserPacket reply;
    reply.Users.Add(SessionRecord(
        {.ID = 1, .Name = "Ёлкин", .Session = "S-a", .Time = 36000000, .Web = true, .Computer = "PC-9"})); // 10:00:00
    reply.Users.Add(SessionRecord(
        {.ID = 2, .Name = "admin", .Admin = true, .Session = "S-b", .Time = 9000000, .Computer = "PC-10"})); // 02:30:00
    reply.Users.Add(SessionRecord({.ID = 3,
                                   .Name = "Петрова",
                                   .Session = "S-c",
                                   .Time = 86399999,
                                   .Web = true,
                                   .Computer = "pc-100"})); // 23:59:59
    reply.Users.Add(SessionRecord(
        {.ID = 4, .Name = "елена", .Session = "S-d", .Time = 3723000, .Computer = "ПК-ОТДЕЛ"})); // 01:02:03
    // An optional record is added after the fixed four, so their row numbers stay 1 to 4 whichever
    // flag is set.
    if (pastMidnight) {
        reply.Users.Add(SessionRecord({.ID = 6,
                                       .Name = "ночной",
                                       .Session = "S-f",
                                       .Time = 2 * 86400000 + 5400000,
                                       .Computer = "PC-6"})); // 01:30:00
    }
    // -61000 ms is -61 s: 0 hours, -1 minute and -1 second, each part written with its own sign.
    if (withNegative) {
        reply.Users.Add(
            SessionRecord({.ID = 5, .Name = "z", .Session = "S-e", .Time = -61000, .Computer = "z"})); // 00:-01:-01
    }
    broker.DoActiveUsers(reply);
}

// Captions in the order the items were added; any sort or filter of the view is not applied.
QStringList Captions(const TListView* view)
{
    QStringList captions;
    for (int row = 0; row < view->Items().Count(); ++row) {
        captions.append(view->Items().Item(row).Caption);
    }
    return captions;
}

// Enabled state of every control the broker switches, by name.
QMap<QString, bool> ControlStates(TClientMainForm& form)
{
    // Keyed by object name, so two snapshots compare equal whatever order the controls were
    // visited in. isEnabled() gives the effective state: a control inside a disabled parent counts
    // as disabled.
    QMap<QString, bool> states;
    for (QWidget* control :
         std::initializer_list<QWidget*>{form.Button1, form.Button2, form.Button3, form.Button4, form.Button5,
                                         form.Button6, form.Button7, form.ListView1, form.ListView2, form.Label1,
                                         form.Label2, form.Label3, form.Label4, form.Edit1, form.Edit2}) {
        states.insert(control->objectName(), control->isEnabled());
    }
    return states;
}

// The counterpart of ControlStates: ten controls that work while logged in and five that work
// while logged out, always opposite. The maps are compared whole, so both functions must name the
// same fifteen controls; adding one to a single function fails the login and logout tests.
QMap<QString, bool> ExpectedStates(bool loggedIn)
{
    QMap<QString, bool> states;
    for (const char* name : {"Button2", "Button3", "Button4", "Button5", "Button6", "Button7", "ListView1", "ListView2",
                             "Label1", "Label2"}) {
        states.insert(QLatin1String(name), loggedIn);
    }
    for (const char* name : {"Button1", "Edit1", "Edit2", "Label3", "Label4"}) {
        states.insert(QLatin1String(name), !loggedIn);
    }
    return states;
}

} // namespace

// Qt Test runs each private slot as a test, except init, initTestCase and the _data slots, which
// feed the test of the same name. Most tests hand a packet straight to the broker of a freshly
// opened form and then read the form's controls, so no reply has to come over a connection.
class TClientBrokerTest : public TClientTestBase
{
    Q_OBJECT

private slots:
    // Native dialogs are not Qt widgets, so a test could not find their fields and buttons by
    // name. Qt's own dialogs keep them within reach.
    void initTestCase() { QApplication::setAttribute(Qt::AA_DontUseNativeDialogs); }
    // Qt Test calls this before every test and again for every data row, so no row sees the lists
    // or the cache of the one before.
    void init();

    void timeText_data();
    void timeText();
    void sessionsRowsAreNumberedWhateverTheIDs();
    void sessionRowShowsRightsWebAndImage_data();
    void sessionRowShowsRightsWebAndImage();
    void usersRowsAreCaptionedByID();
    void listsFillInOneUpdate();
    void columnsSortByValueOrCollation_data();
    void columnsSortByValueOrCollation();
    void sessionsSelectionFollowsItsSessionOverRefresh();
    void currentRowKeepsItsRecordWithSeveralSelected();
    void usersFilterMatchesIDsTypedAsNumbers_data();
    void usersFilterMatchesIDsTypedAsNumbers();
    void filterMatchesWhatTheCellsShow_data();
    void filterMatchesWhatTheCellsShow();
    void emptyRepliesEmptyListsAndCache();
    void loginSetsCaptionAndLoggedInStates();
    void logoutSetsPlainCaptionAndKeepsCache();
    void authorizeFillsLoginFromPrompt_data();
    void authorizeFillsLoginFromPrompt();
    void authorizeCancelAborts_data();
    void authorizeCancelAborts();

private:
    // Set anew by init; nothing in this class deletes it.
    TClientMainForm* m_form = nullptr;
};

void TClientBrokerTest::init()
{
    // This init hides the one of the base class, whose setup therefore runs only through this
    // call. It has to come before the form is opened.
    TClientTestBase::init();
    // Shown, so that the prompt opens over an active window and takes keyboard input as it would in use.
    m_form = OpenForm(0);
    // A failure here makes Qt Test skip the test function, so the tests use m_form without
    // checking it.
    QVERIFY(m_form);
    // The global pointer must name the same form, or code that goes through it would act on
    // another window than the one the test reads.
    QCOMPARE(ClientMainForm, m_form);
}

void TClientBrokerTest::timeText_data()
{
    // The column types must match the QFETCH types in timeText exactly: int for the time, QString
    // for the text.
    QTest::addColumn<int>("time");
    QTest::addColumn<QString>("text");
    QTest::newRow("midnight") << 0 << "00:00:00";
    QTest::newRow("one hour two minutes three seconds") << 3723000 << "01:02:03";
    // Milliseconds are dropped, not rounded: 86399.999 s counts as 86399 s, where rounding up
    // would give a full day.
    QTest::newRow("last millisecond of the day") << 86399999 << "23:59:59";
    // 90000000 ms is 25 hours; the whole day is taken off and one hour remains.
    QTest::newRow("past one day shows the time of day") << 90000000 << "01:00:00";
    // 2147483647 ms is 2147483 whole seconds. Less 24 days (2073600 s) that leaves 73883 s: 20
    // hours (72000 s), 31 minutes (1860 s) and 23 seconds.
    QTest::newRow("largest value") << std::numeric_limits<std::int32_t>::max() << "20:31:23";
    // Signed remainder and division truncate toward zero: each part keeps the sign.
    QTest::newRow("one second before zero") << -1000 << "00:00:-01";
    // -3723 s divided by 3600 gives -1 with -123 left over; that divided by 60 gives -2 with -3
    // left over.
    QTest::newRow("negative hour") << -3723000 << "-01:-02:-03";
}

void TClientBrokerTest::timeText()
{
    QFETCH(int, time);
    QFETCH(QString, text);
    TActiveUserPacket reply;
    reply.Users.Add(
        SessionRecord({.ID = 1, .Name = "Admin", .Admin = true, .Session = "S", .Time = time, .Computer = "PC"}));
    m_form->Broker->DoActiveUsers(reply);
    QCOMPARE(m_form->ListView1->Items().Count(), 1);
    // SubItems does not count the caption, so the time is at index 3 here but in column 4 of the
    // view.
    QCOMPARE(m_form->ListView1->Items().Item(0).SubItems.value(3), text);
}

void TClientBrokerTest::sessionsRowsAreNumberedWhateverTheIDs()
{
    // Two records share ID 40, as when one user has two sessions. Both must get a row of their
    // own, and the number in front comes from the position in the reply, not from the ID.
    TActiveUserPacket reply;
    reply.Users.Add(SessionRecord({.ID = 40,
                                   .Name = "Admin",
                                   .Admin = true,
                                   .Session = "A1B2",
                                   .Time = 3723000,
                                   .Computer = "DESK-01",
                                   .Password = "never-shown"}));
    reply.Users.Add(
        SessionRecord({.ID = 7, .Name = "Иванов", .Session = "C3D4", .Computer = "ПК-2", .Password = "never-shown"}));
    reply.Users.Add(SessionRecord({.ID = 40,
                                   .Name = "Admin",
                                   .Admin = true,
                                   .Session = "E5F6",
                                   .Time = 86399999,
                                   .Computer = "LAPTOP",
                                   .Password = "never-shown"}));
    m_form->Broker->DoActiveUsers(reply);

    QCOMPARE(Captions(m_form->ListView1), QStringList({"1", "2", "3"}));
    // Caption, then Session, Name, rights, time, web, Computer; neither ID nor Password shows.
    QCOMPARE(Row(m_form->ListView1, 0), QStringList({"1", "A1B2", "Admin", "Admin", "01:02:03", "Нет", "DESK-01"}));
    // This record sets neither Time nor Web, so the row also shows how the defaults look: midnight
    // and "Нет".
    QCOMPARE(Row(m_form->ListView1, 1), QStringList({"2", "C3D4", "Иванов", "User", "00:00:00", "Нет", "ПК-2"}));
    QCOMPARE(Row(m_form->ListView1, 2).value(1), QStringLiteral("E5F6"));

    // A second reply replaces the rows.
    TActiveUserPacket next;
    next.Users.Add(SessionRecord({.ID = 9, .Name = "User", .Session = "FFFF", .Web = true, .Computer = "X"}));
    m_form->Broker->DoActiveUsers(next);
    // The numbering starts again at 1 instead of going on from the three rows of the first reply.
    QCOMPARE(Captions(m_form->ListView1), QStringList({"1"}));
    QCOMPARE(Row(m_form->ListView1, 0).value(1), QStringLiteral("FFFF"));
}

void TClientBrokerTest::sessionRowShowsRightsWebAndImage_data()
{
    QTest::addColumn<bool>("admin");
    QTest::addColumn<bool>("web");
    QTest::addColumn<QString>("rights");
    QTest::addColumn<QString>("webText");
    QTest::addColumn<int>("image");
    // In each row exactly one of the two flags is set, so a broker that mixed them up would fail
    // both. The image goes with the administrator flag: the web user has 0.
    QTest::newRow("web user") << false << true << "User"
                              << "Да" << 0;
    QTest::newRow("administrator, not web") << true << false << "Admin"
                                            << "Нет" << 1;
}

void TClientBrokerTest::sessionRowShowsRightsWebAndImage()
{
    QFETCH(bool, admin);
    QFETCH(bool, web);
    QFETCH(QString, rights);
    QFETCH(QString, webText);
    QFETCH(int, image);
    TActiveUserPacket reply;
    // The name is neutral on purpose for the rights check: "Admin" in the cell can come only from
    // the flag.
    reply.Users.Add(
        SessionRecord({.ID = 5, .Name = "guest", .Admin = admin, .Session = "S5", .Web = web, .Computer = "PC"}));
    m_form->Broker->DoActiveUsers(reply);
    const TListItem& row = m_form->ListView1->Items().Item(0);
    QCOMPARE(row.SubItems.value(2), rights);
    QCOMPARE(row.SubItems.value(4), webText);
    QCOMPARE(row.ImageIndex, image);
}

void TClientBrokerTest::usersRowsAreCaptionedByID()
{
    // Held by pointer so that the packet can be destroyed in the middle of the test, while the
    // form lives on.
    auto reply = std::make_unique<TRegUserPacket>();
    reply->Users.Add(UserRecord({.ID = 7, .Name = "Admin", .Admin = true}));
    reply->Users.Add(UserRecord({.ID = 12, .Name = "Петрова"}));
    m_form->Broker->DoRegUsers(*reply);
    // The reply goes when the exchange ends, and its memory is used again: the cache and the list hold their own.
    reply.reset();
    // These records are not sent to the broker. They only make it likely that the freed memory is
    // overwritten, so a cache that still pointed into the old reply would show 99 or "other" in
    // the checks below.
    TRegUserPacket other;
    other.Users.Add(UserRecord({.ID = 99, .Name = "other"}));
    other.Users.Add(UserRecord({.ID = 98, .Name = "other", .Admin = true}));

    // Unlike the sessions list, where the caption is a running number, the caption here is the
    // user's ID.
    QCOMPARE(Captions(m_form->ListView2), QStringList({"7", "12"}));
    QCOMPARE(Row(m_form->ListView2, 0), QStringList({"7", "Admin", "Admin"}));
    QCOMPARE(Row(m_form->ListView2, 1), QStringList({"12", "Петрова", "User"}));
    QCOMPARE(m_form->ListView2->Items().Item(0).ImageIndex, 1);
    QCOMPARE(m_form->ListView2->Items().Item(1).ImageIndex, 0);

    const TRegUserList& cache = *m_form->RegUsers;
    QCOMPARE(cache.Count(), 2);
    QCOMPARE(cache.Items(1)->ID, 12);
    // The cache keeps the name as code page 1251 bytes, while the list shows it as Unicode text;
    // hence the conversion here and none in the row check above.
    QCOMPARE(cache.Items(1)->Name, Utf8ToCp1251("Петрова"));
    QCOMPARE(cache.Items(0)->Admin, true);

    // A later reply replaces the cache rather than adding to it.
    TRegUserPacket next;
    next.Users.Add(UserRecord({.ID = 3, .Name = "Solo", .Admin = true}));
    m_form->Broker->DoRegUsers(next);
    QCOMPARE(m_form->RegUsers->Count(), 1);
    QCOMPARE(m_form->RegUsers->Items(0)->ID, 3);
    QCOMPARE(Captions(m_form->ListView2), QStringList({"3"}));
}

void TClientBrokerTest::listsFillInOneUpdate()
{
    TListItems& sessions = m_form->ListView1->Items();
    TListItems& users = m_form->ListView2->Items();
    // The spies are attached before the replies are handled and after the form is open, so they
    // count only the signals of the two fills.
    QSignalSpy sessionsReset(&sessions, &QAbstractItemModel::modelReset);
    QSignalSpy sessionsInserted(&sessions, &QAbstractItemModel::rowsInserted);
    QSignalSpy usersReset(&users, &QAbstractItemModel::modelReset);
    QSignalSpy usersInserted(&users, &QAbstractItemModel::rowsInserted);

    TActiveUserPacket sessionsReply;
    for (int i = 0; i < 50; ++i) {
        sessionsReply.Users.Add(SessionRecord({.ID = i, .Name = "u", .Session = "S", .Computer = "PC"}));
    }
    m_form->Broker->DoActiveUsers(sessionsReply);
    TRegUserPacket usersReply;
    for (int i = 0; i < 50; ++i) {
        usersReply.Users.Add(UserRecord({.ID = i, .Name = "u"}));
    }
    m_form->Broker->DoRegUsers(usersReply);

    // One reset each, no per-row signals, and the update is over.
    QCOMPARE(sessionsReset.count(), 1);
    QCOMPARE(sessionsInserted.count(), 0);
    QCOMPARE(usersReset.count(), 1);
    QCOMPARE(usersInserted.count(), 0);
    // An update left open would keep later changes from being announced to the view.
    QVERIFY(!sessions.Updating());
    QVERIFY(!users.Updating());
    // Counted through the view's model, which proves that the rows reached what is shown and not
    // just the item store.
    QCOMPARE(m_form->ListView1->model()->rowCount(), 50);
    QCOMPARE(m_form->ListView2->model()->rowCount(), 50);
}

void TClientBrokerTest::columnsSortByValueOrCollation_data()
{
    // These are view columns, with the caption as 0: 2 is the name, 4 the time and 5 the web mark.
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("descending");
    QTest::addColumn<bool>("pastMidnight");
    QTest::addColumn<QStringList>("shown"); // the sorted column, top to bottom
    QTest::newRow("row number descending") << 0 << true << false << QStringList({"4", "3", "2", "1"});
    // Russian collation: Cyrillic before Latin, ё beside е, case aside.
    QTest::newRow("name by the alphabet") << 2 << false << false << QStringList({"елена", "Ёлкин", "Петрова", "admin"});
    QTest::newRow("time by value") << 4 << false << false
                                   << QStringList({"01:02:03", "02:30:00", "10:00:00", "23:59:59"});
    // A Time of a day or more sorts by the time of day it shows.
    QTest::newRow("time of a later day by the time shown")
        << 4 << false << true << QStringList({"01:02:03", "01:30:00", "02:30:00", "10:00:00", "23:59:59"});
    // The order is that of the flag, false before true. Sorted as texts, "Да" would come before
    // "Нет" and this row would fail.
    QTest::newRow("web: Нет before Да") << 5 << false << false << QStringList({"Нет", "Нет", "Да", "Да"});
    QTest::newRow("web descending") << 5 << true << false << QStringList({"Да", "Да", "Нет", "Нет"});
}

void TClientBrokerTest::columnsSortByValueOrCollation()
{
    QFETCH(int, column);
    QFETCH(bool, descending);
    QFETCH(bool, pastMidnight);
    QFETCH(QStringList, shown);
    // Name sorting follows the default locale, so the Russian one is set before the list is filled
    // and sorted.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    FillSessions(*m_form->Broker, false, pastMidnight);
    m_form->ListView1->Order().sort(column, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    QCOMPARE(ShownColumn(m_form->ListView1, column), shown);
    // The default locale is shared by the whole process, so the Russian one must not stay set for
    // the tests that follow.
    QLocale::setDefault(QLocale::c());
}

void TClientBrokerTest::sessionsSelectionFollowsItsSessionOverRefresh()
{
    FillSessions(*m_form->Broker);
    // The sort is set while the users list is still empty, so the check below also shows that it
    // applies to rows that arrive later.
    m_form->ListView2->Order().sort(0, Qt::AscendingOrder);
    TRegUserPacket users;
    for (std::int32_t id : {100, 9, 10}) {
        users.Users.Add(UserRecord({.ID = id, .Name = "u"}));
    }
    m_form->Broker->DoRegUsers(users);
    // IDs by value, not as texts ("10" < "100" < "9").
    QCOMPARE(ShownColumn(m_form->ListView2, 0), QStringList({"9", "10", "100"}));

    // Index 2 is the third session. In the next reply S-c comes first and there are only two rows,
    // so a selection kept by row number would point past the end.
    m_form->ListView1->SetItemIndex(2); // S-c
    TActiveUserPacket next;
    next.Users.Add(SessionRecord({.ID = 3, .Name = "Петрова", .Session = "S-c", .Web = true, .Computer = "pc-100"}));
    next.Users.Add(SessionRecord({.ID = 5, .Name = "new", .Session = "S-e", .Computer = "PC"}));
    m_form->Broker->DoActiveUsers(next);
    QCOMPARE(m_form->ListView1->SelectedRows(), QList<int>({0}));
    QCOMPARE(Row(m_form->ListView1, 0).value(1), QStringLiteral("S-c"));
}

void TClientBrokerTest::currentRowKeepsItsRecordWithSeveralSelected()
{
    // The lists are disabled while logged out, and a disabled widget takes neither focus nor
    // clicks. The rows are filled after the login because a login empties both lists.
    LogInLocally(*m_form);
    FillSessions(*m_form->Broker);
    TListView* list = m_form->ListView1;
    list->activateWindow();
    list->setFocus();
    // The window system may grant the focus later, so this waits for it; keys sent earlier could
    // be lost.
    QTRY_VERIFY(list->hasFocus());
    // S-a, then Ctrl+click on S-c: both selected, S-c current.
    for (const auto& [row, modifiers] :
         {std::pair{0, Qt::KeyboardModifiers()}, std::pair{2, Qt::KeyboardModifiers(Qt::ControlModifier)}}) {
        // visualRect is in viewport coordinates, which is why the click goes to the viewport and
        // not to the list itself.
        const QRect cell = list->visualRect(list->model()->index(row, 1));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, cell.center());
    }
    QCOMPARE(list->SelectedRows(), QList<int>({0, 2}));
    QCOMPARE(list->currentIndex().row(), 2);

    // The refresh brings the same sessions in another order, with a new one among them.
    TActiveUserPacket next;
    // The new order is S-c, S-e, S-a, S-b: the two selected sessions have swapped rows 2 and 0.
    next.Users.Add(SessionRecord({.ID = 3, .Name = "Петрова", .Session = "S-c", .Computer = "pc-100"}));
    next.Users.Add(SessionRecord({.ID = 5, .Name = "new", .Session = "S-e", .Computer = "PC"}));
    next.Users.Add(SessionRecord({.ID = 1, .Name = "Ёлкин", .Session = "S-a", .Computer = "PC-9"}));
    next.Users.Add(SessionRecord({.ID = 2, .Name = "admin", .Session = "S-b", .Computer = "PC-10"}));
    m_form->Broker->DoActiveUsers(next);
    // The row numbers are the same as before although the sessions changed places. The current row
    // is what tells them apart: left at row 2 it would now be S-a.
    QCOMPARE(list->SelectedRows(), QList<int>({0, 2}));
    QVERIFY(list->currentIndex().isValid());
    QCOMPARE(Row(list, list->currentIndex().row()).value(1), QStringLiteral("S-c"));
    // Down goes on from there.
    QTest::keyClick(list, Qt::Key_Down);
    // S-c is at row 0, so one step down lands on row 1, the session that came with the refresh.
    QCOMPARE(Row(list, list->currentIndex().row()).value(1), QStringLiteral("S-e"));
}

void TClientBrokerTest::usersFilterMatchesIDsTypedAsNumbers_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("ids"); // the rows kept
    // The typed text may stand anywhere in a cell, so 7 keeps 70 as well.
    QTest::newRow("a whole ID") << "7" << QStringList({"7", "70"});
    QTest::newRow("part of IDs") << "12" << QStringList({"12", "120", "3"}); // 3 by its name, x12y
    QTest::newRow("a name, not an ID") << "petr" << QStringList({"12"});
}

void TClientBrokerTest::usersFilterMatchesIDsTypedAsNumbers()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, ids);
    LogInLocally(*m_form);
    TRegUserPacket users;
    // The rows kept appear in this order, since no sort is set: "12" gives 12, 120 and then 3.
    for (const auto& [id, name] : {std::pair{7, "ivanov"}, std::pair{12, "petrova"}, std::pair{120, "sidorov"},
                                   std::pair{70, "kuznetsova"}, std::pair{3, "x12y"}}) {
        users.Users.Add(UserRecord({.ID = id, .Name = name}));
    }
    m_form->Broker->DoRegUsers(users);
    TListView* list = m_form->ListView2;
    list->activateWindow();
    list->setFocus();
    QTRY_VERIFY(list->hasFocus());
    QTest::keyClick(list, Qt::Key_F, Qt::ControlModifier);
    // The edit may not exist until Ctrl+F has been handled, so the pointer is tested before its
    // focus.
    QTRY_VERIFY(list->FilterEdit() && list->FilterEdit()->hasFocus());
    QTest::keyClicks(list->FilterEdit(), typed);
    // Compared right after the last key: the filter follows the typing, with no Enter needed.
    QCOMPARE(ShownColumn(list, 0), ids);
}

void TClientBrokerTest::filterMatchesWhatTheCellsShow_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("sessions"); // the Session column of the rows kept
    QTest::newRow("Cyrillic, other case") << "ПЕТ" << QStringList({"S-c"});
    QTest::newRow("ё and Ё alike") << "ёЛ" << QStringList({"S-a"});
    // The letters differ even though the collation puts them side by side when sorting, so Ёлкин
    // drops out and only елена stays.
    QTest::newRow("е is not ё") << "ел" << QStringList({"S-d"});
    QTest::newRow("rights text") << "ADMIN" << QStringList({"S-b"});
    QTest::newRow("web text") << "да" << QStringList({"S-a", "S-c"});
    // Matches 02:30:00 but not 01:02:03, where "02:" is followed by 0.
    QTest::newRow("time of day") << "02:3" << QStringList({"S-b"});
    QTest::newRow("time, last digits") << "59:59" << QStringList({"S-c"});
    QTest::newRow("negative time") << "00:-01" << QStringList({"S-e"});
    // No other cell of the five rows holds a 4, so only the row number can match.
    QTest::newRow("row number") << "4" << QStringList({"S-d"});
    QTest::newRow("computer, Cyrillic") << "пк-от" << QStringList({"S-d"});
    // Case is ignored and the match may be partial, so pc-100 is kept too; PC-9 is not.
    QTest::newRow("computer, Latin") << "PC-10" << QStringList({"S-b", "S-c"});
    // A character that code page 1251 lacks must match no row. If it were dropped on the way, the
    // filter would be empty and every row would show.
    QTest::newRow("outside the code page") << "日" << QStringList();
}

void TClientBrokerTest::filterMatchesWhatTheCellsShow()
{
    QFETCH(QString, text);
    QFETCH(QStringList, sessions);
    // The negative time is included for its own data row, so the other rows are filtered from five
    // sessions.
    FillSessions(*m_form->Broker, true);
    m_form->ListView1->Order().SetFilter(text);
    // Each session text is unique, so this column alone names exactly the rows that were kept.
    QCOMPARE(ShownColumn(m_form->ListView1, 1), sessions);
}

void TClientBrokerTest::emptyRepliesEmptyListsAndCache()
{
    // Both lists and the cache hold one entry first, so the zeros below come from the empty
    // replies and not from a fresh form.
    FillAdminOnly(*m_form->Broker);

    TActiveUserPacket noSessions;
    m_form->Broker->DoActiveUsers(noSessions);
    TRegUserPacket noUsers;
    m_form->Broker->DoRegUsers(noUsers);
    QCOMPARE(m_form->ListView1->Items().Count(), 0);
    QCOMPARE(m_form->ListView2->Items().Count(), 0);
    QCOMPARE(m_form->RegUsers->Count(), 0);
}

void TClientBrokerTest::loginSetsCaptionAndLoggedInStates()
{
    FillAdminOnly(*m_form->Broker);

    // The host as typed, not resolved; the name as the reply carries it.
    Host = Utf8ToCp1251("сервер.local");
    TLoginPacket reply;
    reply.UserName = Utf8ToCp1251("Иван");
    m_form->Broker->DoLogin(reply);

    QCOMPARE(m_form->windowTitle(), QStringLiteral("Клиент-[сервер.local:Иван]"));
    QCOMPARE(ControlStates(*m_form), ExpectedStates(true));
    // Rows left from before the login are dropped, although the reply itself carries no lists.
    QCOMPARE(m_form->ListView1->Items().Count(), 0);
    QCOMPARE(m_form->ListView2->Items().Count(), 0);
    // Menu items are not the broker's.
    QVERIFY(m_form->miAbout->isEnabled());
}

void TClientBrokerTest::logoutSetsPlainCaptionAndKeepsCache()
{
    TLoginPacket login;
    login.UserName = "Admin";
    // The login comes before the two fills, because DoLogin would empty the lists again.
    m_form->Broker->DoLogin(login);
    TActiveUserPacket sessions;
    sessions.Users.Add(SessionRecord({.ID = 1, .Name = "Admin", .Admin = true, .Session = "S", .Computer = "PC"}));
    m_form->Broker->DoActiveUsers(sessions);
    TRegUserPacket users;
    users.Users.Add(UserRecord({.ID = 1, .Name = "Admin", .Admin = true}));
    users.Users.Add(UserRecord({.ID = 7, .Name = "ivanov"}));
    m_form->Broker->DoRegUsers(users);

    TLogoutPacket logout;
    m_form->Broker->DoLogout(logout);

    QCOMPARE(m_form->windowTitle(), QStringLiteral("Клиент"));
    QCOMPARE(ControlStates(*m_form), ExpectedStates(false));
    QCOMPARE(m_form->ListView1->Items().Count(), 0);
    QCOMPARE(m_form->ListView2->Items().Count(), 0);
    // Logout empties the users list on screen but not the cache behind it: both users are still
    // there, in the order of the reply.
    QCOMPARE(m_form->RegUsers->Count(), 2);
    QCOMPARE(m_form->RegUsers->Items(1)->Name, std::string("ivanov"));
}

void TClientBrokerTest::authorizeFillsLoginFromPrompt_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::newRow("typed name and password") << QStringLiteral("Пётр") << "p@ss";
    // Nothing is checked here: the server judges.
    QTest::newRow("empty name and password") << ""
                                             << "";
}

void TClientBrokerTest::authorizeFillsLoginFromPrompt()
{
    QFETCH(QString, name);
    QFETCH(QString, password);
    // The password field is expected to be empty, so a non-empty start value shows whether the
    // step below really read it.
    QString shownName = QStringLiteral("unset");
    QString shownPassword = QStringLiteral("unset");
    TModalAnswer answer;
    // The answer is set up before DoAuthorize, which returns only once the modal prompt is closed.
    // The steps run in order, so the first one sees the fields as the broker filled them, before
    // anything is typed.
    answer.On("TAuthorizationForm", Steps({[&](QWidget* dialog) {
                                               shownName = dialog->findChild<QLineEdit*>("Edit1")->text();
                                               shownPassword = dialog->findChild<QLineEdit*>("Edit2")->text();
                                           },
                                           TypeIn("Edit1", name), TypeIn("Edit2", password), ClickButton("OK")}));
    TLoginPacket request;
    // Old values are put in the request to prove that DoAuthorize overwrites them instead of
    // leaving them as they were.
    request.Web = true;
    request.Computer = "stale";
    m_form->Broker->DoAuthorize(request);
    QVERIFY(answer.Done());

    QCOMPARE(shownName, QStringLiteral("Admin"));
    QCOMPARE(shownPassword, QString());
    // The typed name replaces the suggested "Admin"; with the empty data row the name must come
    // out empty, not fall back to it.
    QCOMPARE(request.UserName, Utf8ToCp1251(name.toStdString()));
    QCOMPARE(request.Password, Utf8ToCp1251(password.toStdString()));
    QCOMPARE(request.Web, false);
    // The name is converted first and cut to 63 bytes after that. The order matters: 40 Cyrillic
    // letters take 80 bytes in UTF-8 but 40 in code page 1251, so they are kept whole.
    std::string computer = Utf8ToCp1251(GetComputerName(std::numeric_limits<std::size_t>::max()));
    computer.resize(std::min<std::size_t>(computer.size(), 63));
    QCOMPARE(request.Computer, computer);
    // Without this the comparison above would also pass if both names were empty.
    QVERIFY(!request.Computer.empty());
}

void TClientBrokerTest::authorizeCancelAborts_data()
{
    // The column holds the action itself, so one test body covers the three ways to leave the
    // prompt.
    QTest::addColumn<TModalAnswer::TAction>("cancel");
    QTest::newRow("cancel button") << ClickButton(QStringLiteral("Отмена"));
    QTest::newRow("escape") << PressKey(Qt::Key_Escape);
    QTest::newRow("close button") << CloseWindow();
}

void TClientBrokerTest::authorizeCancelAborts()
{
    QFETCH(TModalAnswer::TAction, cancel);
    const QString titleBefore = m_form->windowTitle();
    const QMap<QString, bool> statesBefore = ControlStates(*m_form);
    TModalAnswer answer;
    // A password is typed before cancelling, to show that it does not reach the request. Any other
    // dialog that appears is closed and recorded, and checked for at the end.
    answer.On("TAuthorizationForm", Steps({TypeIn("Edit2", "typed"), cancel})).CloseUnexpected();
    TLoginPacket request;
    request.UserName = "old";
    request.Password = "old";
    // Cancelling is reported by an exception with an empty message. The flag catches the other
    // case, in which DoAuthorize returns normally and the check in the handler is never reached.
    bool raised = false;
    try {
        m_form->Broker->DoAuthorize(request);
    } catch (const Exception& error) {
        raised = true;
        QCOMPARE(error.Message(), std::string());
    }
    QVERIFY(raised);
    QVERIFY(answer.Done());
    // The old login data is wiped as well, so a cancelled prompt leaves neither the earlier values
    // nor the typed ones in the request.
    QCOMPARE(request.UserName, std::string());
    QCOMPARE(request.Password, std::string());
    // The dialog was freed on the way out.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // topLevelWidgets also lists hidden windows, so a dialog that was only hidden would be
        // found. The check goes by class name and needs no header of the dialog.
        QVERIFY(!widget->inherits("TAuthorizationForm"));
    }
    QVERIFY(answer.Unexpected().isEmpty());
    QCOMPARE(m_form->windowTitle(), titleBefore);
    QCOMPARE(ControlStates(*m_form), statesBefore);
}

// Creates the QApplication and runs the slots. The moc file is included below because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_MAIN(TClientBrokerTest)
#include "ClientBrokerTest.moc"

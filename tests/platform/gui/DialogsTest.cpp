/*
 * Opens the error and confirmation boxes for real and answers them through a helper, then checks
 * the title, text, icon and buttons the helper saw. The boxes are modal, so the answer has to be
 * lined up before the call that shows the box; afterwards Done tells whether it was used. Table
 * rows supply the ways to answer, by click, key or closing the window.
 */
#include "platform/gui/Dialogs.h"

#include "platform/SysUtils.h"
#include "tests/platform/gui/ModalAnswer.h"

#include <QApplication>
#include <QTest>

class TDialogsTest : public QObject
{
    Q_OBJECT

private slots:
    // Keeps the boxes ordinary Qt widgets, which can be found and clicked; a native dialog would
    // be out of reach.
    void initTestCase() { QApplication::setAttribute(Qt::AA_DontUseNativeDialogs); }
    void init() { QVERIFY(QApplication::topLevelWidgets().isEmpty()); }
    // Retries while events run, since a window may be deleted only once control is back in the
    // event loop. A box left over would otherwise disturb the next test.
    void cleanup() { QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty()); }

    void errorBox_data();
    void errorBox();
    void showErrorSkipsEmptyMessage();
    void confirmBox_data();
    void confirmBox();
};

void TDialogsTest::errorBox_data()
{
    QTest::addColumn<TModalAnswer::TAction>("answer");
    QTest::newRow("OK clicked") << ClickButton("OK");
    QTest::newRow("Enter") << PressKey(Qt::Key_Return);
    QTest::newRow("Esc") << PressKey(Qt::Key_Escape);
}

void TDialogsTest::errorBox()
{
    QFETCH(TModalAnswer::TAction, answer);
    TModalAnswer helper;
    helper.OnMessageBox(answer);
    ErrorBox(QStringLiteral("Потеряна связь с сервером."));
    QVERIFY(helper.Done());
    QCOMPARE(helper.Seen(0).Title, QStringLiteral("Error"));
    QCOMPARE(helper.Seen(0).Text, QStringLiteral("Потеряна связь с сервером."));
    QCOMPARE(helper.Seen(0).Icon, QMessageBox::Critical);
    QCOMPARE(helper.Seen(0).Buttons, QStringList({"OK"}));
}

void TDialogsTest::showErrorSkipsEmptyMessage()
{
    TModalAnswer helper;
    helper.OnMessageBox(ClickButton("OK"));
    ShowError(Exception(""));
    // The answer is still waiting, so the next ShowError uses it and Seen(0) describes that second
    // message.
    QCOMPARE(helper.Answered(), 0);
    // A message in Windows-1251 shows as its text.
    ShowError(Exception("\xCD\xE5\xF2")); // "Нет"
    QVERIFY(helper.Done());
    QCOMPARE(helper.Seen(0).Text, QStringLiteral("Нет"));
}

void TDialogsTest::confirmBox_data()
{
    QTest::addColumn<TModalAnswer::TAction>("answer");
    QTest::addColumn<bool>("yes");
    // The ampersand marks the shortcut letter and is part of the button's text, so the lookup
    // includes it.
    QTest::newRow("Yes clicked") << ClickButton("&Yes") << true;
    QTest::newRow("Enter takes the default Yes") << PressKey(Qt::Key_Return) << true;
    QTest::newRow("No clicked") << ClickButton("&No") << false;
    QTest::newRow("Esc means No") << PressKey(Qt::Key_Escape) << false;
    // Closing the window must count as No, so that nothing is confirmed by accident.
    QTest::newRow("closed without an answer means No") << CloseWindow() << false;
}

void TDialogsTest::confirmBox()
{
    QFETCH(TModalAnswer::TAction, answer);
    QFETCH(bool, yes);
    TModalAnswer helper;
    helper.OnMessageBox(answer);
    QCOMPARE(ConfirmBox(QStringLiteral("Удалить пользователя Admin?")), yes);
    QVERIFY(helper.Done());
    const TModalAnswer::TSeen& box = helper.Seen(0);
    QCOMPARE(box.Title, QStringLiteral("Confirm"));
    QCOMPARE(box.Text, QStringLiteral("Удалить пользователя Admin?"));
    QCOMPARE(box.Icon, QMessageBox::Question);
    QCOMPARE(box.Buttons, QStringList({"&Yes", "&No"}));
    QCOMPARE(box.DefaultButton, QStringLiteral("&Yes"));
    QCOMPARE(box.EscapeButton, QStringLiteral("&No"));
}

QTEST_MAIN(TDialogsTest)
#include "DialogsTest.moc"

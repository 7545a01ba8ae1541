/*
 * Tests the name and password dialog in its two variants: the login prompt, and the user editor
 * with its confirmation edit and administrator check box. Forms come from CreateLogin or
 * CreateEditor, and many tests run over both through data rows. Small action builders produce
 * steps that TModalAnswer plays while Execute blocks, so the script has to be complete before
 * Execute is called. Values carries text as Windows-1251 bytes, while the edits hold Unicode; the
 * tests check that border from both sides, including the refusal of characters that have no such
 * byte.
 */
#include "client/AuthorizationUnit.h"

#include "tests/client/ClientTestBase.h"
#include "tests/platform/gui/ModalAnswer.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>

namespace {

using TFormPtr = std::unique_ptr<TAuthorizationForm>;
using TFactory = TFormPtr (*)();

// Null when there is no edit of that name; the callers here use the result unchecked, so the names
// must match the form's.
QLineEdit* Edit(QWidget* dialog, const char* name)
{
    return dialog->findChild<QLineEdit*>(QLatin1String(name));
}

// Clears the edit and types `text` into it.
TModalAnswer::TAction Type(const char* edit, QString text)
{
    // Captures by value, since the step runs long after this function has returned. The edit's
    // name is kept as a bare pointer, so it has to be a string literal or something else that
    // lives as long.
    return [edit, text](QWidget* dialog) {
        QLineEdit* target = Edit(dialog, edit);
        target->setFocus();
        target->selectAll();
        // Deleting the selection first makes an empty `text` clear the edit too; typing over the
        // selection would leave the old content in that case.
        QTest::keyClick(target, Qt::Key_Delete);
        QTest::keyClicks(target, text);
    };
}

// Presses one key with the focus in the given edit. QLineEdit passes Enter and Esc on to the
// dialog, so this is how the default button and cancelling are reached from the keyboard.
TModalAnswer::TAction KeyIn(const char* edit, Qt::Key key)
{
    return [edit, key](QWidget* dialog) {
        QLineEdit* target = Edit(dialog, edit);
        target->setFocus();
        QTest::keyClick(target, key);
    };
}

// Where the design font ends the labels (the first pixel column after them).
constexpr int LabelsRight = 123;

// Labels are compared by their right edge because their left edge moves with the width of the
// text.
QPoint RightEdgeAndTop(const QWidget* label)
{
    // QRect::right() is the last column inside the rectangle, left + width - 1, so one more gives
    // the first column after it.
    return QPoint(label->geometry().right() + 1, label->y());
}

} // namespace

// The slots ending in _data supply the rows for the slot of the same name; Qt Test calls that slot
// once per row, and each call builds a fresh form.
class TAuthorizationFormTest : public TClientTestBase
{
    Q_OBJECT

private slots:
    // The error boxes have to be Qt widgets for the scripted answers to find their text and
    // buttons.
    void initTestCase() { QApplication::setAttribute(Qt::AA_DontUseNativeDialogs); }

    void layoutOfEachVariant_data();
    void layoutOfEachVariant();
    void tabOrder_data();
    void tabOrder();
    void passwordEditsShowStars();
    void valuesAndAdminAreViewsOfTheControls();
    void executeResult_data();
    void executeResult();
    void mismatchShowsErrorBoxAndKeepsDialogOpen_data();
    void mismatchShowsErrorBoxAndKeepsDialogOpen();
    void opensOnTheNameSelected_data();
    void opensOnTheNameSelected();
    void charactersWithoutWindows1251ByteAreRefused_data();
    void charactersWithoutWindows1251ByteAreRefused();
};

// The client heights are the outer heights less 27 pixels: 153 - 27 = 126 and 200 - 27 = 173. The
// buttons start 30 pixels above the bottom in both variants, at 96 and 143.
void TAuthorizationFormTest::layoutOfEachVariant_data()
{
    QTest::addColumn<bool>("editor");
    QTest::addColumn<int>("clientHeight");
    QTest::addColumn<int>("buttonTop");
    QTest::newRow("login: outer 153, buttons just below the password row") << false << 126 << 96;
    QTest::newRow("editor: outer 200, the designed client area") << true << 173 << 143;
}

void TAuthorizationFormTest::layoutOfEachVariant()
{
    QFETCH(bool, editor);
    QFETCH(int, clientHeight);
    QFETCH(int, buttonTop);
    TFormPtr form = editor ? TAuthorizationForm::CreateEditor() : TAuthorizationForm::CreateLogin();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));

    QCOMPARE(form->objectName(), QStringLiteral("AuthorizationForm"));
    QCOMPARE(form->windowTitle(), QStringLiteral("Авторизация"));
    QCOMPARE(form->pos(), QPoint(311, 103));
    // Not resizable, no minimise or maximise button.
    QCOMPARE(form->size(), QSize(315, clientHeight));
    // A fixed size is expressed as equal limits, in both variants.
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QVERIFY(!(form->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QVERIFY(form->windowFlags() & Qt::WindowCloseButtonHint);
    QCOMPARE(form->font().pixelSize(), 11);

    QCOMPARE(form->findChild<QLabel*>("Image1")->geometry(), QRect(24, 24, 32, 32));
    // The labels end at the design font's right edge, 13 pixels before the edits.
    QCOMPARE(RightEdgeAndTop(form->findChild<QLabel*>("Label1")), QPoint(LabelsRight, 20));
    QCOMPARE(form->findChild<QLabel*>("Label1")->text(), QStringLiteral("Имя"));
    QCOMPARE(RightEdgeAndTop(form->findChild<QLabel*>("Label2")), QPoint(LabelsRight, 52));
    QCOMPARE(form->findChild<QLabel*>("Label2")->text(), QStringLiteral("Пароль"));
    QCOMPARE(Edit(form.get(), "Edit1")->geometry(), QRect(136, 16, 161, 21));
    QCOMPARE(Edit(form.get(), "Edit2")->geometry(), QRect(136, 48, 161, 21));
    // The strip behind the buttons fills the bottom 39 pixels, so it starts at 87 for the login
    // and 134 for the editor, 9 pixels above the buttons.
    QCOMPARE(form->findChild<QWidget*>("Bevel1")->geometry(), QRect(0, clientHeight - 39, 315, 39));
    auto* cancel = form->findChild<QPushButton*>("Button1");
    auto* ok = form->findChild<QPushButton*>("Button2");
    QCOMPARE(cancel->text(), QStringLiteral("Отмена"));
    QCOMPARE(ok->text(), QStringLiteral("OK"));
    // Cancel covers the columns 234 to 308 and OK 154 to 228, which leaves 5 pixels between them.
    QCOMPARE(cancel->geometry(), QRect(234, buttonTop, 75, 25));
    QCOMPARE(ok->geometry(), QRect(154, buttonTop, 75, 25));
    // With OK as the default button, Enter in an edit accepts the dialog.
    QVERIFY(ok->isDefault());
    QVERIFY(!cancel->isDefault());

    // The login variant has these three controls too, only hidden. They can therefore be looked up
    // and measured in both, and just their visibility depends on the variant.
    auto* label3 = form->findChild<QLabel*>("Label3");
    auto* edit3 = Edit(form.get(), "Edit3");
    auto* check = form->findChild<QCheckBox*>("CheckBox1");
    QCOMPARE(label3->isVisible(), editor);
    QCOMPARE(edit3->isVisible(), editor);
    QCOMPARE(check->isVisible(), editor);
    QCOMPARE(label3->text(), QStringLiteral("Подтверждение"));
    QCOMPARE(RightEdgeAndTop(label3), QPoint(LabelsRight, 84));
    // The rows are 32 pixels apart: the edits start at 16, 48 and 80.
    QCOMPARE(edit3->geometry(), QRect(136, 80, 161, 21));
    QCOMPARE(check->geometry(), QRect(136, 112, 161, 17));
    QCOMPARE(check->text(), QStringLiteral("Права администратора"));
    for (const char* name : {"Edit1", "Edit2", "Edit3"}) {
        QCOMPARE(Edit(form.get(), name)->maxLength(), 32767); // Qt's default: no limit of our own
    }
}

void TAuthorizationFormTest::tabOrder_data()
{
    QTest::addColumn<bool>("editor");
    QTest::addColumn<QStringList>("visited"); // from the name on, Tab after Tab
    // Each list ends with Edit1, so the row also proves that Tab comes round to the name again.
    QTest::newRow("login: name, password, Cancel, OK")
        << false << QStringList({"Edit2", "Button1", "Button2", "Edit1"});
    // Enter after the confirmation is OK, not Cancel.
    QTest::newRow("editor: name, password, confirmation, rights, OK, Cancel")
        << true << QStringList({"Edit2", "Edit3", "CheckBox1", "Button2", "Button1", "Edit1"});
}

void TAuthorizationFormTest::tabOrder()
{
    QFETCH(bool, editor);
    QFETCH(QStringList, visited);
    TFormPtr form = editor ? TAuthorizationForm::CreateEditor() : TAuthorizationForm::CreateLogin();
    form->show();
    // Waits for the active window, not just a visible one: QApplication::focusWidget() is null
    // while no window of the application is active.
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    Edit(form.get(), "Edit1")->setFocus();
    QStringList seen;
    // Presses Tab as often as there are expected stops and notes where the focus lands, so a wrong
    // order shows up as a whole list and not just as its first wrong stop.
    for (int i = 0; i < visited.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        seen.append(QApplication::focusWidget()->objectName());
    }
    QCOMPARE(seen, visited);
}

void TAuthorizationFormTest::passwordEditsShowStars()
{
    TFormPtr form = TAuthorizationForm::CreateEditor();
    for (const char* name : {"Edit2", "Edit3"}) {
        QLineEdit* edit = Edit(form.get(), name);
        QCOMPARE(edit->echoMode(), QLineEdit::Password);
        // The edit is passed along because a style may answer differently for each widget.
        QCOMPARE(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit), int('*'));
    }
    QCOMPARE(Edit(form.get(), "Edit1")->echoMode(), QLineEdit::Normal);
}

// Values index 0 is the name and 1 the password. Other indexes are harmless: writing 2 changes
// nothing, and reading 2 or -1 gives an empty string.
void TAuthorizationFormTest::valuesAndAdminAreViewsOfTheControls()
{
    TFormPtr form = TAuthorizationForm::CreateEditor();
    form->SetValues(0, "Admin");
    // Six bytes, one for each Cyrillic letter; the edit must show them decoded, and reading back
    // must give the same bytes.
    form->SetValues(1, "\xEF\xE0\xF0\xEE\xEB\xFC"); // "пароль" in Windows-1251
    form->SetValues(2, "ignored");
    form->SetAdmin(true);
    QCOMPARE(Edit(form.get(), "Edit1")->text(), QStringLiteral("Admin"));
    QCOMPARE(Edit(form.get(), "Edit2")->text(), QStringLiteral("пароль"));
    // Writing the password fills the confirmation as well, so an editor opened on an existing user
    // can be accepted without retyping. It also shows that the write to index 2 was dropped.
    QCOMPARE(Edit(form.get(), "Edit3")->text(), QStringLiteral("пароль"));
    QVERIFY(form->findChild<QCheckBox*>("CheckBox1")->isChecked());
    QCOMPARE(form->Values(1), std::string("\xEF\xE0\xF0\xEE\xEB\xFC"));
    QCOMPARE(form->Values(2), std::string());
    QCOMPARE(form->Values(-1), std::string());

    // Reading the password gives Edit2, not the confirmation.
    Edit(form.get(), "Edit3")->setText("other");
    QCOMPARE(form->Values(1), std::string("\xEF\xE0\xF0\xEE\xEB\xFC"));
    form->SetAdmin(false);
    QVERIFY(!form->Admin());
}

void TAuthorizationFormTest::executeResult_data()
{
    QTest::addColumn<bool>("editor");
    QTest::addColumn<QString>("password"); // written through Values[1] before Execute
    QTest::addColumn<TModalAnswer::TAction>("answer");
    QTest::addColumn<bool>("result");

    QTest::newRow("login: OK clicked") << false << "" << ClickButton("OK") << true;
    QTest::newRow("login: Enter in the name") << false << "" << KeyIn("Edit1", Qt::Key_Return) << true;
    // Key_Enter is the keypad's key, Key_Return the main one; both have to accept.
    QTest::newRow("login: Enter in the password") << false << "" << KeyIn("Edit2", Qt::Key_Enter) << true;
    // Only Edit2 is typed into, so the hidden confirmation stays empty and differs from it, yet OK
    // still succeeds.
    QTest::newRow("login: confirmation never compared")
        << false << "" << Steps({Type("Edit2", "typed"), ClickButton("OK")}) << true;
    QTest::newRow("login: Cancel clicked") << false << "" << ClickButton("Отмена") << false;
    QTest::newRow("login: Esc") << false << "" << KeyIn("Edit1", Qt::Key_Escape) << false;
    QTest::newRow("login: close button") << false << "" << CloseWindow() << false;
    // Passes without typing because SetValues(1) has put the same text into both edits.
    QTest::newRow("editor: written password left as it is") << true << "secret" << ClickButton("OK") << true;
    QTest::newRow("editor: both passwords empty") << true << "" << ClickButton("OK") << true;
    QTest::newRow("editor: both retyped alike")
        << true << "secret" << Steps({Type("Edit2", "new"), Type("Edit3", "new"), ClickButton("OK")}) << true;
    QTest::newRow("editor: Enter in the confirmation") << true << "s" << KeyIn("Edit3", Qt::Key_Return) << true;
    // The two edits differ when Cancel is clicked. The script has no answer for a message box, so
    // the comparison must not run on this way out.
    QTest::newRow("editor: mismatch cancelled")
        << true << "secret" << Steps({Type("Edit2", "new"), ClickButton("Отмена")}) << false;
    QTest::newRow("editor: Esc") << true << "secret" << KeyIn("Edit2", Qt::Key_Escape) << false;
    QTest::newRow("editor: close button") << true << "secret" << CloseWindow() << false;
}

void TAuthorizationFormTest::executeResult()
{
    QFETCH(bool, editor);
    QFETCH(QString, password);
    QFETCH(TModalAnswer::TAction, answer);
    QFETCH(bool, result);
    TFormPtr form = editor ? TAuthorizationForm::CreateEditor() : TAuthorizationForm::CreateLogin();
    form->SetValues(0, "Admin");
    // An empty column means that the password is not written, which leaves the edits as the
    // factory made them.
    if (!password.isEmpty()) {
        // toStdString gives UTF-8, while Values expects Windows-1251. The two agree for ASCII
        // only, so the passwords in the rows have to stay ASCII.
        form->SetValues(1, password.toStdString());
    }
    TModalAnswer helper;
    helper.On("TAuthorizationForm", answer);
    QCOMPARE(form->Execute(), result);
    QVERIFY(helper.Done());
    // Tells a dialog that really ended by the scripted answer from one the helper gave up on,
    // which could also yield false.
    QVERIFY(!helper.TimedOut());
    // The name can still be read after the dialog has closed, whether accepted or cancelled.
    QCOMPARE(form->Values(0), std::string("Admin"));
}

void TAuthorizationFormTest::mismatchShowsErrorBoxAndKeepsDialogOpen_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<TModalAnswer::TAction>("confirm");
    QTest::newRow("changed in the password only, OK clicked") << "new"
                                                              << "secret" << ClickButton("OK");
    // The comparison is exact: abc and ABC count as different.
    QTest::newRow("differs in case only, OK clicked") << "abc"
                                                      << "ABC" << ClickButton("OK");
    QTest::newRow("Enter in the name runs the check") << "new"
                                                      << "secret" << KeyIn("Edit1", Qt::Key_Return);
}

// Drives one Execute call through three stages: a mismatched OK, the error box, and the same
// dialog again with the confirmation corrected. The final true proves that the refusal neither
// closed the dialog nor left it stuck.
void TAuthorizationFormTest::mismatchShowsErrorBoxAndKeepsDialogOpen()
{
    QFETCH(QString, password);
    QFETCH(QString, confirmation);
    QFETCH(TModalAnswer::TAction, confirm);
    TFormPtr form = TAuthorizationForm::CreateEditor();
    form->SetValues(1, "secret");

    // Filled by the third stage while the dialog is open and compared after Execute, since a
    // failing QCOMPARE would only leave the lambda.
    QString passwordAfterBox;
    QString confirmationAfterBox;
    TModalAnswer helper;
    // The stages are listed in the order the windows must appear. The last one reads both edits
    // before it types, or it would see its own correction and not what the refusal left.
    helper.On("TAuthorizationForm", Steps({Type("Edit2", password), Type("Edit3", confirmation), confirm}))
        .OnMessageBox(ClickButton("OK"))
        .On("TAuthorizationForm", Steps({[&](QWidget* dialog) {
                                             passwordAfterBox = Edit(dialog, "Edit2")->text();
                                             confirmationAfterBox = Edit(dialog, "Edit3")->text();
                                         },
                                         Type("Edit3", password), ClickButton("OK")}));
    QVERIFY(form->Execute());
    QVERIFY(helper.Done());
    QVERIFY(!helper.TimedOut());

    // Entries are counted from 0 in the order of the script, so 1 is the box between the two
    // visits to the dialog.
    const TModalAnswer::TSeen& box = helper.Seen(1);
    QCOMPARE(box.Text, QStringLiteral("Повторите ввод пароля."));
    QCOMPARE(box.Title, QStringLiteral("Error"));
    QCOMPARE(box.Icon, QMessageBox::Critical);
    QCOMPARE(box.Buttons, QStringList({"OK"}));
    // The dialog stayed open with what was typed.
    QCOMPARE(passwordAfterBox, password);
    QCOMPARE(confirmationAfterBox, confirmation);
    QCOMPARE(form->Values(1), password.toStdString());
}

void TAuthorizationFormTest::opensOnTheNameSelected_data()
{
    QTest::addColumn<bool>("editor");
    QTest::addColumn<QString>("name");
    QTest::newRow("login prompt over Admin") << false << "Admin";
    QTest::newRow("editor over User") << true << "User";
}

void TAuthorizationFormTest::opensOnTheNameSelected()
{
    QFETCH(bool, editor);
    QFETCH(QString, name);
    TFormPtr form = editor ? TAuthorizationForm::CreateEditor() : TAuthorizationForm::CreateLogin();
    form->SetValues(0, name.toStdString());
    QString focused;
    QString selected;
    TModalAnswer helper;
    helper.On("TAuthorizationForm",
              Steps({[&](QWidget*) {
                         // Null if no window of the application is active; the object name then
                         // stays empty and the comparison below fails cleanly.
                         QWidget* focus = QApplication::focusWidget();
                         focused = focus ? focus->objectName() : QString();
                         if (auto* edit = qobject_cast<QLineEdit*>(focus)) {
                             // Taken before the next step types, which replaces the selection.
                             selected = edit->selectedText();
                         }
                     },
                     // Typed as a user types: the selection goes, the keys stay.
                     [](QWidget*) { QTest::keyClicks(QApplication::focusWidget(), "Bob"); }, ClickButton("OK")}));
    QVERIFY(form->Execute());
    QVERIFY(helper.Done());
    QCOMPARE(focused, QStringLiteral("Edit1"));
    QCOMPARE(selected, name);
    // Exactly Bob: had the old name not been selected, the typed letters would have been added to
    // it.
    QCOMPARE(form->Values(0), std::string("Bob"));
}

// Text in the name is refused with a message that shows the character and its code point. For the
// two password edits the message leaves the character out, so that no part of a password appears
// on screen.
void TAuthorizationFormTest::charactersWithoutWindows1251ByteAreRefused_data()
{
    QTest::addColumn<bool>("editor");
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message"); // empty: accepted
    const QString name = QStringLiteral("Символ «ë» (U+00EB) в имени не входит в кодировку Windows-1251, и сервер "
                                        "его не получит. Замените его.");
    const QString password = QStringLiteral("В пароле есть символ, который не входит в кодировку Windows-1251, и "
                                            "сервер его не получит. Замените его.");
    // Of the characters here, ë and the two Japanese ones have no Windows-1251 byte, while the
    // euro sign has one. The message names ë, the first of them.
    QTest::newRow("login name") << false << "Edit1"
                                << "Zoë日本€" << name;
    QTest::newRow("login name, first such character named")
        << false << "Edit1"
        << "日本"
        << QStringLiteral("Символ «日» (U+65E5) в имени не входит в кодировку Windows-1251, и сервер его не "
                          "получит. Замените его.");
    QTest::newRow("login password, not shown") << false << "Edit2"
                                               << "пароль日" << password;
    QTest::newRow("editor name") << true << "Edit1"
                                 << "Zoë日本€" << name;
    QTest::newRow("editor password") << true << "Edit2"
                                     << "日" << password;
    // Only the confirmation is filled, so the passwords differ as well. The expected text is still
    // the one about the encoding, which means that this check comes before the comparison.
    QTest::newRow("editor confirmation") << true << "Edit3"
                                         << "日" << password;
    QTest::newRow("Cyrillic, euro sign and a question mark pass") << true << "Edit1"
                                                                  << "Юлия€?"
                                                                  << "";
}

void TAuthorizationFormTest::charactersWithoutWindows1251ByteAreRefused()
{
    QFETCH(bool, editor);
    QFETCH(QString, edit);
    QFETCH(QString, text);
    QFETCH(QString, message);
    TFormPtr form = editor ? TAuthorizationForm::CreateEditor() : TAuthorizationForm::CreateLogin();
    QString focusedAfterBox;
    TModalAnswer helper;
    helper.On("TAuthorizationForm", Steps({TypeIn(qPrintable(edit), text), ClickButton("OK")}));
    // The box and the second visit to the dialog are scripted only for refused text. Accepted text
    // has to end the dialog with the first OK.
    if (!message.isEmpty()) {
        helper.OnMessageBox(ClickButton("OK"))
            .On("TAuthorizationForm", Steps({[&](QWidget* dialog) {
                                                 // Asks the dialog, not the application, for its
                                                 // focus: a window remembers its focus widget even
                                                 // while it is not the active one.
                                                 QWidget* focus = dialog->focusWidget();
                                                 focusedAfterBox = focus ? focus->objectName() : QString();
                                             },
                                             ClickButton("Отмена")}));
    }
    // For accepted text no box is in the script, so one that appears anyway has to show up in the
    // Unexpected list checked below.
    helper.CloseUnexpected();
    // Refused: the dialog stays open after the box, so only Cancel ends it and nothing reaches the caller.
    QCOMPARE(form->Execute(), message.isEmpty());
    QVERIFY(helper.Done());
    QVERIFY(helper.Unexpected().isEmpty());
    // There is no entry 1 to look at when the text was accepted.
    if (!message.isEmpty()) {
        QCOMPARE(helper.Seen(1).Text, message);
        QCOMPARE(helper.Seen(1).Title, QStringLiteral("Error"));
        QCOMPARE(helper.Seen(1).Icon, QMessageBox::Critical);
        // After the box the focus is back in the edit that holds the refused character, ready for
        // correcting it.
        QCOMPARE(focusedAfterBox, edit);
    }
}

QTEST_MAIN(TAuthorizationFormTest)
#include "AuthorizationUnitTest.moc"

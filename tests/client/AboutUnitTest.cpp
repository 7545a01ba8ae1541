/*
 * Tests the About dialog: the caption made from the program file's name and time, the fixed
 * layout, the texts present while the dialog runs, and the two link labels. The dialog's widgets
 * are found by object name, so those names are part of what is checked. Execute blocks in a modal
 * loop, so its answers are scripted beforehand on a TModalAnswer, and what the script reads is
 * kept in locals and compared afterwards. Link clicks end in a recorder put in place of the
 * desktop's open call. Tests that change the default locale rely on the cleanup slot to put it
 * back.
 */
#include "client/AboutUnit.h"

#include "client/AboutTexts.h"
#include "platform/gui/Shell.h"
#include "tests/client/ClientTestBase.h"
#include "tests/platform/gui/ModalAnswer.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Null when the dialog has no QLabel of that name. The layout loop checks for this before using
// the result; other callers dereference it at once, so a renamed label crashes them.
QLabel* Label(QWidget* dialog, const char* name)
{
    return dialog->findChild<QLabel*>(QLatin1String(name));
}

// One request to open something: what was to be opened, and whether the busy cursor was showing at
// that moment.
struct TShellCall
{
    QString File;
    bool Busy = false;
};

// Replaces the desktop for one test: records each open and the cursor at that moment.
class TShellRecorder
{
public:
    explicit TShellRecorder(bool succeed)
    {
        // The lambda holds a pointer to this object, so the recorder has to stay alive and in
        // place for as long as the hook is set. The value it returns plays the shell's success or
        // failure.
        SetShellOpen([this, succeed](const QString& file) {
            // Null when no override cursor is set, hence the test before shape() is asked.
            const QCursor* cursor = QApplication::overrideCursor();
            Calls.append({file, cursor && cursor->shape() == Qt::BusyCursor});
            return succeed;
        });
    }
    // Hands over an empty function in place of the lambda, whose captured pointer dies with this
    // object.
    ~TShellRecorder() { SetShellOpen({}); }

    QList<TShellCall> Calls;
};

} // namespace

// Qt Test pairs a slot with the one named like it plus _data, and runs it once for each row that
// one adds.
class TAboutFormTest : public TClientTestBase
{
    Q_OBJECT

private slots:
    // Keeps dialogs as Qt's own widgets, which a test can find and click; a native one would be
    // out of reach.
    void initTestCase() { QApplication::setAttribute(Qt::AA_DontUseNativeDialogs); }
    // Runs after each test function and each data row, also when a check failed half-way, so a
    // locale set by one row can't leak into the next.
    void cleanup()
    {
        QLocale::setDefault(QLocale::system());
        TClientTestBase::cleanup();
    }

    void executableCaption_data();
    void executableCaption();
    void layoutAndFixedTexts();
    void executeFillsRunTimeTexts_data();
    void executeFillsRunTimeTexts();
    void linkOpensWithBusyCursor_data();
    void linkOpensWithBusyCursor();
};

void TAboutFormTest::executableCaption_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QDateTime>("modified"); // invalid: the file does not exist
    QTest::addColumn<QString>("caption");

    const QLocale russian(QLocale::Russian, QLocale::Russia);
    const QDate day(2024, 3, 5);
    // The caption has a carriage return before the date, and the file name in lower case:
    // CLIENT.EXE becomes client.exe.
    QTest::newRow("upper-case name in lower case") << russian << "CLIENT.EXE" << QDateTime(day, QTime(14, 7, 9))
                                                   << "Выполняемый файл client.exe от \r05.03.2024 14:07:09";
    // A time of 00:00:00 is dropped together with the space before it; the next row shows that a
    // single second brings it back as 00:00:01.
    QTest::newRow("exactly midnight leaves out the time")
        << russian << "Client.exe" << QDateTime(day, QTime(0, 0)) << "Выполняемый файл client.exe от \r05.03.2024";
    QTest::newRow("one second past midnight keeps it")
        << russian << "client" << QDateTime(day, QTime(0, 0, 1)) << "Выполняемый файл client от \r05.03.2024 00:00:01";
    QTest::newRow("the user's formats, no time-zone name")
        << QLocale(QLocale::English, QLocale::UnitedStates) << "KOLVANE-CLIENT" << QDateTime(day, QTime(14, 7, 9))
        << "Выполняемый файл kolvane-client от \r3/5/24 2:07:09 PM";
    // An invalid QDateTime makes the test skip creating the file, so the caption is asked for a
    // path that does not exist. The name and the carriage return are still there, with nothing
    // after them.
    QTest::newRow("unreadable time leaves the date part empty")
        << russian << "GONE.EXE" << QDateTime() << "Выполняемый файл gone.exe от \r";
}

void TAboutFormTest::executableCaption()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, file);
    QFETCH(QDateTime, modified);
    QFETCH(QString, caption);
    QLocale::setDefault(locale);
    QTemporaryDir dir;
    const QString path = dir.filePath(file);
    if (modified.isValid()) {
        QFile executable(path);
        QVERIFY(executable.open(QIODevice::WriteOnly));
        // setFileTime needs an open file. The QFile closes at the end of this block, with nothing
        // written that would move the time again.
        QVERIFY(executable.setFileTime(modified, QFileDevice::FileModificationTime));
    }
    QCOMPARE(ExecutableCaption(path), caption);
}

void TAboutFormTest::layoutAndFixedTexts()
{
    TAboutForm about;
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    QCOMPARE(about.objectName(), QStringLiteral("AboutForm"));
    QCOMPARE(about.windowTitle(), QStringLiteral("О программе"));
    QCOMPARE(about.size(), QSize(316, 231));
    // Equal limits leave the user no size to drag to.
    QCOMPARE(about.minimumSize(), about.maximumSize());
    QVERIFY(!(about.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));

    struct TRow
    {
        const char* name;
        QPoint place;
        QString text;
    };
    // Positions are relative to the dialog. The value labels share the left edge 96, while the
    // captions start at different places.
    const TRow rows[] = {
        {"Label9", {41, 60}, "Автор:"},
        {"Label10", {96, 60}, AboutAuthor},
        {"Label2", {23, 78}, "Страница:"},
        {"Label5", {96, 78}, AboutWebAddress},
        {"Label7", {16, 96}, "Исходники:"},
        {"Label8", {96, 96}, AboutMailShown},
        {"Label4", {34, 114}, "Версия:"},
        {"Label11", {96, 114}, "1.0"},
        {"Label1", {72, 8}, "Демонстрационный пример клиент-сервер приложения."},
    };
    for (const TRow& row : rows) {
        QLabel* label = Label(&about, row.name);
        // Stops the test with the label's name before the null pointer would be used.
        QVERIFY2(label, row.name);
        QCOMPARE(label->pos(), row.place);
        QCOMPARE(label->text(), row.text);
    }
    QLabel* title = Label(&about, "Label1");
    QVERIFY(title->font().bold());
    QCOMPARE(title->font().pixelSize(), 13);
    QVERIFY(title->wordWrap());
    QCOMPARE(title->width(), 209);
    // Being plain labels, the links need the underline, the blue and the hand cursor set on them
    // to look clickable.
    for (const char* link : {"Label5", "Label8"}) {
        QLabel* label = Label(&about, link);
        QVERIFY(label->font().underline());
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(Qt::blue));
        QCOMPARE(label->cursor().shape(), Qt::PointingHandCursor);
    }
    QCOMPARE(Label(&about, "Label6")->geometry(), QRect(16, 168, 290, 13));
    QVERIFY(Label(&about, "Label6")->font().italic());
    // The strip behind the button ends at the bottom edge: 191 + 40 = 231, the dialog's height.
    // The button's top at 199 is 8 pixels inside it.
    QCOMPARE(about.findChild<QWidget*>("Bevel1")->geometry(), QRect(0, 191, 316, 40));
    QCOMPARE(about.findChild<QPushButton*>("Button1")->geometry(), QRect(120, 199, 75, 25));
    QCOMPARE(Label(&about, "Image1")->geometry(), QRect(16, 12, 32, 32));
}

void TAboutFormTest::executeFillsRunTimeTexts_data()
{
    QTest::addColumn<TModalAnswer::TAction>("answer");
    QTest::addColumn<bool>("result");
    QTest::newRow("OK clicked") << ClickButton("OK") << true;
    QTest::newRow("Enter") << PressKey(Qt::Key_Return) << true;
    // Esc counts as OK here, unlike the window's close button in the last row, which makes Execute
    // return false.
    QTest::newRow("Esc also closes with OK") << PressKey(Qt::Key_Escape) << true;
    QTest::newRow("close button") << CloseWindow() << false;
}

void TAboutFormTest::executeFillsRunTimeTexts()
{
    QFETCH(TModalAnswer::TAction, answer);
    QFETCH(bool, result);
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QTemporaryDir dir;
    QFile executable(dir.filePath("CLIENT.EXE"));
    QVERIFY(executable.open(QIODevice::WriteOnly));
    QVERIFY(executable.setFileTime(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)), QFileDevice::FileModificationTime));
    // Gives the application an icon before the dialog is built. The pixels of a fresh QPixmap are
    // uninitialised, which does no harm as the test asks only whether the picture is null.
    QApplication::setWindowIcon(QIcon(QPixmap(32, 32)));

    TAboutForm about;
    about.ExecutableFile = executable.fileName();
    QString executableLine;
    QString notice;
    bool picture = false;
    QRect geometry;
    TModalAnswer helper;
    // The first step reads the running dialog and the second ends it. Values go to locals because
    // a failing QCOMPARE inside the lambda would return from the lambda alone, leaving the dialog
    // open.
    helper.On("TAboutForm",
              Steps({[&](QWidget* dialog) {
                         executableLine = Label(dialog, "Label3")->text();
                         notice = Label(dialog, "Label6")->text();
                         picture = !Label(dialog, "Image1")->pixmap().isNull();
                         // Centred once the platform tells the frame.
                         const QPoint centre = QApplication::primaryScreen()->availableGeometry().center();
                         // The result is not checked here: after two seconds the step goes on
                         // regardless, so the dialog still gets its answer, and the position is
                         // judged after Execute.
                         [[maybe_unused]] const bool centred =
                             QTest::qWaitFor([&] { return dialog->frameGeometry().center() == centre; }, 2000);
                         geometry = dialog->geometry();
                     },
                     answer}));
    QCOMPARE(about.Execute(), result);
    QVERIFY(helper.Done());
    // The label shows a line feed where ExecutableCaption returns a carriage return.
    QCOMPARE(executableLine, QStringLiteral("Выполняемый файл client.exe от \n05.03.2024 14:07:09"));
    QCOMPARE(notice, QString::fromUtf8(AboutNotice));
    QVERIFY(picture);
    // Centred on the screen.
    const QRect screen = QApplication::primaryScreen()->availableGeometry();
    // One pixel of slack, since an even width such as 316 has no middle pixel.
    QVERIFY2(qAbs(geometry.center().x() - screen.center().x()) <= 1, qPrintable(QString::number(geometry.x())));
    QVERIFY2(qAbs(geometry.center().y() - screen.center().y()) <= 1, qPrintable(QString::number(geometry.y())));
}

void TAboutFormTest::linkOpensWithBusyCursor_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("shellSucceeds");
    QTest::addColumn<QString>("opened");
    QTest::newRow("web link opens what it shows") << "Label5" << true << QString::fromUtf8(AboutWebAddress);
    // A failing shell changes nothing in the expected record: the same address is asked for once,
    // with the busy cursor on.
    QTest::newRow("web link the shell cannot open") << "Label5" << false << QString::fromUtf8(AboutWebAddress);
    QTest::newRow("mail link writes to the target")
        << "Label8" << true << QStringLiteral("mailto:") + AboutMailTarget + QStringLiteral("?subject=Kolvane");
    QTest::newRow("mail link the shell cannot open")
        << "Label8" << false << QStringLiteral("mailto:") + AboutMailTarget + QStringLiteral("?subject=Kolvane");
}

void TAboutFormTest::linkOpensWithBusyCursor()
{
    QFETCH(QString, link);
    QFETCH(bool, shellSucceeds);
    QFETCH(QString, opened);
    // Set up before the click, so that the click reaches the recorder and not the real desktop.
    TShellRecorder shell(shellSucceeds);
    TAboutForm about;
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    QLabel* label = Label(&about, link.toLatin1().constData());
    // The mail goes to the target, whatever the label shows.
    if (link == QLatin1String("Label8")) {
        label->setText("someone@else.example");
    }
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(3, 3));
    // Comes first because a failed QCOMPARE returns, which keeps Calls[0] from being read on an
    // empty list.
    QCOMPARE(shell.Calls.size(), 1);
    QCOMPARE(shell.Calls[0].File, opened);
    QVERIFY(shell.Calls[0].Busy);
    // The busy cursor must be gone again after a failed open too; an override left behind would
    // cover the whole application.
    QVERIFY(QApplication::overrideCursor() == nullptr);
}

// The Q_OBJECT class is declared in a source file, so its generated moc code has to be included
// here as well.
QTEST_MAIN(TAboutFormTest)
#include "AboutUnitTest.moc"

// The window as a screen reader sees it: the accessibility tree read over AT-SPI (python3-pyatspi, the library
// screen readers use) from a separate process while the window runs on a private X display (Xvfb; Qt's AT-SPI
// bridge comes with its X11 platform) and a private D-Bus session bus (dbus-run-session), which starts the
// accessibility bus itself.
#include "client/AuthorizationUnit.h"
#include "client/ClientMainUnit.h"
#include "tests/client/XDisplay.h"
#include "tests/platform/gui/TempSettings.h"
#include "tests/support/ChildProcess.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// A full path, because access() in main does not search PATH; the check there and the reader then
// use the same interpreter.
constexpr const char* Python = "/usr/bin/python3";

// Prints one JSON line per accessible object of the application with the given process id: its role, name,
// description and the names of the objects labelling it.
constexpr const char* Reader = R"(
import json, sys, time
import pyatspi
pid = int(sys.argv[1])
app = None
deadline = time.time() + 30
while app is None and time.time() < deadline:
    for candidate in pyatspi.Registry.getDesktop(0):
        try:
            if candidate is not None and candidate.get_process_id() == pid:
                app = candidate
        except Exception:
            pass
    if app is None:
        time.sleep(0.2)
if app is None:
    sys.exit(3)
def walk(node, depth):
    if node is None or depth > 30:
        return
    labels = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            labels += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    print(json.dumps({"role": node.getRoleName(), "name": node.name, "description": node.description,
                      "labelledBy": labels}, ensure_ascii=False))
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), depth + 1)
walk(app, 0)
)";

// One line of the reader's output. The tree is flattened, so an object's parent and depth are not
// kept.
struct TAccessible
{
    QString Role;
    QString Name;
    QString Description;
    QStringList LabelledBy;
};

} // namespace

class TAccessibilityTest : public QObject
{
    Q_OBJECT

private slots:
    void screenReaderReadsNamesDescriptionsAndLabels();
};

// Shows the main window and the login form together, lets the reader script print the whole
// application as JSON lines, turns these into a flat list and then looks up each expected control
// by role and name.
void TAccessibilityTest::screenReaderReadsNamesDescriptionsAndLabels()
{
    // Declared before the form, so it is in place while the form is built and is destroyed after
    // it.
    TTempSettings store;
    TClientMainForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const std::unique_ptr<TAuthorizationForm> login = TAuthorizationForm::CreateLogin();
    // Uses show and not Execute: a modal loop would block here, before the reader is started.
    login->show();
    QVERIFY(QTest::qWaitForWindowExposed(login.get()));

    TChildOptions options;
    // The script finds this application among those on the accessibility bus by its process id,
    // and exits with 3 if it has not appeared after 30 seconds.
    options.Arguments = {Python, "-c", Reader, std::to_string(QCoreApplication::applicationPid())};
    // Piped so that a Python traceback can be printed as the failure message below.
    options.Error = TChildStream::Pipe;
    // Waiting with a zero timeout only polls, so the event loop keeps turning between polls. A
    // blocking wait would leave the reader's questions unanswered. The 90 seconds leave room for
    // the script's own 30-second search and the walk after it.
    TChildProcess reader(options);
    // The window answers the reader's questions from its event loop, which runs while this waits.
    QVERIFY(QTest::qWaitFor([&] { return reader.Wait(std::chrono::milliseconds(0)).has_value(); }, 90000));
    QVERIFY2(reader.Exit()->Succeeded(), reader.Error().c_str());

    QList<TAccessible> tree;
    for (const QByteArray& line : QByteArray::fromStdString(reader.Output()).split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        // Output ending in a newline leaves an empty last piece after the split; it parses to an
        // empty object and is skipped.
        if (object.isEmpty()) {
            continue;
        }
        QStringList labels;
        for (const QJsonValue& label : object.value("labelledBy").toArray()) {
            labels.append(label.toString());
        }
        tree.append({object.value("role").toString(), object.value("name").toString(),
                     object.value("description").toString(), labels});
    }
    // Returns the first match in the order of the walk, or null. The pointer goes into the list,
    // so nothing may be appended to it once lookups have begun.
    auto find = [&](const QString& role, const QString& name) -> const TAccessible* {
        for (const TAccessible& node : tree) {
            if (node.Role == role && node.Name == name) {
                return &node;
            }
        }
        return nullptr;
    };
    struct TExpected
    {
        const char* Role;
        const char* Name;
        bool Labelled; // named by its label (a buddy), which the reader sees as "labelled by"
        // Only asks for a description that is not empty; its wording is not compared.
        bool Described;
    };
    for (const TExpected& expected : {
             TExpected{"push button", "Вход", false, true},
             TExpected{"push button", "Выход", false, true},
             TExpected{"push button", "Обновить", false, true},
             TExpected{"push button", "Остановить", false, true},
             TExpected{"push button", "Изменить", false, true},
             TExpected{"push button", "Добавить", false, true},
             TExpected{"push button", "Удалить", false, true},
             TExpected{"check box", "TLS", false, true},
             TExpected{"text", "Хост", true, true},
             TExpected{"text", "Порт", true, true},
             TExpected{"table", "Активные соединения", false, true},
             TExpected{"table", "Пользователи системы", false, true},
             TExpected{"text", "Имя", true, true},
             TExpected{"password text", "Пароль", true, true},
         }) {
        const QString role = QString::fromUtf8(expected.Role);
        const QString name = QString::fromUtf8(expected.Name);
        const TAccessible* node = find(role, name);
        // A password edit may also be reported with the plain text role, so that is tried second.
        // The other roles must match exactly.
        if (!node && role == QLatin1String("password text")) {
            node = find(QStringLiteral("text"), name);
        }
        QVERIFY2(node, qPrintable(QStringLiteral("no %1 \"%2\"").arg(role, name)));
        if (expected.Labelled) {
            // The control takes its name from its label, so the same word has to appear among the
            // names of its labelling objects.
            QVERIFY2(node->LabelledBy.contains(name), qPrintable(name + ": " + node->LabelledBy.join('|')));
        }
        if (expected.Described) {
            QVERIFY2(!node->Description.isEmpty(), qPrintable(name + " has no description"));
        }
    }
}

// Whether the reader's python3 can import pyatspi.
static bool PythonHasPyatspi()
{
    TChildOptions options;
    options.Arguments = {Python, "-c", "import pyatspi"};
    // A failed import prints a traceback, which would only clutter the log: the exit status says
    // enough.
    options.Output = TChildStream::Null;
    options.Error = TChildStream::Null;
    const std::optional<TChildExit> exit = TChildProcess(options).Wait(std::chrono::minutes(1));
    // No value means Python had not finished within the minute, which counts as not having the
    // module.
    return exit && exit->Succeeded();
}

// Runs in two passes. The first finds no marker in the environment, checks the tools and replaces
// itself with dbus-run-session, which starts the same program again. The second finds the marker,
// sets up the display and runs the tests.
int main(int argc, char* argv[])
{
    // A private session bus for this run: the test starts itself again inside one.
    if (!std::getenv("KOLVANE_TEST_SESSION_BUS")) {
        if (!TXDisplay::AllInstalled({"dbus-run-session", "Xvfb", "openbox", "xprop"})) {
            // 77 stands for a skipped run here, as opposed to the 1 returned on errors.
            return 77;
        }
        // Python is started only if the two cheaper file checks pass.
        if (access(Python, X_OK) != 0 || access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0 || !PythonHasPyatspi()) {
            std::fprintf(stderr, "python3-pyatspi or at-spi2-core is not installed (scripts/test installs them); "
                                 "skipped\n");
            return 77;
        }
        // exec keeps the environment, so the second pass sees this marker. Without it each pass
        // would start another bus and never reach the tests.
        setenv("KOLVANE_TEST_SESSION_BUS", "1", 1);
        // The double dash ends dbus-run-session's own options, so test options such as -v go
        // through to the test. The casts are there because execvp takes non-const pointers.
        std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i) {
            args.push_back(argv[i]);
        }
        // execvp finds the end of the list by this null.
        args.push_back(nullptr);
        // Returns only on failure, so the lines after it are the error path.
        execvp("dbus-run-session", args.data());
        std::fprintf(stderr, "dbus-run-session: %s\n", std::strerror(errno));
        return 1;
    }
    // Outlives the inner block, so the X display is still there when QApplication closes its
    // connection. It has to be chosen before QApplication is constructed, which is when Qt
    // connects.
    const TXDisplay display;
    if (!display.UseForThisProcess()) {
        return 1;
    }
    // Makes Qt turn its accessibility bridge on without waiting for a screen reader to be
    // announced. Set before QApplication exists; the last argument overwrites an inherited value.
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    setenv("NO_AT_BRIDGE", "0", 1);
    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        TAccessibilityTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "AccessibilityTest.moc"

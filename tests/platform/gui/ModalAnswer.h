// Answers the modal dialogs and message boxes that a test opens, one step per dialog, in order.
//
//   TModalAnswer answer;
//   answer.On("TAuthorizationForm", [](QWidget* dialog) { ...type, then click OK... })
//         .OnMessageBox(PressKey(Qt::Key_Return))      // the error box that OK opened
//         .On("TAuthorizationForm", ClickButton("OK"));
//   QVERIFY(form->Execute());
//   QVERIFY(answer.Done());
//   QCOMPARE(answer.Seen(1).Text, "...");
//
// A timer polls QApplication::activeModalWidget(). When the active modal widget inherits the next step's class,
// the helper records what it shows and posts the step's action, so a dialog that the action itself opens (and
// whose exec() blocks inside it) is answered by the following step. A step waits until the previous step's
// action has started. When no expected dialog comes within the time limit, the helper closes whatever modal
// widget is open, so a failing test ends instead of hanging, and reports TimedOut().
//
// With CloseUnexpected(), the helper keeps watching after its last step: every further modal widget (a message
// box the test did not expect) is recorded in Unexpected() and closed, so the test sees it instead of hanging.
#pragma once

#include <functional>

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class QWidget;

class TModalAnswer : public QObject
{
    Q_OBJECT

public:
    using TAction = std::function<void(QWidget* dialog)>;

    // What a step found.
    struct TSeen
    {
        QString ClassName;
        QString Title;
        QString Text;                                 // a message box's text
        QMessageBox::Icon Icon = QMessageBox::NoIcon; // a message box's icon
        QStringList Buttons;                          // a message box's button texts, in order
        QString DefaultButton;
        QString EscapeButton;
    };

    explicit TModalAnswer(int timeoutMs = 5000);
    ~TModalAnswer() override;

    TModalAnswer& On(const char* className, TAction action);
    TModalAnswer& OnMessageBox(TAction action) { return On("QMessageBox", std::move(action)); }
    TModalAnswer& CloseUnexpected();
    // Leaves modal widgets of this class alone after the last step (a progress dialog that closes by itself).
    TModalAnswer& Ignore(const char* className);

    // Every step found its dialog and started its action.
    bool Done() const { return m_started == m_steps.size(); }
    bool TimedOut() const { return m_timedOut; }
    int Answered() const { return static_cast<int>(m_seen.size()); }
    const TSeen& Seen(int step) const { return m_seen[step]; }
    // Modal widgets that came after the last step (CloseUnexpected only).
    const QList<TSeen>& Unexpected() const { return m_unexpected; }

private:
    struct TStep
    {
        QString ClassName;
        TAction Action;
    };

    void Poll();
    void CloseExtra();
    static TSeen Describe(QWidget* dialog);

    QList<TStep> m_steps;
    QList<TSeen> m_seen;
    QList<QPointer<QWidget>> m_answered; // the dialogs the steps took
    QList<TSeen> m_unexpected;
    bool m_closeUnexpected = false;
    QStringList m_ignored;
    qsizetype m_started = 0;
    int m_timeoutMs;
    int m_idleMs = 0;
    bool m_timedOut = false;
    QTimer m_timer;
};

// Actions.
// A key press on the dialog's focus widget (or the dialog), as the user types it.
TModalAnswer::TAction PressKey(Qt::Key key);
// A mouse click on the dialog's push button with this text ("&Yes" as it is written, mnemonic included).
TModalAnswer::TAction ClickButton(const QString& text);
// The title-bar close button: a close request to the dialog's window.
TModalAnswer::TAction CloseWindow();
// Clears the dialog's line edit of that object name and types `text` into it as key presses (any characters).
TModalAnswer::TAction TypeIn(const char* edit, const QString& text);
// Clicks the dialog's check box of that object name until it shows `checked`.
TModalAnswer::TAction SetChecked(const char* checkBox, bool checked);
// Several actions in turn.
TModalAnswer::TAction Steps(QList<TModalAnswer::TAction> actions);

// Actions can be columns of Qt Test data tables.
Q_DECLARE_METATYPE(TModalAnswer::TAction)

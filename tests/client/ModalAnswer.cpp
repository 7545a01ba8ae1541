/*
 * Answers modal dialogs while the test is blocked inside the call that opened them. A timer keeps
 * firing in the dialog's own event loop; each tick compares the active modal widget with the next
 * queued step, records what it shows and then runs that step's action. Steps are used strictly in
 * the order they were added. If no expected dialog appears in time, the open ones are closed so
 * that the test can go on and fail.
 */
#include "ModalAnswer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <QWindow>

namespace {

constexpr int PollMs = 10;

} // namespace

TModalAnswer::TModalAnswer(int timeoutMs) : m_timeoutMs(timeoutMs)
{
    m_timer.setInterval(PollMs);
    connect(&m_timer, &QTimer::timeout, this, &TModalAnswer::Poll);
    m_timer.start();
}

TModalAnswer::~TModalAnswer() = default;

TModalAnswer& TModalAnswer::On(const char* className, TAction action)
{
    m_steps.append({QString::fromLatin1(className), std::move(action)});
    return *this;
}

void TModalAnswer::Poll()
{
    // Polling ends for good once the last step has started, or on the first tick if none was
    // queued. Steps must therefore be added before the event loop runs.
    if (m_started == m_steps.size()) {
        m_timer.stop();
        return;
    }
    QWidget* dialog = QApplication::activeModalWidget();
    const qsizetype step = m_started;
    // One step at a time: the previous action must have started before the next dialog is taken.
    if (m_seen.size() == step && dialog && dialog->isVisible() &&
        dialog->inherits(m_steps[step].ClassName.toLatin1().constData())) {
        m_idleMs = 0;
        TSeen seen;
        seen.ClassName = QString::fromLatin1(dialog->metaObject()->className());
        seen.Title = dialog->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            seen.Text = box->text();
            seen.Icon = box->icon();
            for (QAbstractButton* button : box->buttons()) {
                seen.Buttons.append(button->text());
            }
            if (box->defaultButton()) {
                seen.DefaultButton = box->defaultButton()->text();
            }
            if (box->escapeButton()) {
                seen.EscapeButton = box->escapeButton()->text();
            }
        }
        m_seen.append(seen);
        // The dialog may be destroyed before the queued action runs; the pointer then turns null
        // and the action is skipped.
        QPointer<QWidget> target(dialog);
        // The action runs outside this tick, because it may open another dialog and block.
        // m_started goes up before the action, so polling can serve that inner dialog meanwhile.
        QTimer::singleShot(0, this, [this, target, step] {
            ++m_started;
            if (target) {
                m_steps[step].Action(target);
            }
        });
        return;
    }
    // Only ticks without a match count, and each match starts again from 0: a limit of 3000 ms
    // means 300 such ticks in a row.
    m_idleMs += PollMs;
    if (m_idleMs >= m_timeoutMs) {
        m_timedOut = true;
        m_timer.stop();
        // Unblock the test: close every modal widget still open.
        while (QWidget* open = QApplication::activeModalWidget()) {
            open->close();
            // A dialog may refuse to close; hiding it is what keeps this loop from running
            // forever.
            if (QApplication::activeModalWidget() == open) {
                open->hide();
            }
        }
    }
}

TModalAnswer::TAction PressKey(Qt::Key key)
{
    return [key](QWidget* dialog) {
        QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
        QTest::keyClick(target, key);
    };
}

TModalAnswer::TAction ClickButton(const QString& text)
{
    return [text](QWidget* dialog) {
        // The first visible button with exactly this text is clicked. If there is none, only a
        // warning is logged and the dialog stays open.
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            if (button->text() == text && button->isVisible()) {
                QTest::mouseClick(button, Qt::LeftButton);
                return;
            }
        }
        qWarning("no button '%s' in %s", qPrintable(text), dialog->metaObject()->className());
    };
}

TModalAnswer::TAction CloseWindow()
{
    return [](QWidget* dialog) {
        // What the window manager sends for the close button.
        if (QWindow* window = dialog->windowHandle()) {
            window->close();
        } else {
            dialog->close();
        }
    };
}

TModalAnswer::TAction Steps(QList<TModalAnswer::TAction> actions)
{
    return [actions](QWidget* dialog) {
        // The actions share one dialog pointer, so an action that closes the dialog belongs at the
        // end.
        for (const TModalAnswer::TAction& action : actions) {
            action(dialog);
        }
    };
}

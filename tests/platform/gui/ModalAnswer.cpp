/*
 * Watches for modal dialogs from a polling timer and plays the scripted steps on them, so it works
 * only while an event loop runs, as in a dialog's exec(). Poll takes the active dialog in two
 * stages: it records a snapshot in m_seen, then a posted call raises m_started and runs the
 * action. The two counts are equal while a step waits for its dialog and differ by one while its
 * posted call is pending. The functions at the end build actions that drive widgets with synthetic
 * input.
 */
#include "tests/platform/gui/ModalAnswer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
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
    // Starting with an empty script works as long as the steps are added before the event loop
    // runs: a poll that finds no step left stops the timer, unless CloseUnexpected was called, and
    // On does not restart it.
    m_timer.start();
}

TModalAnswer::~TModalAnswer() = default;

TModalAnswer& TModalAnswer::On(const char* className, TAction action)
{
    m_steps.append({QString::fromLatin1(className), std::move(action)});
    return *this;
}

TModalAnswer& TModalAnswer::CloseUnexpected()
{
    m_closeUnexpected = true;
    return *this;
}

TModalAnswer& TModalAnswer::Ignore(const char* className)
{
    m_ignored.append(QString::fromLatin1(className));
    return *this;
}

TModalAnswer::TSeen TModalAnswer::Describe(QWidget* dialog)
{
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
    return seen;
}

void TModalAnswer::CloseExtra()
{
    QWidget* dialog = QApplication::activeModalWidget();
    if (!dialog || !dialog->isVisible()) {
        return;
    }
    for (const QPointer<QWidget>& answered : m_answered) {
        // A QPointer turns null when its widget is destroyed, so a new dialog that gets the same
        // address is not taken for an answered one.
        if (answered == dialog) {
            return; // the last step's dialog, still closing
        }
    }
    for (const QString& ignored : m_ignored) {
        if (dialog->inherits(ignored.toLatin1().constData())) {
            return;
        }
    }
    m_unexpected.append(Describe(dialog));
    dialog->close();
    if (QApplication::activeModalWidget() == dialog) {
        dialog->hide();
    }
}

void TModalAnswer::Poll()
{
    if (m_started == m_steps.size()) {
        if (m_closeUnexpected) {
            CloseExtra();
        } else {
            m_timer.stop();
        }
        return;
    }
    QWidget* dialog = QApplication::activeModalWidget();
    const qsizetype step = m_started;
    // One step at a time: the previous action must have started before the next dialog is taken.
    if (m_seen.size() == step && dialog && dialog->isVisible() &&
        dialog->inherits(m_steps[step].ClassName.toLatin1().constData())) {
        m_idleMs = 0;
        m_seen.append(Describe(dialog));
        m_answered.append(dialog);
        QPointer<QWidget> target(dialog);
        // Posted rather than called here, since Qt does not fire a timer again while its handler
        // is running: a nested exec() opened by the action would otherwise stop the polling.
        QTimer::singleShot(0, this, [this, target, step] {
            // Counted before the action runs, because the action may block in a dialog that the
            // next step has to answer.
            ++m_started;
            if (target) {
                m_steps[step].Action(target);
            }
        });
        return;
    }
    // Counts polls, not clock time: with the default 5000 it gives up after 500 polls in a row in
    // which no step took a dialog.
    m_idleMs += PollMs;
    if (m_idleMs >= m_timeoutMs) {
        m_timedOut = true;
        m_timer.stop();
        // Unblock the test: close every modal widget still open.
        while (QWidget* open = QApplication::activeModalWidget()) {
            open->close();
            // A dialog may refuse close() in its closeEvent. Without the hide it would stay active
            // and keep this loop running forever.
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
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            if (button->text() == text && button->isVisible()) {
                QTest::mouseClick(button, Qt::LeftButton);
                // The click may have destroyed the dialog and the buttons in this list, so nothing
                // is touched after it.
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

TModalAnswer::TAction TypeIn(const char* edit, const QString& text)
{
    const QString name = QString::fromLatin1(edit);
    return [name, text](QWidget* dialog) {
        auto* target = dialog->findChild<QLineEdit*>(name);
        if (!target) {
            qWarning("no edit '%s' in %s", qPrintable(name), dialog->metaObject()->className());
            return;
        }
        target->setFocus();
        target->selectAll();
        QTest::keyClick(target, Qt::Key_Delete);
        // QTest's own typing takes Latin-1 only.
        for (QChar ch : text) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(target, &press);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(target, &release);
        }
    };
}

TModalAnswer::TAction SetChecked(const char* checkBox, bool checked)
{
    const QString name = QString::fromLatin1(checkBox);
    return [name, checked](QWidget* dialog) {
        auto* target = dialog->findChild<QCheckBox*>(name);
        if (!target) {
            qWarning("no check box '%s' in %s", qPrintable(name), dialog->metaObject()->className());
            return;
        }
        if (target->isChecked() != checked) {
            QTest::mouseClick(target, Qt::LeftButton);
        }
    };
}

TModalAnswer::TAction Steps(QList<TModalAnswer::TAction> actions)
{
    // Each action gets the same raw pointer, so one that destroys the dialog can only come last;
    // one that opens a nested dialog holds up the rest until that closes.
    return [actions](QWidget* dialog) {
        for (const TModalAnswer::TAction& action : actions) {
            action(dialog);
        }
    };
}

// What every Qt test of the client's windows starts and ends with: a fresh temporary settings store, Host and Port
// back at their defaults, no window left over from the test before and none after it, no override cursor left.
//
//   class TMyTest : public TClientTestBase { Q_OBJECT private slots: void someCase(); };
//
// Qt Test runs the inherited init() and cleanup() around each case; Store() is the case's settings store. A class
// whose every case works on one main window opens it in its own init(), after the base's:
//
//   void init() { TClientTestBase::init(); m_form = OpenForm(3000); QVERIFY(m_form); }
#pragma once

#include "tests/platform/gui/ModalAnswer.h"
#include "tests/platform/gui/TempSettings.h"

#include <memory>

#include <QObject>
#include <QStringList>

class TClientMainForm;
class TListView;

// One column of the list's items in their stored order (0: the captions), whatever the view shows.
QStringList ItemColumn(const TListView* view, int column);
// The user editor's answer that notes the name it shows in `shownName`, then cancels.
TModalAnswer::TAction ReadNameAndCancel(QString& shownName);

class TClientTestBase : public QObject
{
    Q_OBJECT

public:
    TClientTestBase();
    ~TClientTestBase() override;

protected:
    TTempSettings& Store() { return *m_store; }

    // A main window, shown and exposed, each exchange limited to `exchangeTimeout` milliseconds (0 keeps the
    // window's own limits), runs without a progress dialog unless the case sets ProgressDelayMs; null when no
    // window could be shown.
    static std::unique_ptr<TClientMainForm> ShownForm(int exchangeTimeout);
    // The same window owned by the case: cleanup() closes it before it checks that none is left.
    TClientMainForm* OpenForm(int exchangeTimeout);

    // Logged in without a server, as sign "S1": sessions A1B2 (Admin) and C3D4 (ivanov), users Admin (1) and
    // ivanov (7).
    static void LogInLocally(TClientMainForm& form);

protected slots:
    void init();
    void cleanup();

private:
    std::unique_ptr<TTempSettings> m_store;
    std::unique_ptr<TClientMainForm> m_form;
};

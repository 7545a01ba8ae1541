// What every Qt test of the client's windows starts and ends with: a fresh temporary settings store, Host and Port
// back at their defaults, no window left over from the test before and none after it, no override cursor left.
//
//   class TMyTest : public TClientTestBase { Q_OBJECT private slots: void someCase(); };
//
// Qt Test runs the inherited init() and cleanup() around each case; Store() is the case's settings store.
#pragma once

#include "tests/client/TempSettings.h"

class TClientMainForm;

#include <memory>

#include <QObject>

class TClientTestBase : public QObject
{
    Q_OBJECT

protected:
    TTempSettings& Store() { return *m_store; }
    // Logged in without a server, as sign "S1": sessions A1B2 (Admin) and C3D4 (ivanov), users Admin (1) and
    // ivanov (7).
    static void LogInLocally(TClientMainForm& form);

protected slots:
    void init();
    void cleanup();

private:
    std::unique_ptr<TTempSettings> m_store;
};

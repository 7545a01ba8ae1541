// What every Qt test of the client's windows starts and ends with: a fresh temporary settings store, Host and Port
// back at their defaults, no window left over from the test before and none after it, no override cursor left.
//
//   class TMyTest : public TClientTestBase { Q_OBJECT private slots: void someCase(); };
//
// Qt Test runs the inherited init() and cleanup() around each case; Store() is the case's settings store.
#pragma once

#include "tests/client/TempSettings.h"

#include <memory>

#include <QObject>

class TClientTestBase : public QObject
{
    Q_OBJECT

protected:
    TTempSettings& Store() { return *m_store; }

protected slots:
    void init();
    void cleanup();

private:
    std::unique_ptr<TTempSettings> m_store;
};

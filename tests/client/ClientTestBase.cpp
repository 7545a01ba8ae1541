#include "tests/client/ClientTestBase.h"

#include "client/ClientMainUnit.h"

#include <QApplication>
#include <QTest>

void TClientTestBase::init()
{
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
    m_store = std::make_unique<TTempSettings>();
    Host = DefaultHost;
    Port = DefaultPort;
}

void TClientTestBase::cleanup()
{
    // Windows' helpers (a completer's popup) go by deferred deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
    QVERIFY(ClientMainForm == nullptr);
    QVERIFY(QApplication::overrideCursor() == nullptr);
    m_store.reset();
}

// Start-up of the client: initialise the application, register the packet classes, create the main window and
// run the event loop until the window is closed.
#include "client/ClientMainUnit.h"
#include "platform/SysUtils.h"
#include "platform/gui/Dialogs.h"
#include "platform/gui/Forms.h"
#include "protocol/ConnectionUnit.h"

#include <memory>

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    InitClientApplication(app);
    RegisterPacketClasses();

    std::unique_ptr<TClientMainForm> form;
    try {
        form = std::make_unique<TClientMainForm>();
    } catch (const Exception& error) {
        // A settings value of the wrong type ends start-up.
        ShowError(error);
        return 1;
    }
    // Ctrl-C in the terminal, or a polite kill, closes the window as its close button does: the settings are kept.
    CloseOnTerminationSignals(*form);
    form->show();
    return app.exec();
}

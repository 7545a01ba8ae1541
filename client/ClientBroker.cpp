#include "client/ClientBroker.h"

#include "client/AuthorizationUnit.h"
#include "client/ClientMainUnit.h"
#include "client/ClientWindow.h"
#include "client/SessionRows.h"
#include "client/UserRows.h"
#include "platform/Cp1251.h"
#include "platform/SystemInfo.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiText.h"

#include <initializer_list>
#include <limits>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// GetComputerNameA's buffer is 64 bytes with 63 passed as its size.
constexpr std::size_t ComputerNameBytes = 63;

// The control states of the two window states, applied in this order.
void ApplyLoginState(TClientMainForm& form, bool loggedIn)
{
    form.Button1->setEnabled(!loggedIn);
    form.Button2->setEnabled(loggedIn);
    form.ListView1->Items().Clear();
    form.ListView1->setEnabled(loggedIn);
    form.ListView2->Items().Clear();
    form.ListView2->setEnabled(loggedIn);
    for (QWidget* control : std::initializer_list<QWidget*>{form.Label1, form.Label2, form.Button3, form.Button4,
                                                            form.Button5, form.Button6, form.Button7}) {
        control->setEnabled(loggedIn);
    }
    for (QWidget* control :
         std::initializer_list<QWidget*>{form.Edit1, form.Edit2, form.Label3, form.Label4, form.CheckBox1}) {
        control->setEnabled(!loggedIn);
    }
    form.miRefresh->setEnabled(loggedIn);
    for (TListView* list : {form.ListView1, form.ListView2}) {
        list->HideFilter();
    }
}

// The computer name a login sends: the host name as the protocol carries it, at most 63 bytes; a name the system
// cannot give is sent empty.
std::string LoginComputerName()
{
    std::string computer = Utf8ToCp1251(GetComputerName(std::numeric_limits<std::size_t>::max()));
    if (computer.size() > ComputerNameBytes) {
        computer.resize(ComputerNameBytes);
    }
    return computer;
}

} // namespace

void TClientBroker::DoAuthorize(TUserSignPacket& packet)
{
    // At the client only a login request asks for credentials.
    auto* login = dynamic_cast<TLoginPacket*>(&packet);
    if (!login) {
        return;
    }
    bool accepted = false;
    std::string userName;
    std::string password;
    {
        const std::unique_ptr<TAuthorizationForm> dialog = TAuthorizationForm::CreateLogin();
        dialog->SetValues(0, "Admin");
        {
            const TCursorPause normalCursor;
            accepted = dialog->Execute();
        }
        if (accepted) {
            userName = dialog->Values(0);
            password = dialog->Values(1);
        }
    }
    if (!accepted) {
        login->UserName.clear();
        login->Password.clear();
        throw Exception("");
    }
    login->UserName = userName;
    login->Password = password;
    login->Web = false;
    login->Computer = LoginComputerName();
}

void TClientBroker::DoLogin(TLoginPacket& packet)
{
    TClientMainForm& form = *ClientMainForm;
    form.setWindowTitle(FromUtf8("Клиент-[%1:%2]").arg(FromCp1251(Host), FromCp1251(packet.UserName)));
    // What tells the window's own session and account in the lists.
    form.m_ownName = packet.UserName;
    form.m_computer = LoginComputerName();
    ApplyLoginState(form, true);
    RememberServer({Host, Port, Tls});
    ShowStatusLogin(form, packet.UserName);
}

void TClientBroker::DoLogout(TLogoutPacket&)
{
    TClientMainForm& form = *ClientMainForm;
    form.setWindowTitle(FromUtf8("Клиент"));
    ApplyLoginState(form, false);
    ShowStatusLogin(form, {});
}

void TClientBroker::DoActiveUsers(TActiveUserPacket& packet)
{
    // The reply goes when the exchange ends; the list keeps its records.
    ClientMainForm->ListView1->Items().SetSource(std::make_unique<TSessionRows>(packet.Users));
    ShowStatusRefreshed(*ClientMainForm);
}

void TClientBroker::DoRegUsers(TRegUserPacket& packet)
{
    TClientMainForm& form = *ClientMainForm;
    TListItems& items = form.ListView2->Items();
    const TListUpdate update(items);
    // The reply goes when the exchange ends; the window keeps its records for the editor, and the list shows
    // them. A decoded reply has no empty entries: the cache takes its records over instead of copying them (the
    // cache's old records go with the reply).
    bool gaps = false;
    for (int i = 0; i < packet.Users.Count() && !gaps; ++i) {
        gaps = packet.Users.Items(i) == nullptr;
    }
    if (gaps) {
        form.RegUsers->ClearAll();
        form.RegUsers->AddCopies(packet.Users);
    } else {
        form.RegUsers->Swap(packet.Users);
    }
    items.SetSource(std::make_unique<TUserRows>(*form.RegUsers));
    ShowStatusRefreshed(form);
}

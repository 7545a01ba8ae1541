// The login prompt and the user editor: one modal dialog in two variants.
//
// Callers fill it through Values and Admin, show it once with Execute and read the same properties back. The
// dialog keeps no state of its own: the properties are views of its controls.
#pragma once

#include <memory>
#include <string>

#include <QDialog>

namespace Ui {
class AuthorizationForm;
}

// The error boxes of OK when the name ("%1" the character, "%2" its code point in hex) or a password holds a
// character that Windows-1251 has no byte for.
extern const char* const SNameCharOutsideCp1251;
extern const char* const SPasswordCharOutsideCp1251;
// The editor's line over an existing user.
extern const char* const SKeepPasswordHint;

class TAuthorizationForm : public QDialog
{
    Q_OBJECT

public:
    // Name and password only: outer height 153, confirmation row and check box hidden.
    static std::unique_ptr<TAuthorizationForm> CreateLogin();
    // Name, password, confirmation and administrator check box: outer height 200. Tab runs name, password,
    // confirmation, check box, OK, Cancel (the login variant: name, password, Cancel, OK).
    static std::unique_ptr<TAuthorizationForm> CreateEditor();
    ~TAuthorizationForm() override;

    // Modal; true exactly when the dialog closed with OK (Cancel, Esc and the close button give false).
    bool Execute();

    // Index 0: the user name (Edit1); 1: the password (Edit2; a write sets the confirmation Edit3 too). Texts are
    // Windows-1251. Other indexes read as "" and ignore writes.
    std::string Values(int index) const;
    void SetValues(int index, const std::string& value);
    bool Admin() const;
    void SetAdmin(bool admin);

    // The editor over an existing user: a line under the check box tells that empty password fields keep the
    // stored password; the dialog grows by that line.
    void ShowKeepPasswordHint();

    // The control Execute puts the focus in (the name, selected, unless set otherwise).
    enum class TField
    {
        Name,
        Password,
        Admin,
    };
    void SetFirstFocus(TField field);

public slots:
    // OK: every character of the name and the passwords must have a Windows-1251 byte, else an error box names
    // the name's first such character (a password's is not shown) and the dialog stays open with that edit focused. In
    // the editor the two password texts must then match byte for byte, else the error box "Повторите ввод пароля." and
    // the dialog stays open.
    void Button2Click(QObject* Sender);

private:
    enum class TVariant
    {
        Login,
        Editor,
    };

    explicit TAuthorizationForm(TVariant variant);

    std::unique_ptr<Ui::AuthorizationForm> m_ui;
    TField m_firstFocus = TField::Name;
};

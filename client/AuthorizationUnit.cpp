#include "client/AuthorizationUnit.h"

#include "client/ClientImages.h"
#include "platform/gui/Controls.h"
#include "platform/gui/Dialogs.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiText.h"
#include "ui_AuthorizationUnit.h"

#include <QLineEdit>

namespace {

// Designed client area; the designed frame (title bar and borders) is what the editor's outer height of 200
// adds to it. The login variant's client area is its outer height less that frame.
constexpr QSize DesignClientSize(315, 173);
constexpr int EditorOuterHeight = 200;
constexpr int LoginOuterHeight = 153;
constexpr int DesignFrameHeight = EditorOuterHeight - DesignClientSize.height();
constexpr QPoint DesignPosition(311, 103);
constexpr int BevelHeight = 39;
// The hint's row, below the check box: the dialog grows by it.
constexpr int HintRowHeight = 16;

} // namespace

const char* const SNameCharOutsideCp1251 =
    "Символ «%1» (U+%2) в имени не входит в кодировку Windows-1251, и сервер его не получит. Замените его.";
const char* const SPasswordCharOutsideCp1251 =
    "В пароле есть символ, который не входит в кодировку Windows-1251, и сервер его не получит. Замените его.";
const char* const SKeepPasswordHint = "Пустые поля пароля оставляют прежний пароль.";

std::unique_ptr<TAuthorizationForm> TAuthorizationForm::CreateLogin()
{
    return std::unique_ptr<TAuthorizationForm>(new TAuthorizationForm(TVariant::Login));
}

std::unique_ptr<TAuthorizationForm> TAuthorizationForm::CreateEditor()
{
    return std::unique_ptr<TAuthorizationForm>(new TAuthorizationForm(TVariant::Editor));
}

TAuthorizationForm::TAuthorizationForm(TVariant variant)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_ui(std::make_unique<Ui::AuthorizationForm>())
{
    m_ui->setupUi(this);
    setFont(DesignFont());
    m_ui->Image1->setPixmap(PadlockPicture());
    SetPasswordChar(m_ui->Edit2, QLatin1Char('*'));
    SetPasswordChar(m_ui->Edit3, QLatin1Char('*'));
    m_ui->Button2->setDefault(true);

    auto* layout = new TAnchorLayout(this, DesignClientSize);
    layout->Adopt(m_ui->Image1);
    // Right-aligned: whatever the font, each label ends where the design font ends it, clear of its edit.
    for (QLabel* label : {m_ui->Label1, m_ui->Label2, m_ui->Label3}) {
        layout->AdoptRightAligned(label);
    }
    for (QWidget* control :
         std::initializer_list<QWidget*>{m_ui->Edit1, m_ui->Edit2, m_ui->Edit3, m_ui->CheckBox1, m_ui->Label4}) {
        layout->Adopt(control);
    }
    layout->AddAligned(m_ui->Bevel1, TAlign::alBottom, BevelHeight);
    layout->Adopt(m_ui->Button2, akRight | akBottom);
    layout->Adopt(m_ui->Button1, akRight | akBottom);

    const bool editor = variant == TVariant::Editor;
    // The login prompt keeps its designed order; the editor's confirmation and rights come before the buttons, so
    // that Enter after the confirmation is OK.
    const QList<QWidget*> order =
        editor ? QList<QWidget*>{m_ui->Edit1, m_ui->Edit2, m_ui->Edit3, m_ui->CheckBox1, m_ui->Button2, m_ui->Button1}
               : QList<QWidget*>{m_ui->Edit1, m_ui->Edit2, m_ui->Button1, m_ui->Button2, m_ui->Edit3, m_ui->CheckBox1};
    for (int i = 1; i < order.size(); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }
    m_ui->Label4->setText(FromUtf8(SKeepPasswordHint));
    m_ui->Label4->hide();

    // Each label names its field, for a screen reader too.
    m_ui->Label1->setBuddy(m_ui->Edit1);
    m_ui->Label2->setBuddy(m_ui->Edit2);
    m_ui->Label3->setBuddy(m_ui->Edit3);
    m_ui->Edit1->setAccessibleDescription(QStringLiteral("Имя пользователя на сервере"));
    m_ui->Edit2->setAccessibleDescription(QStringLiteral("Пароль пользователя"));
    m_ui->Edit3->setAccessibleDescription(QStringLiteral("Тот же пароль ещё раз"));
    m_ui->CheckBox1->setAccessibleDescription(QStringLiteral("Пользователь может управлять сеансами и пользователями"));
    m_ui->Button1->setAccessibleDescription(QStringLiteral("Закрыть без изменений (Esc)"));
    m_ui->Button2->setAccessibleDescription(QStringLiteral("Принять введённое (Enter)"));

    connect(m_ui->Button1, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->Button2, &QPushButton::clicked, this, [this] { Button2Click(m_ui->Button2); });

    m_ui->Label3->setVisible(editor);
    m_ui->Edit3->setVisible(editor);
    m_ui->CheckBox1->setVisible(editor);
    const int outerHeight = editor ? EditorOuterHeight : LoginOuterHeight;
    setFixedSize(DesignClientSize.width(), outerHeight - DesignFrameHeight);
    move(DesignPosition);
}

TAuthorizationForm::~TAuthorizationForm() = default;

bool TAuthorizationForm::Execute()
{
    switch (m_firstFocus) {
    case TField::Password:
        m_ui->Edit2->setFocus();
        break;
    case TField::Admin:
        m_ui->CheckBox1->setFocus();
        break;
    case TField::Name:
        // Typing replaces the name, as in an edit that selects its text on entry.
        m_ui->Edit1->setFocus();
        m_ui->Edit1->selectAll();
        break;
    }
    return exec() == QDialog::Accepted;
}

void TAuthorizationForm::ShowKeepPasswordHint()
{
    if (!m_ui->Label4->isHidden() || m_ui->Label3->isHidden()) {
        return;
    }
    m_ui->Label4->show();
    setFixedSize(width(), height() + HintRowHeight);
}

void TAuthorizationForm::SetFirstFocus(TField field)
{
    m_firstFocus = field;
}

// Index 0 is the name and 1 the password; any other index gives an empty string.
std::string TAuthorizationForm::Values(int index) const
{
    switch (index) {
    case 0:
        return ToCp1251(m_ui->Edit1->text());
    case 1:
        return ToCp1251(m_ui->Edit2->text());
    default:
        return {};
    }
}

void TAuthorizationForm::SetValues(int index, const std::string& value)
{
    switch (index) {
    case 0:
        m_ui->Edit1->setText(FromCp1251(value));
        break;
    case 1:
        m_ui->Edit2->setText(FromCp1251(value));
        // The repeat is filled too, so an editor opened on an existing password passes the
        // comparison in Button2Click when nothing is retyped.
        m_ui->Edit3->setText(FromCp1251(value));
        break;
    default:
        break;
    }
}

bool TAuthorizationForm::Admin() const
{
    return m_ui->CheckBox1->isChecked();
}

void TAuthorizationForm::SetAdmin(bool admin)
{
    m_ui->CheckBox1->setChecked(admin);
}

void TAuthorizationForm::Button2Click(QObject*)
{
    // isHidden tells whether the constructor hid the label itself, so it identifies the variant
    // whether or not the dialog is on screen.
    const bool confirming = !m_ui->Label3->isHidden();
    // The protocol carries Windows-1251 bytes: a character without one would reach the server as '?'.
    for (QLineEdit* edit : {m_ui->Edit1, m_ui->Edit2, m_ui->Edit3}) {
        // In a login the user cannot see or correct this edit, though SetValues may have filled
        // it.
        if (edit == m_ui->Edit3 && !confirming) {
            continue;
        }
        const QString ch = FirstCharOutsideCp1251(edit->text());
        if (!ch.isEmpty()) {
            if (edit == m_ui->Edit1) {
                // toUcs4 joins a surrogate pair into one code point. Short codes are padded to
                // four digits: 0x100 shows as 0100, while 0x1F600 stays 1F600.
                const auto code = static_cast<unsigned>(ch.toUcs4().value(0));
                ErrorBox(FromUtf8(SNameCharOutsideCp1251)
                             .arg(ch, QString::number(code, 16).toUpper().rightJustified(4, QLatin1Char('0'))));
            } else {
                // A password's characters are not shown.
                ErrorBox(FromUtf8(SPasswordCharOutsideCp1251));
            }
            edit->setFocus();
            // The dialog stays open with the focus on the first offending field; later ones are
            // reported on the next attempt.
            return;
        }
    }
    // Comes after the loop because unencodable characters all turn into '?', and two different
    // passwords could then compare equal. Two empty passwords match.
    if (confirming && ToCp1251(m_ui->Edit2->text()) != ToCp1251(m_ui->Edit3->text())) {
        ErrorBox(FromUtf8("Повторите ввод пароля."));
        return;
    }
    accept();
}

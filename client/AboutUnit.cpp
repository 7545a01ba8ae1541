#include "client/AboutUnit.h"

#include "client/AboutTexts.h"
#include "platform/gui/Controls.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiText.h"
#include "platform/gui/Shell.h"
#include "ui_AboutUnit.h"

#include <algorithm>

#include <QApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace {

constexpr QSize ClientSize(316, 231);
constexpr int BevelHeight = 40;
constexpr int TitlePixels = 13;
// How long the box watches for a window manager's frame after it is shown: 150 checks, 20 ms apart.
constexpr int FrameChecks = 150;
constexpr int FrameCheckMs = 20;

void MakeLink(QLabel* label, const QString& text)
{
    label->setText(text);
    QFont font = label->font();
    font.setUnderline(true);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::blue);
    label->setPalette(palette);
    label->setCursor(Qt::PointingHandCursor);
}

} // namespace

QString ExecutableCaption(const QString& path)
{
    const QFileInfo info(path);
    QString caption = FromUtf8("Выполняемый файл ") + info.fileName().toLower() + FromUtf8(" от ") + QLatin1Char('\r');
    const QDateTime modified = info.lastModified();
    if (modified.isValid()) {
        caption += DateTimeToStr(modified);
    }
    return caption;
}

TAboutForm::TAboutForm()
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      ExecutableFile(QCoreApplication::applicationFilePath()), m_ui(std::make_unique<Ui::AboutForm>())
{
    m_ui->setupUi(this);
    setFont(DesignFont());

    QFont title = m_ui->Label1->font();
    title.setBold(true);
    title.setPixelSize(TitlePixels);
    m_ui->Label1->setFont(title);
    QFont notice = m_ui->Label6->font();
    notice.setItalic(true);
    m_ui->Label6->setFont(notice);
    m_ui->Label10->setText(FromUtf8(AboutAuthor));
    MakeLink(m_ui->Label5, FromUtf8(AboutWebAddress));
    MakeLink(m_ui->Label8, FromUtf8(AboutMailShown));
    m_ui->Button1->setDefault(true);

    // The designed boxes fit the design font. A wider face gets the room its text needs: the title more lines
    // (there is space down to the author's row), a link the width of its address.
    QRect titleBox = m_ui->Label1->geometry();
    titleBox.setHeight(std::max(titleBox.height(), m_ui->Label1->heightForWidth(titleBox.width())));
    m_ui->Label1->setGeometry(titleBox);
    for (QLabel* link : {static_cast<QLabel*>(m_ui->Label5), static_cast<QLabel*>(m_ui->Label8)}) {
        link->resize(std::max(link->width(), link->sizeHint().width()), link->height());
    }

    auto* layout = new TAnchorLayout(this, ClientSize);
    layout->AddAligned(m_ui->Bevel1, TAlign::alBottom, BevelHeight);
    layout->Adopt(m_ui->Image1);
    layout->Adopt(m_ui->Label1);
    // The captions of the value column end where the design font ends them, whatever the font.
    for (QLabel* label : {m_ui->Label9, m_ui->Label2, m_ui->Label7, m_ui->Label4}) {
        layout->AdoptRightAligned(label);
    }
    for (QWidget* label : std::initializer_list<QWidget*>{m_ui->Label10, m_ui->Label11, m_ui->Label3}) {
        layout->Adopt(label, akTopLeft, true);
    }
    layout->Adopt(m_ui->Label5);
    layout->Adopt(m_ui->Label8);
    layout->Adopt(m_ui->Label6, akLeft | akTop | akRight);
    layout->Adopt(m_ui->Button1, akLeft | akBottom);

    connect(m_ui->Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_ui->Label5, &TClickLabel::Click, this, [this] { Label5Click(m_ui->Label5); });
    connect(m_ui->Label8, &TClickLabel::Click, this, [this] { Label8Click(m_ui->Label8); });

    setFixedSize(ClientSize);

    m_frameWatch = new QTimer(this);
    m_frameWatch->setInterval(FrameCheckMs);
    // Until the frame is there and has stayed centred for one more check: a manager may still place the box
    // after the first move.
    connect(m_frameWatch, &QTimer::timeout, this, [this] {
        // Asked before the box is on screen, the platform may take a frame that is not there yet for good.
        const bool exposed = windowHandle() && windowHandle()->isExposed();
        const bool framed = exposed && windowHandle()->frameGeometry().size() != size();
        const bool centred = framed && CentreFrame();
        m_centredChecks = centred ? m_centredChecks + 1 : 0;
        if (m_centredChecks >= 2 || --m_frameChecksLeft <= 0) {
            m_frameWatch->stop();
        }
    });
}

TAboutForm::~TAboutForm() = default;

bool TAboutForm::Execute()
{
    m_ui->Image1->setPixmap(QApplication::windowIcon().pixmap(32, 32));
    // The caption's carriage return is its line break; the label breaks lines at '\n'.
    m_ui->Label3->setText(ExecutableCaption(ExecutableFile).replace(QLatin1Char('\r'), QLatin1Char('\n')));
    m_ui->Label6->setText(FromUtf8(AboutNotice));
    return exec() == QDialog::Accepted;
}

void TAboutForm::Label5Click(QObject*)
{
    const TOverrideCursor busy(Qt::BusyCursor);
    ShellExecute(m_ui->Label5->text());
}

void TAboutForm::Label8Click(QObject*)
{
    const TOverrideCursor busy(Qt::BusyCursor);
    ShellExecute(QStringLiteral("mailto:") + FromUtf8(AboutMailTarget) + QStringLiteral("?subject=") +
                 FromUtf8(AboutMailSubject));
}

void TAboutForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The client area for now: the frame is not known before the box is on screen.
    QRect box(QPoint(0, 0), size());
    if (const QScreen* screen = this->screen()) {
        box.moveCenter(screen->availableGeometry().center());
        move(box.topLeft());
    }
    m_frameChecksLeft = FrameChecks;
    m_centredChecks = 0;
    m_frameWatch->start();
}

bool TAboutForm::CentreFrame()
{
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) {
        return true;
    }
    // The native window's frame: the widget's own frameGeometry keeps the margins it saw at its last move, which
    // may come before the manager's frame.
    QWindow* native = windowHandle();
    const QRect now = native ? native->frameGeometry() : frameGeometry();
    QRect frame(QPoint(0, 0), now.size());
    frame.moveCenter(screen->availableGeometry().center());
    if (now.topLeft() == frame.topLeft()) {
        return true;
    }
    if (native) {
        native->setFramePosition(frame.topLeft());
    } else {
        move(frame.topLeft());
    }
    return false;
}

void TAboutForm::keyPressEvent(QKeyEvent* event)
{
    // The one button is the cancel button too: Esc closes with OK.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        m_ui->Button1->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The about box: description, author, links, version and the running executable's name and date.
#pragma once

#include <memory>

#include <QDialog>
#include <QString>

class QTimer;

namespace Ui {
class AboutForm;
}

// "Выполняемый файл <name in lower case> от \r<modification date and time>" for the executable at `path`. The
// date part is empty when the file's time cannot be read.
QString ExecutableCaption(const QString& path);

class TAboutForm : public QDialog
{
    Q_OBJECT

public:
    TAboutForm();
    ~TAboutForm() override;

    // The executable the caption names; the running program's by default.
    QString ExecutableFile;

    // Fills the run-time texts and shows the box modally. OK, Enter and Esc close it with OK (true); only the
    // title-bar close button gives false.
    bool Execute();

public slots:
    // Opens the web address Label5 shows.
    void Label5Click(QObject* Sender);
    // Opens a new mail to the fixed target address with the subject "Kolvane".
    void Label8Click(QObject* Sender);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Centres the box on its screen, frame included: at once with what is known of the frame, and again when a
    // window manager has put its frame around it.
    void showEvent(QShowEvent* event) override;

private:
    // Moves the box so that its frame is centred; true when it already was.
    bool CentreFrame();

    std::unique_ptr<Ui::AboutForm> m_ui;
    QTimer* m_frameWatch = nullptr;
    int m_frameChecksLeft = 0;
    int m_centredChecks = 0;
};

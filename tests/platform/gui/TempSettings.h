// Points QSettings' INI stores (machine-wide and per-user) at a fresh temporary folder for one test, and reads
// and writes the client's INI files there as raw text.
#pragma once

#include <QString>
#include <QTemporaryDir>

class TTempSettings
{
public:
    TTempSettings();
    ~TTempSettings(); // points both scopes at folders that cannot exist, so no test reaches the real store

    QString MachineDir() const;
    QString UserDir() const;
    // The client's files: <dir>/Kolvane/KolvaneClient.ini.
    QString MachineFile() const;
    QString UserFile() const;

    // Writes `text` (UTF-8) as the file's whole content, creating folders.
    static void WriteText(const QString& file, const QByteArray& text);
    // The file's content, or a null array when it does not exist.
    static QByteArray ReadText(const QString& file);

    // Both scopes in folders below a regular file: nothing can be created or written there, even by root.
    void MakeUnwritable();

private:
    QTemporaryDir m_dir;
};

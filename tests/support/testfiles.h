#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <unistd.h>

namespace korvane::test {

// The file's bytes, or nothing when it cannot be read.
inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes the bytes whole, creating the file's folder first.
inline bool writeAll(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// Every entry below root with its kind and the hash of its content, sorted; links are shown with their
// targets, never followed. Two snapshots compare equal when nothing below root has changed.
inline QStringList snapshot(const QString& root)
{
    QStringList entries;
    QDirIterator it(
        root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString name = QDir(root).relativeFilePath(info.filePath());
        if (info.isSymLink())
            entries << name + " -> " + info.symLinkTarget();
        else if (info.isDir())
            entries << name + "/";
        else
            entries << name + " "
                    + QCryptographicHash::hash(readAll(info.filePath()), QCryptographicHash::Sha256).toHex();
    }
    entries.sort();
    return entries;
}

// Runs the content tool with the arguments to its end; false, with the tool's output as a warning, when it
// failed.
inline bool runMakePackage(const QStringList& arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral(KORVANE_MAKE_PACKAGE_BINARY), arguments);
    if (!tool.waitForFinished(60000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        qWarning() << "make-package failed:" << tool.readAll();
        return false;
    }
    return true;
}

// A wrapper that runs a program without the capabilities that let root read and write past the permission
// bits and change files it does not own; nothing when the tests do not run as root.
inline QStringList withoutRootOverride()
{
    if (::geteuid() != 0)
        return {};
    const QString dropped = QStringLiteral("-dac_override,-dac_read_search,-fowner");
    return { "setpriv", "--bounding-set=" + dropped, "--inh-caps=" + dropped };
}

} // namespace korvane::test

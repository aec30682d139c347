/*
 * Reads the account group key as the string stored under "Key" in the JSON object of the helper's
 * account group file. Every failure logs a warning and returns an empty string: a missing file, an
 * unreadable or unparsable one, content that is no object, an empty object, no "Key" entry, or a
 * value that is no string.
 */
#include "core/accountgroupkey.h"

#include "model/launcherfilesystemhelper.h"
#include "shared/filesystemhelper.h"

#include <QDebug>
#include <QJsonObject>

namespace korvane::launcher {

QString readAccountGroupKey(TLauncherFilesystemHelper& filesystemHelper)
{
    if (!filesystemHelper.accountGroupFileExists()) {
        qWarning() << "AccountGroupSetting Error: KeyNotExists";
        return {};
    }

    // Read only as a regular file: a named pipe there would hold the start for good, a device would be
    // read without end.
    const shared::TJsonObjectFile file = shared::readJsonObjectFile(filesystemHelper.getAccountGroupFilePath());
    // Each failure case returns, so only NoFailure goes on to the key lookup below.
    switch (file.failure) {
    case shared::TJsonObjectFile::NoFailure:
        break;
    case shared::TJsonObjectFile::NotOpened:
        qWarning() << "Failed to open file:" << file.errorText;
        qWarning() << "AccountGroupSetting Error: KeyNotExists";
        return {};
    case shared::TJsonObjectFile::NotParsed:
        qWarning() << "JSON parse error:" << file.errorText;
        qWarning() << "AccountGroupSetting Error: Empty";
        return {};
    case shared::TJsonObjectFile::NotAnObject:
        qWarning() << "JSON file does not contain a valid JSON object.";
        qWarning() << "AccountGroupSetting Error: Empty";
        return {};
    }
    const QJsonObject& object = file.object;
    // An empty object is logged as Empty, the same label a parse failure gets, and not as
    // KeyNotExists.
    if (object.isEmpty()) {
        qWarning() << "AccountGroupSetting Error: Empty";
        return {};
    }
    const auto key = object.constFind(QStringLiteral("Key"));
    if (key == object.constEnd()) {
        qWarning() << "AccountGroupSetting Error: KeyNotExists";
        return {};
    }
    // A number or null under "Key" is refused here rather than converted.
    if (!key->isString()) {
        qWarning() << "AccountGroupSetting Error: KeyNoString";
        return {};
    }
    return key->toString();
}

} // namespace korvane::launcher

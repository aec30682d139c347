/*
 * Builds a private folder tree for launcher runs, together with the settings and environment that
 * point the launcher into it. The constructor creates the folders, locks down the runtime folder,
 * copies the launcher binary into bin and writes the settings beside it. If the temporary folder,
 * a subfolder or the copy fails, it stops there and isValid stays false. Every path helper derives
 * from the temporary root, so environment(), readLog and storePreference agree on where the
 * launcher reads and writes.
 */
#include "support/launchersandbox.h"

#include "model/launcherconstants.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>

namespace korvane::test {

QByteArray TLauncherSandbox::defaultSettings()
{
    // The shipped settings come from a Qt resource; when it cannot be opened the result is empty,
    // and the replacements below have nothing to act on.
    QFile shipped(QStringLiteral(":/settings/launchersettings.ini"));
    if (!shipped.open(QIODevice::ReadOnly))
        return {};
    QByteArray settings = shipped.readAll();
    // Each replace acts only where the exact text appears; settingsFor relies on this loopback
    // address being present to put its own address in its place.
    settings.replace(
        "https://cdn.korvane.example/launcher/dulmetadata.json", "http://127.0.0.1:1/launcher/dulmetadata.json");
    // The IPv4 mode probes public resolvers; no test may leave the machine.
    settings.replace("ipV4Mode=true", "ipV4Mode=false");
    return settings;
}

QByteArray TLauncherSandbox::settingsFor(const QUrl& configurationUrl, const QMap<QByteArray, QByteArray>& values)
{
    QByteArray settings = defaultSettings();
    // Substitutes the address inserted by defaultSettings; toEncoded keeps the URL's
    // percent-encoding in the INI text.
    settings.replace("http://127.0.0.1:1/launcher/dulmetadata.json", configurationUrl.toEncoded());
    // Works line by line: for the key "retries" with the value "0", the first line that starts
    // with "retries=" becomes "retries=0". The trailing '=' keeps a key from matching a longer key
    // that starts with the same letters.
    QList<QByteArray> lines = settings.split('\n');
    for (auto value = values.begin(); value != values.end(); ++value) {
        const QByteArray assignment = value.key() + '=';
        const auto line = std::find_if(
            lines.begin(), lines.end(), [&](const QByteArray& text) { return text.startsWith(assignment); });
        if (line == lines.end())
            qFatal("The launcher's settings have no key %s", value.key().constData());
        *line = assignment + value.value();
    }
    return lines.join('\n');
}

TLauncherSandbox::TLauncherSandbox(const QByteArray& settings)
{
    // Without a temporary folder no path below it is usable, so valid stays false.
    if (!folder.isValid())
        return;
    QDir rootFolder(folder.path());
    for (const char* name : { "home", "data", "config", "cache", "runtime", "tmp", "bin" }) {
        if (!rootFolder.mkpath(QString::fromLatin1(name)))
            return;
    }
    // The framework refuses a runtime folder that others may enter.
    QFile::setPermissions(runtimeFolder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The copy keeps the binary's file name, which launcherPath and logFilePath both reuse.
    if (!QFile::copy(QStringLiteral(KORVANE_LAUNCHER_BINARY), launcherPath()))
        return;
    writeSettings(settings);
    valid = true;
}

QString TLauncherSandbox::launcherPath() const
{
    return binaryFolder() + QLatin1Char('/') + QFileInfo(QStringLiteral(KORVANE_LAUNCHER_BINARY)).fileName();
}

QString TLauncherSandbox::appDataFolder() const
{
    return dataHome() + QLatin1Char('/') + launcher::organisationName + QLatin1Char('/') + launcher::applicationName;
}

QString TLauncherSandbox::logFilePath() const
{
    // The log is named after the copied binary, so a binary named "x" logs to
    // <appDataFolder>/x.log.
    return appDataFolder() + QLatin1Char('/') + QFileInfo(launcherPath()).fileName() + QStringLiteral(".log");
}

QByteArray TLauncherSandbox::readLog() const
{
    QFile log(logFilePath());
    // A log that does not exist yet reads as empty, so waitForLog keeps polling instead of
    // failing.
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return log.readAll();
}

void TLauncherSandbox::writeSettings(const QByteArray& settings)
{
    QFile file(binaryFolder() + QLatin1Char('/') + launcher::settingsFileName);
    // Truncate makes the file hold exactly the new settings even when they are shorter than the
    // previous ones.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(settings);
}

bool TLauncherSandbox::installCatalogue(const QString& qmPath, const QString& language)
{
    const QString target = binaryFolder() + QStringLiteral("/launcher.%1.qm").arg(language);
    // QFile::copy does not overwrite an existing file, so any earlier catalogue is removed first.
    QFile::remove(target);
    return QFile::copy(qmPath, target);
}

void TLauncherSandbox::storePreference(const QString& key, const QVariant& value)
{
    // The native store of the launcher's preferences on this platform is this INI file.
    QSettings store(configHome() + QLatin1Char('/') + launcher::preferencesOrganisation + QLatin1Char('/')
            + launcher::preferencesApplication + QStringLiteral(".conf"),
        QSettings::IniFormat);
    store.setValue(key, value);
    // sync writes the value to disk before the launcher is started, because the launcher reads the
    // file in another process.
    store.sync();
}

QProcessEnvironment TLauncherSandbox::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Every locale variable is removed, since an LC_* variable or LANGUAGE inherited from the
    // machine would override the neutral LANG set below.
    for (const QString& name : environment.keys()) {
        if (name.startsWith(QLatin1String("LC_")) || name == QLatin1String("LANG") || name == QLatin1String("LANGUAGE"))
            environment.remove(name);
    }
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("HOME"), homeFolder());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome());
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), cacheHome());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder());
    environment.insert(QStringLiteral("TMPDIR"), temporaryFolder());
    // The offscreen platform lets the launcher run without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    return environment;
}

} // namespace korvane::test

#include "support/launcherprocess.h"
#include "support/launchersandbox.h"
#include "support/loopbackserver.h"
#include "support/loopbackserverthread.h"
#include "support/randombytes.h"
#include "support/testfiles.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <csignal>

#include <sys/resource.h>

using korvane::test::TLauncherProcess;
using korvane::test::TLauncherSandbox;
using korvane::test::TLoopbackServer;
using korvane::test::TServerThread;

namespace {

using korvane::test::randomBytes;

const QString timestamp = QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
const QString threadPattern = QStringLiteral(R"( Thread:  0x[0-9a-f]+)");

// A server that accepts connections and never answers, so a launcher waits quietly for its configuration.
std::unique_ptr<QTcpServer> silentServer;

// The given settings with the configuration on the silent server, waits longer than any test, and no IPv4
// probe (which would leave the machine).
QByteArray quietSettings(QByteArray settings = TLauncherSandbox::defaultSettings())
{
    const QByteArray url
        = "http://127.0.0.1:" + QByteArray::number(silentServer->serverPort()) + "/launcher/dulmetadata.json";
    settings.replace("http://127.0.0.1:1/launcher/dulmetadata.json", url);
    settings.replace("ipV4Mode=true", "ipV4Mode=false");
    settings.replace("downloadErrorTimeout=10000", "downloadErrorTimeout=600000");
    settings.replace("configurationTransportTimeOut=750", "configurationTransportTimeOut=600000");
    return settings;
}

// Serves a package of the given files (name to size) from output, cut into chunks of chunkSize bytes.
bool servePackage(const QString& input, const QString& output, const QMap<QString, qsizetype>& files, int chunkSize)
{
    quint32 seed = 1;
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (!korvane::test::writeAll(input + "/" + it.key(), randomBytes(it.value(), seed++)))
            return false;
    }
    const QString client = input + "/bin/client";
    if (!korvane::test::writeAll(client, "#!/bin/sh\nexit 0\n")
        || !QFile::setPermissions(client, QFile::permissions(client) | QFile::ExeOwner))
        return false;
    return korvane::test::runMakePackage({ "--input", input, "--output", output, "--name", "Game", "--directory-name",
        "game", "--version", "1", "--install-automatically", "--packing", "none", "--chunk-size",
        QString::number(chunkSize), "--executable", "bin/client" });
}

} // namespace

// Runs the built launcher in sandboxes: start-up, its log, the single-instance rule and the language choice.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void logLines();
    void openFileLimitIsRaised();
    void installationWithinTheProcessLimits_data();
    void installationWithinTheProcessLimits();
    void secondInstanceLeavesTheFirstAlone();
    void killedInstanceDoesNotBlockTheNext();
    void singleInstanceFailureIsShownAndEndsWithExitCodeOne();
    void settingsNextToTheProgram_data();
    void settingsNextToTheProgram();
    void splashTimerTakesAnyWait_data();
    void splashTimerTakesAnyWait();
    void languageChoice_data();
    void languageChoice();
};

void TestStartup::initTestCase()
{
    silentServer = std::make_unique<QTcpServer>();
    QVERIFY(silentServer->listen(QHostAddress::LocalHost));
}

void TestStartup::cleanupTestCase()
{
    silentServer.reset();
}

void TestStartup::logLines()
{
    TLauncherSandbox sandbox(quietSettings());
    QVERIFY(sandbox.isValid());
    QVERIFY(!QFileInfo::exists(sandbox.appDataFolder()));
    TLauncherProcess launcher(sandbox);
    // Unknown options are ignored; the known ones do not stop the start.
    QVERIFY(launcher.start({ QStringLiteral("--bogus"), QStringLiteral("-x"), QStringLiteral("--patch=client") }));
    // The configuration request is the last line until the silent server answers.
    QVERIFY2(launcher.waitForLog(" Info: StartDownload: "), launcher.output().constData());

    const QStringList lines = QString::fromUtf8(sandbox.readLog()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    const QRegularExpression version(
        QStringLiteral("^%1 \\(:0\\) Info: Version:  \"0\\.0\\.19\" %2$").arg(timestamp, threadPattern));
    QVERIFY2(version.match(lines.at(0)).hasMatch(), qPrintable(lines.at(0)));
    const QRegularExpression load(
        QStringLiteral("^%1 \\(:0\\) Info: load configuration %2$").arg(timestamp, threadPattern));
    QVERIFY2(load.match(lines.at(1)).hasMatch(), qPrintable(lines.at(1)));
    QVERIFY2(lines.at(2).endsWith(
                 QStringLiteral(" Info: StartDownload:  QUrl(\"http://127.0.0.1:%1/launcher/dulmetadata.json\")")
                     .arg(silentServer->serverPort())),
        qPrintable(lines.at(2)));

    // Messages from before the log existed went to the standard error stream.
    QVERIFY2(launcher.output().contains("AccountGroupSetting Error: KeyNotExists"), launcher.output().constData());
    QVERIFY(!sandbox.readLog().contains("AccountGroupSetting"));
    QVERIFY(launcher.isRunning());
}

void TestStartup::openFileLimitIsRaised()
{
    // Started with the soft limit of 1024 open files that many desktops give, it raises it: a large
    // installation spends many descriptors on its connections and the files it writes.
    rlimit old {};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max <= 1024)
        QSKIP("the hard limit of open files leaves nothing to raise");
    TLauncherSandbox sandbox(quietSettings());
    TLauncherProcess launcher(sandbox);
    rlimit low = old;
    low.rlim_cur = 1024;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool started = launcher.start();
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &old), 0);
    QVERIFY(started);
    QVERIFY2(launcher.waitForLog(" Info: StartDownload: "), launcher.output().constData());

    QFile limits(QStringLiteral("/proc/%1/limits").arg(launcher.processId()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    const QString text = QString::fromLatin1(limits.readAll());
    const QRegularExpressionMatch openFiles
        = QRegularExpression(QStringLiteral(R"(Max open files\s+(\d+)\s+(\d+|unlimited))")).match(text);
    QVERIFY2(openFiles.hasMatch(), qPrintable(text));
    QCOMPARE(openFiles.captured(1).toULongLong(), std::min<quint64>(old.rlim_max, 65536));
}

void TestStartup::installationWithinTheProcessLimits_data()
{
    // A launcher started under the limits a shell's ulimit sets: what fits is installed, and a file the
    // limit refuses fails the installation with an error that says why, never with a silent death.
    QTest::addColumn<int>("resource");
    QTest::addColumn<quint64>("limit");
    QTest::addColumn<bool>("installs");
    QTest::addColumn<bool>("inFileOrder"); // each file written front first, its chunks checked on the way
    // More files than descriptors, each of several chunks, so that all are begun before any is complete.
    QTest::newRow("256 open files") << int(RLIMIT_NOFILE) << quint64(256) << true << false;
    QTest::newRow("256 open files, written in file order") << int(RLIMIT_NOFILE) << quint64(256) << true << true;
    QTest::newRow("file size of 1 MiB") << int(RLIMIT_FSIZE) << quint64(1 << 20) << false << false;
}

void TestStartup::installationWithinTheProcessLimits()
{
    QFETCH(int, resource);
    QFETCH(quint64, limit);
    QFETCH(bool, installs);
    QFETCH(bool, inFileOrder);
    QTemporaryDir content;
    QMap<QString, qsizetype> files;
    // Few chunks where the limit is the file size, so that the launcher's log stays well below it.
    const int chunkSize = resource == RLIMIT_NOFILE ? 4096 : 256 * 1024;
    if (resource == RLIMIT_NOFILE) {
        for (int i = 0; i < 600; ++i)
            files.insert(QStringLiteral("data/%1/f%2.bin").arg(i % 10).arg(i), 3 * 4096);
    } else {
        files.insert(QStringLiteral("data/small.bin"), 4096);
        files.insert(QStringLiteral("data/world.pak"), 3 << 20);
    }
    QVERIFY(servePackage(content.filePath("game"), content.filePath("served"), files, chunkSize));
    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(content.filePath("served")); });
    QByteArray settings = TLauncherSandbox::settingsFor(server->url("/launcher.json"), { { "retries", "1" } });
    if (inFileOrder)
        settings += "\n[DEBUG]\nchunkVerification=true\n";
    TLauncherSandbox sandbox(settings);
    QVERIFY(sandbox.isValid());
    TLauncherProcess launcher(sandbox);
    launcher.setChildModifier([resource, limit] {
        std::signal(SIGXFSZ, SIG_DFL); // as a shell leaves it
        const rlimit bound { rlim_t(limit), rlim_t(limit) };
        setrlimit(resource, &bound);
    });
    QVERIFY(launcher.start({ QStringLiteral("--first-launch") }));
    const QString installed = sandbox.appDataFolder() + QStringLiteral("/packages/game/");
    if (installs) {
        QVERIFY2(launcher.waitForFinished(120000), sandbox.readLog().right(2000).constData());
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QVERIFY2(launcher.exitCode() == 0, sandbox.readLog().right(2000).constData());
        QVERIFY(QFileInfo::exists(installed + QStringLiteral("package.json")));
        for (auto it = files.begin(); it != files.end(); ++it)
            QVERIFY2(korvane::test::readAll(installed + it.key())
                    == korvane::test::readAll(content.filePath("game/" + it.key())),
                qPrintable(it.key()));
        return;
    }
    // The failed installation is reported, and the window offers it again.
    QVERIFY2(launcher.waitForLog("Message box:", 60000), launcher.output().right(2000).constData());
    QVERIFY2(launcher.isRunning(), launcher.output().right(2000).constData());
    const QByteArray log = sandbox.readLog();
    QVERIFY2(
        log.contains("couldn't write chunk file: " + QByteArray(std::strerror(EFBIG))), log.right(2000).constData());
    QVERIFY(!QFileInfo::exists(installed + QStringLiteral("package.json")));
    QVERIFY(QFileInfo::exists(installed + QStringLiteral("partial-package.json")));
}

void TestStartup::secondInstanceLeavesTheFirstAlone()
{
    TLauncherSandbox sandbox(quietSettings());
    QVERIFY(sandbox.isValid());
    TLauncherProcess first(sandbox);
    QVERIFY(first.start());
    QVERIFY2(first.waitForLog("load configuration"), first.output().constData());
    const QByteArray firstLog = sandbox.readLog();

    TLauncherProcess second(sandbox);
    QVERIFY(second.start({ QStringLiteral("--show-ui") }));
    QVERIFY(second.waitForFinished());
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    const QRegularExpression alreadyRunning(
        QStringLiteral("Version:  \"0\\.0\\.19\" already running %1").arg(threadPattern));
    QVERIFY2(alreadyRunning.match(QString::fromUtf8(second.output())).hasMatch(), second.output().constData());

    QCOMPARE(sandbox.readLog(), firstLog);
    QVERIFY(first.isRunning());
}

void TestStartup::killedInstanceDoesNotBlockTheNext()
{
    TLauncherSandbox sandbox(quietSettings());
    QVERIFY(sandbox.isValid());
    TLauncherProcess first(sandbox);
    QVERIFY(first.start());
    QVERIFY2(first.waitForLog("load configuration"), first.output().constData());
    first.kill();
    QVERIFY(QFile::remove(sandbox.logFilePath()));

    TLauncherProcess next(sandbox);
    QVERIFY(next.start());
    QVERIFY2(next.waitForLog("load configuration"), next.output().constData());
    QVERIFY(next.isRunning());

    // The new one holds the single-instance segment in its turn.
    TLauncherProcess third(sandbox);
    QVERIFY(third.start());
    QVERIFY(third.waitForFinished());
    QCOMPARE(third.exitCode(), 0);
    QVERIFY(third.output().contains("already running"));
}

void TestStartup::singleInstanceFailureIsShownAndEndsWithExitCodeOne()
{
    TLauncherSandbox sandbox(quietSettings());
    QVERIFY(sandbox.isValid());
    // A plain file where the data location belongs: the lock file cannot be made.
    QVERIFY(QDir().mkpath(QFileInfo(sandbox.appDataFolder()).absolutePath()));
    QFile file(sandbox.appDataFolder());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    TLauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    QVERIFY(launcher.waitForFinished());
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 1);
    const QString expected
        = QStringLiteral("Single-instance test failed: Failed to lock '%1/launcher.lock': Not a directory")
              .arg(sandbox.appDataFolder());
    QVERIFY2(launcher.output().contains(expected.toUtf8()), launcher.output().constData());
    QVERIFY(!QFileInfo::exists(sandbox.logFilePath()));
    // The player is told, by the box shown for any file of the launcher it cannot reach.
    QVERIFY2(launcher.output().contains(
                 "Message box: \"launcher.error.critical_title\" \"launcher.error.disk_access_failed"),
        launcher.output().constData());
}

void TestStartup::settingsNextToTheProgram_data()
{
    QTest::addColumn<bool>("besideTheProgram");
    QTest::addColumn<QString>("keyFile");
    QTest::addColumn<QByteArray>("expectedWarning");
    QTest::newRow("file beside the program names the key file")
        << true << "custom.json" << QByteArray("AccountGroupSetting Error: KeyNoString");
    QTest::newRow("file beside the program, default name unused")
        << true << "accountgroup.json" << QByteArray("AccountGroupSetting Error: KeyNotExists");
    QTest::newRow("embedded settings") << false << "accountgroup.json"
                                       << QByteArray("AccountGroupSetting Error: KeyNoString");
}

void TestStartup::settingsNextToTheProgram()
{
    QFETCH(bool, besideTheProgram);
    QFETCH(QString, keyFile);
    QFETCH(QByteArray, expectedWarning);
    // The account-group file's name comes from the settings, so the key read at start shows which
    // settings were used.
    QByteArray settings = TLauncherSandbox::defaultSettings();
    settings.replace("accountGroupFile=accountgroup.json", "accountGroupFile=custom.json");
    TLauncherSandbox sandbox(quietSettings(settings));
    QVERIFY(sandbox.isValid());
    // With the embedded settings a launcher would ask the maker's server. A running instance ends the one
    // under test before any request, after it has read the key.
    TLauncherProcess running(sandbox);
    if (!besideTheProgram) {
        QVERIFY(running.start());
        QVERIFY2(running.waitForLog("load configuration"), running.output().constData());
        QVERIFY(QFile::remove(sandbox.binaryFolder() + QStringLiteral("/launchersettings.ini")));
    }
    QVERIFY(QDir().mkpath(sandbox.appDataFolder()));
    QFile key(sandbox.appDataFolder() + QLatin1Char('/') + keyFile);
    QVERIFY(key.open(QIODevice::WriteOnly));
    key.write(R"({"Key": 7})");
    key.close();

    TLauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    if (besideTheProgram)
        QVERIFY2(launcher.waitForLog("load configuration"), launcher.output().constData());
    else
        QVERIFY2(launcher.waitForOutput("already running"), launcher.output().constData());
    QVERIFY2(launcher.output().contains(expectedWarning), launcher.output().constData());
}

void TestStartup::splashTimerTakesAnyWait_data()
{
    QTest::addColumn<QByteArray>("wait");
    QTest::newRow("negative") << QByteArray("-1");
    QTest::newRow("past 32 bits") << QByteArray("2147483648");
}

void TestStartup::splashTimerTakesAnyWait()
{
    QFETCH(QByteArray, wait);
    QByteArray settings = quietSettings();
    settings.replace("waitNotificationTimeout=500", "waitNotificationTimeout=" + wait);
    // A short transfer time-out: its retry is logged after the splash timer has been started.
    settings.replace("configurationTransportTimeOut=600000", "configurationTransportTimeOut=200");
    TLauncherSandbox sandbox(settings);
    QVERIFY(sandbox.isValid());
    TLauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    QVERIFY2(launcher.waitForLog("Retry download in"), launcher.output().constData());
    // A timer Qt refuses never fires, so the waiting player would never see the splash.
    QVERIFY2(!sandbox.readLog().contains("Timers cannot have negative intervals"), sandbox.readLog().constData());
}

void TestStartup::languageChoice_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("lcAll");
    QTest::addColumn<QString>("expected");
    QTest::newRow("stored preference") << "pt-BR"
                                       << "de_DE.UTF-8"
                                       << ""
                                       << "pt-BR";
    QTest::newRow("stored in other case") << "PT-BR"
                                          << "de_AT.UTF-8"
                                          << ""
                                          << "de";
    QTest::newRow("stored not listed") << "xx"
                                       << "sv_SE.UTF-8"
                                       << ""
                                       << "sv";
    QTest::newRow("LANG with listed region") << ""
                                             << "pt_BR.UTF-8"
                                             << ""
                                             << "pt-BR";
    QTest::newRow("LANG base language") << ""
                                        << "de_AT.UTF-8"
                                        << ""
                                        << "de";
    QTest::newRow("LANG not listed") << ""
                                     << "zh_CN.UTF-8"
                                     << ""
                                     << "en";
    QTest::newRow("LC_ALL wins over LANG") << ""
                                           << "de_DE.UTF-8"
                                           << "fr_FR.UTF-8"
                                           << "fr";
}

void TestStartup::languageChoice()
{
    QFETCH(QString, stored);
    QFETCH(QString, lang);
    QFETCH(QString, lcAll);
    QFETCH(QString, expected);
    TLauncherSandbox sandbox(quietSettings());
    QVERIFY(sandbox.isValid());
    // One catalogue serves every language here: the log tells which one was chosen.
    const QString catalogue = QStringLiteral(KORVANE_TEST_CATALOGUE_DIR "/launcher.en.qm");
    for (const char* language : { "en", "de", "fr", "sv", "pt", "pt-BR" })
        QVERIFY(sandbox.installCatalogue(catalogue, QString::fromLatin1(language)));
    if (!stored.isEmpty())
        sandbox.storePreference(QStringLiteral("language"), stored);

    TLauncherProcess launcher(sandbox);
    launcher.setEnvironmentValue(QStringLiteral("LANG"), lang);
    if (!lcAll.isEmpty())
        launcher.setEnvironmentValue(QStringLiteral("LC_ALL"), lcAll);
    QVERIFY(launcher.start());
    QVERIFY2(launcher.waitForOutput("Loaded translation for language:"), launcher.output().constData());
    QVERIFY2(
        launcher.output().contains(QStringLiteral("Loaded translation for language: \"%1\"\n").arg(expected).toUtf8()),
        launcher.output().constData());
    // Not killed inside the single-instance test that comes next: the framework's semaphore, killed
    // between its creation and its first value, would block the sandbox's clean-up for ever.
    QVERIFY2(launcher.waitForLog("load configuration"), launcher.output().constData());
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"

/*
 * Checks TGameClientStarter in three parts. describe turns an installation manager and a package
 * into a TClientStart (program, arguments, working directory, settings file path).
 * checkSettingsFile reports problems only as warnings and does not hang when the settings file is
 * a named pipe. startDetached is exercised with small shell scripts that write their arguments,
 * directory, environment, session and ignored signals to a file through a rename; the test waits
 * for that file to appear. main moves HOME and the data location into a temporary folder before
 * anything resolves an installation folder.
 */
#include "core/gameclientstarter.h"
#include "installation/installationmanager.h"
#include "model/launcherconfigurationreader.h"
#include "model/launcherconstants.h"
#include "model/launcherfilesystemhelper.h"
#include "model/package.h"
#include "model/packageconfigurationreader.h"
#include "support/messagecapture.h"
#include "support/testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvane::launcher;

using korvane::test::readAll;
using korvane::test::TMessages;
using korvane::test::writeAll;

namespace {

// One game package with a loaded package configuration naming the executable and its parameters.
struct TFixture
{
    // Builds a launcher configuration holding one linux x86_64 package, attaches a package
    // configuration with the given executable to that package's current-platform build, and makes
    // an installation manager over the same configuration.
    TFixture(const QString& executable, const QStringList& parameters)
    {
        const QJsonObject build { { "os", "linux" }, { "architecture", "x86_64" }, { "url", "package.json" } };
        const QJsonObject game { { "name", "Game" }, { "directoryname", "game" }, { "builds", QJsonArray { build } } };
        configuration = std::make_shared<TLauncherConfigurationReader>(QUrl("http://127.0.0.1:1/launcher.json"),
            QJsonDocument(QJsonObject { { "packages", QJsonArray { game } } }).toJson());
        package = configuration->packages.at(0);
        QJsonObject document { { "version", "1" }, { "executable", executable }, { "chunks", QJsonArray() },
            { "files", QJsonArray() } };
        // The "parameters" key is left out when there are none, so the "no parameters" row tests
        // that it is absent.
        if (!parameters.isEmpty())
            document.insert("parameters", QJsonArray::fromStringList(parameters));
        const QUrl base("http://127.0.0.1:1/");
        package->currentPlatformBuild()->setConfiguration(
            new TPackageConfigurationReader(QJsonDocument(document).toJson(), {}, base, base));
        manager = std::make_unique<TInstallationManager>(
            configuration, std::make_shared<QNetworkAccessManager>(), std::make_shared<TLauncherFilesystemHelper>());
    }
    // describe's expected paths are all built on this absolute folder.
    QString installationFolder() const { return manager->installationDirectory(package).absolutePath(); }

    std::shared_ptr<TLauncherConfigurationReader> configuration;
    std::shared_ptr<TPackage> package;
    std::unique_ptr<TInstallationManager> manager;
};

} // namespace

// What a game client start is made of, the client's settings check, and the detached start itself.
class TestGameClientStart : public QObject
{
    Q_OBJECT

private slots:
    void describe_data();
    void describe();
    void settingsFileProblemsAreOnlyLogged_data();
    void settingsFileProblemsAreOnlyLogged();
    void settingsFileThatIsAPipeDoesNotHoldTheStart();
    void startsDetachedWithItsOwnLibraryPath();
    void startsWithTheDefaultsOfTheSignalsTheLauncherIgnores();
    void startFails_data();
    void startFails();
};

void TestGameClientStart::describe_data()
{
    // folder is the executable's directory relative to the installation folder; it is empty when
    // the executable sits at the top.
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QStringList>("parameters");
    QTest::addColumn<bool>("upToDate");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("folder");
    // The up-to-date marker comes after the package's own parameters; it is left out when the
    // package is not up to date.
    QTest::newRow("two parameters, up to date") << "bin/client" << QStringList { "-a", "-b" } << true
                                                << QStringList { "-a", "-b", "--package-is-up-to-date" } << "bin";
    QTest::newRow("two parameters, not up to date")
        << "bin/client" << QStringList { "-a", "-b" } << false << QStringList { "-a", "-b" } << "bin";
    QTest::newRow("no parameters, up to date")
        << "client" << QStringList() << true << QStringList { "--package-is-up-to-date" } << "";
    QTest::newRow("executable in a subfolder")
        << "bin/x64/client" << QStringList { "-x" } << false << QStringList { "-x" } << "bin/x64";
}

void TestGameClientStart::describe()
{
    QFETCH(QString, executable);
    QFETCH(QStringList, parameters);
    QFETCH(bool, upToDate);
    QFETCH(QStringList, arguments);
    QFETCH(QString, folder);
    TFixture fixture(executable, parameters);
    fixture.package->isUpToDate = upToDate;
    // Only the package's configuration and the manager's installation directory feed the result;
    // nothing is started.
    const TClientStart start = TGameClientStarter::describe(*fixture.manager, fixture.package);
    const QString installed = fixture.installationFolder();
    QCOMPARE(start.program, installed + "/" + executable);
    QCOMPARE(start.arguments, arguments);
    // Working directory and library path: the executable's own folder.
    QCOMPARE(start.workingDirectory, folder.isEmpty() ? installed : installed + "/" + folder);
    // The settings file path is fixed under the installation folder, wherever the executable
    // lives.
    QCOMPARE(start.settingsFilePath, installed + "/KorvaneVedudiClient_Data/Data/Settings/settings.json");
}

void TestGameClientStart::settingsFileProblemsAreOnlyLogged_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("warning");
    // "%1" stands for the path, which is filled in below. The other warnings are matched by
    // prefix, because a parse error goes on with details.
    QTest::newRow("missing") << QByteArray() << "Could not open settings file: \"%1\"";
    QTest::newRow("not JSON") << QByteArray("{ nope") << "JSON parse error: \"";
    QTest::newRow("an array") << QByteArray("[1]") << "JSON is not an object!";
    QTest::newRow("no graphics choice") << QByteArray("{\"Other\": 1}") << "GraphicsAPI key not found!";
    QTest::newRow("good") << QByteArray("{\"GraphicsAPI\": \"Vulkan\"}") << "";
}

void TestGameClientStart::settingsFileProblemsAreOnlyLogged()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, warning);
    QTemporaryDir folder;
    const QString path = folder.path() + "/settings.json";
    // The "missing" row writes no file at all.
    if (!content.isEmpty())
        QVERIFY(writeAll(path, content));
    // Captures messages only while this object is alive.
    const TMessages messages;
    TGameClientStarter::checkSettingsFile(path);
    const QStringList warnings = messages.of(QtWarningMsg);
    // A good file must produce no warning at all.
    if (warning.isEmpty()) {
        QCOMPARE(warnings, QStringList());
    } else {
        QCOMPARE(warnings.size(), 1);
        const QString expected = warning.contains("%1") ? warning.arg(path) : warning;
        QVERIFY2(warnings[0].startsWith(expected), qPrintable(warnings[0]));
    }
}

void TestGameClientStart::settingsFileThatIsAPipeDoesNotHoldTheStart()
{
    QTemporaryDir folder;
    const QString path = folder.path() + "/settings.json";
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    const TMessages messages;
    std::atomic<bool> returned = false;
    // The check runs on its own thread, so a blocking open cannot freeze the test.
    std::thread check([&] {
        TGameClientStarter::checkSettingsFile(path);
        returned = true;
    });
    QDeadlineTimer deadline(2000);
    while (!returned && !deadline.hasExpired())
        QThread::msleep(10);
    // Reads the result before the writer is opened, because that writer could make a blocked check
    // return.
    const bool returnedInTime = returned;
    // A check that waits for a writer gets one, so the test ends either way.
    if (!returnedInTime) {
        // A non-blocking open for writing succeeds only while a reader is waiting, so it unblocks
        // a check stuck in open and otherwise fails without effect.
        const int writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }
    // Joined before any QVERIFY, because a failed check returns early, and destroying a joinable
    // std::thread calls std::terminate.
    check.join();
    QVERIFY(returnedInTime);
    const QStringList warnings = messages.of(QtWarningMsg);
    // The pipe is reported the same way as a file that cannot be opened.
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].startsWith("Could not open settings file:"), qPrintable(warnings[0]));
}

void TestGameClientStart::startsDetachedWithItsOwnLibraryPath()
{
    QTemporaryDir folder;
    const QString record = folder.path() + "/record.txt";
    const QString program = folder.path() + "/bin/client";
    // The script prints one argument per line, then its directory, both variables, and
    // "session=own" when field 6 of /proc/$$/stat (the session id) equals its own pid. It writes
    // to a .part file and renames it, so the file appears complete.
    QVERIFY(writeAll(program,
        "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo \"pwd=$(pwd)\"; echo \"ld=$LD_LIBRARY_PATH\";"
        " echo \"mark=$KORVANE_MARK\";"
        " set -- $(cat /proc/$$/stat); [ \"$6\" = \"$$\" ] && echo session=own; echo end; } > \""
            + record.toUtf8() + ".part\" && mv \"" + record.toUtf8() + ".part\" \"" + record.toUtf8() + "\"\n"));
    // Owner-only read, write and execute are enough to run the script.
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // A recognisable launcher value; the expected "ld=" line shows the client gets its working
    // directory in its place, not added to it.
    qputenv("LD_LIBRARY_PATH", "/the/launcher/own");
    // The byte 0xff is not valid UTF-8, so this checks that the environment is passed as raw
    // bytes.
    qputenv("KORVANE_MARK", "raw \xff bytes"); // the rest of the environment passes as it is

    TClientStart start;
    start.program = program;
    // "with space" must arrive as a single argument.
    start.arguments = QStringList { "-a", "with space", "--package-is-up-to-date" };
    start.workingDirectory = folder.path() + "/bin";
    QVERIFY(TGameClientStarter::startDetached(start));
    // The launcher's own environment is left as it was.
    QCOMPARE(qgetenv("LD_LIBRARY_PATH"), QByteArray("/the/launcher/own"));

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 5000);
    // After the split, a trailing empty element follows "end", so only the first 8 lines are
    // compared.
    const QList<QByteArray> lines = readAll(record).split('\n');
    // In a session of its own, so that closing the launcher's terminal or group leaves it running.
    QCOMPARE(lines.mid(0, 8),
        QList<QByteArray>({ "-a", "with space", "--package-is-up-to-date", "pwd=" + start.workingDirectory.toUtf8(),
            "ld=" + start.workingDirectory.toUtf8(), "mark=raw \xff bytes", "session=own", "end" }));
    // Removed so that later tests do not inherit them.
    qunsetenv("LD_LIBRARY_PATH");
    qunsetenv("KORVANE_MARK");
}

void TestGameClientStart::startsWithTheDefaultsOfTheSignalsTheLauncherIgnores()
{
    // The launcher ignores broken pipes and writes past the file-size limit; the client must not inherit
    // that, or it would go on writing where it ought to stop.
    QTemporaryDir folder;
    const QString record = folder.path() + "/record.txt";
    const QString program = folder.path() + "/client";
    // The script writes the hexadecimal SigIgn mask from /proc/$$/status, the set of signals its
    // process ignores.
    QVERIFY(writeAll(program,
        "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > \"" + record.toUtf8() + ".part\" && mv \""
            + record.toUtf8() + ".part\" \"" + record.toUtf8() + "\"\n"));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The previous handlers are kept so they can be restored right after the start.
    const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    const auto oldSize = std::signal(SIGXFSZ, SIG_IGN);
    TClientStart start;
    start.program = program;
    start.workingDirectory = folder.path();
    const bool started = TGameClientStarter::startDetached(start);
    // Restored before any QVERIFY, so a failure does not leave the test process ignoring these
    // signals.
    std::signal(SIGPIPE, oldPipe);
    std::signal(SIGXFSZ, oldSize);
    QVERIFY(started);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 5000);
    bool ok = false;
    const quint64 ignored = readAll(record).trimmed().toULongLong(&ok, 16);
    QVERIFY(ok);
    // Bit n-1 of the mask stands for signal n; SIGPIPE, signal 13 on Linux, is bit 12.
    QCOMPARE(ignored & (quint64(1) << (SIGPIPE - 1)), quint64(0));
    QCOMPARE(ignored & (quint64(1) << (SIGXFSZ - 1)), quint64(0));
}

void TestGameClientStart::startFails_data()
{
    QTest::addColumn<bool>("exists");
    // One row has no program file at all; the other writes one with no execute permission set
    // here.
    QTest::newRow("missing program") << false;
    QTest::newRow("not executable") << true;
}

void TestGameClientStart::startFails()
{
    QFETCH(bool, exists);
    QTemporaryDir folder;
    TClientStart start;
    start.program = folder.path() + "/client";
    start.workingDirectory = folder.path();
    if (exists)
        QVERIFY(writeAll(start.program, "#!/bin/sh\nexit 0\n"));
    // Both cases must be reported as a failed start.
    QVERIFY(!TGameClientStarter::startDetached(start));
}

int main(int argc, char** argv)
{
    // A private data location, so the installation folders named here never touch the user's.
    QTemporaryDir home;
    // Set before the application exists, so the data location and the installation folders resolve
    // inside the temporary home.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + "/data"));
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(applicationName);
    QCoreApplication::setOrganizationName(organisationName);
    TestGameClientStart test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_gameclientstart.moc"

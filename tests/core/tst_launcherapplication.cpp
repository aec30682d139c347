/*
 * Drives the one launcher application object that main() creates, inside a single test process.
 * The tests cover its command-line parser and services, the uninstall confirmation, the
 * disk-access error box, sharing the download pool with an installation, the main window's
 * maintenance row, and the end of a run after play. installedPackage() gives a configuration whose
 * only package looks fully installed. clicking() replaces the modal message box with a runner that
 * records the box title and presses one button role. All tests share one instance and one packages
 * directory, so each one sets its own configuration and clears the runner after use. The play test
 * comes last because it ends the run.
 */
#include "core/launcherapplication.h"
#include "core/launcherconfigurationhandler.h"
#include "installation/flowfixture.h"
#include "installation/installationmanager.h"
#include "model/launcherconfigurationreader.h"
#include "model/launcherconstants.h"
#include "model/launcherfilesystemhelper.h"
#include "model/package.h"
#include "model/packageconfigurationreader.h"
#include "shared/downloadpool.h"
#include "shared/translationmanager.h"
#include "support/loopbackserverthread.h"
#include "support/showntext.h"
#include "support/testfiles.h"
#include "ui/clientpackagelayoutitem.h"
#include "ui/launchermainwindow.h"
#include "ui/qcontextpushbutton.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

using korvane::launcher::ELocalPackageStatus;
using korvane::launcher::TClientPackageLayoutItem;
using korvane::launcher::TLauncherApplication;
using korvane::launcher::TLauncherConfigurationReader;
using korvane::launcher::TPackage;
using korvane::launcher::TPackageConfigurationReader;

using korvane::test::writeAll;

namespace {

// The same bytes serve as the package configuration and as the marker written into the
// installation folder, so both carry version "3" and the launch decision finds the installation
// current.
const QByteArray packageDocument = R"({"version": "3", "executable": "client", "chunks": [], "files": []})";

// A configuration with one game package whose installation folder holds the full-installation marker of
// the same version, and an application that has reached its launch decision over it.
std::shared_ptr<TPackage> installedPackage(TLauncherApplication& application)
{
    // Only a linux x86_64 build is listed; the helper then configures whatever
    // currentPlatformBuild() returns for that package.
    const QJsonObject build { { "os", "linux" }, { "architecture", "x86_64" }, { "url", "package.json" } };
    // "directoryname" names the folder under the packages directory; the helper builds the same
    // path by hand further down.
    const QJsonObject game { { "name", "Game" }, { "directoryname", "game" }, { "builds", QJsonArray { build } } };
    // The reader is built straight from JSON bytes, so no download happens; the URL only gives the
    // reader its base.
    auto configuration = std::make_shared<TLauncherConfigurationReader>(QUrl("http://127.0.0.1:1/launcher.json"),
        QJsonDocument(QJsonObject { { "packages", QJsonArray { game } } }).toJson());
    // at() throws rather than returning null if parsing produced no package, so a broken document
    // stops the test loudly.
    const std::shared_ptr<TPackage> package = configuration->packages.at(0);
    const QUrl base("http://127.0.0.1:1/");
    package->currentPlatformBuild()->setConfiguration(new TPackageConfigurationReader(packageDocument, {}, base, base));
    const QString folder = application.getFilesystemHelper()->packagesDirectory().absolutePath() + "/game";
    // Every test shares one packages directory, so the folder is cleared first; a marker or file
    // left by an earlier uninstall test would otherwise change the outcome.
    QDir(folder).removeRecursively();
    // The marker plus a file named like the executable make the folder look like a complete
    // installation; if either write fails the helper returns nullptr, which callers check with
    // QVERIFY.
    if (!writeAll(folder + "/package.json", packageDocument) || !writeAll(folder + "/client", "x"))
        return nullptr;
    // Replacing the handler's configuration drops whatever an earlier test installed, much as a
    // refreshed configuration would.
    application.getConfigurationHandler()->configuration = configuration;
    // Parsing a list that holds only the program name means no option, such as --show-ui, takes
    // part in the launch decision.
    application.parseCommandLine({ "KorvaneVedudiLauncher" });
    // The launch decision runs over the new configuration; the callers check right after that the
    // package's localStatus has become UpToDate.
    application.onLauncherReadyForAction();
    return package;
}

// Clicks the button of the given role, as a player would.
TLauncherApplication::TMessageBoxRunner clicking(QMessageBox::ButtonRole role, QStringList* titles)
{
    // The application calls the runner with the prepared box instead of running it modally. The
    // runner records the title and clicks every button whose role matches. With InvalidRole no
    // button of the uninstall box matches, so nothing is clicked, as when the player closes the
    // box.
    return [role, titles](QMessageBox& box) {
        *titles << box.windowTitle();
        for (QAbstractButton* button : box.buttons()) {
            if (box.buttonRole(button) == role)
                button->click();
        }
    };
}

} // namespace

// The application object is the test's own application, so its command line can be parsed directly.
class TestLauncherApplication : public QObject
{
    Q_OBJECT

private slots:
    void commandLine_data();
    void commandLine();
    void servicesExist();
    void uninstall_data();
    void uninstall();
    void uninstallThatFailsKeepsTheStatusOfWhatIsLeft();
    void uninstallKeepsAPackageInsideTheFolder_data();
    void uninstallKeepsAPackageInsideTheFolder();
    void uninstallLeavesAPackageTakenIntoUseWhileTheBoxWaited_data();
    void uninstallLeavesAPackageTakenIntoUseWhileTheBoxWaited();
    void uninstallBoxReadsNoFileTheNameNames();
    void diskAccessBoxShowsTheMessageAsWritten_data();
    void diskAccessBoxShowsTheMessageAsWritten();
    void applicationRequestsDoNotWaitBehindAnInstallation();
    void windowFollowsTheConfigurationOfAnEndedMaintenance();
    // Last: the run ends in it.
    void playWhileAnotherPackageInstallsKeepsTheRunUntilItEnds();
};

// Each row gives the arguments, the letters of the options expected to be set, and the expected
// patch value. The letters are l for first launch, s for skip self-update, u for show UI, p for
// patch and m for emulate maintenance, always in that order.
void TestLauncherApplication::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("setOptions");
    QTest::addColumn<QString>("patch");
    QTest::newRow("none") << QStringList() << ""
                          << "";
    // Long and short spellings reach the same options, so this row and the next both expect
    // "lsum".
    QTest::newRow("long forms") << QStringList { "--first-launch", "--skip-selfupdate", "--show-ui",
        "--emulate-maintenance" }
                                << "lsum"
                                << "";
    QTest::newRow("short forms") << QStringList { "-l", "-s", "-u", "-m" } << "lsum"
                                 << "";
    QTest::newRow("patch with equals sign") << QStringList { "--patch=client.exe" } << "p"
                                            << "client.exe";
    QTest::newRow("patch short with value") << QStringList { "-p", "client.exe" } << "p"
                                            << "client.exe";
    // Unknown options do not make the parse fail, and the letters come out in the fixed l-s-u-p-m
    // order whatever the argument order, so "--show-ui" followed by "-l" yields "lu".
    QTest::newRow("unknown options ignored") << QStringList { "--bogus", "-x", "--show-ui", "--other=1", "-l" } << "lu"
                                             << "";
    QTest::newRow("positional ignored") << QStringList { "somefile", "-s" } << "s"
                                        << "";
    // "--help" is not registered here, so it is ignored like any other unknown option instead of
    // printing help and exiting.
    QTest::newRow("help is not an option") << QStringList { "--help", "-m" } << "m"
                                           << "";
}

// Builds a letter string from the parser's isSet() answers in a fixed order, so one comparison
// checks every option at once.
void TestLauncherApplication::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, setOptions);
    QFETCH(QString, patch);
    auto* application = TLauncherApplication::instance;
    // The program name has to come first because the parser treats the first entry as the program
    // and skips it.
    application->parseCommandLine(QStringList { QStringLiteral("KorvaneVedudiLauncher") } + arguments);
    const QCommandLineParser& parser = application->getCommandLineParser();
    QString set;
    if (parser.isSet(application->getFirstLaunchOption()))
        set += QLatin1Char('l');
    if (parser.isSet(application->getSkipSelfUpdateOption()))
        set += QLatin1Char('s');
    if (parser.isSet(application->getShowUiOption()))
        set += QLatin1Char('u');
    if (parser.isSet(application->getPatchOption()))
        set += QLatin1Char('p');
    if (parser.isSet(application->getEmulateMaintenanceOption()))
        set += QLatin1Char('m');
    QCOMPARE(set, setOptions);
    // value() of an option that was not given is an empty string, which is why rows without a
    // patch expect "".
    QCOMPARE(parser.value(application->getPatchOption()), patch);
}

// Checks that construction wired up the services that other parts of the launcher reach through
// the application.
void TestLauncherApplication::servicesExist()
{
    auto* application = TLauncherApplication::instance;
    QVERIFY(application->getFilesystemHelper());
    QVERIFY(application->getFilesystemHelper()->getLauncherSettings());
    QVERIFY(application->getTranslationManager());
    QVERIFY(application->getPatchOption().names().contains(QStringLiteral("patch")));
    QCOMPARE(application->getPatchOption().valueName(), QStringLiteral("patchexecutable"));

    // One application pool of six downloads serves the configuration handler.
    QVERIFY(application->getNetworkAccessManager());
    QVERIFY(application->getDownloadPool());
    // The pool allows six concurrent downloads; the installation test later waits for six parallel
    // requests, relying on this count.
    QCOMPARE(application->getDownloadPool()->GetMaxConcurrentDownloads(), 6);
    QVERIFY(application->getCdnTrace());
    QVERIFY(application->getConfigurationHandler());
    // Pointer equality shows that the configuration handler uses the application's own pool and
    // not a separate one.
    QCOMPARE(application->getConfigurationHandler()->downloadPool, application->getDownloadPool());
    // Construction leaves the error timer idle; it is armed only when a configuration load starts.
    QVERIFY(!application->getConfigurationHandler()->configurationErrorTimer().isActive());
}

// The answer is a button role stored as int for the data table; removed says whether the folder
// and the installed status should be gone afterwards.
void TestLauncherApplication::uninstall_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("removed");
    QTest::newRow("yes") << int(QMessageBox::YesRole) << true;
    QTest::newRow("no") << int(QMessageBox::NoRole) << false;
    // InvalidRole matches none of the box's buttons, so the runner clicks nothing, which is the
    // closed-box case.
    QTest::newRow("box closed") << int(QMessageBox::InvalidRole) << false;
}

void TestLauncherApplication::uninstall()
{
    QFETCH(int, answer);
    QFETCH(bool, removed);
    auto* application = TLauncherApplication::instance;
    const std::shared_ptr<TPackage> package = installedPackage(*application);
    QVERIFY(package);
    QCOMPARE(package->localStatus, ELocalPackageStatus::UpToDate);
    // The folder is looked up before the uninstall, so its existence can still be checked once the
    // package has been removed.
    const QDir folder = application->getInstallationManager()->installationDirectory(package);

    QStringList titles;
    // Because the runner replaces the modal loop, onClientUninstallTriggeredFromUI returns with
    // the answer already handled.
    application->setMessageBoxRunner(clicking(QMessageBox::ButtonRole(answer), &titles));
    application->onClientUninstallTriggeredFromUI(package);
    // Clearing the runner right away matters: the lambda holds a pointer to the local titles list,
    // and a later box must not reach it.
    application->setMessageBoxRunner({});
    // Exactly one box with the uninstall title was shown, whatever the answer was.
    QCOMPARE(titles, QStringList { "launcher.action.uninstall" });
    QCOMPARE(folder.exists(), !removed);
    // Yes removes the folder and sets NotInstalled; No and a closed box keep both the folder and
    // UpToDate.
    QCOMPARE(package->localStatus, removed ? ELocalPackageStatus::NotInstalled : ELocalPackageStatus::UpToDate);

    // Only an installed package is offered for removal.
    titles.clear();
    application->setMessageBoxRunner(clicking(QMessageBox::YesRole, &titles));
    package->setLocalStatus(ELocalPackageStatus::UpdateAvailable);
    application->onClientUninstallTriggeredFromUI(package);
    application->setMessageBoxRunner({});
    QCOMPARE(titles, QStringList());
}

// The package name comes from the server and holds an image tag that points at a real local
// picture. The box must show the name as plain text and keep a small label, proving the picture
// was never loaded.
void TestLauncherApplication::uninstallBoxReadsNoFileTheNameNames()
{
    // The package name comes from the configuration server: the box shows it as written and never
    // reads a picture it names from the disk.
    auto* application = TLauncherApplication::instance;
    const std::shared_ptr<TPackage> package = installedPackage(*application);
    QVERIFY(package);
    QTemporaryDir folder;
    const QString picture = folder.filePath("local.png");
    // A 400 by 300 picture would make a rich-text label at least 300 pixels tall, hence the check
    // that the label is under 100 pixels high.
    QImage image(400, 300, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QVERIFY(image.save(picture));
    package->name = QStringLiteral("<img src=\"%1\">Game").arg(picture);

    QString text;
    QSize labelSize;
    // The runner only inspects the box and clicks nothing, so the uninstall does not proceed and
    // the status stays UpToDate.
    application->setMessageBoxRunner([&](QMessageBox& box) {
        text = box.text();
        // "qt_msgbox_label" is the object name of QMessageBox's internal text label; sizeHint()
        // reports the height its content would need.
        labelSize = box.findChild<QLabel*>("qt_msgbox_label")->sizeHint();
    });
    application->onClientUninstallTriggeredFromUI(package);
    application->setMessageBoxRunner({});
    QVERIFY(text.contains(package->name));
    QVERIFY2(labelSize.height() < 100, qPrintable(QString::number(labelSize.height())));
    QCOMPARE(package->localStatus, ELocalPackageStatus::UpToDate);
}

// Two messages that rich text would change: one with tags and an image reference, and one with an
// entity and a double space.
void TestLauncherApplication::diskAccessBoxShowsTheMessageAsWritten_data()
{
    QTest::addColumn<QString>("message");
    QTest::newRow("markup in a path") << "Could not open /data/game/<b>x</b><img src=\"/no/such/picture.png\">";
    // The entity must appear undecoded and both spaces must survive; rendering as markup would
    // turn it into a tag and collapse the whitespace.
    QTest::newRow("entity in a path") << "&lt;b&gt; /data/game/a  b.pak";
}

void TestLauncherApplication::diskAccessBoxShowsTheMessageAsWritten()
{
    QFETCH(QString, message);
    // The message names files whose names come from the configuration server; as markup it could make
    // the box read a local file.
    auto* application = TLauncherApplication::instance;
    QString shown;
    application->setMessageBoxRunner(
        [&](QMessageBox& box) { shown = korvane::test::shownText(box.text(), box.textFormat()); });
    // The handler logs a critical message beginning "Disk access failed"; ignoreMessage also makes
    // QTest fail if that message never appears.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Disk access failed"));
    application->onDiskAccessFailed(message);
    application->setMessageBoxRunner({});
    // The expected text is the translated error with the message inserted verbatim.
    QCOMPARE(shown, shared::translatedText("launcher.error.disk_access_failed", message));
}

// Makes the marker file impossible to delete, answers Yes, and checks that the partly removed
// package keeps the status its remaining marker supports.
void TestLauncherApplication::uninstallThatFailsKeepsTheStatusOfWhatIsLeft()
{
    auto* application = TLauncherApplication::instance;
    const std::shared_ptr<TPackage> package = installedPackage(*application);
    QVERIFY(package);
    const QDir folder = application->getInstallationManager()->installationDirectory(package);
    const QString marker = folder.absoluteFilePath("package.json");
    // The immutable flag stops even the superuser; an ordinary user is stopped by a read-only folder.
    const bool immutable = QProcess::execute("chattr", { "+i", marker }) == 0;
    if (!immutable)
        QFile::setPermissions(folder.absolutePath(), QFile::ReadOwner | QFile::ExeOwner);
    // The guard undoes both protections when the test leaves, so later tests can delete and
    // recreate the shared game folder.
    const auto restore = qScopeGuard([&] {
        if (immutable)
            QProcess::execute("chattr", { "-i", marker });
        QFile::setPermissions(folder.absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });
    QFile probe(marker);
    // The test goes on only when appending to the marker fails; otherwise it is skipped instead of
    // checking an uninstall that could not be blocked.
    if (probe.open(QIODevice::Append))
        QSKIP("no way to make the marker undeletable here");

    QStringList titles;
    application->setMessageBoxRunner(clicking(QMessageBox::YesRole, &titles));
    // The incomplete uninstall is reported as a warning that names the package; ignoreMessage also
    // requires that warning to appear.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Uninstall of  \"Game\"  incomplete"));
    application->onClientUninstallTriggeredFromUI(package);
    application->setMessageBoxRunner({});
    QVERIFY(QFileInfo::exists(marker));
    // The marker that is left still describes a complete installation.
    QCOMPARE(package->localStatus, ELocalPackageStatus::UpToDate);
}

// Places the second package's folder inside the game's folder, either directly or beside the
// game's own data.
void TestLauncherApplication::uninstallKeepsAPackageInsideTheFolder_data()
{
    QTest::addColumn<QString>("inner");
    QTest::newRow("right inside") << "game/dlc";
    QTest::newRow("deeper, beside the game's own files") << "game/data/dlc";
}

// Uninstalls an outer package and checks that a separate package nested in its folder, with its
// marker and content, survives and stays UpToDate.
void TestLauncherApplication::uninstallKeepsAPackageInsideTheFolder()
{
    QFETCH(QString, inner);
    auto* application = TLauncherApplication::instance;
    const QJsonObject build { { "os", "linux" }, { "architecture", "x86_64" }, { "url", "package.json" } };
    const QJsonObject game { { "name", "Game" }, { "directoryname", "game" }, { "builds", QJsonArray { build } } };
    // The dlc's "directoryname" is a path inside "game", so its installation folder is nested
    // within the game's.
    const QJsonObject dlc { { "name", "Dlc" }, { "directoryname", inner }, { "builds", QJsonArray { build } } };
    auto configuration = std::make_shared<TLauncherConfigurationReader>(QUrl("http://127.0.0.1:1/launcher.json"),
        QJsonDocument(QJsonObject { { "packages", QJsonArray { game, dlc } } }).toJson());
    const QUrl base("http://127.0.0.1:1/");
    // Both packages get the same package document, so each installed marker matches its
    // configuration at version "3".
    for (const std::shared_ptr<TPackage>& package : configuration->packages)
        package->currentPlatformBuild()->setConfiguration(
            new TPackageConfigurationReader(packageDocument, {}, base, base));
    const QString packages = application->getFilesystemHelper()->packagesDirectory().absolutePath();
    QDir(packages + "/game").removeRecursively();
    QVERIFY(writeAll(packages + "/game/package.json", packageDocument));
    QVERIFY(writeAll(packages + "/game/data/world.pak", "game"));
    QVERIFY(writeAll(packages + "/" + inner + "/package.json", packageDocument));
    QVERIFY(writeAll(packages + "/" + inner + "/content.pak", "dlc"));
    application->getConfigurationHandler()->configuration = configuration;
    application->parseCommandLine({ "KorvaneVedudiLauncher" });
    application->onLauncherReadyForAction();
    const std::shared_ptr<TPackage> gamePackage = configuration->packages.at(0);
    const std::shared_ptr<TPackage> dlcPackage = configuration->packages.at(1);
    // Both rows start out UpToDate, so any later change comes from the uninstall.
    QCOMPARE(gamePackage->localStatus, ELocalPackageStatus::UpToDate);
    QCOMPARE(dlcPackage->localStatus, ELocalPackageStatus::UpToDate);

    QStringList titles;
    application->setMessageBoxRunner(clicking(QMessageBox::YesRole, &titles));
    application->onClientUninstallTriggeredFromUI(gamePackage);
    application->setMessageBoxRunner({});
    QCOMPARE(gamePackage->localStatus, ELocalPackageStatus::NotInstalled);
    // The game's own marker and data file are gone, so the uninstall itself did run.
    QVERIFY(!QFileInfo::exists(packages + "/game/package.json"));
    QVERIFY(!QFileInfo::exists(packages + "/game/data/world.pak"));
    // The other package's installation is whole, and its row still tells the truth.
    QCOMPARE(korvane::test::readAll(packages + "/" + inner + "/content.pak"), QByteArray("dlc"));
    // localPackageStatus() recomputes the status from disk, while the localStatus field checked
    // next is the cached value the row displays.
    QCOMPARE(application->getInstallationManager()->localPackageStatus(dlcPackage), ELocalPackageStatus::UpToDate);
    QCOMPARE(dlcPackage->localStatus, ELocalPackageStatus::UpToDate);
}

// Whether the package is started while the box waits, or is put into verification instead.
void TestLauncherApplication::uninstallLeavesAPackageTakenIntoUseWhileTheBoxWaited_data()
{
    QTest::addColumn<bool>("clientStarted");
    QTest::newRow("client started, the run ends after the funnel posts") << true;
    QTest::newRow("verification started") << false;
}

// While the uninstall box is open the package is taken into use; answering Yes afterwards must not
// remove the client or its marker.
void TestLauncherApplication::uninstallLeavesAPackageTakenIntoUseWhileTheBoxWaited()
{
    QFETCH(bool, clientStarted);
    auto* application = TLauncherApplication::instance;
    // A slow funnel answer keeps the run's end waiting, and the box with it.
    korvane::test::TServerThread server([](korvane::test::TLoopbackServer& s) {
        korvane::test::TResponse slow = korvane::test::TResponse::delayed(1000);
        slow.body = "ok";
        s.setScript("/funnel", { slow });
    });
    // The verification ends in the window's automatic start otherwise, after this test.
    QSettings preferences(korvane::launcher::preferencesOrganisation, korvane::launcher::preferencesApplication);
    // Turning off automatic launch stops the verification from starting the client after this
    // test; the guard removes the key when the test leaves.
    preferences.setValue("autoLaunchAfterInstall", false);
    const auto restore = qScopeGuard([&] { preferences.remove("autoLaunchAfterInstall"); });
    const std::shared_ptr<TPackage> package = installedPackage(*application);
    QVERIFY(package);
    // The funnel URL is set after installedPackage(), because that helper replaces the whole
    // configuration.
    application->getConfigurationHandler()->configuration->funnelUrl = server->url("/funnel");
    const QDir folder = application->getInstallationManager()->installationDirectory(package);
    const QString client = folder.absoluteFilePath("client");
    // The client is a shell script that exits at once, so starting it succeeds and leaves nothing
    // running.
    QVERIFY(writeAll(client, "#!/bin/sh\nexit 0\n"));
    QVERIFY(QFile::setPermissions(client, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // What may happen while the player reads the box: the window's automatic start after an
    // installation, or a verification.
    QStringList titles;
    const TLauncherApplication::TMessageBoxRunner yes = clicking(QMessageBox::YesRole, &titles);
    // Inside the runner the package is first taken into use, then Yes is clicked, the same order
    // as a player who answers after the state changed.
    application->setMessageBoxRunner([&](QMessageBox& box) {
        if (clientStarted) {
            application->sendFunnelEvent("launcher_verified", "FunnelFinished_VerifyingFirst");
            application->startPackageAndExit(package);
        } else {
            application->getInstallationManager()->verifyPackage(package);
        }
        yes(box);
    });
    application->onClientUninstallTriggeredFromUI(package);
    application->setMessageBoxRunner({});
    QCOMPARE(titles, QStringList { "launcher.action.uninstall" });
    // The client still exists, so the Yes answer did not remove a package that had been taken into
    // use.
    QVERIFY(QFileInfo::exists(client));

    // Waiting for the exit delay and any installation to end keeps both from running into the next
    // test or outliving the local server.
    QTRY_VERIFY_WITH_TIMEOUT(!application->getExitDelayTimer().isActive(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!application->getInstallationManager()->hasInstallationsInProgress(), 5000);
    QVERIFY(QFileInfo::exists(folder.absoluteFilePath("package.json")));
    QCOMPARE(package->localStatus, ELocalPackageStatus::UpToDate);
}

// Starts an installation whose chunks arrive slowly, then checks that a request for the
// configuration on the same host still succeeds before the installation ends.
void TestLauncherApplication::applicationRequestsDoNotWaitBehindAnInstallation()
{
    auto* application = TLauncherApplication::instance;
    QTemporaryDir content;
    // 3 MiB of seeded random data stays large after packing; with 65536-byte chunks it makes
    // 3*1024*1024/65536 = 48 chunks, enough for the check below that more than 10 exist.
    QByteArray world(3 * 1024 * 1024, Qt::Uninitialized);
    // fillRange writes size/4 32-bit words, which fills all 3 MiB exactly.
    QRandomGenerator(5).fillRange(reinterpret_cast<quint32*>(world.data()), world.size() / 4);
    QVERIFY(writeAll(content.path() + "/input/world.pak", world));
    QVERIFY(korvane::test::runMakePackage({ "--input", content.path() + "/input", "--output", content.path() + "/r1",
        "--version", "1", "--chunk-size", "65536", "--packing", "none" }));
    const QStringList chunks = QDir(content.path() + "/r1/package/chunks").entryList(QDir::Files);
    QVERIFY(chunks.size() > 10);
    // A slow host: each chunk takes longer than the configuration's transfer time-out.
    korvane::test::TServerThread server([&](korvane::test::TLoopbackServer& s) {
        s.serveFolder(content.path());
        for (const QString& chunk : chunks)
            s.setScript("/r1/package/chunks/" + chunk, { korvane::test::TResponse::delayed(2000) });
        // The configuration path answers at once with an empty object.
        s.setBody("/launcher.json", "{}");
    });

    const std::shared_ptr<TLauncherConfigurationReader> configuration = flowfixture::launcherConfiguration({ "slow" });
    const std::shared_ptr<TPackage> package = configuration->packages.at(0);
    // Points the package's build at release "r1" as served from the content folder.
    flowfixture::load(*package, *server, QDir(content.path()), "r1");
    application->getConfigurationHandler()->configuration = configuration;
    application->parseCommandLine({ "KorvaneVedudiLauncher" });
    application->onLauncherReadyForAction();
    application->getInstallationManager()->installOrUpdatePackage(package);
    // At least six parallel requests means the installation fills all six slots of the pool,
    // checked in servicesExist.
    QTRY_VERIFY_WITH_TIMEOUT(server->maxConcurrentRequests() >= 6, 10000);

    // The request a maintenance refresh makes, on the same host, while the installation holds it.
    const QUrl refresh = server->url("/launcher.json");
    QStringList outcomes;
    const std::shared_ptr<shared::TDownloadPool> pool = application->getDownloadPool();
    const QMetaObject::Connection succeeded
        = connect(pool.get(), &shared::TDownloadPool::success, this, [&](const QUrl& url, const QByteArray&) {
              if (url == refresh)
                  outcomes << "success";
          });
    const QMetaObject::Connection failed = connect(pool.get(), &shared::TDownloadPool::failed, this,
        [&](const QUrl& url, QNetworkReply::NetworkError, const QString& text) {
            if (url == refresh)
                outcomes << text;
        });
    // The request uses 0 retries and a 750 ms time-out. Queued behind chunks that each take 2000
    // ms it could not finish in time, so a "success" shows it did not wait for them.
    pool->Download(refresh, 0, 750);
    QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 1, 5000);
    // The connections capture locals by reference, so they are cut before those locals go away.
    disconnect(succeeded);
    disconnect(failed);
    QCOMPARE(outcomes, QStringList { "success" });
    // The installation is still running, so the refresh really did overlap it.
    QVERIFY(application->getInstallationManager()->hasInstallationsInProgress());

    // Let the installation end before its server goes.
    server->clearScripts();
    QTRY_VERIFY_WITH_TIMEOUT(!application->getInstallationManager()->hasInstallationsInProgress(), 30000);
    QCOMPARE(package->localStatus, ELocalPackageStatus::UpToDate);
}

// Checks that the main window follows a configuration that has been replaced and reacts to a
// maintenance signalled afterwards.
void TestLauncherApplication::windowFollowsTheConfigurationOfAnEndedMaintenance()
{
    auto* application = TLauncherApplication::instance;
    // The window is open, as for a player who waits for the end of a maintenance.
    QVERIFY(installedPackage(*application));
    QVERIFY(application->getMainWindow());
    // The maintenance ended: the refreshed configuration replaced the old one and the launch decision is
    // taken again over it.
    const std::shared_ptr<TPackage> package = installedPackage(*application);
    QVERIFY(package);
    // The row at the package's index holds the new package, so the window rebuilt its rows for the
    // new configuration.
    const TClientPackageLayoutItem* row = application->getMainWindow()->getPackageItems().at(package->index);
    QCOMPARE(row->getPackage(), package);

    // A later refresh starts the next maintenance: the row shows it and offers no start.
    package->maintenanceActive = true;
    // The signal is emitted directly, the same way the handler emits it after a refresh reports a
    // change.
    emit application->getConfigurationHandler()->maintenanceStateChanged();
    // Page 1 of the row's stacked pages is the one shown during maintenance.
    QCOMPARE(row->getPages()->currentIndex(), 1);
}

// Plays one package while a second installs: the window must stay open until the installation
// ends, and then close without starting the client again.
void TestLauncherApplication::playWhileAnotherPackageInstallsKeepsTheRunUntilItEnds()
{
    auto* application = TLauncherApplication::instance;
    QTemporaryDir content;
    QByteArray world(3 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(9).fillRange(reinterpret_cast<quint32*>(world.data()), world.size() / 4);
    QVERIFY(writeAll(content.path() + "/input/world.pak", world));
    QVERIFY(korvane::test::runMakePackage({ "--input", content.path() + "/input", "--output", content.path() + "/r1",
        "--version", "1", "--chunk-size", "65536", "--packing", "none" }));
    const QStringList chunks = QDir(content.path() + "/r1/package/chunks").entryList(QDir::Files);
    korvane::test::TServerThread server([&](korvane::test::TLoopbackServer& s) {
        s.serveFolder(content.path());
        for (const QString& chunk : chunks)
            s.setScript("/r1/package/chunks/" + chunk, { korvane::test::TResponse::delayed(2000) });
    });

    // "alpha" is installed and its client records its starts; "beta" is being installed from a slow host.
    const std::shared_ptr<TLauncherConfigurationReader> configuration
        = flowfixture::launcherConfiguration({ "alpha", "beta" });
    const std::shared_ptr<TPackage> alpha = configuration->packages.at(0);
    const std::shared_ptr<TPackage> beta = configuration->packages.at(1);
    const QUrl base("http://127.0.0.1:1/");
    alpha->currentPlatformBuild()->setConfiguration(new TPackageConfigurationReader(packageDocument, {}, base, base));
    flowfixture::load(*beta, *server, QDir(content.path()), "r1");
    const QString alphaFolder = application->getFilesystemHelper()->packagesDirectory().absolutePath() + "/alpha";
    // The record file sits in the temporary content folder; each start of alpha's client appends
    // one line to it.
    const QString record = content.path() + "/alpha-started.txt";
    QVERIFY(writeAll(alphaFolder + "/package.json", packageDocument));
    // Each start appends "start" and a newline, so the file's content tells how many times the
    // client ran.
    QVERIFY(writeAll(alphaFolder + "/client", "#!/bin/sh\necho start >> \"" + record.toUtf8() + "\"\n"));
    QVERIFY(QFile::setPermissions(alphaFolder + "/client", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    application->getConfigurationHandler()->configuration = configuration;
    // --show-ui keeps the window visible, which the test needs in order to click alpha's button.
    application->parseCommandLine({ "KorvaneVedudiLauncher", "--show-ui" });
    application->onLauncherReadyForAction();
    QCOMPARE(alpha->localStatus, ELocalPackageStatus::UpToDate);
    application->getInstallationManager()->installOrUpdatePackage(beta);
    // One request reaching the server shows that beta's installation has begun.
    QTRY_VERIFY_WITH_TIMEOUT(server->requestCount() > 0, 10000);

    // Play on alpha: its client starts and the window stays while beta installs.
    auto* window = application->getMainWindow();
    QVERIFY(window && window->isVisible());
    TClientPackageLayoutItem* row = window->getPackageItems().at(alpha->index);
    QCOMPARE(row->getPackage(), alpha);
    // Clicking alpha's action button is the player's Play.
    row->getActionButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(korvane::test::readAll(record), QByteArray("start\n"), 5000);
    // After 300 ms the window is still visible and beta is still installing, so the run did not
    // end at the client start.
    QTest::qWait(300);
    QVERIFY(window->isVisible());
    QVERIFY(application->getInstallationManager()->hasInstallationsInProgress());

    // Beta ends: then the run ends as after a client start, and no second client starts.
    server->clearScripts();
    // Once beta finishes the window hides; this is the end of the run.
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 30000);
    QCOMPARE(beta->localStatus, ELocalPackageStatus::UpToDate);
    // The record still holds one line, so ending the run did not start the client a second time.
    QCOMPARE(korvane::test::readAll(record), QByteArray("start\n"));
}

// Builds one application over a private home directory and runs every test against it.
int main(int argc, char** argv)
{
    // A private home and data location: the tests write installation folders.
    QTemporaryDir home;
    // HOME and the XDG variables move settings, data and caches into the temporary folder; they
    // must be set before the application reads any paths.
    for (const char* name : { "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME" })
        qputenv(name, QFile::encodeName(home.path() + "/" + QString::fromLatin1(name)));
    TLauncherApplication application(argc, argv);
    // Tests reach the application through this static pointer, so it must be set before qExec runs
    // them.
    TLauncherApplication::instance = &application;
    // The names are set after construction and define where QStandardPaths and QSettings place
    // files inside the private home.
    QCoreApplication::setApplicationName(korvane::launcher::applicationName);
    QCoreApplication::setOrganizationName(korvane::launcher::organisationName);
    TestLauncherApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_launcherapplication.moc"

/*
 * Unit tests for an installation manager that judges each package's local state from marker files
 * in its folder, picks a default client, moves markers when an install is marked partial, reads
 * installed configurations back and maps packages to folders and executables. Each test builds a
 * launcher configuration in memory with launcherConfiguration, writes marker files into the
 * package folders, constructs a TInstallationManager over them and checks statuses, files and
 * paths. initTestCase points XDG_DATA_HOME at a temporary folder before the shared filesystem
 * helper exists, and init wipes the packages folder before every test and data row, so no state
 * carries over between cases.
 */
#include "installation/installationmanager.h"

#include "model/launcherconfigurationreader.h"
#include "model/launcherfilesystemhelper.h"
#include "model/package.h"
#include "model/packageconfigurationreader.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace korvane::launcher;

// Registering the enum lets it serve as a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(ELocalPackageStatus)

namespace {

// The single chunk has the relative URL "c/1"; installedConfigurationReadBack relies on it being
// resolved against the installation folder.
QByteArray packageDocument(const QString& version, const QString& executable = QString())
{
    return QStringLiteral(R"({"version":"%1","executable":"%2","chunks":[{"url":"c/1"}],"files":[]})")
        .arg(version, executable)
        .toUtf8();
}

QByteArray assetDocument(const QString& version)
{
    // The version is inserted without quotes, so assetDocument("7") yields {"version":7} with a
    // JSON number.
    return QStringLiteral(R"({"version":%1})").arg(version).toUtf8();
}

// A launcher configuration whose packages are named p0, p1, ... with folders of the same names; each gets a
// loaded configuration of the given version (empty: no build for this system).
std::shared_ptr<TLauncherConfigurationReader> launcherConfiguration(
    const QStringList& versions, const QString& assetVersion = "7", const QStringList& executables = {})
{
    QJsonArray packages;
    for (int i = 0; i < versions.size(); ++i) {
        // An empty version still adds a package, so list positions, names p<i> and folderOf(i)
        // stay aligned.
        const QString os = versions[i].isEmpty() ? "windows" : "linux";
        packages.append(QJsonObject { { "name", QString("p%1").arg(i) }, { "directoryname", QString("p%1").arg(i) },
            { "builds",
                QJsonArray { QJsonObject { { "os", os }, { "architecture", "x86_64" }, { "url", "pkg.json" } } } } });
    }
    auto reader = std::make_shared<TLauncherConfigurationReader>(
        QUrl("https://cfg.example/"), QJsonDocument(QJsonObject { { "packages", packages } }).toJson());
    // Configurations are attached only after the reader has parsed the builds; empty versions are
    // skipped and their builds get none.
    for (int i = 0; i < versions.size(); ++i) {
        if (versions[i].isEmpty())
            continue;
        // Windows builds are not for this machine; give every build a configuration anyway.
        reader->packages[std::size_t(i)]->builds[0]->setConfiguration(
            new TPackageConfigurationReader(packageDocument(versions[i], executables.value(i)),
                assetDocument(assetVersion), QUrl("https://cfg.example/"), QUrl("https://cfg.example/")));
    }
    return reader;
}

// Parent folders are created first because marker files go into package folders that init has just
// removed.
void write(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // On failure QVERIFY records it and returns from this helper only, not from the calling test.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// The "<missing>" sentinel lets an absent file be compared like any expected content.
QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestInstallationManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void localStatus_data();
    void localStatus();
    void statusSignalledOnlyOnChange();
    void defaultClientIsTheFirstInstalledWithMarker();
    void markingAsPartiallyInstalled_data();
    void markingAsPartiallyInstalled();
    void installedConfigurationReadBack();
    void foldersAndExecutables();
    void markerNamedLikeTheFolderIsRefused_data();
    void markerNamedLikeTheFolderIsRefused();

private:
    // Resolved through the helper on each call, so it follows the XDG_DATA_HOME set in
    // initTestCase.
    QDir packagesFolder() { return helper->packagesDirectory(); }
    QString folderOf(int i) { return packagesFolder().filePath(QString("p%1").arg(i)); }

    QTemporaryDir home;
    std::shared_ptr<TLauncherFilesystemHelper> helper;
};

void TestInstallationManager::initTestCase()
{
    // XDG_DATA_HOME must be set before the helper is created, and the check below keeps every test
    // away from the real user data folder.
    QVERIFY(home.isValid());
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    helper = std::make_shared<TLauncherFilesystemHelper>();
    QVERIFY(packagesFolder().absolutePath().startsWith(home.path()));
}

void TestInstallationManager::init()
{
    // Runs before every data row as well, so markers written by one row never affect the next.
    QDir(packagesFolder()).removeRecursively();
}

void TestInstallationManager::localStatus_data()
{
    QTest::addColumn<QString>("currentVersion"); // empty: no build for this system
    QTest::addColumn<QString>("currentAssetVersion");
    QTest::addColumn<QByteArray>("fullMarker"); // empty: missing
    QTest::addColumn<QByteArray>("installedAsset");
    QTest::addColumn<bool>("partialMarker");
    QTest::addColumn<ELocalPackageStatus>("expected");

    const QByteArray v5 = packageDocument("5");
    // With no build for this system the status is NotInstalled, even when both markers are
    // present.
    QTest::newRow("no build, markers present")
        << ""
        << "7" << v5 << assetDocument("7") << true << ELocalPackageStatus::NotInstalled;
    QTest::newRow("never installed") << "5"
                                     << "7" << QByteArray() << QByteArray() << false
                                     << ELocalPackageStatus::NotInstalled;
    // A partial marker is checked only for existence; the "{}" written below is never parsed.
    QTest::newRow("partial only, whatever it holds")
        << "5"
        << "7" << QByteArray() << QByteArray() << true << ELocalPackageStatus::PartiallyInstalled;
    QTest::newRow("installed, same version")
        << "5"
        << "7" << v5 << assetDocument("7") << false << ELocalPackageStatus::UpToDate;
    QTest::newRow("installed, other version")
        << "6"
        << "7" << v5 << assetDocument("7") << false << ELocalPackageStatus::UpdateAvailable;
    QTest::newRow("installed, other asset version")
        << "5"
        << "8" << v5 << assetDocument("7") << false << ELocalPackageStatus::UpdateAvailable;
    // With asset version 1 the status is UpdateAvailable even though installed and current assets
    // match.
    QTest::newRow("asset version 1 always updates")
        << "5"
        << "1" << v5 << assetDocument("1") << false << ELocalPackageStatus::UpdateAvailable;
    // When both markers exist, the full marker decides and the partial one is ignored.
    QTest::newRow("both markers: the full one decides")
        << "5"
        << "7" << v5 << assetDocument("7") << true << ELocalPackageStatus::UpToDate;
    // A full marker that cannot be parsed counts as an installed package that needs updating, not
    // as NotInstalled.
    QTest::newRow("unreadable full marker")
        << "5"
        << "7" << QByteArray("not json") << assetDocument("7") << false << ELocalPackageStatus::UpdateAvailable;
}

void TestInstallationManager::localStatus()
{
    QFETCH(QString, currentVersion);
    QFETCH(QString, currentAssetVersion);
    QFETCH(QByteArray, fullMarker);
    QFETCH(QByteArray, installedAsset);
    QFETCH(bool, partialMarker);
    QFETCH(ELocalPackageStatus, expected);

    const QDir folder(folderOf(0));
    // Only non-empty columns produce files, so an empty value stands for an absent marker.
    if (!fullMarker.isEmpty())
        write(folder.filePath("package.json"), fullMarker);
    if (!installedAsset.isEmpty())
        write(folder.filePath("assets.json"), installedAsset);
    if (partialMarker)
        write(folder.filePath("partial-package.json"), "{}");
    auto configuration = launcherConfiguration({ currentVersion }, currentAssetVersion);
    TInstallationManager manager(configuration, nullptr, helper);
    const std::shared_ptr<TPackage>& package = configuration->packages.front();
    // The query also stores its result on the package, which the next check confirms.
    QCOMPARE(manager.localPackageStatus(package), expected);
    QCOMPARE(package->localStatus, expected);
    // None of these rows writes a "default" file, so the package is never flagged as the default
    // client.
    QVERIFY(!package->isDefaultClient);
}

void TestInstallationManager::statusSignalledOnlyOnChange()
{
    write(QDir(folderOf(0)).filePath("partial-package.json"), "{}");
    auto configuration = launcherConfiguration({ "5" });
    const std::shared_ptr<TPackage>& package = configuration->packages.front();
    // Worked trace: the first manager moves the status to PartiallyInstalled (one signal); the
    // second manager and the repeated marking keep that status, so the count stays at 1.
    QSignalSpy changed(package.get(), &TPackage::localPackageStatusChanged);
    TInstallationManager first(configuration, nullptr, helper);
    QCOMPARE(changed.count(), 1);
    TInstallationManager second(configuration, nullptr, helper);
    first.markPackageAsPartiallyInstalled(package, packageDocument("5"), QByteArray());
    QCOMPARE(changed.count(), 1);
}

void TestInstallationManager::defaultClientIsTheFirstInstalledWithMarker()
{
    // p0: marker but not installed; p1: installed, no marker; p2 and p3: installed with marker.
    write(QDir(folderOf(0)).filePath("default"), "");
    write(QDir(folderOf(1)).filePath("partial-package.json"), "{}");
    write(QDir(folderOf(2)).filePath("partial-package.json"), "{}");
    write(QDir(folderOf(2)).filePath("default"), "");
    write(QDir(folderOf(3)).filePath("package.json"), packageDocument("5"));
    write(QDir(folderOf(3)).filePath("default"), "");
    // p4 has a "default" file but no build, so it cannot be chosen.
    write(QDir(folderOf(4)).filePath("default"), ""); // no build for this system
    auto configuration = launcherConfiguration({ "5", "5", "5", "5", "" });
    TInstallationManager manager(configuration, nullptr, helper);
    QList<bool> flags;
    for (const auto& package : configuration->packages)
        flags << package->isDefaultClient;
    // p2 is the first package in list order that is installed and has a "default" file; p3
    // qualifies too but is not flagged.
    QCOMPARE(flags, (QList<bool> { false, false, true, false, false }));
    QCOMPARE(manager.defaultClientPackage(), configuration->packages[2]);

    // p0's folder still holds only a "default" file without an installation, so no default client
    // is found.
    TInstallationManager none(launcherConfiguration({ "5" }), nullptr, helper);
    QCOMPARE(none.defaultClientPackage(), nullptr);
}

void TestInstallationManager::markingAsPartiallyInstalled_data()
{
    QTest::addColumn<QByteArray>("full");
    QTest::addColumn<QByteArray>("partial");
    QTest::addColumn<QByteArray>("assetBefore");
    QTest::addColumn<QByteArray>("newAsset");
    QTest::addColumn<QByteArray>("partialAfter");
    QTest::addColumn<QByteArray>("assetAfter");
    const QByteArray doc = packageDocument("9");
    // The asset file stays with the package marker it came with, so that the files only an earlier
    // configuration's assets listed are still known to a run that follows a killed one.
    QTest::newRow("installed: full marker becomes the partial one, with its assets")
        << QByteArray("old-full") << QByteArray("old-partial") << QByteArray("a0") << QByteArray("a9")
        << QByteArray("old-full") << QByteArray("a0");
    QTest::newRow("partial only stays as it is, with its assets")
        << QByteArray() << QByteArray("old-partial") << QByteArray("a5") << QByteArray("a9")
        << QByteArray("old-partial") << QByteArray("a5");
    // With no marker at all, the new package document becomes the partial marker, and no asset
    // file is written when none is given.
    QTest::newRow("nothing yet: the new document")
        << QByteArray() << QByteArray() << QByteArray() << QByteArray() << doc << QByteArray("<missing>");
    // Without any earlier marker, the new asset (a9) replaces the stray a5 file.
    QTest::newRow("nothing yet: the new document and its assets")
        << QByteArray() << QByteArray() << QByteArray("a5") << QByteArray("a9") << doc << QByteArray("a9");
    // An empty new asset never overwrites the existing asset file.
    QTest::newRow("empty asset keeps the old one") << QByteArray("old-full") << QByteArray() << QByteArray("a0")
                                                   << QByteArray() << QByteArray("old-full") << QByteArray("a0");
}

void TestInstallationManager::markingAsPartiallyInstalled()
{
    QFETCH(QByteArray, full);
    QFETCH(QByteArray, partial);
    QFETCH(QByteArray, assetBefore);
    QFETCH(QByteArray, newAsset);
    QFETCH(QByteArray, partialAfter);
    QFETCH(QByteArray, assetAfter);
    const QDir folder(folderOf(0));
    if (!full.isEmpty())
        write(folder.filePath("package.json"), full);
    if (!partial.isEmpty())
        write(folder.filePath("partial-package.json"), partial);
    if (!assetBefore.isEmpty())
        write(folder.filePath("assets.json"), assetBefore);
    auto configuration = launcherConfiguration({ "9" });
    TInstallationManager manager(configuration, nullptr, helper);
    manager.markPackageAsPartiallyInstalled(configuration->packages.front(), packageDocument("9"), newAsset);
    // After marking, a full marker never remains, whichever row ran.
    QVERIFY(!QFileInfo::exists(folder.filePath("package.json")));
    QCOMPARE(read(folder.filePath("partial-package.json")), partialAfter);
    QCOMPARE(read(folder.filePath("assets.json")), assetAfter);
    QCOMPARE(configuration->packages.front()->localStatus, ELocalPackageStatus::PartiallyInstalled);
    // The pair holds the partial marker path first and the full marker path second.
    const auto markers = manager.installationMarkerPaths(folder);
    QCOMPARE(markers.first, folder.filePath("partial-package.json"));
    QCOMPARE(markers.second, folder.filePath("package.json"));
}

void TestInstallationManager::installedConfigurationReadBack()
{
    // A null configuration is enough for reading back an installation folder.
    TInstallationManager manager(nullptr, nullptr, helper);
    const QDir folder(folderOf(0));
    // An empty folder yields an invalid configuration.
    QVERIFY(!manager.readPackageConfigurationFromInstallationDirectory(folder).valid);

    write(folder.filePath("partial-package.json"), packageDocument("3"));
    write(folder.filePath("assets.json"), assetDocument("4"));
    TPackageConfigurationReader partial = manager.readPackageConfigurationFromInstallationDirectory(folder);
    // A partial marker alone is read together with the asset file, giving package version 3 and
    // asset version 4.
    QCOMPARE(partial.versionText(), QString("P3 A4"));

    write(folder.filePath("package.json"), packageDocument("5"));
    const TPackageConfigurationReader full = manager.readPackageConfigurationFromInstallationDirectory(folder);
    QVERIFY(full.valid);
    // The full marker takes precedence over the partial one, while the assets still come from
    // assets.json.
    QCOMPARE(full.versionText(), QString("P5 A4"));
    QCOMPARE(full.packageJson, packageDocument("5"));
    QCOMPARE(full.chunks.front().url, QUrl::fromLocalFile(folder.absolutePath() + "/c/1"));

    // A broken full marker makes the result invalid, even though a readable partial marker is
    // still present.
    write(folder.filePath("package.json"), "broken");
    QVERIFY(!manager.readPackageConfigurationFromInstallationDirectory(folder).valid);
}

void TestInstallationManager::foldersAndExecutables()
{
    // p0 runs bin/game, p1 has an empty executable, and p2 names "x" but has no build for this
    // system.
    auto configuration = launcherConfiguration({ "1", "1", "" }, "7", { "bin/game", "", "x" });
    TInstallationManager manager(configuration, nullptr, helper);
    QCOMPARE(
        manager.installationDirectory(configuration->packages[0]).absolutePath(), QDir(folderOf(0)).absolutePath());
    static const TLauncherConfigurationReader empty(QUrl("https://cfg.example/"), "{}");
    // The launcher package, marked by launcherPackageIndex, installs into the application's own
    // folder, not into the packages folder.
    auto launcher = std::make_shared<TPackage>(TPackage::launcherPackageIndex, QJsonObject { { "name", "L" } }, empty);
    QCOMPARE(manager.installationDirectory(launcher).absolutePath(),
        QDir(QCoreApplication::applicationDirPath()).absolutePath());

    const QString executable = QDir(folderOf(0)).filePath("bin/game");
    QCOMPARE(manager.packageExecutablePath(configuration->packages[0]), executable);
    // An empty executable setting yields an empty path rather than the folder itself.
    QCOMPARE(manager.packageExecutablePath(configuration->packages[1]), QString());
    // Paths are normalised before comparing, so "bin/../bin//game" still finds p0.
    QCOMPARE(manager.findPackageByExecutablePath(QDir(folderOf(0)).filePath("bin/../bin//game")),
        configuration->packages[0]);
    // An empty path matches p1, whose executable path is empty as well.
    QCOMPARE(manager.findPackageByExecutablePath(QString()), configuration->packages[1]);
    // Matching is case-sensitive, so an upper-cased path finds no package.
    QCOMPARE(manager.findPackageByExecutablePath(executable.toUpper()), nullptr);
}

void TestInstallationManager::markerNamedLikeTheFolderIsRefused_data()
{
    // Both rows name a marker that resolves to the package folder itself: an empty name or ".".
    QTest::addColumn<QString>("fullMarker");
    QTest::addColumn<QString>("partialMarker");
    QTest::newRow("empty full marker, installed") << ""
                                                  << "partial-package.json";
    QTest::newRow("dot as partial marker") << "package.json"
                                           << ".";
}

void TestInstallationManager::markerNamedLikeTheFolderIsRefused()
{
    QFETCH(QString, fullMarker);
    QFETCH(QString, partialMarker);
    // Start-up refuses such settings; the manager must not rely on that alone.
    auto own = std::make_shared<TLauncherFilesystemHelper>();
    own->getLauncherSettings()->packageFile = fullMarker;
    own->getLauncherSettings()->partialPackageFile = partialMarker;
    write(folderOf(0) + "/package.json", packageDocument("4"));
    // The save file stands for player data that a refused marker operation must leave intact.
    write(folderOf(0) + "/saves/slot1", "player's own");

    const auto configuration = launcherConfiguration({ "5" });
    TInstallationManager manager(nullptr, nullptr, own);
    // Marking must throw instead of treating the package folder as a marker, and the check below
    // confirms that nothing inside it was removed.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
        manager.markPackageAsPartiallyInstalled(configuration->packages.front(), packageDocument("5"), {}));
    QCOMPARE(read(folderOf(0) + "/saves/slot1"), QByteArray("player's own"));
    // Asking for the marker paths alone is refused in the same way.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, manager.installationMarkerPaths(QDir(folderOf(0))));
}

// The generated main creates the application object that QCoreApplication::applicationDirPath
// needs, and the moc include is required because the Q_OBJECT class lives in this source file.
QTEST_MAIN(TestInstallationManager)
#include "tst_installationmanager.moc"

/*
 * Tests reading the launcher's INI settings and the filesystem helper that uses them.
 * TLauncherSettings::read takes a path, and any key the file lacks takes the value from the
 * settings embedded as a Qt resource, or the code's own default where that file lacks it too. The
 * reader also records missingKeys, adjustments and refusedNames for what it had to supply or
 * change. The helper works with shipped values when no settings file sits beside the program; it
 * places packages and the account group under the application data folder and throws
 * std::runtime_error when a write, move or folder creation fails. initTestCase must run first: it
 * points the data folder at a temporary directory and sets the names that AppDataLocation is built
 * from.
 */
#include "model/launcherfilesystemhelper.h"
#include "model/launchersettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

using korvane::launcher::TLauncherFilesystemHelper;
using korvane::launcher::TLauncherSettings;

namespace {

// The shipped settings as a Qt resource path; tests compare against what read gives for it instead
// of repeating every value.
const QString embeddedSettings = QStringLiteral(":/settings/launchersettings.ini");

// Truncates, so a shorter write leaves nothing of the earlier content behind.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty bytes, so a missing file and an empty one look the
// same to the checks.
QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestLauncherSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void shippedValues();
    void shippedFileLayout();
    void helperWithoutFileNextToTheProgramUsesShippedValues();
    void shippedValuesForMissingKeys();
    void refusedNames_data();
    void refusedNames();
    void concurrentDownloadsAtLeastOne_data();
    void concurrentDownloadsAtLeastOne();
    void conversions_data();
    void conversions();
    void timesBeyondThirtyTwoBits_data();
    void timesBeyondThirtyTwoBits();

    // These cases use the helper's filesystem operations, whose data paths lie inside dataHome.
    void packagesDirectory();
    void writeFileCreatingFolder();
    void removePath();
    void moveFileReplacing();
    void accountGroupPaths();

private:
    // The temporary data root for the whole run. Where QStandardPaths follows XDG_DATA_HOME,
    // AppDataLocation lands inside it.
    QTemporaryDir dataHome;
};

void TestLauncherSettings::initTestCase()
{
    QVERIFY(dataHome.isValid());
    // Set before any QStandardPaths lookup, so every data path in this program resolves under the
    // temporary folder.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
    // The organisation and application names become the last two folders of AppDataLocation.
    QCoreApplication::setOrganizationName(QStringLiteral("Dulmark GmbH"));
    QCoreApplication::setApplicationName(QStringLiteral("Korvane Vedudi"));
    // Every test program shares this folder; a settings file there would change what they all read.
    QVERIFY(!QFile::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/launchersettings.ini")));
}

void TestLauncherSettings::shippedValues()
{
    // Pins every value of the embedded file; only the ending of the configuration host is checked,
    // and cdnDiagnosticsTrace ships empty.
    const TLauncherSettings s = TLauncherSettings::read(embeddedSettings);
    QCOMPARE(s.launcherConfiguration.scheme(), QStringLiteral("https"));
    QVERIFY(s.launcherConfiguration.host().endsWith(QLatin1String(".example")));
    QCOMPARE(s.launcherConfiguration.path(), QStringLiteral("/launcher/dulmetadata.json"));
    QVERIFY(s.cdnDiagnosticsTrace.isEmpty());
    QCOMPARE(s.appendNocacheToPackageUrls, false);
    QCOMPARE(s.packages, QStringLiteral("packages"));
    QCOMPARE(s.settingsTarget, QStringLiteral("KorvaneVedudiClient_Data/Data/Settings"));
    QCOMPARE(s.packageFile, QStringLiteral("package.json"));
    QCOMPARE(s.partialPackageFile, QStringLiteral("partial-package.json"));
    QCOMPARE(s.assetFile, QStringLiteral("assets.json"));
    QCOMPARE(s.accountGroupFile, QStringLiteral("accountgroup.json"));
    QCOMPARE(s.waitNotificationTimeout, 500);
    QCOMPARE(s.downloadErrorTimeout, 10000);
    QCOMPARE(s.clientStartTimeout, 30000);
    QCOMPARE(s.fastScan, true);
    QCOMPARE(s.ipV4Mode, true);
    QCOMPARE(s.skipVerification, true);
    // chunkVerification is false even though the resource has no DEBUG group, as shippedFileLayout
    // checks.
    QCOMPARE(s.chunkVerification, false);
    QCOMPARE(s.maxCachedChunks, 100);
    QCOMPARE(s.maxConcurrentDownloads, 10);
    // Written "5;": the semicolon starts a comment.
    QCOMPARE(s.retries, 5);
    QCOMPARE(s.configurationTransportTimeOut, 750);
    QCOMPARE(s.chunkTransportTimeOut, 120000);
}

void TestLauncherSettings::shippedFileLayout()
{
    // These checks look at the resource text itself: the five groups in this order, no DEBUG
    // group, an empty cdnDiagnosticsTrace line, a blank line before [TIMING], and
    // chunkTransportTimeOut directly before 'retries=5;', which ends the file with no final
    // newline.
    const QByteArray text = readBytes(embeddedSettings);
    QVERIFY(text.endsWith("\nretries=5;"));
    QVERIFY(text.contains("\ncdnDiagnosticsTrace=\n"));
    QVERIFY(!text.contains("DEBUG"));
    QStringList groups;
    // Lines are split on LF alone, so a CR left on a header line would make the group comparison
    // fail.
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith('['))
            groups.append(QString::fromLatin1(line));
    }
    QCOMPARE(groups, (QStringList { "[URLS]", "[DIRECTORIES]", "[FILES]", "[TIMING]", "[OPTIONS]" }));
    QVERIFY(text.contains("chunkTransportTimeOut=120000\nretries=5;"));
    QVERIFY(text.contains("accountGroupFile=accountgroup.json\n\n[TIMING]"));
}

void TestLauncherSettings::helperWithoutFileNextToTheProgramUsesShippedValues()
{
    TLauncherFilesystemHelper helper;
    const TLauncherSettings shipped = TLauncherSettings::read(embeddedSettings);
    // initTestCase made sure no settings file sits beside the program, so the helper's URL,
    // retries and chunk timeout equal the shipped values.
    QCOMPARE(helper.getLauncherSettings()->launcherConfiguration, shipped.launcherConfiguration);
    QCOMPARE(helper.getLauncherSettings()->retries, 5);
    QCOMPARE(helper.getLauncherSettings()->chunkTransportTimeOut, 120000);
}

void TestLauncherSettings::shippedValuesForMissingKeys()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("launchersettings.ini"));
    // A trimmed copy, with a misspelt key (keys are case-sensitive).
    writeBytes(path, "[FILES]\npartialPackagefile=partial.json\n\n[OPTIONS]\nretries=3\n");
    // Both settings are read the same way, so every value the file lacks can be compared directly
    // with the shipped one.
    const TLauncherSettings s = TLauncherSettings::read(path);
    const TLauncherSettings shipped = TLauncherSettings::read(embeddedSettings);
    QCOMPARE(s.launcherConfiguration, shipped.launcherConfiguration);
    QCOMPARE(s.packages, QStringLiteral("packages"));
    QCOMPARE(s.packageFile, QStringLiteral("package.json"));
    // partialPackagefile is an unknown key, so partialPackageFile keeps the shipped
    // 'partial-package.json' instead of 'partial.json'.
    QCOMPARE(s.partialPackageFile, QStringLiteral("partial-package.json"));
    QCOMPARE(s.waitNotificationTimeout, 500);
    QCOMPARE(s.downloadErrorTimeout, 10000);
    QCOMPARE(s.chunkTransportTimeOut, 120000);
    QCOMPARE(s.retries, 3);
    // Not in the shipped file: the code's default.
    QCOMPARE(s.chunkVerification, false);
    QVERIFY(s.refusedNames().isEmpty());
    // Each shipped key absent from the file is listed as GROUP/key; the count matches the twenty
    // shipped values checked in shippedValues, less retries.
    QCOMPARE(s.missingKeys.size(), 19);
    QVERIFY(s.missingKeys.contains(QStringLiteral("FILES/partialPackageFile")));
    QVERIFY(s.missingKeys.contains(QStringLiteral("TIMING/downloadErrorTimeout")));
    QVERIFY(!s.missingKeys.contains(QStringLiteral("OPTIONS/retries")));
    QVERIFY(!s.missingKeys.contains(QStringLiteral("DEBUG/chunkVerification")));

    // The shipped file has every key and needs no adjustment, so reading it records nothing.
    QVERIFY(shipped.missingKeys.isEmpty());
    QVERIFY(shipped.adjustments.isEmpty());
    // A missing file gives the shipped values throughout.
    QCOMPARE(TLauncherSettings::read(folder.filePath(QStringLiteral("none.ini"))).retries, 5);
}

// Each refused entry is reported as key=value. Empty names, '.', absolute paths and paths that
// climb out are refused for file and folder names, while nested relative names pass. 'a/../../b'
// reduces to '../b', one level above its start.
void TestLauncherSettings::refusedNames_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("refused");
    QTest::newRow("empty marker") << QByteArray("[FILES]\npackageFile=\n") << QStringList { "packageFile=" };
    QTest::newRow("dot") << QByteArray("[FILES]\npartialPackageFile=.\n") << QStringList { "partialPackageFile=." };
    QTest::newRow("absolute") << QByteArray("[FILES]\nassetFile=/etc/assets.json\n")
                              << QStringList { "assetFile=/etc/assets.json" };
    QTest::newRow("climbing") << QByteArray("[FILES]\naccountGroupFile=../accountgroup.json\n")
                              << QStringList { "accountGroupFile=../accountgroup.json" };
    QTest::newRow("folders") << QByteArray("[DIRECTORIES]\npackages=\nsettingsTarget=a/../../b\n")
                             << QStringList { "packages=", "settingsTarget=a/../../b" };
    QTest::newRow("nested names are fine")
        << QByteArray("[DIRECTORIES]\npackages=games/installed\n[FILES]\npackageFile=meta/package.json\n")
        << QStringList();
}

void TestLauncherSettings::refusedNames()
{
    QFETCH(QByteArray, content);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("launchersettings.ini"));
    writeBytes(path, content);
    // QTEST compares refusedNames with the row's column named "refused".
    QTEST(TLauncherSettings::read(path).refusedNames(), "refused");
}

// Values below 1 and text that is not a number become 1 and are recorded as one adjustment; a
// valid 1 records none.
void TestLauncherSettings::concurrentDownloadsAtLeastOne_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("expected");
    QTest::newRow("zero") << QByteArray("0") << 1;
    QTest::newRow("negative") << QByteArray("-3") << 1;
    QTest::newRow("not a number") << QByteArray("many") << 1;
    QTest::newRow("one") << QByteArray("1") << 1;
}

void TestLauncherSettings::concurrentDownloadsAtLeastOne()
{
    QFETCH(QByteArray, value);
    QFETCH(int, expected);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("launchersettings.ini"));
    writeBytes(path, "[OPTIONS]\nmaxConcurrentDownloads=" + value + "\n");
    const TLauncherSettings s = TLauncherSettings::read(path);
    QCOMPARE(s.maxConcurrentDownloads, expected);
    // For example, '-3' becomes 1 with one adjustment, while '1' stays 1 with none.
    QCOMPARE(s.adjustments.size(), value == "1" ? 0 : 1);
}

// Each row changes one key; the other three must keep 100, true, 10000 and false. Text that is not
// a number becomes 0, not the shipped value. 'FALSE', '0' and an empty value read as false, while
// any other text, such as 'no', reads as true. A negative time is kept as written.
void TestLauncherSettings::conversions_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("maxCachedChunks");
    QTest::addColumn<bool>("fastScan");
    QTest::addColumn<qint64>("downloadErrorTimeout");
    QTest::addColumn<bool>("chunkVerification");
    QTest::newRow("not a number") << QByteArray("[OPTIONS]\nmaxCachedChunks=abc\n") << 0 << true << qint64(10000)
                                  << false;
    QTest::newRow("false in capitals") << QByteArray("[OPTIONS]\nfastScan=FALSE\n") << 100 << false << qint64(10000)
                                       << false;
    QTest::newRow("zero") << QByteArray("[OPTIONS]\nfastScan=0\n") << 100 << false << qint64(10000) << false;
    QTest::newRow("empty") << QByteArray("[OPTIONS]\nfastScan=\n") << 100 << false << qint64(10000) << false;
    QTest::newRow("any other text") << QByteArray("[OPTIONS]\nfastScan=no\n") << 100 << true << qint64(10000) << false;
    QTest::newRow("negative time") << QByteArray("[TIMING]\ndownloadErrorTimeout=-5\n") << 100 << true << qint64(-5)
                                   << false;
    // chunkVerification is read from a [DEBUG] group that the shipped file does not have.
    QTest::newRow("debug group") << QByteArray("[DEBUG]\nchunkVerification=true\n") << 100 << true << qint64(10000)
                                 << true;
    // A key counts only under its own group: maxCachedChunks before any header and fastScan under
    // [URLS] both leave the shipped values.
    QTest::newRow("key outside its group")
        << QByteArray("maxCachedChunks=7\n[URLS]\nfastScan=false\n") << 100 << true << qint64(10000) << false;
}

void TestLauncherSettings::conversions()
{
    QFETCH(QByteArray, content);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("launchersettings.ini"));
    writeBytes(path, content);
    const TLauncherSettings s = TLauncherSettings::read(path);
    QTEST(s.maxCachedChunks, "maxCachedChunks");
    QTEST(s.fastScan, "fastScan");
    QTEST(s.downloadErrorTimeout, "downloadErrorTimeout");
    QTEST(s.chunkVerification, "chunkVerification");
}

// Each row sets one of the five times at or past 2^31 and expects it back unchanged. '-1' stays
// -1, and '10s' does not parse and becomes 0, like other numbers.
void TestLauncherSettings::timesBeyondThirtyTwoBits_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("key");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("splash") << QByteArray("[TIMING]\nwaitNotificationTimeout=2147483648\n") << "waitNotificationTimeout"
                            << qint64(2147483648);
    QTest::newRow("error timer") << QByteArray("[TIMING]\ndownloadErrorTimeout=2147483648\n") << "downloadErrorTimeout"
                                 << qint64(2147483648);
    QTest::newRow("client start") << QByteArray("[TIMING]\nclientStartTimeout=99999999999\n") << "clientStartTimeout"
                                  << qint64(99999999999);
    QTest::newRow("configuration transfer") << QByteArray("[OPTIONS]\nconfigurationTransportTimeOut=3000000000\n")
                                            << "configurationTransportTimeOut" << qint64(3000000000);
    QTest::newRow("chunk transfer") << QByteArray("[OPTIONS]\nchunkTransportTimeOut=99999999999\n")
                                    << "chunkTransportTimeOut" << qint64(99999999999);
    QTest::newRow("negative") << QByteArray("[OPTIONS]\nchunkTransportTimeOut=-1\n") << "chunkTransportTimeOut"
                              << qint64(-1);
    QTest::newRow("not a number") << QByteArray("[OPTIONS]\nchunkTransportTimeOut=10s\n") << "chunkTransportTimeOut"
                                  << qint64(0);
}

// The times are 64-bit: a long one must not wrap into a negative one, which the timers read as none at all.
void TestLauncherSettings::timesBeyondThirtyTwoBits()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, key);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("launchersettings.ini"));
    writeBytes(path, content);
    const TLauncherSettings s = TLauncherSettings::read(path);
    // Gathers the five times by INI key so each row can name the field it checks.
    const QHash<QString, qint64> times { { "waitNotificationTimeout", s.waitNotificationTimeout },
        { "downloadErrorTimeout", s.downloadErrorTimeout }, { "clientStartTimeout", s.clientStartTimeout },
        { "configurationTransportTimeOut", s.configurationTransportTimeOut },
        { "chunkTransportTimeOut", s.chunkTransportTimeOut } };
    // QHash::value returns 0 for an unknown key, so a misspelt key in the data would otherwise
    // compare against that 0.
    QVERIFY(times.contains(key));
    QTEST(times.value(key), "expected");
}

void TestLauncherSettings::packagesDirectory()
{
    TLauncherFilesystemHelper helper;
    const QString expected
        = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/packages");
    QVERIFY(expected.startsWith(dataHome.path()));
    QDir packages = helper.packagesDirectory();
    QCOMPARE(packages.absolutePath(), expected);
    // The folder exists after the call, and a second call returns the same path.
    QVERIFY(packages.exists());
    QCOMPARE(helper.packagesDirectory().absolutePath(), expected);
}

void TestLauncherSettings::writeFileCreatingFolder()
{
    QTemporaryDir folder;
    TLauncherFilesystemHelper helper;
    const QString path = folder.filePath(QStringLiteral("a/b/marker.json"));
    // The missing folders a/b are created. The second write replaces the content completely, so
    // 'first' followed by '2' leaves '2', not '2irst'.
    helper.writeFileCreatingFolder(path, "first");
    helper.writeFileCreatingFolder(path, "2");
    QCOMPARE(readBytes(path), QByteArray("2"));

    writeBytes(folder.filePath(QStringLiteral("plain")), "x");
    // A path leading through an ordinary file cannot become a folder, so the write throws.
    QVERIFY_THROWS_EXCEPTION(
        std::runtime_error, helper.writeFileCreatingFolder(folder.filePath(QStringLiteral("plain/sub/f")), "x"));
}

void TestLauncherSettings::removePath()
{
    QTemporaryDir folder;
    TLauncherFilesystemHelper helper;
    const QString tree = folder.filePath(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree + QStringLiteral("/deep/deeper")));
    writeBytes(tree + QStringLiteral("/deep/deeper/f"), "x");
    writeBytes(tree + QStringLiteral("/g"), "y");
    // A folder tree is removed with everything in it, nested folders included.
    helper.removePath(tree);
    QVERIFY(!QFileInfo::exists(tree));

    const QString file = folder.filePath(QStringLiteral("file"));
    writeBytes(file, "x");
    helper.removePath(file);
    QVERIFY(!QFileInfo::exists(file));
    // Removing a path that does not exist completes without throwing.
    helper.removePath(folder.filePath(QStringLiteral("missing")));

    // A link to a folder goes; what it points to stays.
    const QString kept = folder.filePath(QStringLiteral("kept"));
    QVERIFY(QDir().mkpath(kept));
    writeBytes(kept + QStringLiteral("/precious"), "x");
    const QString link = folder.filePath(QStringLiteral("link"));
    QVERIFY(QFile::link(kept, link));
    helper.removePath(link);
    // The check looks at the link itself: once it is gone, no symlink is reported at that path.
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(QFileInfo::exists(kept + QStringLiteral("/precious")));
}

void TestLauncherSettings::moveFileReplacing()
{
    QTemporaryDir folder;
    TLauncherFilesystemHelper helper;
    const QString source = folder.filePath(QStringLiteral("new"));
    const QString target = folder.filePath(QStringLiteral("target"));
    writeBytes(source, "new");
    writeBytes(target, "old");
    // The existing target is replaced, and the source no longer exists afterwards.
    helper.moveFileReplacing(source, target);
    QCOMPARE(readBytes(target), QByteArray("new"));
    QVERIFY(!QFileInfo::exists(source));

    // With the source already gone, the call returns without throwing and leaves the target as it
    // was.
    helper.moveFileReplacing(source, target);
    QCOMPARE(readBytes(target), QByteArray("new"));

    // Onto itself, under any spelling: refused, and nothing is removed.
    for (const QString& self : { target, folder.filePath(QStringLiteral("./x/../target")) }) {
        // './x/../target' reduces to target even though no folder x exists, so it is refused like
        // the plain spelling.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, helper.moveFileReplacing(target, self));
        QCOMPARE(readBytes(target), QByteArray("new"));
    }
    // What an empty marker name came to: the installation folder moved onto itself.
    const QString installation = folder.filePath(QStringLiteral("installation"));
    QVERIFY(QDir().mkpath(installation));
    writeBytes(installation + QStringLiteral("/player-file"), "mine");
    // The two paths differ only by the trailing '/'; the call throws before anything inside the
    // folder is touched.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, helper.moveFileReplacing(installation, installation + "/"));
    QCOMPARE(readBytes(installation + QStringLiteral("/player-file")), QByteArray("mine"));

    // A rename that fails is reported, and the source stays where it was.
    writeBytes(source, "again");
    // The target's parent folder 'missing' does not exist, so the rename fails and throws; no
    // folder is created for it.
    QVERIFY_THROWS_EXCEPTION(
        std::runtime_error, helper.moveFileReplacing(source, folder.filePath(QStringLiteral("missing/target"))));
    QCOMPARE(readBytes(source), QByteArray("again"));
}

void TestLauncherSettings::accountGroupPaths()
{
    TLauncherFilesystemHelper helper;
    // The client's copy is settingsTarget and accountGroupFile from the shipped values, joined as
    // a path relative to the installation.
    QCOMPARE(helper.getClientAccountGroupFilePath(),
        QStringLiteral("KorvaneVedudiClient_Data/Data/Settings/accountgroup.json"));
    QVERIFY(helper.getAccountGroupFilePath().isEmpty());
    QVERIFY(!helper.accountGroupFileExists());
    const QString expected
        = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/accountgroup.json");
    QCOMPARE(helper.getAccountGroupFilePath(), expected);
    // The data folder may not exist yet, so it is created before the account group file is written
    // there.
    QVERIFY(QDir().mkpath(QFileInfo(expected).absolutePath()));
    writeBytes(expected, "{}");
    QVERIFY(helper.accountGroupFileExists());
}

// A QCoreApplication is needed because initTestCase reads applicationDirPath and sets the names
// used by QStandardPaths.
QTEST_GUILESS_MAIN(TestLauncherSettings)
#include "tst_launchersettings.moc"

/*
 * Tests TPackageVerification::verifyFiles, which checks a folder's files against a configuration's
 * sizes, SHA-256 hashes and execute flags on worker threads. It also tests
 * TPackageInstallation::verify, which runs that check in the background and reports through
 * verificationProgress and verificationFinished unless the settings skip it. The cases cover size
 * and content mismatches, missing files and named pipes, execute permissions, early stop after a
 * first failure, exceptions thrown inside a worker, and destroying the installation while hashing
 * is still under way. Progress callbacks are collected under a mutex because they arrive from
 * several threads.
 */
#include "installation/packageinstallation.h"
#include "installation/packageverification.h"

#include "model/launcherconfigurationreader.h"
#include "scanfixture.h"
#include "shared/sha256.h"

#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <atomic>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvane::launcher;
using namespace scanfixture;

namespace {

// The size and SHA-256 of content are the figures verifyFiles compares the file on disk against.
TFileInPackage entryOf(const QString& name, const QByteArray& content)
{
    TFileInPackage file;
    file.localFile = name;
    file.unpackedSize = quint64(content.size());
    file.unpackedHash = shared::TSha256::hash(content);
    return file;
}

// Entries are sorted by local file and the reader is marked valid, as a loaded configuration would
// be.
TPackageConfigurationReader configurationOf(const QMap<QString, QByteArray>& contents)
{
    TPackageConfigurationReader reader;
    for (auto it = contents.begin(); it != contents.end(); ++it)
        reader.files.push_back(entryOf(it.key(), it.value()));
    std::sort(reader.files.begin(), reader.files.end(), TFileInPackage::lessByLocalFile);
    reader.valid = true;
    return reader;
}

// Progress as the workers report it, from any thread.
struct TProgressLog
{
    // Guards reports, since workers call the callback concurrently.
    QMutex mutex;
    QList<QPair<TFileSize, TFileSize>> reports;
    // The returned callback captures this, so the log must outlive the verification that uses it.
    TPackageVerification::TProgress function()
    {
        return [this](TFileSize hashed, TFileSize total) {
            QMutexLocker lock(&mutex);
            reports.append({ hashed, total });
        };
    }
};

class TThrowingHelper : public TLauncherFilesystemHelper
{
public:
    QString pathInsideFolder(const QDir& folder, const QString& relative) override
    {
        // Throws for the entry "bad" only, so that one worker fails while the others run normally.
        if (relative == QLatin1String("bad"))
            throw std::runtime_error("no way in");
        return TLauncherFilesystemHelper::pathInsideFolder(folder, relative);
    }
};

std::shared_ptr<TPackage> makePackage()
{
    // Static, so one reader serves every package made here.
    static const TLauncherConfigurationReader reader(QUrl("http://cfg.example/"), "{}");
    return std::make_shared<TPackage>(0, QJsonObject { { "name", "Game" }, { "directoryname", "game" } }, reader);
}

} // namespace

class TestPackageVerification : public QObject
{
    Q_OBJECT
private slots:
    void verifyFiles_data();
    void verifyFiles();
    void executePermissionCounts_data();
    void executePermissionCounts();
    void firstFailureStopsTheOthers();
    void exceptionInAWorkerFails();
    void skippedOnlyWhenNotForced_data();
    void skippedOnlyWhenNotForced();
    void destroyedWhileHashing();
};

void TestPackageVerification::verifyFiles_data()
{
    // Content of "data.bin" in the folder; "<missing>" for none, "<pipe>" for a named pipe.
    QTest::addColumn<QByteArray>("onDisk");
    QTest::addColumn<QByteArray>("expected"); // what the configuration says
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("reports"); // progress reports for data.bin; -1 when not checked
    QTest::addColumn<bool>("warns");

    // This size is expected to give three progress reports.
    const QByteArray big = xorshiftBytes(25 * MiB + 17, 3);
    QByteArray flipped = big;
    // Flips one bit 12 MiB in, leaving the size equal so that only the hash can catch it.
    flipped[12 * MiB] = char(flipped[12 * MiB] ^ 0x01);
    QTest::newRow("three blocks") << big << big << true << 3 << false;
    QTest::newRow("flipped byte") << flipped << big << false << 3 << true;
    // A size mismatch still gives one report: the bytes on disk first, the configured size second,
    // as the checks at the end compare.
    QTest::newRow("one byte more") << QByteArray("abcd") << QByteArray("abc") << false << 1 << true;
    QTest::newRow("one byte less") << QByteArray("ab") << QByteArray("abc") << false << 1 << true;
    QTest::newRow("empty file") << QByteArray() << QByteArray() << true << 0 << false;
    // Missing files and named pipes fail without a warning and without any progress report.
    QTest::newRow("missing file") << QByteArray("<missing>") << QByteArray("abc") << false << 0 << false;
    QTest::newRow("named pipe") << QByteArray("<pipe>") << QByteArray("abc") << false << 0 << false;
}

void TestPackageVerification::verifyFiles()
{
    QFETCH(QByteArray, onDisk);
    QFETCH(QByteArray, expected);
    QFETCH(bool, result);
    QFETCH(int, reports);
    QFETCH(bool, warns);
    QTemporaryDir dir;
    const QDir folder(dir.path());
    // The same path serves for the FIFO and for the writer that unblocks a reader stuck on it.
    const QByteArray pipe = QFile::encodeName(folder.filePath("data.bin"));
    if (onDisk == "<pipe>")
        QCOMPARE(::mkfifo(pipe.constData(), 0600), 0);
    else if (onDisk != "<missing>")
        writeFile(folder, "data.bin", onDisk);
    const TFileInPackageVector files { entryOf("data.bin", expected) };
    if (warns)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("verification of file .*data.bin.* failed"));
    else
        QTest::failOnWarning(QRegularExpression("verification"));
    TProgressLog progress;
    // Runs on a pool thread, so a read stuck on the pipe cannot block the test's own thread.
    QFuture<bool> verifying = QtConcurrent::run([&] {
        return TPackageVerification::verifyFiles(
            folder, std::make_shared<TLauncherFilesystemHelper>(), files, progress.function());
    });
    if (!QTest::qWaitFor([&] { return verifying.isFinished(); }, 10000)) {
        // A writer lets a reader stuck in the pipe go on, so that the test can end.
        ::close(::open(pipe.constData(), O_WRONLY | O_NONBLOCK));
        verifying.waitForFinished();
        QFAIL("the verification waited on a named pipe");
    }
    QCOMPARE(verifying.result(), result);
    QCOMPARE(progress.reports.size(), reports);
    if (!progress.reports.isEmpty()) {
        // The last report gives the bytes hashed from disk first and the configured size second.
        QCOMPARE(progress.reports.last().first, TFileSize(onDisk.size()));
        QCOMPARE(progress.reports.last().second, TFileSize(expected.size()));
    }
}

void TestPackageVerification::executePermissionCounts_data()
{
    QTest::addColumn<bool>("asked"); // the configuration marks the file executable
    QTest::addColumn<QFile::Permissions>("permissions");
    QTest::addColumn<bool>("result");
    const QFile::Permissions plain = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    const QFile::Permissions executable = plain | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    QTest::newRow("asked and given") << true << executable << true;
    QTest::newRow("asked and taken away") << true << plain << false;
    // Execute permission for the owner alone is not enough: owner, group and others must all have
    // it.
    QTest::newRow("asked, given to the owner alone") << true << (plain | QFile::ExeOwner) << false;
    // Without the executable flag the permissions are not checked.
    QTest::newRow("not asked") << false << executable << true;
}

void TestPackageVerification::executePermissionCounts()
{
    QFETCH(bool, asked);
    QFETCH(QFile::Permissions, permissions);
    QFETCH(bool, result);
    QTemporaryDir dir;
    const QDir folder(dir.path());
    writeFile(folder, "bin/client", "#!/bin/sh\n");
    QVERIFY(QFile::setPermissions(folder.filePath("bin/client"), permissions));
    TFileInPackage entry = entryOf("bin/client", "#!/bin/sh\n");
    entry.executable = asked;
    if (!result)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("verification of file .*client.* not executable"));
    // An empty progress callback is passed, and the call runs on the test thread.
    QCOMPARE(TPackageVerification::verifyFiles(folder, std::make_shared<TLauncherFilesystemHelper>(), { entry }, {}),
        result);
}

void TestPackageVerification::firstFailureStopsTheOthers()
{
    QTemporaryDir dir;
    const QDir folder(dir.path());
    QMap<QString, QByteArray> contents;
    for (int i = 0; i < 60; ++i) {
        const QString name = QString("f%1").arg(i, 2, 10, QLatin1Char('0'));
        contents.insert(name, xorshiftBytes(4 * MiB, quint64(i) + 10));
        // Names are zero-padded so that f00 sorts first in the configuration and its absence is
        // met first.
        if (i != 0) // the first in the queue is missing
            writeFile(folder, name, contents.value(name));
    }
    TProgressLog progress;
    QVERIFY(!TPackageVerification::verifyFiles(
        folder, std::make_shared<TLauncherFilesystemHelper>(), configurationOf(contents).files, progress.function()));
    TFileSize hashed = 0;
    for (const auto& report : progress.reports)
        hashed = std::max(hashed, report.first);
    // The largest hashed figure must stay below 30 of the 60 files' worth of bytes, showing that
    // the first failure stopped the queued files.
    QVERIFY2(hashed < TFileSize(30 * 4 * MiB), "files still queued were hashed");
}

void TestPackageVerification::exceptionInAWorkerFails()
{
    QTemporaryDir dir;
    const QDir folder(dir.path());
    writeFile(folder, "good", "good");
    TFileInPackageVector files { entryOf("bad", "x"), entryOf("good", "good") };
    // Two warnings are expected for one exception: one naming the file, one for the whole run.
    QTest::ignoreMessage(QtWarningMsg, "verification of files crashed in file:  \"bad\"  exception:  no way in");
    QTest::ignoreMessage(QtWarningMsg, "verification of files crashed. exception:  no way in");
    TProgressLog progress;
    QVERIFY(
        !TPackageVerification::verifyFiles(folder, std::make_shared<TThrowingHelper>(), files, progress.function()));
}

void TestPackageVerification::skippedOnlyWhenNotForced_data()
{
    QTest::addColumn<bool>("skipVerification");
    QTest::addColumn<bool>("force");
    QTest::addColumn<bool>("hashes");
    QTest::newRow("skipped") << true << false << false;
    QTest::newRow("forced despite the settings") << true << true << true;
    QTest::newRow("after a download") << false << false << true;
}

void TestPackageVerification::skippedOnlyWhenNotForced()
{
    QFETCH(bool, skipVerification);
    QFETCH(bool, force);
    QFETCH(bool, hashes);
    QTemporaryDir dir;
    const QDir folder(dir.path());
    const QByteArray good = xorshiftBytes(3 * MiB, 5);
    writeFile(folder, "a/good.bin", good);
    writeFile(folder, "wrong.bin", "not what the configuration says");
    const TPackageConfigurationReader configuration
        = configurationOf({ { "a/good.bin", good }, { "wrong.bin", "something else" } });

    auto helper = std::make_shared<TLauncherFilesystemHelper>();
    // skipVerification is read from the helper's launcher settings.
    helper->getLauncherSettings()->skipVerification = skipVerification;
    auto installation = std::make_shared<TPackageInstallation>(makePackage(), nullptr, helper);
    installation->setInstallationDirectory(folder);
    QSignalSpy finished(installation.get(), &TPackageInstallation::verificationFinished);
    QSignalSpy progress(installation.get(), &TPackageInstallation::verificationProgress);
    if (hashes)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("verification of file .*wrong.bin.* failed"));
    // force overrides skipVerification.
    installation->verify(configuration, force);
    if (!hashes) {
        // A skipped verification finishes within verify and counts as success.
        QCOMPARE(finished.count(), 1); // before verify returned
        QVERIFY(installation->hasSucceeded());
        QCOMPARE(installation->getFinishReason(), EPackageDownloaderError::NoError);
        // Gives any late progress signal time to arrive, so a count of zero means none came.
        QTest::qWait(50);
        QCOMPARE(progress.count(), 0);
        return;
    }
    // Real hashing finishes only after verify has returned.
    QCOMPARE(finished.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QCOMPARE(finished.front().front().value<std::shared_ptr<TPackage>>(), installation->getPackage());
    QVERIFY(!installation->hasSucceeded());
    QCOMPARE(installation->getFinishReason(), EPackageDownloaderError::VerificationFailed);
    QVERIFY(!progress.isEmpty());
    // The total is the configured sizes, 3 MiB plus the 14 bytes of "something else", not the 31
    // bytes on disk.
    QCOMPARE(progress.last().at(1).value<TFileSize>(), TFileSize(good.size() + 14));
}

void TestPackageVerification::destroyedWhileHashing()
{
    QTemporaryDir dir;
    const QDir folder(dir.path());
    QMap<QString, QByteArray> contents;
    // Twelve 8 MiB files, so hashing is still running when the installation is released.
    for (int i = 0; i < 12; ++i) {
        const QString name = QString("f%1").arg(i);
        contents.insert(name, xorshiftBytes(8 * MiB, quint64(i)));
        writeFile(folder, name, contents.value(name));
    }
    auto helper = std::make_shared<TLauncherFilesystemHelper>();
    auto installation = std::make_shared<TPackageInstallation>(makePackage(), nullptr, helper);
    installation->setInstallationDirectory(folder);
    std::atomic<int> reports = 0;
    // DirectConnection runs the lambda on the worker threads, which is why the counter is atomic.
    connect(
        installation.get(), &TPackageInstallation::verificationProgress, installation.get(), [&reports] { ++reports; },
        Qt::DirectConnection);
    installation->verify(configurationOf(contents), true);
    installation.reset(); // waits for the workers, which report through the object
    QVERIFY(reports > 0);
    QTest::qWait(20); // the watcher's delivery must not reach the destroyed object
}

QTEST_MAIN(TestPackageVerification)
#include "tst_packageverification.moc"

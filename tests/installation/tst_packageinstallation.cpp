/*
 * Tests the installation step that turns a scan result into a download: the free-space check,
 * deletion of obsolete files, the mode that keeps replaced files as ".old", finish reasons and the
 * signals. A subclass reports a chosen number of free bytes and records the file list handed to
 * the downloader instead of fetching anything, so each test can count what was checked and
 * started. Most tests call onRequiredChangesComputedForInstallation directly with a pair of lists,
 * files to fetch then files to delete. scanThenHandOver and failedScanEndsTheInstallation run the
 * real scan through startScan and poll until it ends. Each test works in its own temporary folder.
 */
#include "installation/packageinstallation.h"

#include "model/launcherconfigurationreader.h"
#include "scanfixture.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace korvane::launcher;
using namespace scanfixture;

namespace {

// Sets the free bytes and stands in for the file downloader.
class TTestInstallation : public TPackageInstallation
{
public:
    using TPackageInstallation::TPackageInstallation;

    // Free bytes returned for every path. Left empty, the installation gets no storage figure, and
    // the "plenty" row of diskSpaceCheck expects the download to start anyway.
    std::optional<qint64> available;
    // Counts storage lookups, so a test can prove that no lookup is made when nothing has to be
    // written.
    int storageQueries = 0;
    int downloadStarts = 0;
    std::vector<TFileToDownload> handedOver;

protected:
    std::optional<qint64> availableBytes(const QString&) const override
    {
        // The override is const, so the counter is raised through a const_cast. makeInstallation
        // always creates the object non-const, which keeps the cast defined.
        ++const_cast<TTestInstallation*>(this)->storageQueries;
        return available;
    }
    // Records the hand-over and returns. Since no download runs, a test that needs the end of a
    // download calls onDownloadCompleted itself.
    void startFileDownload(const QDir&, int, const std::vector<TFileToDownload>& files) override
    {
        ++downloadStarts;
        handedOver = files;
    }
};

// deleteFile always throws, which sends the installation down its path for failed deletion.
class TUndeletableHelper : public TLauncherFilesystemHelper
{
public:
    void deleteFile(const QString& path) override
    {
        throw std::runtime_error(("Failed to delete file " + path).toStdString());
    }
};

std::shared_ptr<TPackage> makePackage()
{
    // Static, so every package made here shares one reader that stays alive for the whole test
    // run.
    static const TLauncherConfigurationReader reader(QUrl("http://cfg.example/"), "{}");
    return std::make_shared<TPackage>(0, QJsonObject { { "name", "Game" }, { "directoryname", "game" } }, reader);
}

std::shared_ptr<TTestInstallation> makeInstallation(
    const QDir& folder, std::shared_ptr<TLauncherFilesystemHelper> helper = nullptr)
{
    // With no helper given, a plain TLauncherFilesystemHelper is used.
    if (!helper)
        helper = std::make_shared<TLauncherFilesystemHelper>();
    auto installation = std::make_shared<TTestInstallation>(makePackage(), nullptr, helper);
    installation->setInstallationDirectory(folder);
    return installation;
}

// Each size becomes one chunk, and the file's unpackedSize is the sum of the sizes. missing lists
// the chunk indices still to fetch. For example, sizes {3000, 5000} with missing {1} give an
// 8000-byte file where only the 5000-byte second chunk is fetched.
TFileToDownload fileOfChunks(const QString& name, const std::vector<quint64>& sizes, std::vector<int> missing)
{
    TFileToDownload file;
    file.localFile = name;
    for (quint64 size : sizes) {
        TChunkInPackage chunk;
        chunk.unpackedSize = size;
        file.chunks.push_back(chunk);
        file.unpackedSize += size;
    }
    file.chunkIndicesToDownload = std::move(missing);
    return file;
}

// Entry carrying only a name, enough for the list of files to delete.
TFileInPackage entry(const QString& name)
{
    TFileInPackage file;
    file.localFile = name;
    return file;
}

} // namespace

class TestPackageInstallation : public QObject
{
    Q_OBJECT
private slots:
    void diskSpaceCheck_data();
    void diskSpaceCheck();
    void notEnoughSpaceMessage();
    void resumedInstallationNeedsOnlyWhatIsLeft_data();
    void resumedInstallationNeedsOnlyWhatIsLeft();
    void spaceFiguresDiffer_data();
    void spaceFiguresDiffer();
    void nothingToDoCompletesAtOnce();
    void deletesOnlyInsideTheFolder();
    void undeletableFileInNormalMode();
    void selfUpdateModeKeepsFilesAsOld_data();
    void selfUpdateModeKeepsFilesAsOld();
    void finishReasons();
    void scanThenHandOver();
    void failedScanEndsTheInstallation();
    void releasedInsideItsOwnSignal();
};

void TestPackageInstallation::diskSpaceCheck_data()
{
    QTest::addColumn<qint64>("available");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("passes");
    const qint64 needed = 5000; // the missing chunk: the file holds no bytes yet, and only it is written
    QTest::newRow("exactly enough") << needed << true << true;
    QTest::newRow("one byte short") << needed - 1 << true << false;
    // valid is false here, so available stays unset and the installation has no storage figure to
    // compare against.
    QTest::newRow("plenty") << qint64(1) << false << true; // invalid storage information
    // A negative free-space figure is expected to let the download start.
    QTest::newRow("negative") << qint64(-1) << true << true;
}

void TestPackageInstallation::diskSpaceCheck()
{
    QFETCH(qint64, available);
    QFETCH(bool, valid);
    QFETCH(bool, passes);
    QTemporaryDir dir;
    auto installation = makeInstallation(QDir(dir.path()));
    if (valid)
        installation->available = available;
    QSignalSpy finished(installation.get(), &TPackageInstallation::downloadFinished);
    if (!passes)
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("Not enough disk space"));
    // The second list, files to delete, is empty.
    installation->onRequiredChangesComputedForInstallation({ { fileOfChunks("f", { 3000, 5000 }, { 1 }) }, {} });
    QCOMPARE(installation->downloadStarts, passes ? 1 : 0);
    QCOMPARE(finished.count(), passes ? 0 : 1);
    // A failed check ends the installation at once through downloadFinished, with SavingFailed as
    // the reason.
    if (!passes) {
        QVERIFY(!installation->hasSucceeded());
        QCOMPARE(installation->getFinishReason(), EPackageDownloaderError::SavingFailed);
    } else {
        QCOMPARE(installation->handedOver.size(), std::size_t(1));
    }
}

void TestPackageInstallation::notEnoughSpaceMessage()
{
    QTemporaryDir dir;
    auto installation = makeInstallation(QDir(dir.path()));
    installation->available = 500000000;
    // 1234567890 bytes appear as 1.2 GB and 500000000 as 0.5 GB, which is decimal gigabytes with
    // one decimal.
    QTest::ignoreMessage(QtCriticalMsg, "Not enough disk space. Need 1.2 GB, only 0.5 GB available.");
    QSignalSpy finished(installation.get(), &TPackageInstallation::downloadFinished);
    installation->onRequiredChangesComputedForInstallation({ { fileOfChunks("f", { 1234567890 }, { 0 }) }, {} });
    QCOMPARE(finished.count(), 1);
    // Pins SavingFailed, the reason diskSpaceCheck names for the same failure, to the numeric
    // value 2.
    QCOMPARE(int(installation->getFinishReason()), 2);
}

void TestPackageInstallation::resumedInstallationNeedsOnlyWhatIsLeft_data()
{
    QTest::addColumn<qint64>("onDisk"); // bytes the file already holds; -1 for no file
    QTest::addColumn<QList<int>>("missing");
    QTest::addColumn<qint64>("needed");
    // Three chunks of 100000 bytes.
    QTest::newRow("last chunk missing") << qint64(200000) << QList<int> { 2 } << qint64(100000);
    // Chunk 2 covers 200000 to 300000 and the file already reaches 250000, so only 300000 − 250000
    // = 50000 bytes are added.
    QTest::newRow("cut inside the last chunk") << qint64(250000) << QList<int> { 2 } << qint64(50000);
    // The rewritten chunk lies inside the existing 300000 bytes, so the file does not grow.
    QTest::newRow("chunk inside the file rewritten") << qint64(300000) << QList<int> { 1 } << qint64(0);
    // With every chunk fetched, all 300000 bytes count even though 250000 are already on disk.
    QTest::newRow("fetched whole over an old file") << qint64(250000) << QList<int> { 0, 1, 2 } << qint64(300000);
    QTest::newRow("first installation") << qint64(-1) << QList<int> { 0, 1, 2 } << qint64(300000);
}

void TestPackageInstallation::resumedInstallationNeedsOnlyWhatIsLeft()
{
    QFETCH(qint64, onDisk);
    QFETCH(QList<int>, missing);
    QFETCH(qint64, needed);
    QTemporaryDir dir;
    const QDir folder(dir.path());
    if (onDisk >= 0)
        writeFile(folder, "data/world.pak", QByteArray(onDisk, 'x'));
    const TFileToDownload file
        = fileOfChunks("data/world.pak", { 100000, 100000, 100000 }, std::vector<int>(missing.begin(), missing.end()));
    for (const qint64 available : { needed, needed - 1 }) {
        if (available < 0)
            continue;
        auto installation = makeInstallation(folder);
        installation->available = available;
        const bool fits = available >= needed;
        if (!fits)
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("Not enough disk space"));
        installation->onRequiredChangesComputedForInstallation({ { file }, {} });
        QCOMPARE(installation->downloadStarts, fits ? 1 : 0);
        // Storage is looked up only when some bytes must be written.
        QCOMPARE(installation->storageQueries, needed == 0 ? 0 : 1);
    }
}

void TestPackageInstallation::spaceFiguresDiffer_data()
{
    QTest::addColumn<quint64>("needed");
    QTest::addColumn<quint64>("available");
    QTest::addColumn<QString>("neededText");
    QTest::addColumn<QString>("availableText");
    QTest::newRow("megabytes") << quint64(212400000) << quint64(198000000) << "212.4 MB"
                               << "198.0 MB";
    QTest::newRow("gigabytes") << quint64(1234567890) << quint64(500000000) << "1.2 GB"
                               << "0.5 GB";
    // At one decimal both figures would read 212.4 MB, so a second decimal is shown to make them
    // differ.
    QTest::newRow("close megabytes") << quint64(212412345) << quint64(212398765) << "212.41 MB"
                                     << "212.40 MB";
    // Even at two decimals in MB both read 1000.00, so exact byte counts are shown.
    QTest::newRow("a few bytes apart") << quint64(1000000500) << quint64(1000000000) << "1000000500 bytes"
                                       << "1000000000 bytes";
    QTest::newRow("small") << quint64(900) << quint64(12) << "900 bytes"
                           << "12 bytes";
}

void TestPackageInstallation::spaceFiguresDiffer()
{
    QFETCH(quint64, needed);
    QFETCH(quint64, available);
    QFETCH(QString, neededText);
    QFETCH(QString, availableText);
    // Static helper returning the needed text first and the available text second.
    const QPair<QString, QString> figures = TPackageInstallation::spaceFigures(needed, available);
    QCOMPARE(figures.first, neededText);
    QCOMPARE(figures.second, availableText);
}

void TestPackageInstallation::nothingToDoCompletesAtOnce()
{
    QTemporaryDir dir;
    auto installation = makeInstallation(QDir(dir.path()));
    // Zero free bytes would fail any check, so the success below proves that no check ran.
    installation->available = 0;
    QSignalSpy finished(installation.get(), &TPackageInstallation::downloadFinished);
    // An empty change set finishes within the call, with nothing to fetch or delete.
    installation->onRequiredChangesComputedForInstallation({});
    QCOMPARE(finished.count(), 1); // from within the slot
    QVERIFY(installation->hasSucceeded());
    QCOMPARE(installation->getFinishReason(), EPackageDownloaderError::NoError);
    QCOMPARE(installation->storageQueries, 0);
    QCOMPARE(installation->downloadStarts, 0);
}

void TestPackageInstallation::deletesOnlyInsideTheFolder()
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    const QDir folder(dir.path());
    writeFile(folder, "old.txt", "x");
    writeFile(folder, "olddir/inner/file.txt", "y");
    writeFile(QDir(outside.path()), "precious.txt", "keep");
    // Symlinks inside the folder that point at the outside folder. Deleting through them must not
    // reach precious.txt.
    QVERIFY(QFile::link(outside.path(), folder.filePath("link")));
    QVERIFY(QFile::link(outside.path(), folder.filePath("linkdir")));
    auto installation = makeInstallation(folder);
    QSignalSpy finished(installation.get(), &TPackageInstallation::downloadFinished);
    // Covers a symlink entry, a path through a symlinked folder, an absent file, an ordinary file
    // and a real folder. Only the symlink and old.txt are expected to go, without failing the
    // installation.
    TFileInPackageVector toDelete { entry("link"), entry("linkdir/precious.txt"), entry("missing.txt"),
        entry("old.txt"), entry("olddir") };
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not deleting .*precious"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not deleting .*olddir.*a folder"));
    installation->onRequiredChangesComputedForInstallation({ {}, toDelete });
    QCOMPARE(finished.count(), 1);
    QVERIFY(installation->hasSucceeded());
    QVERIFY(!QFileInfo::exists(folder.filePath("old.txt")));
    // A folder where the package had a file holds someone else's files.
    QCOMPARE(readFile(folder, "olddir/inner/file.txt"), QByteArray("y"));
    // The entry named the link, so the link is removed while its target folder and contents stay.
    QVERIFY(!QFileInfo(folder.filePath("link")).isSymLink()); // the link itself went
    QCOMPARE(readFile(QDir(outside.path()), "precious.txt"), QByteArray("keep"));
}

void TestPackageInstallation::undeletableFileInNormalMode()
{
    QTemporaryDir dir;
    const QDir folder(dir.path());
    writeFile(folder, "a.txt", "a");
    auto installation = makeInstallation(folder, std::make_shared<TUndeletableHelper>());
    QSignalSpy failed(installation.get(), &TPackageInstallation::diskAccessFailed);
    QSignalSpy finished(installation.get(), &TPackageInstallation::downloadFinished);
    // The throw from deleteFile comes out as diskAccessFailed carrying its message. Neither
    // downloadFinished nor the download follows.
    installation->onRequiredChangesComputedForInstallation(
        { { fileOfChunks("f", { 10 }, { 0 }) }, { entry("a.txt") } });
    QCOMPARE(failed.count(), 1);
    QVERIFY(failed.front().front().toString().startsWith("Failed to delete file "));
    QCOMPARE(finished.count(), 0);
    QCOMPARE(installation->downloadStarts, 0);
}

void TestPackageInstallation::selfUpdateModeKeepsFilesAsOld_data()
{
    QTest::addColumn<bool>("newFileComplete");
    QTest::newRow("new file complete") << true;
    QTest::newRow("new file missing") << false;
}

void TestPackageInstallation::selfUpdateModeKeepsFilesAsOld()
{
    QFETCH(bool, newFileComplete);
    QTemporaryDir dir;
    const QDir folder(dir.path());
    writeFile(folder, "plugin.so", "running");
    writeFile(folder, "plugin.so.old", "older");
    writeFile(folder, "f", "old f");
    // Deletable, yet kept: a failed update must leave the running launcher's files behind.
    auto installation = makeInstallation(folder);
    // In mode 1, deletions and replacements wait until the download has ended, as the checks below
    // show.
    installation->setInstallationMode(1);
    QSignalSpy failed(installation.get(), &TPackageInstallation::diskAccessFailed);
    QSignalSpy finished(installation.get(), &TPackageInstallation::downloadFinished);
    installation->onRequiredChangesComputedForInstallation(
        { { fileOfChunks("f", { 10 }, { 0 }) }, { entry("plugin.so") } });
    QCOMPARE(failed.count(), 0);
    QCOMPARE(installation->downloadStarts, 1);
    // Until the download has ended nothing of the running launcher moves.
    QCOMPARE(readFile(folder, "plugin.so"), QByteArray("running"));
    QCOMPARE(readFile(folder, "plugin.so.old"), QByteArray("older"));
    QCOMPARE(readFile(folder, "f"), QByteArray("old f"));

    if (newFileComplete)
        writeFile(folder, ".f.kvupdate", "new f 1234");
    else
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("Putting the new files of .* in place failed"));
    // Called by hand because the fake downloader never completes anything.
    installation->onDownloadCompleted();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(installation->hasSucceeded(), newFileComplete);
    if (newFileComplete) {
        QCOMPARE(readFile(folder, "f"), QByteArray("new f 1234"));
        // The replaced f is kept as f.old.
        QCOMPARE(readFile(folder, "f.old"), QByteArray("old f"));
        // The file to delete is renamed to plugin.so.old, over the older copy.
        QCOMPARE(readFile(folder, "plugin.so.old"), QByteArray("running"));
        QVERIFY(!QFileInfo::exists(folder.filePath("plugin.so")));
        QVERIFY(!QFileInfo::exists(folder.filePath(".f.kvupdate")));
    } else {
        // When the new file is missing, the step fails with SavingFailed and nothing is renamed: f
        // and plugin.so stay as they were, and no f.old appears.
        QCOMPARE(installation->getFinishReason(), EPackageDownloaderError::SavingFailed);
        QCOMPARE(readFile(folder, "f"), QByteArray("old f"));
        QCOMPARE(readFile(folder, "plugin.so"), QByteArray("running"));
        QVERIFY(!QFileInfo::exists(folder.filePath("f.old")));
    }
}

void TestPackageInstallation::finishReasons()
{
    QTemporaryDir dir;
    auto installation = makeInstallation(QDir(dir.path()));
    // A fresh installation has not succeeded, yet its reason is already NoError.
    QVERIFY(!installation->hasSucceeded());
    QCOMPARE(installation->getFinishReason(), EPackageDownloaderError::NoError);
    QSignalSpy downloads(installation.get(), &TPackageInstallation::downloadFinished);
    QSignalSpy verifications(installation.get(), &TPackageInstallation::verificationFinished);
    QSignalSpy writes(installation.get(), &TPackageInstallation::writeProgress);
    // Each handler overwrites the last reason. A successful verification clears an earlier
    // failure, and a later onDownloadCompleted keeps the success.
    installation->onDownloadFailed(EPackageDownloaderError::DownloadFailed);
    QVERIFY(!installation->hasSucceeded());
    QCOMPARE(int(installation->getFinishReason()), 1);
    installation->onVerifyFinished(false);
    QCOMPARE(int(installation->getFinishReason()), 3);
    QVERIFY(!installation->hasSucceeded());
    installation->onVerifyFinished(true);
    QCOMPARE(int(installation->getFinishReason()), 0);
    QVERIFY(installation->hasSucceeded());
    installation->onDownloadCompleted();
    QVERIFY(installation->hasSucceeded());
    // One downloadFinished comes from onDownloadFailed and one from onDownloadCompleted. The
    // payload is the installation's own package.
    QCOMPARE(downloads.count(), 2);
    QCOMPARE(verifications.count(), 2);
    QCOMPARE(downloads.front().front().value<std::shared_ptr<TPackage>>(), installation->getPackage());
    // None of these handlers reports write progress.
    QCOMPARE(writes.count(), 0);
}

void TestPackageInstallation::scanThenHandOver()
{
    QTemporaryDir dir;
    const QDir folder(dir.path());
    // 12 MiB of reproducible pseudo-random bytes from seed 8.
    const QByteArray content = xorshiftBytes(12 * MiB, 8);
    const QMap<QString, TFileSpec> specs { { "data.bin", { content, true, false } },
        { "same.txt", { "same", false, false } } };
    // Only the first 9 MiB are on disk, so the scan has to find the remaining chunks missing.
    writeFile(folder, "data.bin", content.left(9 * MiB)); // a cut-off download
    writeFile(folder, "same.txt", "same");
    writeFile(folder, "obsolete.txt", "gone");
    // The installed version "1" also lists obsolete.txt, which the target version "2" lacks. The
    // list is sorted by local file again after the append.
    TPackageConfigurationReader installed = configuration(specs, "1");
    installed.files.push_back(entry("obsolete.txt"));
    std::sort(installed.files.begin(), installed.files.end(), TFileInPackage::lessByLocalFile);

    auto installation = makeInstallation(folder);
    QSignalSpy progress(installation.get(), &TPackageInstallation::scanProgress);
    installation->setTargetConfiguration(configuration(specs, "2"));
    // The scan runs asynchronously, so the test polls for up to 20 seconds until the hand-over is
    // recorded.
    installation->startScan(installed, false);
    QTRY_COMPARE_WITH_TIMEOUT(installation->downloadStarts, 1, 20000);
    // The obsolete file is gone before the download starts, and getFilesToDelete still reports
    // that single entry.
    QVERIFY(!QFileInfo::exists(folder.filePath("obsolete.txt")));
    QCOMPARE(installation->getFilesToDelete().size(), std::size_t(1));
    // same.txt already matches, so only the cut-off data.bin is handed over.
    QCOMPARE(installation->handedOver.size(), std::size_t(1));
    QCOMPARE(installation->handedOver.front().localFile, QString("data.bin"));
    QVERIFY(!progress.isEmpty());
    // The last report's total is 9 MiB + 4 bytes: the 9 MiB present of data.bin rather than its 12
    // MiB target, plus one 4-byte file.
    QCOMPARE(progress.last().at(1).value<TFileSize>(), TFileSize(9 * MiB + 4));
}

void TestPackageInstallation::failedScanEndsTheInstallation()
{
    QTemporaryDir dir;
    TPackageConfigurationReader next = configuration({ { "a", { "x", false, false } } }, "1");
    // Chunk indices 5 and 6 are set on the only file, which makes the scan worker fail, as the
    // expected messages below show.
    next.files[0].chunkIndices = { 5, 6 };
    auto installation = makeInstallation(QDir(dir.path()));
    QSignalSpy finished(installation.get(), &TPackageInstallation::downloadFinished);
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("installation scan worker failed"));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("startScan: the scan of .* failed"));
    installation->setTargetConfiguration(next);
    // An empty installed configuration: nothing is known to be on disk.
    installation->startScan(TPackageConfigurationReader(), false);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QVERIFY(!installation->hasSucceeded());
    // A failed scan ends the installation like a failed save, with SavingFailed and no download.
    QCOMPARE(installation->getFinishReason(), EPackageDownloaderError::SavingFailed);
    QCOMPARE(installation->downloadStarts, 0);
}

void TestPackageInstallation::releasedInsideItsOwnSignal()
{
    QTemporaryDir dir;
    auto installation = makeInstallation(QDir(dir.path()));
    std::weak_ptr<TTestInstallation> watch = installation;
    bool seen = false;
    QObject::connect(installation.get(), &TPackageInstallation::downloadFinished, [&](std::shared_ptr<TPackage>) {
        seen = true;
        // Drops the test's reference from inside the slot, while the object is still emitting.
        installation.reset();
    });
    // The shared_ptr returned by lock() keeps the object alive until this statement ends. After
    // that, expired() proves that no other owner remains.
    watch.lock()->onRequiredChangesComputedForInstallation({});
    QVERIFY(seen);
    QVERIFY(watch.expired());
}

QTEST_MAIN(TestPackageInstallation)
#include "tst_packageinstallation.moc"

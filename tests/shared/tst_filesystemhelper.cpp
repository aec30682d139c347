/*
 * Qt Test suite for TFileSystemHelper: lexical path checks within a folder, whole-file reads and
 * writes with their error messages, atomic replacement, and the "below a folder" operations that
 * remove symbolic links, refuse outside paths and separate hard-linked files. Each slot makes its
 * own QTemporaryDir, and often a second "outside" one whose snapshot before and after proves that
 * nothing outside changed. Data-driven slots pair a _data function that adds rows with a slot that
 * fetches them by column name. Setup and checks use plain QFile through writeBytes and readBytes,
 * so they do not rely on the helper under test. Expected warnings are registered with
 * QTest::ignoreMessage before the call that logs them, and a registered warning that never comes
 * fails the test.
 */
#include "shared/filesystemhelper.h"

#include "support/flushrecorder.h"
#include "support/piperelease.h"
#include "support/testfiles.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

using korvane::test::snapshot;
using korvane::test::TPipeRelease;
using shared::TFileSystemHelper;
using shared::TLocalFileInfo;

namespace {

// Returns the what() text of a thrown std::runtime_error, or an empty string when the action
// returns normally, so an empty result means "no error". Exceptions of other types are not caught
// and leave the test.
QString errorText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& e) {
        return QString::fromStdString(e.what());
    }
    return {};
}

// Creates the parent folders first, so setup can place a file at any depth. A failing QVERIFY or
// QCOMPARE here marks the test failed but returns only from this function, so the caller goes on.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// An unopenable file yields the text "<missing>" rather than an empty array, so a missing file
// never passes for an empty one in a comparison.
QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A link planted at `where` (relative to the installation folder) pointing at `target`, which starts
// with "outside/" or "inside/" for the two folders.
struct TPlantedLink
{
    QString where;
    QString target;
};

// Every "outside/" and "inside/" in the target is swapped for the real folder path plus '/'. A
// trailing '/' is then chopped, so a folder target "outside/" becomes the folder path itself.
// Parent folders of the link are created, because a link may be planted several levels down.
void plant(const QString& inside, const QString& outside, const TPlantedLink& link)
{
    QString target = link.target;
    target.replace(QStringLiteral("outside/"), outside + "/").replace(QStringLiteral("inside/"), inside + "/");
    if (target.endsWith('/'))
        target.chop(1);
    QDir().mkpath(QFileInfo(inside + "/" + link.where).absolutePath());
    QVERIFY(QFile::link(target, inside + "/" + link.where));
}

} // namespace

// One helper instance serves every slot. Each slot builds its own temporary folders, so no slot
// depends on files another one left behind.
class TestFileSystemHelper : public QObject
{
    Q_OBJECT

private slots:
    void pathInsideFolder_data();
    void pathInsideFolder();
    void pathInsideFolderRefusesEscapes_data();
    void pathInsideFolderRefusesEscapes();
    void joinPath_data();
    void joinPath();

    void readMissingFile();
    void fileHoldsIfOpenable_data();
    void fileHoldsIfOpenable();
    void readsTakeOnlyRegularFiles();
    void writeAndReadBack();
    void writeFileReplacesAtomically();
    void writeFileRemovesWhatAKilledWriteLeft();
    void writeFileIntoMissingFolder();
    void writeFileThatTheDiskCannotFlushFails_data();
    void writeFileThatTheDiskCannotFlushFails();
    void textWrites();
    void deleteFile();
    void copyFileKeepsExistingTarget();
    void createFolder();
    void openOrCreateSubdirectory();
    void listFilesAndForEachFile();
    void readJson();
    void images();
    void settings();

    void writesBelowAFolderReplaceLinks_data();
    void writesBelowAFolderReplaceLinks();
    void removalBelowAFolderNeverFollowsLinks_data();
    void removalBelowAFolderNeverFollowsLinks();
    void lookBelowAFolderRemovesLinksAndTellsWhatIsThere();
    void whatStandsWhereAFolderBelongsMakesWay();
    void nameThatTurnedIntoALinkIsNeverTruncated();
    void pathsOutsideTheFolderAreRefused();
    void permissionsThroughTheOpenFile();
    void hardLinkedFileGetsAnInodeOfItsOwn();

private:
    TFileSystemHelper helper;
};

// The folder /data/pkg need not exist, so the expected results follow from the path text alone.
// "a/../b" climbs back to "/data/pkg/b", "" names the folder itself, and "..hidden" stays as it
// is, because only a whole ".." segment climbs.
void TestFileSystemHelper::pathInsideFolder_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("expected");
    QTest::newRow("nested") << "bin/app"
                            << "/data/pkg/bin/app";
    QTest::newRow("trailing separator") << "sub/"
                                        << "/data/pkg/sub";
    QTest::newRow("climbs back inside") << "a/../b"
                                        << "/data/pkg/b";
    QTest::newRow("dot segments") << "./a/./b"
                                  << "/data/pkg/a/b";
    QTest::newRow("the folder itself") << ""
                                       << "/data/pkg";
    QTest::newRow("name starting with dots") << "..hidden"
                                             << "/data/pkg/..hidden";
}

void TestFileSystemHelper::pathInsideFolder()
{
    QFETCH(QString, relative);
    QFETCH(QString, expected);
    // The folder with and without a trailing '/' must give the same result for every row.
    QCOMPARE(helper.pathInsideFolder(QDir(QStringLiteral("/data/pkg")), relative), expected);
    QCOMPARE(helper.pathInsideFolder(QDir(QStringLiteral("/data/pkg/")), relative), expected);
}

// "../pkg2/x" would resolve to /data/pkg2/x, whose text starts with "/data/pkg". Refusing it shows
// that containment is checked by whole segments, not by string prefix.
void TestFileSystemHelper::pathInsideFolderRefusesEscapes_data()
{
    QTest::addColumn<QString>("relative");
    QTest::newRow("parent") << "..";
    QTest::newRow("grandparent") << "../..";
    QTest::newRow("climbs out") << "a/../..";
    QTest::newRow("file next to the folder") << "../escape.txt";
    QTest::newRow("sibling sharing the prefix") << "../pkg2/x";
    QTest::newRow("absolute") << "/abs/file";
    QTest::newRow("absolute system file") << "/etc/passwd";
}

void TestFileSystemHelper::pathInsideFolderRefusesEscapes()
{
    QFETCH(QString, relative);
    const QString message = errorText([&] { helper.pathInsideFolder(QDir(QStringLiteral("/data/pkg")), relative); });
    // The message must name both the relative path and the folder. When nothing is thrown the
    // message is empty and the check fails.
    QVERIFY2(message.contains(relative) && message.contains(QLatin1String("/data/pkg")), qPrintable(message));
}

// Parts are joined with '/' and nothing is cleaned: {"a", "/b"} gives "a//b", an empty part adds a
// second separator, and an empty list gives "".
void TestFileSystemHelper::joinPath_data()
{
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QString>("expected");
    QTest::newRow("none") << QStringList() << "";
    QTest::newRow("one") << QStringList { "a/b" } << "a/b";
    QTest::newRow("absolute first") << QStringList { "/home/u", "f" } << "/home/u/f";
    QTest::newRow("no cleaning") << QStringList { "a", "/b" } << "a//b";
    QTest::newRow("empty part") << QStringList { "a", "", "b" } << "a//b";
}

void TestFileSystemHelper::joinPath()
{
    QFETCH(QStringList, parts);
    QFETCH(QString, expected);
    QCOMPARE(helper.joinPath(parts), expected);
}

void TestFileSystemHelper::readMissingFile()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("missing.bin"));
    // The forgiving read returns an empty array for a missing file, while readFile throws.
    QVERIFY(helper.readFileIfOpenable(path).isEmpty());
    const QString message = errorText([&] { helper.readFile(path); });
    QVERIFY2(message.startsWith(QStringLiteral("I/O error on file '%1': ").arg(path)), qPrintable(message));
    // Checks that a reason follows the "': " prefix, so the message carries more than the path.
    QVERIFY(message.size() > QStringLiteral("I/O error on file '%1': ").arg(path).size());
}

void TestFileSystemHelper::fileHoldsIfOpenable_data()
{
    // A null array means no file is written. QByteArray("") is empty but not null, so the "both
    // empty" row writes a zero-length file.
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("holds");

    // 3 MiB plus 17 bytes spans several read blocks and ends in a partial one, so a comparison
    // that stopped after the first block or dropped the tail would pass wrongly.
    QByteArray big(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 131 + i / 4099);
    QByteArray lastByteChanged = big;
    // Flipping every bit of only the last byte makes the two arrays differ at the very end and
    // nowhere else.
    lastByteChanged[lastByteChanged.size() - 1] = char(~lastByteChanged.back());
    QTest::newRow("same, several blocks") << big << big << true;
    QTest::newRow("last byte differs") << lastByteChanged << big << false;
    QTest::newRow("file longer") << big << big.chopped(1) << false;
    QTest::newRow("file shorter") << big.chopped(1) << big << false;
    QTest::newRow("both empty") << QByteArray("") << QByteArray() << true;
    QTest::newRow("no file, nothing expected") << QByteArray() << QByteArray() << true;
    QTest::newRow("no file, something expected") << QByteArray() << QByteArray("x") << false;
}

void TestFileSystemHelper::fileHoldsIfOpenable()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);
    QFETCH(bool, holds);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("marker.json"));
    if (!content.isNull())
        helper.writeFile(path, content);
    QCOMPARE(helper.fileHoldsIfOpenable(path, expected), holds);
    // The forgiving read must agree with fileHoldsIfOpenable. For the no-file rows it returns an
    // empty array, which equals a null QByteArray in content.
    QCOMPARE(helper.readFileIfOpenable(path) == expected, holds);
}

void TestFileSystemHelper::readsTakeOnlyRegularFiles()
{
    // Markers and cached documents are read from folders anyone of the user's may fill: a named pipe
    // there would hold the reader until a writer came, and the window with it.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("marker.json"));
    const QByteArray name = QFile::encodeName(path);
    // mkfifo puts a named pipe where the marker file would be; a return of 0 means it was created.
    QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    // A read that waits at the pipe gets a late writer, so that the test fails instead of hanging.
    TPipeRelease release(name, TPipeRelease::EEnd::Writer, 2000, QByteArrayLiteral("late"));
    const QByteArray read = helper.readFileIfOpenable(path);
    const bool holdsNothing = helper.fileHoldsIfOpenable(path, QByteArray());
    const bool holdsLate = helper.fileHoldsIfOpenable(path, QByteArrayLiteral("late"));
    release.finish();
    // released() being false shows the reads returned without the late writer ever being needed.
    QVERIFY(!release.released());
    // The pipe is treated as no file: the read is empty, it holds the empty expectation and never
    // the late writer's bytes.
    QCOMPARE(read, QByteArray());
    QVERIFY(holdsNothing);
    QVERIFY(!holdsLate);
}

void TestFileSystemHelper::writeAndReadBack()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("data.bin"));
    // The length 9 is passed explicitly because the literal starts with a NUL byte, which would
    // otherwise end the array at once.
    const QByteArray bytes("\x00\x01binary\xff", 9);
    helper.writeFile(path, bytes);
    QCOMPARE(helper.readFile(path), bytes);
    QCOMPARE(helper.readFileIfOpenable(path), bytes);
    helper.writeFile(path, QByteArray("x"));
    QCOMPARE(helper.readFile(path), QByteArray("x"));
    // An empty write must still replace the file and leave it at size 0, not skip the write.
    helper.writeFile(path, QByteArray());
    QCOMPARE(QFileInfo(path).size(), 0);
}

void TestFileSystemHelper::writeFileReplacesAtomically()
{
    // The new content goes to a new file that replaces the old one, so the old inode keeps its bytes
    // until the rename: an interrupted write cannot leave a truncated file behind.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("marker.json"));
    writeBytes(path, "old content");
    // The handle stays on the old inode, so it can show what that inode still holds after the
    // replacement.
    QFile heldOpen(path);
    QVERIFY(heldOpen.open(QIODevice::ReadOnly));
    helper.writeFile(path, "new");
    QCOMPARE(heldOpen.readAll(), QByteArray("old content"));
    QCOMPARE(helper.readFile(path), QByteArray("new"));
    // No temporary file is left beside the target after a successful write.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList { "marker.json" });

    // The replacement keeps the permissions of the file it replaces.
    const QFileDevice::Permissions executable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadGroup | QFileDevice::ExeGroup;
    QVERIFY(QFile::setPermissions(path, executable));
    helper.writeFile(path, "newer");
    // The User flags describe the current user's access rather than stored bits, so they are
    // masked out and only owner, group and other bits are compared.
    QCOMPARE(QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
        executable);
}

void TestFileSystemHelper::writeFileRemovesWhatAKilledWriteLeft()
{
    // A process killed between the start of a write and its rename leaves the new content under a
    // temporary name beside the file; the next write of that file clears it. Names that only look alike
    // stay.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("assets.json"));
    // The expected list shows which leftovers go: the exact file name followed by a dot and six
    // characters. ".old", a seven-character suffix, a name with no dot after the file name, and
    // another file's leftover all stay.
    for (const char* name : { "assets.json.WrBFWo", "assets.json.a1B2c3", "assets.json.old", "assets.json.abcdefg",
             "assets.jsonXabcdef", "other.json.WrBFWo" })
        writeBytes(folder.filePath(QString::fromLatin1(name)), "left");
    helper.writeFile(path, "new");
    QCOMPARE(helper.readFile(path), QByteArray("new"));
    QStringList left = QDir(folder.path()).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    QCOMPARE(left,
        (QStringList {
            "assets.json", "assets.json.abcdefg", "assets.json.old", "assets.jsonXabcdef", "other.json.WrBFWo" }));
}

void TestFileSystemHelper::writeFileIntoMissingFolder()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("missing/data.bin"));
    // The parent folder is not created: the write throws with the fixed "Could not open file."
    // reason and leaves nothing behind.
    const QString message = errorText([&] { helper.writeFile(path, "x"); });
    QCOMPARE(message, QStringLiteral("I/O error on file '%1': Could not open file.").arg(path));
    QVERIFY(!QFileInfo::exists(path));
}

void TestFileSystemHelper::writeFileThatTheDiskCannotFlushFails_data()
{
    QTest::addColumn<int>("error");
    // Each errno row makes the simulated flush fail with that code, and its strerror text must
    // appear in the message.
    QTest::newRow("input/output error") << EIO;
    QTest::newRow("no space") << ENOSPC;
}

void TestFileSystemHelper::writeFileThatTheDiskCannotFlushFails()
{
    // Written content the disk failed to flush may be lost: the write fails, naming the reason, and the
    // old file stays as it was.
    QFETCH(int, error);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("marker.json"));
    writeBytes(path, "old content");
    korvane::test::TFlushRecorder flushes;
    // Only flushes of paths starting with the canonical folder path plus '/' fail, so flushes
    // elsewhere in the process are untouched.
    const QString inside = QDir(folder.path()).canonicalPath() + QLatin1Char('/');
    flushes.failWhere([inside](const QString& flushed) { return flushed.startsWith(inside); }, error);
    const QString message = errorText([&] { helper.writeFile(path, "new"); });
    QVERIFY2(
        message.contains(path) && message.contains(QString::fromLocal8Bit(std::strerror(error))), qPrintable(message));
    // The old content survives and no temporary file remains after the failed write.
    QCOMPARE(helper.readFile(path), QByteArray("old content"));
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList { "marker.json" });
}

void TestFileSystemHelper::textWrites()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("notes.txt"));
    // The non-ASCII text checks that text writes and appends store UTF-8, compared against the
    // same string encoded with toUtf8.
    helper.writeTextFile(path, QStringLiteral("Grüße\n"));
    helper.appendTextFile(path, QStringLiteral("more"));
    QCOMPARE(helper.readFile(path), QStringLiteral("Grüße\nmore").toUtf8());
    helper.writeTextFile(path, QStringLiteral("new"));
    QCOMPARE(helper.readFile(path), QByteArray("new"));
    // A file that cannot be opened is reported, by both.
    const QString missing = folder.filePath(QStringLiteral("missing/x.txt"));
    const QString expected = QStringLiteral("I/O error on file '%1': Could not open file.").arg(missing);
    QCOMPARE(errorText([&] { helper.writeTextFile(missing, QStringLiteral("x")); }), expected);
    // Append reports an unopenable file with the same message as a full write, and neither creates
    // the missing folder.
    QCOMPARE(errorText([&] { helper.appendTextFile(missing, QStringLiteral("x")); }), expected);
    QVERIFY(!QFileInfo::exists(missing));
}

void TestFileSystemHelper::deleteFile()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("gone.bin"));
    writeBytes(path, "x");
    helper.deleteFile(path);
    QVERIFY(!helper.fileExists(path));
    // A second delete of the same path throws "Failed to delete file " followed by the path.
    QCOMPARE(errorText([&] { helper.deleteFile(path); }), QStringLiteral("Failed to delete file ") + path);
}

void TestFileSystemHelper::copyFileKeepsExistingTarget()
{
    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("a"));
    const QString target = folder.filePath(QStringLiteral("b"));
    writeBytes(source, "source");
    helper.copyFile(source, target);
    QCOMPARE(helper.readFile(target), QByteArray("source"));
    writeBytes(source, "changed");
    // The second copy leaves the existing target unchanged even though the source changed.
    helper.copyFile(source, target);
    QCOMPARE(helper.readFile(target), QByteArray("source"));
    // A missing source is not an error: nothing is thrown and no target appears.
    helper.copyFile(folder.filePath(QStringLiteral("missing")), folder.filePath(QStringLiteral("c")));
    QVERIFY(!helper.fileExists(folder.filePath(QStringLiteral("c"))));
}

void TestFileSystemHelper::createFolder()
{
    QTemporaryDir folder;
    const QString nested = folder.filePath(QStringLiteral("a/b/c"));
    QDir created = helper.createFolder(nested);
    QVERIFY(created.exists());
    QCOMPARE(created.absolutePath(), nested);
    // Creating an existing folder again succeeds and returns the same path.
    QCOMPARE(helper.createFolder(nested).absolutePath(), nested);
    QVERIFY(helper.directoryExists(nested));

    const QString blocker = folder.filePath(QStringLiteral("file"));
    writeBytes(blocker, "x");
    // A regular file where a parent folder belongs makes creation fail with the quoted full path.
    QCOMPARE(errorText([&] { helper.createFolder(blocker + QStringLiteral("/sub")); }),
        QStringLiteral("Failed to create folder: '%1'.").arg(blocker + QStringLiteral("/sub")));
}

void TestFileSystemHelper::openOrCreateSubdirectory()
{
    QTemporaryDir folder;
    QCOMPARE(helper.openOrCreateSubdirectory(folder.path(), QStringLiteral("sub")).absolutePath(),
        folder.filePath(QStringLiteral("sub")));
    QCOMPARE(helper.openOrCreateSubdirectory(folder.path(), QStringLiteral("sub")).absolutePath(),
        folder.filePath(QStringLiteral("sub")));
    // The parent folder must exist; a missing parent throws "Directory doesn't exist" rather than
    // being created.
    QCOMPARE(errorText([&] { helper.openOrCreateSubdirectory(folder.filePath(QStringLiteral("none")), "x"); }),
        QStringLiteral("Directory doesn't exist"));
    writeBytes(folder.filePath(QStringLiteral("plain")), "x");
    // A regular file already bearing the subdirectory's name makes the call throw.
    QCOMPARE(errorText([&] { helper.openOrCreateSubdirectory(folder.path(), QStringLiteral("plain")); }),
        QStringLiteral("Failed to create subdirectory."));
}

void TestFileSystemHelper::listFilesAndForEachFile()
{
    QTemporaryDir folder;
    writeBytes(folder.filePath(QStringLiteral("one.bin")), "1");
    writeBytes(folder.filePath(QStringLiteral("three.bin")), "333");
    writeBytes(folder.filePath(QStringLiteral(".hidden")), "hh");
    QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("sub")));
    writeBytes(folder.filePath(QStringLiteral("sub/deep.bin")), "deep");

    QMap<QString, qint64> listed;
    // Only regular, non-hidden files directly in the folder are listed, each with its size.
    // ".hidden", the "sub" folder and the file inside it are left out.
    for (const TLocalFileInfo& info : helper.listFiles(folder.path()))
        listed.insert(info.path, info.size);
    const QMap<QString, qint64> expected { { folder.filePath(QStringLiteral("one.bin")), 1 },
        { folder.filePath(QStringLiteral("three.bin")), 3 } };
    QCOMPARE(listed, expected);

    QMap<QString, qint64> visited;
    // forEachFile visits exactly the entries that listFiles returns.
    helper.forEachFile(folder.path(), [&](const TLocalFileInfo& info) { visited.insert(info.path, info.size); });
    QCOMPARE(visited, expected);
    // A missing folder lists nothing instead of throwing.
    QVERIFY(helper.listFiles(folder.filePath(QStringLiteral("missing"))).empty());
}

void TestFileSystemHelper::readJson()
{
    QTemporaryDir folder;
    // parseFailed starts as true so the next check shows the helper sets it to false on success.
    bool parseFailed = true;
    const QString good = folder.filePath(QStringLiteral("good.json"));
    writeBytes(good, R"({"a": 1})");
    QCOMPARE(helper.readJsonFileAsQJsonDocument(good, parseFailed).object().value("a").toInt(), 1);
    QVERIFY(!parseFailed);

    // A missing file gives a null document and does not count as a parse failure.
    QVERIFY(helper.readJsonFileAsQJsonDocument(folder.filePath(QStringLiteral("none.json")), parseFailed).isNull());
    QVERIFY(!parseFailed);

    const QString bad = folder.filePath(QStringLiteral("bad.json"));
    writeBytes(bad, R"({"a": )");
    // The warning must name the file and the byte offset of the error; it is registered before the
    // read that logs it.
    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression(QStringLiteral("^Json parse error in file .*bad\\.json.* at offset \\d+")));
    QVERIFY(helper.readJsonFileAsQJsonDocument(bad, parseFailed).isNull());
    QVERIFY(parseFailed);
}

void TestFileSystemHelper::images()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("pixel.png"));
    QImage image(2, 3, QImage::Format_ARGB32);
    image.fill(Qt::red);
    // A 2x3 image filled with red makes both the size and a corner pixel checkable after a PNG
    // round trip.
    helper.writeImage(image, path, "PNG");
    const std::shared_ptr<QImage> read = helper.readImage(path, "PNG");
    QVERIFY(read);
    QCOMPARE(read->size(), QSize(2, 3));
    QCOMPARE(read->pixelColor(1, 2), QColor(Qt::red));

    // A missing file and bytes that are not a PNG both give a null pointer instead of throwing.
    QVERIFY(!helper.readImage(folder.filePath(QStringLiteral("missing.png")), "PNG"));
    writeBytes(folder.filePath(QStringLiteral("junk.png")), "not an image");
    QVERIFY(!helper.readImage(folder.filePath(QStringLiteral("junk.png")), "PNG"));
}

void TestFileSystemHelper::settings()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("s.ini"));
    writeBytes(path, "[G]\nkey=value\n");
    // The INI group "G" and key "key" are read back as "G/key".
    QCOMPARE(helper.openSettings(path)->value(QStringLiteral("G/key")).toString(), QStringLiteral("value"));
}

// Each row plants one link at `where`. In "folder link", data/sub/big.bin would resolve to
// outside/sub/big.bin; in "link in the middle", to outside/big.bin. The last two rows point inside
// the folder and check that files reached through those links stay unchanged too.
void TestFileSystemHelper::writesBelowAFolderReplaceLinks_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("target");
    QTest::newRow("file link") << "data/sub/big.bin"
                               << "outside/big.bin";
    QTest::newRow("dangling file link") << "data/sub/big.bin"
                                        << "outside/never.bin";
    QTest::newRow("folder link") << "data"
                                 << "outside/";
    QTest::newRow("link in the middle") << "data/sub"
                                        << "outside/";
    QTest::newRow("link to a file inside") << "data/sub/big.bin"
                                           << "inside/other.bin";
    QTest::newRow("link to a folder inside") << "data"
                                             << "inside/keep/";
}

void TestFileSystemHelper::writesBelowAFolderReplaceLinks()
{
    QFETCH(QString, where);
    QFETCH(QString, target);
    QTemporaryDir inside;
    QTemporaryDir outside;
    writeBytes(outside.filePath("big.bin"), "outside");
    writeBytes(outside.filePath("sub/big.bin"), "outside sub");
    // The outside decoys, big.bin.tmp among them, are what a write following a link would reach;
    // the snapshot shows none changed.
    writeBytes(outside.filePath("big.bin.tmp"), "outside tmp");
    writeBytes(inside.filePath("other.bin"), "other");
    writeBytes(inside.filePath("keep/sub/big.bin"), "kept");
    plant(inside.path(), outside.path(), { where, target });
    const QStringList outsideBefore = snapshot(outside.path());
    const QString path = helper.pathInsideFolder(QDir(inside.path()), "data/sub/big.bin");

    QFile file;
    // Registered before the open that removes the link, so the expected warning is consumed
    // instead of printed, and its absence fails the test.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Removed the symbolic link"));
    helper.openFileBelow(QDir(inside.path()), path, file, QIODevice::ReadWrite | QIODevice::Unbuffered);
    QCOMPARE(file.fileName(), path);
    // A new empty file was made at the path, so nothing of the link's target was opened or copied.
    QCOMPARE(file.size(), 0); // the link's target was never opened
    QCOMPARE(file.write("new"), 3);
    file.close();

    QCOMPARE(readBytes(path), QByteArray("new"));
    // Every component on the way to the file is now a real folder or file, not a link.
    for (const char* component : { "data", "data/sub", "data/sub/big.bin" })
        QVERIFY2(!QFileInfo(inside.filePath(component)).isSymLink(), component);
    QCOMPARE(snapshot(outside.path()), outsideBefore);
    QCOMPARE(readBytes(inside.filePath("other.bin")), QByteArray("other"));
    QCOMPARE(readBytes(inside.filePath("keep/sub/big.bin")), QByteArray("kept"));

    // Once the links are gone, folders and files are reused as they are.
    helper.createFolderBelow(QDir(inside.path()), inside.filePath("data/sub/deeper"));
    QVERIFY(QFileInfo(inside.filePath("data/sub/deeper")).isDir());
    // With the links gone there is nothing to remove, so removeLinksBelow reports false.
    QVERIFY(!helper.removeLinksBelow(QDir(inside.path()), path));
    helper.openFileBelow(QDir(inside.path()), path, file, QIODevice::WriteOnly | QIODevice::Truncate);
    file.close();
    // A second open with Truncate reuses the real file and empties it.
    QCOMPARE(readBytes(path), QByteArray());
}

void TestFileSystemHelper::nameThatTurnedIntoALinkIsNeverTruncated()
{
    // The name the file object opens leads elsewhere than the file made below the folder, as when a link
    // is planted in between: refused before anything is truncated, for every way of opening.
    for (const QIODevice::OpenMode mode : { QIODevice::OpenMode(QIODevice::WriteOnly),
             QIODevice::WriteOnly | QIODevice::Truncate, QIODevice::ReadWrite | QIODevice::Truncate }) {
        QTemporaryDir inside;
        QTemporaryDir outside;
        writeBytes(outside.filePath("victim"), "outside");
        QVERIFY(QFile::link(outside.filePath("victim"), inside.filePath("planted")));
        // The QFile already names the planted link, while data.bin is the file requested below the
        // folder. The mismatch must be refused in every mode, including plain WriteOnly, which
        // QFile treats as truncating.
        QFile file(inside.filePath("planted"));
        QVERIFY_THROWS_EXCEPTION(
            std::runtime_error, helper.openFileBelow(QDir(inside.path()), inside.filePath("data.bin"), file, mode));
        QVERIFY(!file.isOpen());
        QCOMPARE(readBytes(outside.filePath("victim")), QByteArray("outside"));
    }
}

void TestFileSystemHelper::whatStandsWhereAFolderBelongsMakesWay()
{
    // A version that turns a file into a folder: the file of the older one is replaced by the folder, on
    // the way to a file and at the end of a folder that is made.
    QTemporaryDir inside;
    const QDir folder(inside.path());
    writeBytes(inside.filePath("data"), "old file");
    writeBytes(inside.filePath("maps"), "old file");
    // A named pipe checks that non-regular files also make way, not only regular ones.
    QCOMPARE(::mkfifo(QFile::encodeName(inside.filePath("pipe")).constData(), 0600), 0);
    // One warning per replaced name, each registered before the calls that remove them.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Removed .*/data.* a folder belongs there"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Removed .*/maps.* a folder belongs there"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Removed .*/pipe.* a folder belongs there"));

    QFile file;
    // "data" is a file on the way to x.bin; it becomes a folder and "sub" is made inside it.
    helper.openFileBelow(folder, inside.filePath("data/sub/x.bin"), file, QIODevice::WriteOnly);
    QCOMPARE(file.write("new"), 3);
    file.close();
    QCOMPARE(readBytes(inside.filePath("data/sub/x.bin")), QByteArray("new"));
    // "maps" is the folder being made itself, while "pipe" is a folder on the way to "deeper".
    helper.createFolderBelow(folder, inside.filePath("maps"));
    helper.createFolderBelow(folder, inside.filePath("pipe/deeper"));
    for (const char* made : { "maps", "pipe/deeper" })
        QVERIFY2(QFileInfo(inside.filePath(made)).isDir(), made);
}

// `removed` is the path handed to removeBelow and `gone` whether it disappears. When a link stands
// on the way, the path stays reachable through that link, so the file it leads to, outside or in
// "keep", must remain.
void TestFileSystemHelper::removalBelowAFolderNeverFollowsLinks_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("removed");
    QTest::addColumn<bool>("gone");
    QTest::newRow("file link") << "data/old.bin"
                               << "outside/old.bin"
                               << "data/old.bin" << true;
    QTest::newRow("folder link at the path") << "data"
                                             << "outside/"
                                             << "data" << true;
    QTest::newRow("folder link on the way") << "data"
                                            << "outside/"
                                            << "data/old.bin" << false;
    // Here "data" is a real folder holding a link to the outside folder. Removing "data" takes the
    // link with it, while the snapshot shows the outside content kept.
    QTest::newRow("link inside a removed folder") << "data/link"
                                                  << "outside/"
                                                  << "data" << true;
    QTest::newRow("link on the way to a file inside") << "data"
                                                      << "inside/keep/"
                                                      << "data/old.bin" << false;
}

void TestFileSystemHelper::removalBelowAFolderNeverFollowsLinks()
{
    QFETCH(QString, where);
    QFETCH(QString, target);
    QFETCH(QString, removed);
    QFETCH(bool, gone);
    QTemporaryDir inside;
    QTemporaryDir outside;
    writeBytes(outside.filePath("old.bin"), "outside");
    writeBytes(inside.filePath("keep/old.bin"), "kept");
    plant(inside.path(), outside.path(), { where, target });
    const QStringList outsideBefore = snapshot(outside.path());
    const QString path = inside.filePath(removed);
    // reachableWithoutLinks predicts, before anything is removed, whether removeBelow will delete
    // the path.
    QCOMPARE(helper.reachableWithoutLinks(QDir(inside.path()), path), gone);

    helper.removeBelow(QDir(inside.path()), path);
    // isSymLink is checked as well, because exists() follows links and would report a dangling
    // link as absent.
    QCOMPARE(!QFileInfo(path).exists() && !QFileInfo(path).isSymLink(), gone);
    QCOMPARE(snapshot(outside.path()), outsideBefore);
    QCOMPARE(readBytes(inside.filePath("keep/old.bin")), QByteArray("kept"));
    // A missing path is nothing to do.
    helper.removeBelow(QDir(inside.path()), inside.filePath("missing/file"));
}

void TestFileSystemHelper::lookBelowAFolderRemovesLinksAndTellsWhatIsThere()
{
    QTemporaryDir inside;
    QTemporaryDir outside;
    writeBytes(outside.filePath("target.bin"), "outside");
    writeBytes(outside.filePath("x.bin"), "outside x");
    writeBytes(inside.filePath("a/one.bin"), "one");
    writeBytes(inside.filePath("a/two.bin"), "two!!");
    writeBytes(inside.filePath("a/missing/real.bin"), "real");
    writeBytes(inside.filePath("notdir"), "a file where a folder belongs");
    writeBytes(inside.filePath("plain.bin"), "plain!");
    QVERIFY(QDir().mkpath(inside.filePath("a/sub")));
    plant(inside.path(), outside.path(), { "link", "outside/" });
    plant(inside.path(), outside.path(), { "file.lnk", "outside/target.bin" });
    const QStringList outsideBefore = snapshot(outside.path());

    using TFound = shared::TFileSystemHelper::TFoundBelow;
    const TFound absent;
    // Neighbours share their folders, and the walk switches between folders both ways; the name of a
    // missing folder is looked for again below another one.
    const QList<std::pair<QString, TFound>> cases {
        { "a/one.bin", { true, true, 3 } },
        { "a/two.bin", { true, true, 5 } },
        { "a/sub", { true, false, QFileInfo(inside.filePath("a/sub")).size() } },
        { "file.lnk", absent },
        { "link/x.bin", absent },
        { "link/y.bin", absent },
        { "missing/deep/z.bin", absent },
        { "missing/deep/w.bin", absent },
        { "a/two.bin", { true, true, 5 } },
        { "a/missing/real.bin", { true, true, 4 } },
        { "notdir/q.bin", absent },
        { "plain.bin", { true, true, 6 } },
        { "a/one.bin", { true, true, 3 } },
    };
    QStringList paths;
    for (const auto& [name, found] : cases)
        paths.push_back(inside.filePath(name));
    // The last path escapes the folder and stops the look. The found list ends just before it, and
    // the failure holds the exception.
    paths.push_back(inside.filePath("../elsewhere.bin"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Removed the symbolic link .*file.lnk"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Removed the symbolic link .*link"));
    const auto look = helper.removeLinksAndLook(QDir(inside.path()), paths);
    QCOMPARE(look.found.size(), std::size_t(cases.size())); // up to the refused path
    QVERIFY(look.failure);
    // rethrow_exception feeds the stored exception through errorText to read its message.
    QVERIFY(errorText([&] { std::rethrow_exception(look.failure); }).startsWith("Refused path"));
    for (qsizetype i = 0; i < cases.size(); ++i) {
        const TFound& found = look.found[std::size_t(i)];
        const TFound& expected = cases[i].second;
        QVERIFY2(found.exists == expected.exists && found.isFile == expected.isFile && found.size == expected.size,
            qPrintable(cases[i].first));
    }
    // Both links are gone and nothing replaced them.
    for (const char* name : { "link", "file.lnk" })
        QVERIFY2(!QFileInfo(inside.filePath(name)).isSymLink() && !QFileInfo::exists(inside.filePath(name)), name);
    QCOMPARE(snapshot(outside.path()), outsideBefore);

    // Nothing is below a folder that does not exist.
    const auto none = helper.removeLinksAndLook(QDir(inside.filePath("gone")), { inside.filePath("gone/a/b") });
    QVERIFY(!none.failure);
    QCOMPARE(none.found.size(), std::size_t(1));
    QVERIFY(!none.found.front().exists);
}

void TestFileSystemHelper::pathsOutsideTheFolderAreRefused()
{
    QTemporaryDir inside;
    QFile file;
    // The paths refused, in order: the parent, the folder itself, an unrelated absolute file, and
    // a sibling whose name starts with the folder's path text.
    for (const QString& path : { QDir::cleanPath(inside.path() + "/.."), inside.path(), QStringLiteral("/etc/hostname"),
             inside.path() + "x/file" }) {
        QVERIFY2(errorText([&] {
            helper.openFileBelow(QDir(inside.path()), path, file, QIODevice::WriteOnly);
        }).startsWith("Refused path"),
            qPrintable(path));
        QVERIFY(errorText([&] { helper.removeBelow(QDir(inside.path()), path); }).startsWith("Refused path"));
    }
    // None of the refused opens left the file object open.
    QVERIFY(!file.isOpen());
}

void TestFileSystemHelper::permissionsThroughTheOpenFile()
{
    QTemporaryDir inside;
    QTemporaryDir outside;
    // The outside "tool" shares the name but has no execute bit; after the change it must still
    // have none.
    writeBytes(outside.filePath("tool"), "x");
    QVERIFY(QFile::setPermissions(outside.filePath("tool"), QFile::ReadOwner | QFile::WriteOwner));
    QFile file;
    helper.openFileBelow(QDir(inside.path()), inside.filePath("tool"), file, QIODevice::WriteOnly);
    // The execute bits go to the file through the open handle, here for owner, group and other.
    shared::addPermissions(file, QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    file.close();
    QVERIFY(QFileInfo(inside.filePath("tool")).isExecutable());
    QCOMPARE(QFile::permissions(inside.filePath("tool")) & QFileDevice::ExeOther, QFileDevice::ExeOther);
    QVERIFY(!QFileInfo(outside.filePath("tool")).isExecutable());
}

void TestFileSystemHelper::hardLinkedFileGetsAnInodeOfItsOwn()
{
    QTemporaryDir inside;
    QTemporaryDir outside;
    const QDir folder(inside.path());
    // Ten bytes repeated 300000 times give 3,000,000 bytes, so the copy runs over many blocks.
    const QByteArray content = QByteArray("game data ").repeated(300000); // several blocks of the copy
    writeBytes(inside.filePath("data/shared.bin"), content);
    const QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther;
    QVERIFY(QFile::setPermissions(inside.filePath("data/shared.bin"), permissions));
    // link() makes backup.bin a second name of the same inode, outside the folder.
    QCOMPARE(::link(QFile::encodeName(inside.filePath("data/shared.bin")).constData(),
                 QFile::encodeName(outside.filePath("backup.bin")).constData()),
        0);
    writeBytes(inside.filePath("data/alone.bin"), "alone");
    QVERIFY(QFile::link(outside.filePath("backup.bin"), inside.filePath("data/link.bin")));
    // lstat reports a symbolic link's own inode, not its target's; 0 stands for a failed call.
    const auto inode = [](const QString& path) {
        struct stat info;
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : ino_t(0);
    };
    const ino_t alone = inode(inside.filePath("data/alone.bin"));

    // The file has two names, so it is copied to a new inode under its own name and true is
    // returned.
    QVERIFY(helper.separateBeforeChange(folder, inside.filePath("data/shared.bin")));
    QVERIFY(inode(inside.filePath("data/shared.bin")) != inode(outside.filePath("backup.bin")));
    QVERIFY(readBytes(inside.filePath("data/shared.bin")) == content);
    // The copy's permissions equal those of the other name, which still carries the original
    // permission bits.
    QCOMPARE(
        QFile::permissions(inside.filePath("data/shared.bin")), QFile::permissions(outside.filePath("backup.bin")));
    // No temporary copy is left beside the file.
    QVERIFY(!QFileInfo::exists(inside.filePath("data/.shared.bin.own-copy")));
    // Now the only name of its inode; a file alone, a link, a folder and a missing name are left as they are.
    for (const QString name : { "data/shared.bin", "data/alone.bin", "data/link.bin", "data", "data/missing" })
        QVERIFY2(!helper.separateBeforeChange(folder, inside.filePath(name)), qPrintable(name));
    // The single-named file kept its inode, so it was not copied.
    QCOMPARE(inode(inside.filePath("data/alone.bin")), alone);
    QVERIFY(QFileInfo(inside.filePath("data/link.bin")).isSymLink());

    QFile file;
    helper.openFileBelow(folder, inside.filePath("data/shared.bin"), file, QIODevice::ReadWrite);
    QCOMPARE(file.write("changed"), qint64(7));
    file.close();
    // After separation, writing through the folder's name leaves the other name's content as it
    // was.
    QVERIFY(readBytes(outside.filePath("backup.bin")) == content);
}

// QTEST_GUILESS_MAIN runs every private slot under a QCoreApplication; the moc include is needed
// because the Q_OBJECT class lives in this .cpp file.
QTEST_GUILESS_MAIN(TestFileSystemHelper)
#include "tst_filesystemhelper.moc"

/*
 * Tests readAccountGroupKey against accountgroup.json in the application data folder, which
 * initTestCase moves into a temporary XDG data home and init deletes before every test. Each test
 * puts something at that path (JSON content, nothing, a folder, a named pipe or a link to a
 * device) and reads the key through readKeyCapturing, which also collects the Qt warnings logged
 * during the read. Both the key and the warnings, in order, are then compared with what the data
 * rows expect.
 */
#include "core/accountgroupkey.h"
#include "model/launcherfilesystemhelper.h"
#include "support/messagecapture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using korvane::launcher::readAccountGroupKey;
using korvane::launcher::TLauncherFilesystemHelper;
using korvane::test::TMessages;

class TestAccountGroupKey : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void key_data();
    void key();
    void missingFile();
    void unreadableFile_data();
    void unreadableFile();

private:
    QString readKeyCapturing(QStringList& warnings);

    QTemporaryDir dataHome;
    QString filePath;
};

void TestAccountGroupKey::initTestCase()
{
    QVERIFY(dataHome.isValid());
    // Must be set before writableLocation is asked below, so AppDataLocation resolves inside the
    // temporary folder rather than the user's real data home.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
    // AppDataLocation appends the organization and application names to the data home, so these
    // two calls fix the folder the file is written to.
    QCoreApplication::setOrganizationName(QStringLiteral("Dulmark GmbH"));
    QCoreApplication::setApplicationName(QStringLiteral("Korvane Vedudi"));
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QVERIFY(QDir().mkpath(folder));
    filePath = folder + QStringLiteral("/accountgroup.json");
}

void TestAccountGroupKey::init()
{
    // Every test starts without the file; missingFile and the first step of each unreadableFile
    // row rely on this.
    QFile::remove(filePath);
}

QString TestAccountGroupKey::readKeyCapturing(QStringList& warnings)
{
    TLauncherFilesystemHelper helper;
    // Created before the read and queried after it, so exactly the warnings logged by
    // readAccountGroupKey are captured.
    const TMessages messages;
    const QString key = readAccountGroupKey(helper);
    warnings = messages.of(QtWarningMsg);
    return key;
}

void TestAccountGroupKey::key_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expectedKey");
    QTest::addColumn<QStringList>("expectedWarnings");
    QTest::newRow("string key") << QByteArray(R"({"Key": "group-7"})") << "group-7" << QStringList();
    QTest::newRow("empty string key") << QByteArray(R"({"Key": ""})") << "" << QStringList();
    QTest::newRow("key beside others") << QByteArray(R"({"Other": 1, "Key": "k"})") << "k" << QStringList();
    // A Key that is present but not a string, null included, yields an empty key and KeyNoString.
    QTest::newRow("number key") << QByteArray(R"({"Key": 42})") << ""
                                << QStringList { "AccountGroupSetting Error: KeyNoString" };
    QTest::newRow("null key") << QByteArray(R"({"Key": null})") << ""
                              << QStringList { "AccountGroupSetting Error: KeyNoString" };
    // An object with no members gives Empty, while an object whose members lack the exact,
    // case-sensitive "Key" gives KeyNotExists.
    QTest::newRow("empty object") << QByteArray("{}") << "" << QStringList { "AccountGroupSetting Error: Empty" };
    QTest::newRow("no key") << QByteArray(R"({"key": "lower case"})") << ""
                            << QStringList { "AccountGroupSetting Error: KeyNotExists" };
    // A non-object document or a parse failure logs its own JSON warning first and then the same
    // Empty warning an empty object gives.
    QTest::newRow("array") << QByteArray(R"(["Key"])") << ""
                           << QStringList { "JSON file does not contain a valid JSON object.",
                                  "AccountGroupSetting Error: Empty" };
    QTest::newRow("empty file") << QByteArray() << ""
                                << QStringList { "JSON parse error: \"illegal value\"",
                                       "AccountGroupSetting Error: Empty" };
    QTest::newRow("broken JSON") << QByteArray(R"({"Key": )") << ""
                                 << QStringList { "JSON parse error: \"unterminated object\"",
                                        "AccountGroupSetting Error: Empty" };
}

void TestAccountGroupKey::key()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expectedKey);
    QFETCH(QStringList, expectedWarnings);
    // The content is written raw, so the "empty file" row leaves a zero-length file rather than no
    // file.
    QFile file(filePath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    QStringList warnings;
    QCOMPARE(readKeyCapturing(warnings), expectedKey);
    QCOMPARE(warnings, expectedWarnings);
}

void TestAccountGroupKey::missingFile()
{
    QStringList warnings;
    QCOMPARE(readKeyCapturing(warnings), QString());
    // A missing file gives the same warning as an object without the key, and no warning about
    // opening the file.
    QCOMPARE(warnings, QStringList { "AccountGroupSetting Error: KeyNotExists" });
}

void TestAccountGroupKey::unreadableFile_data()
{
    QTest::addColumn<QString>("inPlace");
    // A folder exists but does not open as a file.
    QTest::newRow("folder") << "folder";
    // A pipe would wait for a writer for good, a device would be read without end.
    QTest::newRow("named pipe") << "pipe";
    QTest::newRow("link to a device") << "device";
}

void TestAccountGroupKey::unreadableFile()
{
    QFETCH(QString, inPlace);
    const QByteArray path = QFile::encodeName(filePath);
    // Each row puts something that is not a regular file at filePath.
    if (inPlace == "folder")
        QVERIFY(QDir().mkpath(filePath));
    else if (inPlace == "pipe")
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    else
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), filePath));
    // A folder needs removeRecursively, while a pipe or link needs remove; both run so that any
    // row leaves the path clear for the next test.
    const auto remove = qScopeGuard([this] {
        QDir(filePath).removeRecursively();
        QFile::remove(filePath);
    });

    QStringList warnings;
    QString key;
    std::atomic<bool> returned = false;
    // The read runs on its own thread, so a blocking open or an endless read shows up as a missed
    // deadline instead of hanging the whole test.
    std::thread reading([&] {
        key = readKeyCapturing(warnings);
        returned = true;
    });
    // Polls every 10 ms for up to 2000 ms.
    QDeadlineTimer deadline(2000);
    while (!returned && !deadline.hasExpired())
        QThread::msleep(10);
    if (!returned) {
        // A reader waiting on the pipe gets a writer and goes on; one reading the device never ends.
        // The messages are still captured: the reason goes to the error stream directly.
        if (inPlace != "pipe") {
            // A thread stuck reading the device cannot be joined, and leaving a joinable
            // std::thread would terminate anyway, so the process aborts with its own message.
            std::fputs("FAIL: the account-group key was read from a device without end\n", stderr);
            std::abort();
        }
        ::close(::open(path.constData(), O_WRONLY | O_NONBLOCK));
        reading.join();
        QFAIL("the account-group key waited on a named pipe");
    }
    reading.join();
    QCOMPARE(key, QString());
    // Exactly two warnings: an open failure with a variable tail, then KeyNotExists.
    QCOMPARE(warnings.size(), 2);
    QVERIFY2(warnings.at(0).startsWith(QLatin1String("Failed to open file: ")), qPrintable(warnings.at(0)));
    QCOMPARE(warnings.at(1), QStringLiteral("AccountGroupSetting Error: KeyNotExists"));
}

QTEST_GUILESS_MAIN(TestAccountGroupKey)
#include "tst_accountgroupkey.moc"

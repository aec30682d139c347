#include "shared/firstinstancetester.h"

#include "support/launcherprocess.h"
#include "support/launchersandbox.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

#include <sys/mount.h>
#include <unistd.h>

using korvane::test::TLauncherProcess;
using korvane::test::TLauncherSandbox;
using shared::FirstInstanceTester;

class TestFirstInstanceTester : public QObject
{
    Q_OBJECT

private slots:
    void secondTesterOfALiveHolderIsNotFirst();
    void liveLauncherIsFoundAndAKilledOneIsNot();
    void unusableLockFileThrows();
    void folderThatCannotBeMadeIsNamed();
};

void TestFirstInstanceTester::secondTesterOfALiveHolderIsNotFirst()
{
    QTemporaryDir folder;
    // The data location may not exist yet at the first start.
    const QString lockFile = folder.filePath(QStringLiteral("data/location/launcher.lock"));
    {
        FirstInstanceTester first(lockFile);
        QVERIFY(first.isFirstInstance());
        FirstInstanceTester second(lockFile);
        QVERIFY(!second.isFirstInstance());
        // Looking must not take the lock away from its holder.
        FirstInstanceTester third(lockFile);
        QVERIFY(!third.isFirstInstance());
    }
    // The holder has let go: the next one is first.
    FirstInstanceTester next(lockFile);
    QVERIFY(next.isFirstInstance());
}

void TestFirstInstanceTester::liveLauncherIsFoundAndAKilledOneIsNot()
{
    TLauncherSandbox sandbox;
    QVERIFY(sandbox.isValid());
    TLauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    QVERIFY2(launcher.waitForLog("load configuration"), launcher.output().constData());

    const QString lockFile
        = QDir(sandbox.appDataFolder()).filePath(QString::fromLatin1(FirstInstanceTester::lockFileName));
    QVERIFY(!FirstInstanceTester(lockFile).isFirstInstance());
    QVERIFY(launcher.isRunning());

    // SIGKILL: the kernel lets go of the lock with the process.
    launcher.kill();
    FirstInstanceTester afterKill(lockFile);
    QVERIFY(afterKill.isFirstInstance());
    QVERIFY(!FirstInstanceTester(lockFile).isFirstInstance());
}

void TestFirstInstanceTester::unusableLockFileThrows()
{
    // A plain file where the data location belongs: the lock file cannot be made.
    QTemporaryDir folder;
    const QString plainFile = folder.filePath(QStringLiteral("not-a-folder"));
    QFile file(plainFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString lockFile = plainFile + QStringLiteral("/launcher.lock");
    try {
        FirstInstanceTester tester(lockFile);
        QFAIL("no exception");
    } catch (const std::runtime_error& e) {
        QCOMPARE(
            QString::fromLocal8Bit(e.what()), QStringLiteral("Failed to lock '%1': Not a directory").arg(lockFile));
    }
}

void TestFirstInstanceTester::folderThatCannotBeMadeIsNamed()
{
    // Below a folder the player cannot write (another user's, or a read-only drive as here), the error
    // is that folder's, not the missing lock file's.
    QTemporaryDir folder;
    const QString drive = folder.filePath(QStringLiteral("drive"));
    QVERIFY(QDir().mkpath(drive));
    if (::geteuid() != 0 || ::mount("tmpfs", QFile::encodeName(drive).constData(), "tmpfs", MS_RDONLY, nullptr) != 0)
        QSKIP("mounting a read-only drive needs root");
    const auto unmount = qScopeGuard([&drive] { ::umount2(QFile::encodeName(drive).constData(), MNT_DETACH); });
    try {
        FirstInstanceTester tester(drive + QStringLiteral("/Dulmark GmbH/Korvane Vedudi/launcher.lock"));
        QFAIL("no exception");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromLocal8Bit(e.what()),
            QStringLiteral("Failed to make the folder '%1/Dulmark GmbH': Read-only file system").arg(drive));
    }
}

QTEST_GUILESS_MAIN(TestFirstInstanceTester)
#include "tst_firstinstancetester.moc"

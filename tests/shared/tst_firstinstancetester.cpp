#include "shared/firstinstancetester.h"

#include "support/launcherprocess.h"
#include "support/launchersandbox.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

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

QTEST_GUILESS_MAIN(TestFirstInstanceTester)
#include "tst_firstinstancetester.moc"

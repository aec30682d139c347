/*
 * Tests that an advisory lock on a path admits one holder at a time, whether the path is a file, a
 * folder or not yet there, and that taking it leaves an existing file's contents and the path's
 * kind unchanged. A lock held by another process, started through the support helper, blocks this
 * process until that holder is killed. A program started while the lock is held does not keep it
 * after release. A path that cannot be used throws a runtime_error naming the path and the
 * system's reason.
 */
#include "shared/advisorylock.h"

#include "support/lockholder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <stdexcept>

using shared::TAdvisoryLock;

using korvane::test::startLockHolder;

class TestAdvisoryLock : public QObject
{
    Q_OBJECT

private slots:
    void oneHolderAtATime_data();
    void oneHolderAtATime();
    void anotherProcessHoldsItUntilKilled();
    void notInheritedByStartedPrograms();
    void unusablePathThrowsNamingIt();
};

void TestAdvisoryLock::oneHolderAtATime_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("file") << "file";
    QTest::newRow("folder") << "folder";
    // The "missing" row makes nothing beforehand, so the lock itself must create the path, and the
    // last check expects it to be a plain file.
    QTest::newRow("missing file is made") << "missing";
}

void TestAdvisoryLock::oneHolderAtATime()
{
    QFETCH(QString, kind);
    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("target"));
    if (kind == "file") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kept");
    } else if (kind == "folder") {
        QVERIFY(QDir().mkdir(path));
    }
    {
        // A second lock on the same path, taken while the first is alive, reports not held rather
        // than throwing or waiting.
        const TAdvisoryLock first(path);
        QVERIFY(first.isHeld());
        QVERIFY(!TAdvisoryLock(path).isHeld());
    }
    // Once the inner scope has destroyed the first lock, the path can be taken again.
    QVERIFY(TAdvisoryLock(path).isHeld());
    if (kind == "file") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("kept"));
    }
    QVERIFY(kind == "folder" ? QFileInfo(path).isDir() : QFileInfo(path).isFile());
}

void TestAdvisoryLock::anotherProcessHoldsItUntilKilled()
{
    QTemporaryDir root;
    QProcess holder;
    QVERIFY(startLockHolder(holder, root.path()));
    // The helper process holds the lock on the temporary folder, so this process is refused.
    QVERIFY(!TAdvisoryLock(root.path()).isHeld());
    // Killed, the holder leaves nothing behind that would keep the lock.
    holder.kill();
    QVERIFY(holder.waitForFinished(5000));
    QVERIFY(TAdvisoryLock(root.path()).isHeld());
}

void TestAdvisoryLock::notInheritedByStartedPrograms()
{
    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("lock"));
    auto lock = std::make_unique<TAdvisoryLock>(path);
    QVERIFY(lock->isHeld());
    // A program started while the lock is held, as the game client is, outlives the holder.
    QProcess child;
    child.start(QStringLiteral("sleep"), { QStringLiteral("60") });
    QVERIFY(child.waitForStarted(5000));
    // The lock is released while the child still runs; the new lock is held only if the child did
    // not keep it.
    lock.reset();
    // Read before the child is killed, since its end would free whatever it kept.
    const bool free = TAdvisoryLock(path).isHeld();
    child.kill();
    child.waitForFinished(5000);
    QVERIFY(free);
}

void TestAdvisoryLock::unusablePathThrowsNamingIt()
{
    QTemporaryDir root;
    const QString plainFile = root.filePath(QStringLiteral("plain"));
    QFile file(plainFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // A path below a plain file cannot be opened, so the constructor must throw, with the path in
    // quotes and the system's reason after it.
    const QString path = plainFile + QStringLiteral("/lock");
    try {
        TAdvisoryLock lock(path);
        QFAIL("no exception");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromLocal8Bit(e.what()), QStringLiteral("Failed to lock '%1': Not a directory").arg(path));
    }
}

QTEST_GUILESS_MAIN(TestAdvisoryLock)
#include "tst_advisorylock.moc"

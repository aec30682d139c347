// The installation's work never holds the threads the window waits on: on a machine of one or two
// processors the launcher installs, and the window's thread goes on answering while a scan or a
// verification runs.

#include "installation/packageinstallation.h"

#include "model/launcherconfigurationreader.h"
#include "scanfixture.h"
#include "support/launcherprocess.h"
#include "support/launchersandbox.h"
#include "support/loopbackserver.h"
#include "support/loopbackserverthread.h"
#include "support/testfiles.h"

#include <QElapsedTimer>
#include <QImage>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>

#include <sched.h>

using namespace korvane::launcher;
using namespace scanfixture;
using korvane::test::TLauncherProcess;
using korvane::test::TLauncherSandbox;
using korvane::test::TLoopbackServer;
using korvane::test::TServerThread;

namespace {

// The first count processors this process may run on.
cpu_set_t firstProcessors(int count)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&chosen) < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            CPU_SET(cpu, &chosen);
    }
    return chosen;
}

std::shared_ptr<TPackageInstallation> makeInstallation(const QDir& folder)
{
    static const TLauncherConfigurationReader reader(QUrl("http://cfg.example/"), "{}");
    auto package
        = std::make_shared<TPackage>(0, QJsonObject { { "name", "Game" }, { "directoryname", "game" } }, reader);
    auto installation
        = std::make_shared<TPackageInstallation>(package, nullptr, std::make_shared<TLauncherFilesystemHelper>());
    installation->setInstallationDirectory(folder);
    return installation;
}

} // namespace

class TestInstallationPools : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void windowAnswersDuringTheWork_data();
    void windowAnswersDuringTheWork();
    void installsOnOneProcessor();

private:
    QTemporaryDir content;
};

void TestInstallationPools::initTestCase()
{
    // A machine of two processors; the framework sizes its pool by the processors it may use.
    const cpu_set_t two = firstProcessors(2);
    QCOMPARE(sched_setaffinity(0, sizeof two, &two), 0);
    QThreadPool::globalInstance()->setMaxThreadCount(QThread::idealThreadCount());
    QVERIFY(QThread::idealThreadCount() <= 2);
    QVERIFY(content.isValid());
    QLoggingCategory::setFilterRules("default.info=false\ndefault.debug=false");
}

void TestInstallationPools::windowAnswersDuringTheWork_data()
{
    QTest::addColumn<bool>("verification");
    QTest::newRow("scan") << false;
    QTest::newRow("verification") << true;
}

void TestInstallationPools::windowAnswersDuringTheWork()
{
    // Each file the work reports on takes a while, as on a slow disk, so the work lasts seconds whatever
    // the machine. Meanwhile the window's thread scales a picture again and again, as painting does; the
    // framework scales on its global pool and waits for that.
    QFETCH(bool, verification);
    constexpr int fileCount = 300;
    constexpr int msPerFile = 10;
    QTemporaryDir dir;
    const QDir folder(dir.path());
    QMap<QString, TFileSpec> specs;
    for (int i = 0; i < fileCount; ++i) {
        const QString name = QStringLiteral("data/f%1.bin").arg(i, 3, 10, QLatin1Char('0'));
        specs.insert(name, { xorshiftBytes(4096, quint64(i) + 1), false, false });
        writeFile(folder, name, specs.value(name).content);
    }
    const TPackageConfigurationReader target = configuration(specs, "1");
    auto installation = makeInstallation(folder);
    installation->setTargetConfiguration(target);
    const auto slowDisk = [](TFileSize, TFileSize) { QThread::msleep(msPerFile); };
    connect(
        installation.get(), &TPackageInstallation::scanProgress, installation.get(), slowDisk, Qt::DirectConnection);
    connect(installation.get(), &TPackageInstallation::verificationProgress, installation.get(), slowDisk,
        Qt::DirectConnection);
    QSignalSpy scanned(installation.get(), &TPackageInstallation::downloadFinished);
    QSignalSpy verified(installation.get(), &TPackageInstallation::verificationFinished);

    QImage picture(1024, 1024, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::darkCyan);
    QElapsedTimer clock;
    qint64 lastAnswer = 0;
    qint64 longestWait = 0;
    QTimer painter;
    painter.setInterval(20);
    connect(&painter, &QTimer::timeout, this, [&] {
        const QImage scaled = picture.scaled(700, 700, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QVERIFY(!scaled.isNull());
        const qint64 now = clock.elapsed();
        longestWait = std::max(longestWait, now - lastAnswer);
        lastAnswer = now;
    });
    clock.start();
    painter.start();
    if (verification)
        installation->verify(target, true);
    else
        installation->startScan(TPackageConfigurationReader(), false);
    QSignalSpy& done = verification ? verified : scanned;
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 120000);
    const qint64 duration = clock.elapsed();
    painter.stop();
    longestWait = std::max(longestWait, duration - lastAnswer);
    QVERIFY(installation->hasSucceeded());
    if (!verification)
        QVERIFY(installation->getFilesToDownload().empty());
    // The work is serialised by its progress reports, so it lasts at least this long; a window that
    // waited for it would have waited for nearly all of it.
    QVERIFY(duration >= fileCount * msPerFile);
    QVERIFY2(longestWait < duration / 2,
        qPrintable(QStringLiteral("the window waited %1 ms of %2 ms").arg(longestWait).arg(duration)));
}

void TestInstallationPools::installsOnOneProcessor()
{
    // Several files, one of many content-defined pieces, so the scan hashes pieces beside its workers.
    const QString game = content.path() + "/game";
    const QString served = content.path() + "/served";
    bool written = korvane::test::writeAll(game + "/bin/client", "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(game + "/bin/client", QFile::permissions(game + "/bin/client") | QFile::ExeOwner);
    written = written && korvane::test::writeAll(game + "/data/world.pak", xorshiftBytes(6 * MiB, 3));
    for (int i = 0; i < 20; ++i)
        written = written
            && korvane::test::writeAll(
                game + QStringLiteral("/data/small%1.bin").arg(i), xorshiftBytes(20000 + i, quint64(i) + 10));
    QVERIFY(written);
    QVERIFY(korvane::test::runMakePackage({ "--input", game, "--output", served, "--name", "Game", "--directory-name",
        "game", "--version", "1", "--install-automatically", "--packing", "deflate", "--executable", "bin/client" }));

    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(served); });
    TLauncherSandbox sandbox(TLauncherSandbox::settingsFor(server->url("/launcher.json"), { { "retries", "1" } }));
    QVERIFY(sandbox.isValid());
    const cpu_set_t one = firstProcessors(1);
    for (int run = 0; run < 2; ++run) { // a fresh installation, then a scan of the complete one
        TLauncherProcess launcher(sandbox);
        launcher.setChildModifier([one] { sched_setaffinity(0, sizeof one, &one); });
        QVERIFY(launcher.start({ "--first-launch" }));
        QVERIFY2(launcher.waitForFinished(60000), sandbox.readLog().right(2000).constData());
        QVERIFY2(launcher.exitCode() == 0, sandbox.readLog().right(2000).constData());
        const QString installed = sandbox.appDataFolder() + "/packages/game";
        QCOMPARE(
            korvane::test::readAll(installed + "/data/world.pak"), korvane::test::readAll(game + "/data/world.pak"));
        QVERIFY(QFileInfo::exists(installed + "/package.json"));
    }
}

QTEST_GUILESS_MAIN(TestInstallationPools)
#include "tst_installationpools.moc"

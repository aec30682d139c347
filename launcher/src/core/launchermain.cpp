#include "core/launchermain.h"

#include "core/launcherapplication.h"
#include "core/launchermessagehandler.h"
#include "core/launcherselfupdater.h"
#include "model/launcherconstants.h"
#include "model/launcherfilesystemhelper.h"
#include "shared/firstinstancetester.h"
#include "shared/heapmemory.h"
#include "shared/launcherutils.h"
#include "ui/embeddedfonts.h"

#include <QDebug>
#include <QDir>
#include <QStandardPaths>
#include <QThread>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <memory>

namespace korvane::launcher {

namespace {

// Descriptors are spent on the connections, the files being written and the framework; the usual soft
// limit of 1024 open files is low for a large installation. Raised as far as the system allows, up to a
// bound that programs started from here still handle well.
void raiseOpenFileLimit()
{
    constexpr rlim_t enough = 65536;
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= enough)
        return;
    limit.rlim_cur = std::min(limit.rlim_max, enough);
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int launcherMain(int argc, char** argv)
{
    shared::THeapMemory::keepLargeBuffersInTheHeap();
    // A write past the file-size limit then fails as a full disk does, with an error that says so,
    // instead of ending the process without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    raiseOpenFileLimit();
    TLauncherApplication application(argc, argv);
    registerEmbeddedFonts();
    // Before anything reads the program folder: a file of the launcher that an update killed at the wrong
    // moment left only under its ".old" name.
    const QStringList repaired = TLauncherSelfUpdater::repairInterruptedUpdate(
        QDir(QCoreApplication::applicationDirPath()), *application.getFilesystemHelper());
    const auto reportRepaired = [&repaired] {
        for (const QString& path : repaired)
            qWarning() << "Put back a file of the launcher that an interrupted update had moved aside:" << path;
    };

    TLauncherApplication::instance = &application;
    shared::TLauncherUtils::ipV4Mode = application.getFilesystemHelper()->getLauncherSettings()->ipV4Mode;

    application.chooseLanguage();
    QCoreApplication::setApplicationName(applicationName);
    QGuiApplication::setApplicationDisplayName(QCoreApplication::applicationName());
    QCoreApplication::setOrganizationName(organisationName);
    QCoreApplication::setOrganizationDomain(organisationDomain);
    application.armSplashTimer();
    application.readAccountGroupKey();
    application.armExitDelayTimer();
    application.connectComponents();
    application.parseCommandLine(QCoreApplication::arguments());

    // Kept until the event loop has ended, so the lock is held for the whole run.
    const QString lockFile = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                                 .filePath(QString::fromLatin1(shared::FirstInstanceTester::lockFileName));
    std::unique_ptr<shared::FirstInstanceTester> firstInstanceTester;
    try {
        firstInstanceTester = std::make_unique<shared::FirstInstanceTester>(lockFile);
        // A launcher restarted by its own update may start before the old process has let go of the
        // lock; it waits a little for that instead of leaving as "already running".
        if (application.getCommandLineParser().isSet(application.getSkipSelfUpdateOption())) {
            for (int attempt = 0; attempt < 50 && !firstInstanceTester->isFirstInstance(); ++attempt) {
                firstInstanceTester.reset();
                QThread::msleep(100);
                firstInstanceTester = std::make_unique<shared::FirstInstanceTester>(lockFile);
            }
        }
    } catch (const std::exception& e) {
        // The data location cannot be written, made by another user for one: without a word the player
        // would only see the launcher not start.
        qCritical() << "Single-instance test failed:" << e.what();
        application.showDiskAccessBox(QString::fromUtf8(e.what()));
        return 1;
    }
    if (!firstInstanceTester->isFirstInstance()) {
        reportRepaired();
        // No log is opened, so the running launcher's log stays as it is.
        qCritical() << "Version: " << launcherVersion << "already running"
                    << " Thread: " << QThread::currentThreadId();
        return 0;
    }

    // The restarted launcher keeps the log of the run that updated it.
    setupLogging(application.getCommandLineParser().isSet(application.getSkipSelfUpdateOption()) ? ELogStart::Append
                                                                                                 : ELogStart::Truncate);
    qInfo() << "Version: " << launcherVersion << " Thread: " << QThread::currentThreadId();
    reportRepaired();
    qInfo() << "load configuration"
            << " Thread: " << QThread::currentThreadId();
    application.loadConfiguration();

    const int result = QCoreApplication::exec();
    firstInstanceTester.reset();
    return result;
}

} // namespace korvane::launcher

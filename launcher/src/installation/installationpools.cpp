#include "installation/installationpools.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <algorithm>

namespace korvane::launcher {

namespace {

// Coordinators mostly wait, so a few of them cost nothing; more installations than this at once take
// turns at their scans and verifications.
constexpr int coordinatorCount = 4;

void endThreads();

struct TPools
{
    QThreadPool coordinators;
    QThreadPool workers;
    QThreadPool leaves;

    TPools()
    {
        const int processors = std::max(1, QThread::idealThreadCount());
        coordinators.setMaxThreadCount(coordinatorCount);
        workers.setMaxThreadCount(processors);
        leaves.setMaxThreadCount(processors);
        qAddPostRoutine(endThreads);
    }
};

Q_GLOBAL_STATIC(TPools, pools)

// The threads end with the application, as those of the framework's own pool do: a thread still running
// when the process exits keeps per-thread state of the libraries it used that their clean-up never frees.
void endThreads()
{
    if (!pools.exists())
        return;
    pools()->coordinators.waitForDone();
    pools()->workers.waitForDone();
    pools()->leaves.waitForDone();
}

} // namespace

QThreadPool& TInstallationPools::coordinators()
{
    return pools()->coordinators;
}

QThreadPool& TInstallationPools::workers()
{
    return pools()->workers;
}

QThreadPool& TInstallationPools::leaves()
{
    return pools()->leaves;
}

} // namespace korvane::launcher

#include "installation/installationpools.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>

namespace korvane::launcher {

namespace {

// Coordinators mostly wait, so a few of them cost nothing; more installations than this at once take
// turns at their scans and verifications.
constexpr int coordinatorCount = 4;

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
    }
};

Q_GLOBAL_STATIC(TPools, pools)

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

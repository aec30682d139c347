/*
 * Runs the sandbox's launcher binary as a child process and waits on it with deadlines. The
 * environment, wrapper and child modifier set beforehand take effect only at the next start, which
 * also applies the sandbox's bin folder as working folder and clears earlier output. Standard
 * output and error are merged and appended to one buffer whenever output() runs, so every wait and
 * kill drains the pipe before it checks a condition or returns.
 */
#include "support/launcherprocess.h"

#include "support/launchersandbox.h"

#include <QDeadlineTimer>

namespace korvane::test {

TLauncherProcess::TLauncherProcess(const TLauncherSandbox& launcherSandbox)
    : sandbox(launcherSandbox)
    , environment(launcherSandbox.environment())
{
    // With the channels merged, collectedOutput also holds standard error, where the sandbox
    // environment sends the launcher's logging through QT_FORCE_STDERR_LOGGING.
    process.setProcessChannelMode(QProcess::MergedChannels);
}

TLauncherProcess::~TLauncherProcess()
{
    if (isRunning())
        kill();
}

void TLauncherProcess::setEnvironmentValue(const QString& name, const QString& value)
{
    // environment is a copy taken at construction, so changes here reach only the next start and
    // never the sandbox or a running process.
    environment.insert(name, value);
}

void TLauncherProcess::unsetEnvironmentValue(const QString& name)
{
    environment.remove(name);
}

void TLauncherProcess::runThrough(const QString& Program, const QStringList& Arguments)
{
    wrapper = Program;
    wrapperArguments = Arguments;
}

void TLauncherProcess::setChildModifier(const std::function<void()>& modifier)
{
    process.setChildProcessModifier(modifier);
}

bool TLauncherProcess::start(const QStringList& arguments, int timeoutMs)
{
    // Cleared so that waitForOutput after this start sees only this run's output.
    collectedOutput.clear();
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(sandbox.binaryFolder());
    // With runThrough("env", {"-u", "X"}) and start({"--a"}), the child command is env -u X
    // <launcherPath> --a.
    if (wrapper.isEmpty())
        process.start(sandbox.launcherPath(), arguments);
    else
        process.start(wrapper, wrapperArguments + QStringList { sandbox.launcherPath() } + arguments);
    return process.waitForStarted(timeoutMs);
}

bool TLauncherProcess::waitForFinished(int timeoutMs)
{
    // A process that has already ended is not waited on, since QProcess::waitForFinished returns
    // false when nothing is running.
    const bool finished = process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
    // Reads what the process wrote before it ended, so output() is complete after a finished run.
    output();
    return finished;
}

template<typename Condition> bool TLauncherProcess::waitFor(Condition condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (true) {
        // Output is read before the check so waitForOutput sees bytes that arrived during the last
        // wait slice.
        output();
        if (condition())
            return true;
        // After the process ends or time runs out the condition is checked once more, which still
        // catches text written just before exit.
        if (!isRunning() || deadline.hasExpired())
            return condition();
        // Waits in slices of 1 to 50 ms, such as 30 ms when 30 remain, because waitForLog polls a
        // file that raises no readyRead and must be reread.
        process.waitForReadyRead(qMin<qint64>(50, qMax<qint64>(1, deadline.remainingTime())));
    }
}

bool TLauncherProcess::waitForLog(const QByteArray& text, int timeoutMs)
{
    return waitFor([&] { return sandbox.readLog().contains(text); }, timeoutMs);
}

bool TLauncherProcess::waitForOutput(const QByteArray& text, int timeoutMs)
{
    return waitFor([&] { return collectedOutput.contains(text); }, timeoutMs);
}

bool TLauncherProcess::isRunning() const
{
    return process.state() != QProcess::NotRunning;
}

void TLauncherProcess::kill()
{
    process.kill();
    // Waits at most 10 s, so a process that will not die cannot hang the test.
    process.waitForFinished(10000);
    output();
}

QByteArray TLauncherProcess::output()
{
    collectedOutput += process.readAll();
    return collectedOutput;
}

} // namespace korvane::test

/*
 * Tests the launcher's message handler. formatLogLine builds a line from the message type, source
 * location, text and time, and formatLogTime must print seconds plus an offset exactly as
 * QDateTime does. Once setupLogging is in place, lines from many threads must reach a log file
 * named after the executable under the application data folder. Info lines are gathered and
 * written later in bulk, so the tests call flushLog, or let a child process end, before reading
 * the file. Each file test takes the test framework's handler out with
 * qInstallMessageHandler(nullptr) before setupLogging and puts it back afterwards. main also
 * serves as a small program that only logs and ends when the exit-run variable is set.
 */
#include "core/launchermessagehandler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cstdlib>
#include <memory>
#include <vector>

using korvane::launcher::flushLog;
using korvane::launcher::formatLogLine;
using korvane::launcher::formatLogTime;
using korvane::launcher::setupLogging;

// Pure formatting is checked through data-driven rows. The file tests read back what the installed
// handler wrote.
class TestLauncherMessageHandler : public QObject
{
    Q_OBJECT

private slots:
    void lineFormat_data();
    void lineFormat();
    void timeOfLine_data();
    void timeOfLine();
    void logFileReceivesEveryThreadsLines();
    void gatheredLinesKeepEachThreadsOrder();
    void gatheredLinesAreWrittenAtExit_data();
    void gatheredLinesAreWrittenAtExit();
};

namespace {

// Set in the environment of a copy of this program that only logs and ends (see main below).
constexpr char exitRunVariable[] = "KORVANE_TEST_LOG_THEN_EXIT";

} // namespace

// Each row gives the message type as an int, the source file and line, the text, and the part of
// the line expected after the time and its following space.
void TestLauncherMessageHandler::lineFormat_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    QTest::newRow("info") << int(QtInfoMsg) << QByteArray() << 0 << "started"
                          << "(:0) Info: started";
    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray() << 0 << "d"
                           << "(:0) Debug: d";
    QTest::newRow("warning") << int(QtWarningMsg) << QByteArray() << 0 << "w"
                             << "(:0) Warning: w";
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray() << 0 << "c"
                              << "(:0) Critical: c";
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray() << 0 << "f"
                           << "(:0) Fatal: f";
    // A type outside QtMsgType yields only the location part and a trailing space; neither a level
    // word nor the text appears.
    QTest::newRow("unknown type") << 42 << QByteArray() << 0 << "lost"
                                  << "(:0) ";
    QTest::newRow("source location") << int(QtInfoMsg) << QByteArray("src/x.cpp") << 17 << "m"
                                     << "(src/x.cpp:17) Info: m";
    // Non-ASCII text at and across the places where the ASCII run is taken in blocks.
    QTest::newRow("non-ascii first") << int(QtInfoMsg) << QByteArray() << 0 << QStringLiteral("\u00e9abcdefghijklmnop")
                                     << QStringLiteral("(:0) Info: \u00e9abcdefghijklmnop");
    QTest::newRow("non-ascii after a block")
        << int(QtInfoMsg) << QByteArray() << 0 << QStringLiteral("abcdefgh\u20acijklmnopqrstuvwxyz")
        << QStringLiteral("(:0) Info: abcdefgh\u20acijklmnopqrstuvwxyz");
    QTest::newRow("surrogate pair across blocks")
        << int(QtInfoMsg) << QByteArray() << 0 << QStringLiteral("abcdefg\U0001D11Ehijklmnop\u00fc")
        << QStringLiteral("(:0) Info: abcdefg\U0001D11Ehijklmnop\u00fc");
    QTest::newRow("ascii of whole blocks") << int(QtInfoMsg) << QByteArray() << 0 << "0123456789abcdef"
                                           << "(:0) Info: 0123456789abcdef";
    // Text containing %1-style markers must be copied as is and not treated as arguments to fill
    // in.
    QTest::newRow("place markers stay") << int(QtInfoMsg) << QByteArray() << 0 << "%1 of %2 %3"
                                        << "(:0) Info: %1 of %2 %3";
}

void TestLauncherMessageHandler::lineFormat()
{
    QFETCH(int, type);
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QString, message);
    QFETCH(QString, expected);
    // An empty file column becomes a null file pointer, which must print as an empty name before
    // ":0". The function is null and the category is "default".
    const QMessageLogContext context(file.isEmpty() ? nullptr : file.constData(), line, nullptr, "default");
    // A fixed local time, so the expected prefix is the same on every run and on every machine.
    const QDateTime time(QDate(2026, 3, 4), QTime(5, 6, 7));
    // Every line starts with the time as yyyy-MM-dd hh:mm:ss, then one space, then the row's
    // expected part.
    QCOMPARE(formatLogLine(QtMsgType(type), context, message, time), QStringLiteral("2026-03-04 05:06:07 ") + expected);
}

// The handler formats its dates itself; they must read as the framework's.
void TestLauncherMessageHandler::timeOfLine_data()
{
    // Seconds since the epoch in UTC, and an offset in seconds east of UTC.
    QTest::addColumn<qint64>("utcSeconds");
    QTest::addColumn<int>("offset");
    QTest::newRow("epoch") << qint64(0) << 0;
    QTest::newRow("before the epoch") << qint64(-1) << 0;
    // Half an hour after midnight UTC on the first day of a year, moving one hour back lands on
    // the last day of the previous year, so year, month and day all change.
    QTest::newRow("offset back over new year")
        << QDateTime(QDate(2027, 1, 1), QTime(0, 30), Qt::UTC).toSecsSinceEpoch() << -3600;
    QTest::newRow("leap day") << QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59), Qt::UTC).toSecsSinceEpoch() << 0;
    QTest::newRow("offset forward into a leap day")
        << QDateTime(QDate(2028, 2, 28), QTime(22, 0), Qt::UTC).toSecsSinceEpoch() << 7200;
    // One second after the last second of February 28 in a century year that is not a leap year
    // must print as March 1, not February 29.
    QTest::newRow("century without a leap day")
        << QDateTime(QDate(2100, 2, 28), QTime(23, 59, 59), Qt::UTC).toSecsSinceEpoch() + 1 << 0;
    QTest::newRow("year 2000") << QDateTime(QDate(2000, 12, 31), QTime(12, 0), Qt::UTC).toSecsSinceEpoch() << 19800;
    QTest::newRow("now") << QDateTime::currentSecsSinceEpoch() << 3600;
}

void TestLauncherMessageHandler::timeOfLine()
{
    QFETCH(qint64, utcSeconds);
    QFETCH(int, offset);
    // QDateTime with a fixed UTC offset is the reference. formatLogTime returns bytes, so the
    // reference is compared as UTF-8.
    const QDateTime expected = QDateTime::fromSecsSinceEpoch(utcSeconds, Qt::OffsetFromUTC, offset);
    QCOMPARE(formatLogTime(utcSeconds, offset), expected.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toUtf8());
}

void TestLauncherMessageHandler::logFileReceivesEveryThreadsLines()
{
    QTemporaryDir dataHome;
    // The data folder points to a path that does not exist yet, so the handler must create the
    // whole chain of folders itself; the check below confirms the folder is absent before logging
    // starts.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.filePath(QStringLiteral("not/yet/there"))));
    QCoreApplication::setOrganizationName(QStringLiteral("Dulmark GmbH"));
    QCoreApplication::setApplicationName(QStringLiteral("Korvane Vedudi"));
    // On Linux AppDataLocation is the data folder followed by the organization and application
    // names. The log file is the executable's file name plus ".log".
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString logPath = folder + QLatin1Char('/') + QFileInfo(QCoreApplication::applicationFilePath()).fileName()
        + QStringLiteral(".log");
    QVERIFY(!QFileInfo::exists(folder));

    // Restoring Qt's default handler returns the framework's one, which is put back once the
    // threads are done so that later test output is reported normally again.
    const QtMessageHandler testHandler = qInstallMessageHandler(nullptr);
    setupLogging();
    // Without noquote the stream puts QString arguments in double quotes but not plain char
    // strings, hence hello "quoted" in the first line.
    qInfo() << "hello" << QStringLiteral("quoted");
    constexpr int threadCount = 4;
    constexpr int linesPerThread = 200;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < threadCount; ++t) {
        // Each thread writes long lines so that writes from different threads have more time to
        // overlap. noquote keeps the text unquoted.
        threads.emplace_back(QThread::create([t] {
            for (int i = 0; i < linesPerThread; ++i)
                qWarning().noquote()
                    << QStringLiteral("thread %1 line %2 with some text to widen the window").arg(t).arg(i);
        }));
        threads.back()->start();
    }
    for (auto& thread : threads)
        QVERIFY(thread->wait(20000));
    qInstallMessageHandler(testHandler);

    QFile log(logPath);
    QVERIFY2(log.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(logPath));
    // A line broken or merged by interleaved writes would either change the count or fail the
    // pattern.
    const QStringList lines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // 1 info line plus 4 threads × 200 warnings gives 801 lines.
    QCOMPARE(lines.size(), 1 + threadCount * linesPerThread);
    const QRegularExpression first(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(:0\) Info: hello "quoted"$)"));
    QVERIFY2(first.match(lines.first()).hasMatch(), qPrintable(lines.first()));
    const QRegularExpression threadLine(QStringLiteral(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(:0\) Warning: thread \d line \d+ with some text to widen the window$)"));
    // Only the shape of the warning lines is checked here, not their order.
    for (const QString& line : lines.mid(1))
        QVERIFY2(threadLine.match(line).hasMatch(), qPrintable(line));
}

// Info lines are gathered and written later, in bulk, while other threads keep adding theirs.
void TestLauncherMessageHandler::gatheredLinesKeepEachThreadsOrder()
{
    // This time the data folder exists.
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
    const QString logPath = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QLatin1Char('/')
        + QFileInfo(QCoreApplication::applicationFilePath()).fileName() + QStringLiteral(".log");

    const QtMessageHandler testHandler = qInstallMessageHandler(nullptr);
    setupLogging();
    constexpr int threadCount = 4;
    // 4 × 5000 gives 20000 info lines, enough to pass through many bulk writes.
    constexpr int linesPerThread = 5000;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back(QThread::create([t] {
            for (int i = 0; i < linesPerThread; ++i)
                qInfo().noquote() << QStringLiteral("thread %1 line %2").arg(t).arg(i);
        }));
        threads.back()->start();
    }
    for (auto& thread : threads)
        QVERIFY(thread->wait(20000));
    // Writes the gathered info lines before the framework's handler comes back, so the file is
    // complete when it is read.
    flushLog();
    qInstallMessageHandler(testHandler);

    QFile log(logPath);
    QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(logPath));
    const QStringList lines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), threadCount * linesPerThread);
    const QRegularExpression pattern(
        QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(:0\) Info: thread (\d) line (\d+)$)"));
    std::vector<int> next(threadCount, 0);
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = pattern.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        const int thread = match.captured(1).toInt();
        QCOMPARE(match.captured(2).toInt(), next[std::size_t(thread)]++);
    }
}

// A copy of this program logs info lines and ends at once, long before the half second after which
// gathered lines are written otherwise.
void TestLauncherMessageHandler::gatheredLinesAreWrittenAtExit_data()
{
    // How the child ends: "return" from main or "exit" through std::exit.
    QTest::addColumn<QByteArray>("road");
    QTest::newRow("return from main") << QByteArray("return");
    QTest::newRow("exit()") << QByteArray("exit");
}

void TestLauncherMessageHandler::gatheredLinesAreWrittenAtExit()
{
    QFETCH(QByteArray, road);
    QTemporaryDir dataHome;
    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome.path());
    environment.insert(QString::fromLatin1(exitRunVariable), QString::fromLatin1(road));
    run.setProcessEnvironment(environment);
    // The child is this same test executable; the exit-run variable sends its main into the branch
    // that only logs and ends.
    run.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(run.waitForFinished(20000));
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);

    // The path joins the organization and application names set in the child's main, matching
    // AppDataLocation on Linux.
    QFile log(dataHome.path() + QStringLiteral("/Dulmark GmbH/Korvane Vedudi/")
        + QFileInfo(QCoreApplication::applicationFilePath()).fileName() + QStringLiteral(".log"));
    QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(log.fileName()));
    const QStringList lines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // All 100 lines must be present and the last must be number 99, so no gathered line is lost at
    // exit.
    QCOMPARE(lines.size(), 100);
    QVERIFY2(lines.last().endsWith(QStringLiteral(" (:0) Info: last words 99")), qPrintable(lines.last()));
}

int main(int argc, char** argv)
{
    // A non-empty value selects the child run, and the value chooses how the child ends.
    const QByteArray road = qgetenv(exitRunVariable);
    if (!road.isEmpty()) {
        QCoreApplication application(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("Dulmark GmbH"));
        QCoreApplication::setApplicationName(QStringLiteral("Korvane Vedudi"));
        setupLogging();
        for (int i = 0; i < 100; ++i)
            qInfo().noquote() << "last words" << i;
        // std::exit leaves main without destroying its automatic objects, such as application,
        // while return destroys them; the gathered lines must be written on both paths.
        if (road == "exit")
            std::exit(0);
        return 0;
    }
    // Without the variable the program runs the test slots as usual.
    QCoreApplication application(argc, argv);
    TestLauncherMessageHandler test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_launchermessagehandler.moc"

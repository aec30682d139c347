#include "shared/logtext.h"

#include <QNetworkReply>
#include <QTest>
#include <QThread>

using shared::TLogLine;
using shared::TLogText;

class TestLogText : public QObject
{
    Q_OBJECT

private slots:
    void printsAsTheFrameworkDoes_data();
    void printsAsTheFrameworkDoes();
    void linesReachTheHandlerAsTheFrameworksDo();
};

void TestLogText::printsAsTheFrameworkDoes_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("chunk URL") << QStringLiteral("http://127.0.0.1:8080/v1/package/chunks/9cf1e3b0eb37a650d503");
    QTest::newRow("encoded space and query") << QStringLiteral("https://cdn.example/a%20b/c?x=1&y=%22q%22");
    QTest::newRow("password") << QStringLiteral("http://user:secret@host/path");
    QTest::newRow("international host") << QStringLiteral("http://xn--bcher-kva.example/b\u00fccher");
    QTest::newRow("file path") << QStringLiteral("/home/player/.local/share/Korvane Vedudi/packages/a.asset");
    QTest::newRow("quote and backslash") << QStringLiteral("C:\\games\\\"korvane\"");
    QTest::newRow("control character") << QStringLiteral("line\nbreak\ttab");
    QTest::newRow("empty") << QString();
}

void TestLogText::printsAsTheFrameworkDoes()
{
    QFETCH(QString, text);

    const QUrl url(text);
    QString framework;
    QString own;
    QDebug(&framework) << "before" << url << "between" << text << 7;
    QDebug(&own) << "before" << TLogText::url(url) << "between" << TLogText::quoted(text) << 7;
    QCOMPARE(own, framework);
}

namespace {

QList<QPair<QtMsgType, QString>> handled;

void capture(QtMsgType Type, const QMessageLogContext&, const QString& Message)
{
    handled.append({ Type, Message });
}

} // namespace

void TestLogText::linesReachTheHandlerAsTheFrameworksDo()
{
    const QUrl plain("http://127.0.0.1:8080/v1/package/chunks/9cf1e3b0eb37a650d503");
    const QUrl odd(QString::fromUtf8("http://host/b\xc3\xbccher \"x\""));
    const void* thread = QThread::currentThreadId();
    const qint64 offset = 123456789012;
    handled.clear();
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    qInfo() << "processFinishedData: " << plain << " Thread: " << thread;
    TLogLine(QtInfoMsg) << "processFinishedData: " << TLogText::url(plain) << " Thread: " << thread;
    qDebug() << "decompressDownloadedData " << odd << "started";
    TLogLine(QtDebugMsg) << "decompressDownloadedData " << TLogText::url(odd) << "started";
    qInfo() << "saveDownloadedData chunk " << plain << " to " << QString("/a b/\"c\".asset") << " offset: " << offset
            << " Thread: " << static_cast<const void*>(nullptr);
    TLogLine(QtInfoMsg) << "saveDownloadedData chunk " << TLogText::url(plain) << " to "
                        << TLogText::quoted("/a b/\"c\".asset") << " offset: " << offset
                        << " Thread: " << static_cast<const void*>(nullptr);
    qInfo() << "OnNetworkReplySignalsFinished url: " << plain << " error: " << QNetworkReply::NoError << 3 << true
            << "caf\xc3\xa9";
    TLogLine(QtInfoMsg) << "OnNetworkReplySignalsFinished url: " << TLogText::url(plain)
                        << " error: " << QNetworkReply::NoError << 3 << true << "caf\xc3\xa9";
    qWarning() << "Failed to save file downloaded from" << plain << " Error: " << QString("disk full");
    TLogLine(QtWarningMsg) << "Failed to save file downloaded from" << TLogText::url(plain)
                           << " Error: " << TLogText::quoted("disk full");
    qInstallMessageHandler(previous);

    QCOMPARE(handled.size(), 10);
    for (qsizetype i = 0; i < handled.size(); i += 2) {
        QCOMPARE(handled.at(i + 1).first, handled.at(i).first);
        QCOMPARE(handled.at(i + 1).second, handled.at(i).second);
    }
}

QTEST_GUILESS_MAIN(TestLogText)
#include "tst_logtext.moc"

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
    void urlsLoggedAgainReadTheSame();
    void aLineBuiltWhileAnotherIsKeepsBoth();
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

struct THandled
{
    QtMsgType type;
    QString message;
    // What the handler may read of the context besides the text.
    QByteArray file;
    int line;
    QByteArray category;
};
QList<THandled> handled;

void capture(QtMsgType Type, const QMessageLogContext& Context, const QString& Message)
{
    handled.append({ Type, Message, Context.file, Context.line, Context.category });
}

} // namespace

void TestLogText::linesReachTheHandlerAsTheFrameworksDo()
{
    const QUrl plain("http://127.0.0.1:8080/v1/package/chunks/9cf1e3b0eb37a650d503");
    const QUrl odd(QString::fromUtf8("http://host/b\xc3\xbc"
                                     "cher \"x\""));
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
    // Enumerators again, of the same and another value and of another type, after their first line.
    qInfo() << "error: " << QNetworkReply::ContentNotFoundError << QNetworkReply::NoError << QtInfoMsg;
    TLogLine(QtInfoMsg) << "error: " << QNetworkReply::ContentNotFoundError << QNetworkReply::NoError << QtInfoMsg;
    qWarning() << "Failed to save file downloaded from" << plain << " Error: " << QString("disk full");
    TLogLine(QtWarningMsg) << "Failed to save file downloaded from" << TLogText::url(plain)
                           << " Error: " << TLogText::quoted("disk full");
    qInfo() << "start download of " << plain << " Thread: " << QThread::currentThreadId();
    TLogLine(QtInfoMsg) << "start download of " << TLogText::url(plain) << " Thread: " << QThread::currentThreadId();
    qInstallMessageHandler(previous);

    QCOMPARE(handled.size(), 14);
    for (qsizetype i = 0; i < handled.size(); i += 2) {
        const THandled& framework = handled.at(i);
        const THandled& own = handled.at(i + 1);
        QCOMPARE(own.type, framework.type);
        QCOMPARE(own.message, framework.message);
        QCOMPARE(own.file, framework.file);
        QCOMPARE(own.line, framework.line);
        QCOMPARE(own.category, framework.category);
    }
}

void TestLogText::urlsLoggedAgainReadTheSame()
{
    // More URLs than the texts kept, each logged again after the others, and URLs changed in place.
    std::vector<QUrl> urls;
    for (int i = 0; i < 200; ++i)
        urls.emplace_back(QStringLiteral("http://h/chunks/%1").arg(i));
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < urls.size(); i += std::size_t(1 + round)) {
            QString own;
            QDebug(&own) << TLogText::url(urls[i]);
            QCOMPARE(own.trimmed(), QStringLiteral("QUrl(\"http://h/chunks/%1\")").arg(i));
        }
    }
    QUrl changed = urls.front();
    changed.setPath(QStringLiteral("/other"));
    QUrl copy = urls.back();
    urls.back().setPath(QStringLiteral("/moved"));
    for (const auto& [url, text] : { std::pair(changed, "http://h/other"), std::pair(urls.front(), "http://h/chunks/0"),
             std::pair(urls.back(), "http://h/moved"), std::pair(copy, "http://h/chunks/199") }) {
        QString own;
        QDebug(&own) << TLogText::url(url);
        QCOMPARE(own.trimmed(), QStringLiteral("QUrl(\"%1\")").arg(QLatin1String(text)));
    }
}

void TestLogText::aLineBuiltWhileAnotherIsKeepsBoth()
{
    // An argument that logs a line of its own while the outer line is being built, twice in a row.
    const auto logsItself = [] {
        TLogLine(QtInfoMsg) << "inner" << 1;
        return 2;
    };
    handled.clear();
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    for (int round = 0; round < 2; ++round)
        TLogLine(QtInfoMsg) << "outer" << logsItself() << "end";
    qInstallMessageHandler(previous);
    QCOMPARE(handled.size(), 4);
    for (qsizetype i = 0; i < handled.size(); i += 2) {
        QCOMPARE(handled.at(i).message, QStringLiteral("inner 1"));
        QCOMPARE(handled.at(i + 1).message, QStringLiteral("outer 2 end"));
    }
}

QTEST_GUILESS_MAIN(TestLogText)
#include "tst_logtext.moc"

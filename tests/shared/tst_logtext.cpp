#include "shared/logtext.h"

#include <QTest>

using shared::TLogText;

class TestLogText : public QObject
{
    Q_OBJECT

private slots:
    void printsAsTheFrameworkDoes_data();
    void printsAsTheFrameworkDoes();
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

QTEST_GUILESS_MAIN(TestLogText)
#include "tst_logtext.moc"

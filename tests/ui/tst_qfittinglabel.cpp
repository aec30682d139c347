#include "support/showntext.h"
#include "ui/qfittinglabel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QtTest>

using namespace korvane::launcher;

class TestFittingLabel : public QObject
{
    Q_OBJECT

private slots:
    void cutsOnlyTheLinesThatDoNotFit_data();
    void cutsOnlyTheLinesThatDoNotFit();
    void wholeAgainWhenThereIsRoom();
};

void TestFittingLabel::cutsOnlyTheLinesThatDoNotFit_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<bool>>("cut"); // per line
    const QString longLine = QStringLiteral("Korvane Vedudi: The Long Winter Expansion, Public Test Realm");
    QTest::newRow("short") << QStringLiteral("P7 A2") << QList<bool> { false };
    QTest::newRow("long") << longLine << QList<bool> { true };
    QTest::newRow("short, then long") << QStringLiteral("1.5 MB/s\n") + longLine << QList<bool> { false, true };
    QTest::newRow("long, then short") << longLine + QStringLiteral("\n1.5 MB/s") << QList<bool> { true, false };
    // Names and versions come from the configuration server; as markup the tool tip would make Qt read
    // a local file, and a named pipe there would hold the window.
    QTest::newRow("long, markup") << QStringLiteral("<img src=\"/no/such/picture.png\">") + longLine
                                  << QList<bool> { true };
}

void TestFittingLabel::cutsOnlyTheLinesThatDoNotFit()
{
    QFETCH(QString, text);
    QFETCH(QList<bool>, cut);
    QWidget host;
    auto* label = new QFittingLabel(&host);
    label->setFullText(text);
    // Not yet laid out: nothing is cut.
    QCOMPARE(label->text(), text);
    const QSize wholeHint = label->sizeHint();

    label->setGeometry(0, 0, 120, 60);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    const QStringList whole = text.split(QLatin1Char('\n'));
    const QStringList shown = label->text().split(QLatin1Char('\n'));
    QCOMPARE(shown.size(), whole.size());
    const QFontMetrics metrics = label->fontMetrics();
    for (qsizetype line = 0; line < whole.size(); ++line) {
        QVERIFY2(
            metrics.horizontalAdvance(shown.at(line)) <= label->contentsRect().width(), qPrintable(shown.at(line)));
        if (cut.at(line)) {
            QVERIFY2(shown.at(line).endsWith(QChar(0x2026)), qPrintable(shown.at(line)));
            QVERIFY(whole.at(line).startsWith(shown.at(line).chopped(1)));
        } else {
            QCOMPARE(shown.at(line), whole.at(line));
        }
    }
    QCOMPARE(korvane::test::shownText(label->toolTip()), cut.contains(true) ? text : QString());
    // What it asks of a layout does not shrink with the cut, and it accepts less width.
    QCOMPARE(label->sizeHint(), wholeHint);
    QCOMPARE(label->minimumSizeHint().width(), 0);
    QCOMPARE(label->fullText(), text);
}

void TestFittingLabel::wholeAgainWhenThereIsRoom()
{
    QWidget host;
    auto* label = new QFittingLabel(&host);
    const QString name = QStringLiteral("Korvane Vedudi: The Long Winter Expansion, Public Test Realm");
    label->setFullText(name);
    label->setGeometry(0, 0, 80, 30);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QVERIFY(label->text() != name);

    label->resize(label->sizeHint());
    QCOMPARE(label->text(), name);
    QVERIFY(label->toolTip().isEmpty());

    // A new text is fitted at once to the room the label has.
    label->resize(80, 30);
    label->setFullText(name + QStringLiteral(" II"));
    QVERIFY2(label->text().endsWith(QChar(0x2026)), qPrintable(label->text()));
    QCOMPARE(label->toolTip(), name + QStringLiteral(" II"));
}

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    TestFittingLabel test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_qfittinglabel.moc"

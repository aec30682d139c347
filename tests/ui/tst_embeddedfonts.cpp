/*
 * Checks that the program brings its own sans-serif family and does not borrow it from the
 * machine. main points fontconfig at a configuration that lists no font folder, and does so before
 * the application exists. initTestCase then proves the family is missing and registers the
 * embedded faces. The later slots check that regular and bold requests resolve to those faces, and
 * that the licence text is bundled in the resources beside them.
 */
#include "ui/embeddedfonts.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace korvane::launcher;

// Runs on a machine that has no font of its own, so only what the program embeds can be found.
class TestEmbeddedFonts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void theWindowsFaceComesWithTheProgram_data();
    void theWindowsFaceComesWithTheProgram();
    void licenceTravelsWithTheFaces();
};

void TestEmbeddedFonts::initTestCase()
{
    QVERIFY2(
        !QFontDatabase::families().contains(QStringLiteral("Liberation Sans")), "the machine's own fonts are in sight");
    // Registration must report exactly this one family, so an empty list or an extra family fails
    // here. The other slots depend on this call having run first.
    QCOMPARE(registerEmbeddedFonts(), QStringList { QStringLiteral("Liberation Sans") });
}

void TestEmbeddedFonts::theWindowsFaceComesWithTheProgram_data()
{
    QTest::addColumn<bool>("bold");
    QTest::newRow("regular") << false;
    QTest::newRow("bold") << true;
}

void TestEmbeddedFonts::theWindowsFaceComesWithTheProgram()
{
    QFETCH(bool, bold);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(13);
    font.setBold(bold);
    const QFontInfo info(font);
    QCOMPARE(info.family(), QStringLiteral("Liberation Sans"));
    // A bold request must match a real bold face, and the style check shows that no italic face
    // was picked instead.
    QCOMPARE(info.bold(), bold);
    QCOMPARE(info.style(), QFont::StyleNormal);
}

void TestEmbeddedFonts::licenceTravelsWithTheFaces()
{
    QFile licence(QStringLiteral(":/fonts/LICENSE-LiberationSans.txt"));
    QVERIFY(licence.open(QIODevice::ReadOnly));
    const QByteArray text = licence.readAll();
    QVERIFY(text.contains("SIL OPEN FONT LICENSE Version 1.1"));
    QVERIFY(text.contains("Copyright (c) 2012 Red Hat, Inc. with Reserved Font Name Liberation."));
}

int main(int argc, char** argv)
{
    // A font configuration that names no folder of fonts.
    QTemporaryDir folder;
    // Without a writable temporary folder there is nowhere to put the configuration, so the run
    // stops with 1 before any test.
    if (!folder.isValid())
        return 1;
    const QString configuration = folder.filePath(QStringLiteral("fonts.conf"));
    QFile file(configuration);
    // Only a cache folder is named, and it lies inside the temporary folder. Fontconfig therefore
    // scans no font folder and writes its cache nowhere else.
    if (!file.open(QIODevice::WriteOnly)
        || file.write("<?xml version=\"1.0\"?>\n<fontconfig><cachedir>" + folder.path().toUtf8()
               + "/cache</cachedir></fontconfig>\n")
            < 0)
        return 1;
    file.close();
    // This must be set before QApplication is built, because fonts are first loaded after that.
    // Set any later, it would come too late to hide the machine's fonts.
    qputenv("FONTCONFIG_FILE", configuration.toLocal8Bit());
    QApplication application(argc, argv);
    TestEmbeddedFonts test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_embeddedfonts.moc"

/*
 * Tests the reader that turns the launcher's JSON configuration into packages, flags and endpoint
 * URLs. Each case builds a document, constructs a TLauncherConfigurationReader from a base URL and
 * the bytes, and then inspects its public fields. Construction does all the work, and a document
 * that fails to parse throws TLauncherConfigurationException. Builds are matched to the running
 * platform, so the helper currentBuild writes an os and architecture that only an x86_64 Linux
 * machine reports as its own. Warnings about refused URLs and shared folders are part of the
 * checked behaviour; they are declared with ignoreMessage, which also fails the test if the
 * warning never appears.
 */
#include "model/launcherconfigurationreader.h"
#include "model/package.h"
#include "model/packageconfigurationreader.h"

#include <QtTest>

using namespace korvane::launcher;

namespace {

const QUrl base(QStringLiteral("http://cfg.example/launcher/"));

// Returns one compact JSON build object for the given url. The os field is 'linux' only on Linux
// and the architecture field is 'x86_64' only on x86_64; each falls back to 'unrecognised' when
// the running platform differs.
QByteArray currentBuild(const char* url)
{
    const TPlatform here = TPlatform::current();
    QJsonObject build { { "url", QString::fromLatin1(url) } };
    build.insert("os", here.os == EOperatingSystem::Linux ? "linux" : "unrecognised");
    build.insert("architecture", here.architecture == EArchitecture::X86_64 ? "x86_64" : "unrecognised");
    return QJsonDocument(build).toJson(QJsonDocument::Compact);
}

} // namespace

class TestLauncherConfigurationReader : public QObject
{
    Q_OBJECT

private slots:
    void emptyDocuments_data();
    void emptyDocuments();
    void parseErrorThrowsTheFrameworkText_data();
    void parseErrorThrowsTheFrameworkText();
    void readsEveryMember();
    void mistypedMembersTakeDefaults();
    void packagesAreIndexedByPosition();
    void packagesWithConfiguration();
    void laterPackageInAnEarlierFolderGetsNoBuild_data();
    void laterPackageInAnEarlierFolderGetsNoBuild();
    void hintsAddressMustBeHttp_data();
    void hintsAddressMustBeHttp();
};

// A top-level array parses without error but is not read, even when it holds something shaped like
// a configuration.
void TestLauncherConfigurationReader::emptyDocuments_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::newRow("empty object") << QByteArray("{}");
    QTest::newRow("empty array") << QByteArray("[]");
    QTest::newRow("array of packages") << QByteArray(R"([{"packages": [{}]}])");
}

// Every field keeps its default, baseUrl and rawJson hold exactly what was passed, and no package
// reports a configuration.
void TestLauncherConfigurationReader::emptyDocuments()
{
    QFETCH(QByteArray, document);
    const TLauncherConfigurationReader reader(base, document);
    QCOMPARE(reader.baseUrl, base);
    QCOMPARE(reader.rawJson, document);
    QVERIFY(!reader.launcherPackage);
    QVERIFY(reader.packages.empty());
    QVERIFY(reader.hardwareSurveyUrl.isEmpty());
    QVERIFY(reader.hintsUrl.isEmpty());
    QVERIFY(reader.funnelUrl.isEmpty());
    QVERIFY(!reader.preventDefaultAutostart);
    QVERIFY(!reader.showPackageNames);
    QVERIFY(reader.packagesWithConfiguration().empty());
}

// Rows cover empty input, a cut-off document and an HTML error page returned in place of JSON.
void TestLauncherConfigurationReader::parseErrorThrowsTheFrameworkText_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::newRow("empty bytes") << QByteArray();
    QTest::newRow("truncated") << QByteArray(R"({"packages": [)");
    QTest::newRow("html error page") << QByteArray("<html>502 Bad Gateway</html>");
}

// The expected text is the errorString that QJsonDocument itself produces for the same bytes, and
// the first check makes sure each row really is invalid JSON. Empty bytes therefore throw rather
// than giving an empty configuration.
void TestLauncherConfigurationReader::parseErrorThrowsTheFrameworkText()
{
    QFETCH(QByteArray, document);
    QJsonParseError expected;
    QJsonDocument::fromJson(document, &expected);
    QVERIFY(expected.error != QJsonParseError::NoError);

    try {
        TLauncherConfigurationReader reader(base, document);
        QFAIL("no exception");
    } catch (const TLauncherConfigurationException& error) {
        QCOMPARE(QString::fromUtf8(error.what()), expected.errorString());
        // The exception also binds as std::runtime_error, so a caller can catch it without knowing
        // the launcher type.
        const std::runtime_error& asRuntimeError = error;
        QVERIFY(asRuntimeError.what() != nullptr);
    }
}

void TestLauncherConfigurationReader::readsEveryMember()
{
    // Spacing and member order stay exactly as received in the raw bytes.
    const QByteArray document = R"({
  "showpackagenames": true, "preventdefaultautostart": true,
  "hardwaresurvey": "https://survey.example/upload", "hints": "hints/news.json",
  "funnel": "https://funnel.example/e?k=1",
  "launcher": {"name": "Launcher", "builds": [)"
        + currentBuild("launcher/package.json") + R"(]},
  "packages": [{"name": "Korvane", "directoryname": "korvane"}]
})";
    // The reader keeps the document byte for byte in rawJson, alongside the parsed members.
    const TLauncherConfigurationReader reader(base, document);
    QCOMPARE(reader.rawJson, document);
    QVERIFY(reader.showPackageNames);
    QVERIFY(reader.preventDefaultAutostart);
    QCOMPARE(reader.hardwareSurveyUrl, QUrl(QStringLiteral("https://survey.example/upload")));
    // Endpoints are used as written: a relative text stays relative.
    QVERIFY(reader.hintsUrl.isRelative());
    QCOMPARE(reader.hintsUrl.toString(), QStringLiteral("hints/news.json"));
    QCOMPARE(reader.funnelUrl, QUrl(QStringLiteral("https://funnel.example/e?k=1")));

    QVERIFY(reader.launcherPackage);
    // The launcher package gets index 2147483647, the largest 32-bit int, which no position in the
    // packages array reaches.
    QCOMPARE(reader.launcherPackage->index, 2147483647);
    QCOMPARE(reader.launcherPackage->name, QStringLiteral("Launcher"));
    QVERIFY(reader.launcherPackage->currentPlatformBuild() != nullptr);
    // The build's relative url is resolved against base rather than kept as written, unlike the
    // hints endpoint above.
    QCOMPARE(reader.launcherPackage->currentPlatformBuild()->url,
        QUrl(QStringLiteral("http://cfg.example/launcher/launcher/package.json")));
    QCOMPARE(reader.packages.size(), std::size_t(1));
    QCOMPARE(reader.packages[0]->directoryName, QStringLiteral("korvane"));
}

// A member of the wrong JSON type is ignored rather than converted. The string "true" and the
// number 1 set no flag, and a number, null or array gives no URL. A string gives no launcher
// package, and an object where the array belongs gives no packages.
void TestLauncherConfigurationReader::mistypedMembersTakeDefaults()
{
    const TLauncherConfigurationReader reader(base, R"({"showpackagenames": "true", "preventdefaultautostart": 1,
        "hints": 5, "funnel": null, "hardwaresurvey": ["x"], "launcher": "self", "packages": {"name": "x"}})");
    QVERIFY(!reader.showPackageNames);
    QVERIFY(!reader.preventDefaultAutostart);
    QVERIFY(reader.hintsUrl.isEmpty());
    QVERIFY(reader.funnelUrl.isEmpty());
    QVERIFY(reader.hardwareSurveyUrl.isEmpty());
    QVERIFY(!reader.launcherPackage);
    QVERIFY(reader.packages.empty());
}

// Every array entry becomes a package indexed by its position, even a plain string, which yields a
// package with no name, builds or maintenance flag. The warning is printed when "Two" names the
// folder already held by "One".
void TestLauncherConfigurationReader::packagesAreIndexedByPosition()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("names the folder \"same\" of the package \"One\""));
    const TLauncherConfigurationReader reader(base, R"({"packages": ["text",
        {"name": "One", "directoryname": "same"}, {"name": "Two", "directoryname": "same"}]})");
    QCOMPARE(reader.packages.size(), std::size_t(3));
    for (std::size_t i = 0; i < reader.packages.size(); ++i)
        QCOMPARE(reader.packages[i]->index, int(i));
    QVERIFY(reader.packages[0]->name.isEmpty());
    QVERIFY(reader.packages[0]->builds.empty());
    QVERIFY(!reader.packages[0]->maintenanceActive);
    QCOMPARE(reader.packages[1]->name, QStringLiteral("One"));
    // Two packages may name one folder; both stay listed.
    QCOMPARE(reader.packages[2]->directoryName, reader.packages[1]->directoryName);
}

// packagesWithConfiguration keeps list order and includes only packages whose current-platform
// build has a configuration set. Package 1 has a matching build but no configuration, and the
// configured launcher package is left out.
void TestLauncherConfigurationReader::packagesWithConfiguration()
{
    const QByteArray build = currentBuild("p.json");
    const TLauncherConfigurationReader reader(base,
        R"({
        "launcher": {"builds": [)"
            + build + R"(]},
        "packages": [
            {"name": "configured", "directoryname": "a", "builds": [)"
            + build + R"(]},
            {"name": "waiting", "directoryname": "b", "builds": [)"
            + build + R"(]},
            {"name": "elsewhere", "directoryname": "c", "builds": [{"os": "windows", "architecture": "i386"}]},
            {"name": "also configured", "directoryname": "d", "builds": [)"
            + build + R"(]}
        ]})");
    QCOMPARE(reader.packages.size(), std::size_t(4));
    // No configuration has been set yet, so even packages with a matching build are not listed.
    QVERIFY(reader.packagesWithConfiguration().empty());

    for (std::size_t i : { std::size_t(0), std::size_t(3) }) {
        reader.packages[i]->currentPlatformBuild()->setConfiguration(
            new TPackageConfigurationReader("{}", QByteArray(), QUrl(), QUrl()));
    }
    reader.launcherPackage->currentPlatformBuild()->setConfiguration(
        new TPackageConfigurationReader("{}", QByteArray(), QUrl(), QUrl()));

    const auto configured = reader.packagesWithConfiguration();
    QCOMPARE(configured.size(), std::size_t(2));
    QCOMPARE(configured[0], reader.packages[0]);
    QCOMPARE(configured[1], reader.packages[3]);
}

// built says, per package, whether it keeps a current-platform build. Folder names compare as
// exact strings, so a nested path or a different case counts as another folder.
void TestLauncherConfigurationReader::laterPackageInAnEarlierFolderGetsNoBuild_data()
{
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QList<bool>>("built");
    QTest::newRow("same folder") << QStringList { "game", "game" } << QList<bool> { true, false };
    // In 'game, other, game, game', only package 0 keeps the game build; packages 2 and 3 each
    // lose theirs to package 0.
    QTest::newRow("three in one, one apart")
        << QStringList { "game", "other", "game", "game" } << QList<bool> { true, true, false, false };
    QTest::newRow("nested folders") << QStringList { "game", "game/sub" } << QList<bool> { true, true };
    QTest::newRow("case differs") << QStringList { "game", "Game" } << QList<bool> { true, true };
    // A package that is never installed takes no folder from the others.
    QTest::newRow("earlier one refused") << QStringList { "../game", "game" } << QList<bool> { false, true };
}

// Skipped off Linux because currentBuild only writes 'linux' there, so no package could keep a
// build.
void TestLauncherConfigurationReader::laterPackageInAnEarlierFolderGetsNoBuild()
{
    QFETCH(QStringList, folders);
    QFETCH(QList<bool>, built);
    if (TPlatform::current().os != EOperatingSystem::Linux)
        QSKIP("the builds of the fixture are for Linux");
    QJsonArray packages;
    for (int i = 0; i < folders.size(); ++i) {
        packages.append(QJsonObject { { "name", QStringLiteral("P%1").arg(i) }, { "directoryname", folders[i] },
            { "builds", QJsonArray { QJsonDocument::fromJson(currentBuild("p.json")).object() } } });
        // A warning is expected only for a package that loses its build. indexOf finds the first
        // holder of the folder, which the warning names: in 'three in one, one apart', package 3
        // names P0, not P2.
        if (i > 0 && !built[i] && folders.indexOf(folders[i]) < i)
            QTest::ignoreMessage(QtWarningMsg,
                qPrintable(QStringLiteral("Package \"P%1\" names the folder \"%2\" of the package \"P%3\" ; it is "
                                          "listed but never installed")
                               .arg(i)
                               .arg(folders[i])
                               .arg(folders.indexOf(folders[i]))));
    }
    const TLauncherConfigurationReader reader(base, QJsonDocument(QJsonObject { { "packages", packages } }).toJson());
    QCOMPARE(reader.packages.size(), std::size_t(folders.size()));
    // A failing row reports its folder name.
    for (int i = 0; i < folders.size(); ++i)
        QVERIFY2(
            (reader.packages[std::size_t(i)]->currentPlatformBuild() != nullptr) == built[i], qPrintable(folders[i]));
}

// An https address and a relative text are kept as written, while a file: or data: address is
// refused; an empty expected URL marks the refused rows.
void TestLauncherConfigurationReader::hintsAddressMustBeHttp_data()
{
    QTest::addColumn<QString>("hints");
    QTest::addColumn<QString>("url");
    QTest::newRow("https") << "https://news.example/hints.json"
                           << "https://news.example/hints.json";
    QTest::newRow("relative stays relative") << "hints.json"
                                             << "hints.json";
    QTest::newRow("local file") << "file:///etc/hostname"
                                << "";
    QTest::newRow("data") << "data:text/plain,x"
                          << "";
}

void TestLauncherConfigurationReader::hintsAddressMustBeHttp()
{
    QFETCH(QString, hints);
    QFETCH(QString, url);
    // Refused rows must print a warning starting 'Refused the URL', and the reader is still built,
    // with an empty hintsUrl.
    if (url.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Refused the URL"));
    const TLauncherConfigurationReader reader(
        base, QJsonDocument(QJsonObject { { "hints", hints } }).toJson(QJsonDocument::Compact));
    QCOMPARE(reader.hintsUrl.toString(), url);
}

// No application object is created, since the reader needs no event loop.
QTEST_APPLESS_MAIN(TestLauncherConfigurationReader)
#include "tst_launcherconfigurationreader.moc"

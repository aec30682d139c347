/*
 * Checks how a package entry of the launcher configuration is read into a TPackage with its list
 * of TPackageBuild entries, and how a build is picked for a platform. Each package is built from a
 * JSON object and a TLauncherConfigurationReader, whose base folder is where relative build
 * addresses resolve. The tests then read the public fields, call platformBuild or
 * currentPlatformBuild, and follow the package configuration attached to a build. Each data-driven
 * case pairs a _data slot that fills rows with a slot that fetches them, so each row runs as its
 * own case. TPlatform's static helpers are checked first, parsing platform texts into
 * EOperatingSystem and EArchitecture.
 */
#include "model/launcherconfigurationreader.h"
#include "model/package.h"
#include "model/packageconfigurationreader.h"

#include <QtTest>

using namespace korvane::launcher;

// Registers both enums with the meta-type system so they can be QTest columns and be read back
// with QFETCH; without it addColumn for these types does not compile.
Q_DECLARE_METATYPE(EOperatingSystem)
Q_DECLARE_METATYPE(EArchitecture)

namespace {

// Returns one reader with an empty document, built on the first call and kept for the whole run;
// its base folder is where every relative build URL below resolves, as the expected addresses
// show.
const TLauncherConfigurationReader& emptyReader()
{
    static const TLauncherConfigurationReader reader(QUrl(QStringLiteral("http://cfg.example/launcher/")), "{}");
    return reader;
}

QJsonObject object(const QByteArray& json)
{
    // Bytes that do not parse, or a top level that is not an object, give an empty object, so a
    // broken literal shows up as missing members rather than a crash.
    return QJsonDocument::fromJson(json).object();
}

// Builds the package on the heap so a test can hand its address to QSignalSpy; index defaults to
// 0, an ordinary package rather than the launcher's own index used further down.
std::unique_ptr<TPackage> package(const QByteArray& json, int index = 0)
{
    return std::make_unique<TPackage>(index, object(json), emptyReader());
}

// The platform most rows ask for; a build fits it only when both its os and architecture texts
// read as these values.
const TPlatform linux64 { EOperatingSystem::Linux, EArchitecture::X86_64 };

} // namespace

// Test slots for TPackage; each foo_data slot supplies the rows that the slot of the same name
// runs.
class TestPackage : public QObject
{
    Q_OBJECT

private slots:
    void architectureOfTheProgram_data();
    void architectureOfTheProgram();
    void operatingSystemOfTheMachine_data();
    void operatingSystemOfTheMachine();

    void readsThePackageObject();
    void defaultsForMissingAndMistypedMembers();
    void buildUrls_data();
    void buildUrls();
    void estimatedEnd_data();
    void estimatedEnd();

    void choosesTheFirstFittingBuild_data();
    void choosesTheFirstFittingBuild();
    void unsafeDirectoryNameGivesNoBuild_data();
    void unsafeDirectoryNameGivesNoBuild();
    void packageConfigurationFollowsTheCurrentBuild();
    void statusChangeIsSignalledOnce();
};

void TestPackage::architectureOfTheProgram_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<EArchitecture>("expected");
    QTest::newRow("x86_64") << "x86_64" << EArchitecture::X86_64;
    QTest::newRow("i386") << "i386" << EArchitecture::I386;
    // Architecture texts are matched exactly: only the listed lower-case names are known, so a
    // capitalised name or an unsupported architecture reads as Unknown.
    QTest::newRow("compared exactly") << "X86_64" << EArchitecture::Unknown;
    QTest::newRow("arm64") << "arm64" << EArchitecture::Unknown;
}

void TestPackage::architectureOfTheProgram()
{
    QFETCH(QString, text);
    QFETCH(EArchitecture, expected);
    QCOMPARE(TPlatform::architectureFromBuildCpu(text), expected);
}

void TestPackage::operatingSystemOfTheMachine_data()
{
    QTest::addColumn<QString>("productType");
    QTest::addColumn<QString>("kernelType");
    QTest::addColumn<EOperatingSystem>("expected");
    QTest::newRow("debian") << "debian"
                            << "linux" << EOperatingSystem::Linux;
    QTest::newRow("windows") << "windows"
                             << "winnt" << EOperatingSystem::Windows;
    QTest::newRow("osx") << "osx"
                         << "darwin" << EOperatingSystem::MacOS;
    // Both the osx and darwin product types with a darwin kernel give MacOS; a kernel text in
    // other case, or a system outside the three, gives Unknown.
    QTest::newRow("darwin") << "darwin"
                            << "darwin" << EOperatingSystem::MacOS;
    QTest::newRow("kernel compared exactly") << "unknown"
                                             << "Linux" << EOperatingSystem::Unknown;
    QTest::newRow("freebsd") << "freebsd"
                             << "freebsd" << EOperatingSystem::Unknown;
}

void TestPackage::operatingSystemOfTheMachine()
{
    QFETCH(QString, productType);
    QFETCH(QString, kernelType);
    QFETCH(EOperatingSystem, expected);
    QCOMPARE(TPlatform::operatingSystemFrom(productType, kernelType), expected);
}

void TestPackage::readsThePackageObject()
{
    // Index 3 shows the constructor stores whatever position it is given; the second builds entry
    // is a string, not an object, yet it still becomes a build.
    const auto p = package(R"({"name": "Korvane", "directoryname": "korvane", "installautomatically": true,
        "logolinktarget": "https://korvane.example/news?id=1",
        "maintenance": {"active": true, "estimatedEnd": "2026-12-10T12:00:00Z"},
        "builds": [{"os": "linux", "architecture": "x86_64", "url": "linux/package.json",
                    "assetsurl": "linux/assets.json"}, "not an object"]})",
        3);
    QCOMPARE(p->index, 3);
    QCOMPARE(p->name, QStringLiteral("Korvane"));
    QCOMPARE(p->directoryName, QStringLiteral("korvane"));
    QCOMPARE(p->logoLinkTarget, QUrl(QStringLiteral("https://korvane.example/news?id=1")));
    QVERIFY(p->installAutomatically);
    QVERIFY(p->maintenanceActive);
    QVERIFY(p->maintenanceEstimatedEnd.isValid());
    // None of these status fields is in the document; a freshly read package starts not up to
    // date, not the default client and with an unknown local status.
    QVERIFY(!p->isUpToDate);
    QVERIFY(!p->isDefaultClient);
    QCOMPARE(p->localStatus, ELocalPackageStatus::Unknown);

    QCOMPARE(p->builds.size(), std::size_t(2));
    const TPackageBuild* build = p->builds[0];
    QCOMPARE(build->os, EOperatingSystem::Linux);
    QCOMPARE(build->architecture, EArchitecture::X86_64);
    // A relative build URL is joined to the reader's base folder, so the result is that folder
    // followed by the written path.
    QCOMPARE(build->url, QUrl(QStringLiteral("http://cfg.example/launcher/linux/package.json")));
    QCOMPARE(build->assetsUrl, QUrl(QStringLiteral("http://cfg.example/launcher/linux/assets.json")));
    // No package configuration is attached until setConfiguration is called on the build.
    QVERIFY(build->configuration == nullptr);
    // The non-object entry reads with every member missing: its os is Unknown, and a missing URL
    // resolves to the bare base folder, as the buildUrls rows also show.
    QCOMPARE(p->builds[1]->os, EOperatingSystem::Unknown);
    QCOMPARE(p->builds[1]->url, QUrl(QStringLiteral("http://cfg.example/launcher/")));
}

void TestPackage::defaultsForMissingAndMistypedMembers()
{
    // Every member has the wrong JSON type, and each falls back to its empty or false value rather
    // than being converted, so the text true does not switch on automatic installation and 1 does
    // not mark maintenance active.
    const auto p = package(R"({"name": 5, "directoryname": ["x"], "installautomatically": "true",
        "logolinktarget": 12, "maintenance": {"active": 1}, "builds": {"os": "linux"}})");
    QVERIFY(p->name.isEmpty());
    QVERIFY(p->directoryName.isEmpty());
    QVERIFY(p->logoLinkTarget.isEmpty());
    QVERIFY(!p->installAutomatically);
    QVERIFY(!p->maintenanceActive);
    QVERIFY(!p->maintenanceEstimatedEnd.isValid());
    // A builds member that is an object instead of an array yields no builds at all, so
    // platformBuild and packageConfiguration both give nullptr.
    QVERIFY(p->builds.empty());
    QVERIFY(p->platformBuild(linux64) == nullptr);
    QVERIFY(p->packageConfiguration() == nullptr);

    // An empty document reaches the same defaults.
    const auto empty = package("{}");
    QVERIFY(empty->logoLinkTarget.isEmpty());
    QVERIFY(empty->builds.empty());
}

void TestPackage::buildUrls_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QByteArray>("build");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("assetsUrl");

    // A missing assetsurl stays empty, whereas a missing url gives the folder, as the next rows
    // show.
    QTest::newRow("relative") << "http://h/c/" << QByteArray(R"({"url": "p/package.json"})")
                              << "http://h/c/p/package.json"
                              << "";
    QTest::newRow("absolute") << "http://h/c/" << QByteArray(R"({"url": "https://o/p.json?k=1"})")
                              << "https://o/p.json?k=1"
                              << "";
    // A query on the base is dropped when the folder is formed, so it does not reach the build
    // URLs.
    QTest::newRow("missing url gives the folder without query")
        << "http://h/c/?nocache=3" << QByteArray("{}") << "http://h/c/"
        << "";
    // An assetsurl that is not a string resolves to the folder, unlike a missing assetsurl, which
    // stays empty.
    QTest::newRow("assets url of another type gives the folder")
        << "http://h/c/" << QByteArray(R"({"url": "p", "assetsurl": 4})") << "http://h/c/p"
        << "http://h/c/";
    // A base on the local disk is allowed, and a relative URL stays on it.
    QTest::newRow("local cache folder") << "file:///home/u/.local/share/k/" << QByteArray(R"({"url": "p.json"})")
                                        << "file:///home/u/.local/share/k/p.json"
                                        << "";
    // Only http and https are fetched for a downloaded document; a refused address stays empty.
    QTest::newRow("local file refused") << "http://h/c/"
                                        << QByteArray(R"({"url": "file:///etc/p.json", "assetsurl": "a.json"})") << ""
                                        << "http://h/c/a.json";
    QTest::newRow("local asset file refused")
        << "http://h/c/" << QByteArray(R"({"url": "p.json", "assetsurl": "file:///etc/a.json"})") << "http://h/c/p.json"
        << "";
}

void TestPackage::buildUrls()
{
    QFETCH(QString, base);
    QFETCH(QByteArray, build);
    QFETCH(QString, url);
    QFETCH(QString, assetsUrl);

    const TLauncherConfigurationReader reader(QUrl(base), "{}");
    // Only rows whose build text names a file URL expect the refusal warning; ignoreMessage also
    // fails the test if that warning is not emitted.
    if (build.contains("file:"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Refused the URL \"file:"));
    // The build object is spliced into a one-element array by byte concatenation, so each row
    // supplies exactly one build.
    const TPackage p(0, object("{\"builds\": [" + build + "]}"), reader);
    QCOMPARE(p.builds.size(), std::size_t(1));
    QCOMPARE(p.builds[0]->url.toString(), url);
    QCOMPARE(p.builds[0]->assetsUrl.toString(), assetsUrl);
}

void TestPackage::estimatedEnd_data()
{
    QTest::addColumn<QByteArray>("maintenance");
    QTest::addColumn<QDateTime>("expected");

    QTest::newRow("UTC designator") << QByteArray(R"({"estimatedEnd": "2026-12-10T12:30:00Z"})")
                                    << QDateTime(QDate(2026, 12, 10), QTime(12, 30), Qt::UTC);
    // Only an ISO 8601 text under the exact key estimatedEnd is read, and an offset is honoured: a
    // time two hours ahead written with +02:00 is the same instant in UTC.
    QTest::newRow("offset") << QByteArray(R"({"estimatedEnd": "2026-12-10T14:30:00+02:00"})")
                            << QDateTime(QDate(2026, 12, 10), QTime(12, 30), Qt::UTC);
    // A number, an unparsable text or a key in another case leaves the end time invalid.
    QTest::newRow("number") << QByteArray(R"({"estimatedEnd": 1765369800})") << QDateTime();
    QTest::newRow("unparsable") << QByteArray(R"({"estimatedEnd": "tomorrow"})") << QDateTime();
    QTest::newRow("key in lower case") << QByteArray(R"({"estimatedend": "2026-12-10T12:30:00Z"})") << QDateTime();
}

void TestPackage::estimatedEnd()
{
    QFETCH(QByteArray, maintenance);
    QFETCH(QDateTime, expected);
    const auto p = package("{\"maintenance\": " + maintenance + "}");
    // Validity is compared first because an invalid QDateTime carries no instant; the instant is
    // then compared in UTC so the offset row matches.
    QCOMPARE(p->maintenanceEstimatedEnd.isValid(), expected.isValid());
    if (expected.isValid())
        QCOMPARE(p->maintenanceEstimatedEnd.toUTC(), expected);
}

void TestPackage::choosesTheFirstFittingBuild_data()
{
    QTest::addColumn<QByteArray>("builds");
    QTest::addColumn<EOperatingSystem>("os");
    QTest::addColumn<EArchitecture>("architecture");
    QTest::addColumn<QString>("expectedUrl");

    // Two builds fit the same platform; the one listed first wins, so document order decides.
    const QByteArray twoLinux = R"([{"os": "linux", "architecture": "x86_64", "url": "A"},
                                    {"os": "linux", "architecture": "x86_64", "url": "B"}])";
    QTest::newRow("first of two") << twoLinux << EOperatingSystem::Linux << EArchitecture::X86_64 << "A";
    // Build values are compared without regard to case, unlike the architecture helper above,
    // while key names must be exact, as the capital-key row shows.
    QTest::newRow("mixed case texts") << QByteArray(R"([{"os": "LiNuX", "architecture": "X86_64", "url": "A"}])")
                                      << EOperatingSystem::Linux << EArchitecture::X86_64 << "A";
    QTest::newRow("other systems skipped") << QByteArray(R"([{"os": "windows", "architecture": "x86_64", "url": "W"},
                          {"os": "linux", "architecture": "i386", "url": "L32"},
                          {"os": "linux", "architecture": "x86_64", "url": "L64"}])")
                                           << EOperatingSystem::Linux << EArchitecture::X86_64 << "L64";
    QTest::newRow("no fitting build") << QByteArray(R"([{"os": "macos", "architecture": "x86_64", "url": "M"}])")
                                      << EOperatingSystem::Linux << EArchitecture::X86_64 << "";
    QTest::newRow("capital key is not read") << QByteArray(R"([{"OS": "linux", "architecture": "x86_64", "url": "A"}])")
                                             << EOperatingSystem::Linux << EArchitecture::X86_64 << "";
    // The text osx is not a recognised system for a build, so it reads as Unknown and fits only a
    // platform whose system is also Unknown, never MacOS.
    QTest::newRow("osx fits only an unrecognised system")
        << QByteArray(R"([{"os": "osx", "architecture": "x86_64", "url": "X"}])") << EOperatingSystem::Unknown
        << EArchitecture::X86_64 << "X";
    QTest::newRow("osx does not fit macos") << QByteArray(R"([{"os": "osx", "architecture": "x86_64", "url": "X"}])")
                                            << EOperatingSystem::MacOS << EArchitecture::X86_64 << "";
}

void TestPackage::choosesTheFirstFittingBuild()
{
    QFETCH(QByteArray, builds);
    QFETCH(EOperatingSystem, os);
    QFETCH(EArchitecture, architecture);
    QFETCH(QString, expectedUrl);

    // A directory name is supplied because a package with an empty or unsafe one gives no build,
    // as the next test shows.
    const auto p = package("{\"directoryname\": \"game\", \"builds\": " + builds + "}");
    const TPackageBuild* build = p->platformBuild(TPlatform { os, architecture });
    if (expectedUrl.isEmpty()) {
        QVERIFY(build == nullptr);
    } else {
        QVERIFY(build != nullptr);
        // Each build's URL is its letter resolved against the base, so the last path segment
        // identifies which build was chosen.
        QCOMPARE(build->url.fileName(), expectedUrl);
    }
}

void TestPackage::unsafeDirectoryNameGivesNoBuild_data()
{
    QTest::addColumn<QString>("directoryName");
    QTest::addColumn<bool>("hasBuild");

    QTest::newRow("plain") << "korvane" << true;
    QTest::newRow("nested") << "games/korvane" << true;
    // A name must be relative, with every component a real name: empty, absolute, dot or dot-dot
    // components, a trailing slash or an empty component between slashes all refuse it, while a
    // nested path is accepted.
    QTest::newRow("empty") << "" << false;
    QTest::newRow("absolute") << "/home/user" << false;
    QTest::newRow("parent") << ".." << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("climbs out") << "korvane/../.." << false;
    QTest::newRow("trailing slash") << "korvane/" << false;
    QTest::newRow("empty component") << "a//b" << false;
}

void TestPackage::unsafeDirectoryNameGivesNoBuild()
{
    QFETCH(QString, directoryName);
    QFETCH(bool, hasBuild);

    QJsonObject json = object(R"({"builds": [{"os": "linux", "architecture": "x86_64", "url": "p.json"}]})");
    json.insert("directoryname", directoryName);
    const TPackage game(0, json, emptyReader());
    // An unsafe name does not stop the build from being read; it only makes platformBuild refuse
    // to return it, and hasContainedDirectoryName gives the same answer.
    QCOMPARE(game.platformBuild(linux64) != nullptr, hasBuild);
    QCOMPARE(game.hasContainedDirectoryName(), hasBuild);
    QCOMPARE(game.builds.size(), std::size_t(1));

    // The launcher's own package installs into the application folder; its folder name is never used.
    const TPackage launcher(TPackage::launcherPackageIndex, json, emptyReader());
    // Even in the rows whose name is refused, the launcher's index still yields the build.
    QVERIFY(launcher.platformBuild(linux64) != nullptr);
}

void TestPackage::packageConfigurationFollowsTheCurrentBuild()
{
    // The single build is described from the platform the test runs on: when that is Linux or
    // x86_64 the texts name it, otherwise an unrecognised text is written.
    const TPlatform here = TPlatform::current();
    QJsonObject build;
    build.insert("os", here.os == EOperatingSystem::Linux ? "linux" : "unrecognised");
    build.insert("architecture", here.architecture == EArchitecture::X86_64 ? "x86_64" : "unrecognised");
    QJsonObject json { { "directoryname", "game" }, { "builds", QJsonArray { build } } };
    const TPackage p(0, json, emptyReader());

    // currentPlatformBuild looks the build up for TPlatform::current() and returns a non-const
    // pointer even from a const package, so a configuration can be attached to it.
    TPackageBuild* current = p.currentPlatformBuild();
    QVERIFY(current != nullptr);
    QVERIFY(p.packageConfiguration() == nullptr);

    auto* first = new TPackageConfigurationReader("{\"version\": \"1\"}", QByteArray(), QUrl(), QUrl());
    current->setConfiguration(first);
    // packageConfiguration reads through to the current build's configuration, so a newly attached
    // reader is seen at once without touching the package.
    QCOMPARE(p.packageConfiguration(), first);
    auto* second = new TPackageConfigurationReader("{\"version\": \"2\"}", QByteArray(), QUrl(), QUrl());
    // A second call replaces the first reader; reading its version shows the newer one is
    // returned.
    current->setConfiguration(second);
    QCOMPARE(p.packageConfiguration()->version, QStringLiteral("2"));
}

void TestPackage::statusChangeIsSignalledOnce()
{
    const auto p = package("{}");
    QSignalSpy spy(p.get(), &TPackage::localPackageStatusChanged);
    p->setLocalStatus(ELocalPackageStatus::PartiallyInstalled);
    // Setting the same status again must not emit, so only the first call and the later different
    // value are counted.
    p->setLocalStatus(ELocalPackageStatus::PartiallyInstalled);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(p->localStatus, ELocalPackageStatus::PartiallyInstalled);
    p->setLocalStatus(ELocalPackageStatus::UpToDate);
    QCOMPARE(spy.count(), 2);
}

// Runs the slots without creating an application object; none of these checks needs an event loop.
QTEST_APPLESS_MAIN(TestPackage)
#include "tst_package.moc"

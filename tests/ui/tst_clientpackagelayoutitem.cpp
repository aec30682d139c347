/*
 * Tests the row widget that shows one package: its action button and logo for each local status,
 * the name and version label with the download size, and its context actions and signals. It also
 * covers the shared auto-launch preference, progress texts during an installation and the
 * maintenance countdown. Rows are built by makePackage and hosted by TRowFixture.
 * TPrefixTranslator returns each id behind a prefix, so a text shows which catalogue produced it.
 * init installs a fresh "en:" translator and clears the stored preferences before every test, and
 * cleanup removes that translator again. main moves the home and configuration folders to a
 * temporary directory before QApplication exists, and registers std::shared_ptr<TPackage> so
 * signal spies can hold the package.
 */
#include "installation/packagefiledownloader.h"
#include "installation/packageinstallation.h"
#include "model/launcherconfigurationreader.h"
#include "model/launcherconstants.h"
#include "model/launcherfilesystemhelper.h"
#include "model/package.h"
#include "model/packageconfigurationreader.h"
#include "support/showntext.h"
#include "ui/clientpackagelayoutitem.h"
#include "ui/qcontextpushbutton.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QProgressBar>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

using namespace korvane::launcher;

namespace {

// Texts of the ids with a language prefix, and a catalogue text with its argument for the countdown, so
// that a switch of language is seen and no id is used with a missing argument.
class TPrefixTranslator : public QTranslator
{
public:
    // The prefix is taken by value and moved into the member, so a temporary string is not copied
    // twice.
    explicit TPrefixTranslator(QString Prefix)
        : prefix(std::move(Prefix))
    { }
    // No file is ever loaded into this translator, so it reports itself as holding texts rather
    // than as empty.
    bool isEmpty() const override { return false; }
    // Context, disambiguation and plural count are ignored; the source text is the id, so
    // "launcher.status.error" with prefix "en:" comes back as "en:launcher.status.error".
    QString translate(const char*, const char* sourceText, const char*, int) const override
    {
        const QString id = QString::fromLatin1(sourceText);
        // This one id gets a real %1 place, so the row's argument is filled in; an hour left shows
        // as "en:ends in 1h 00m" in maintenanceCountdown.
        if (id == QLatin1String("launcher.maintenance.estimated_end"))
            return prefix + QStringLiteral("ends in %1");
        return prefix + id;
    }

private:
    // Put in front of every returned text; tests compare against it, so a switch from "en:" to
    // "de:" shows whether a text was drawn again.
    QString prefix;
};

// A single static reader with an empty JSON object serves every package, so the reference handed
// to each package stays valid for the whole run.
const TLauncherConfigurationReader& emptyReader()
{
    static const TLauncherConfigurationReader reader(QUrl(QStringLiteral("http://cfg.example/launcher/")), "{}");
    return reader;
}

// A package with a Linux x86-64 build whose configuration has files of the given packed sizes.
std::shared_ptr<TPackage> makePackage(ELocalPackageStatus status, const std::vector<quint64>& packedSizes = { 1000 },
    const QString& version = QStringLiteral("P7 A2"), const QString& logoLink = QString())
{
    // The package has exactly one build, for linux on x86_64, with a relative configuration url.
    QJsonObject object { { QStringLiteral("name"), QStringLiteral("Korvane") },
        { QStringLiteral("directoryname"), QStringLiteral("korvane") },
        { QStringLiteral("builds"),
            QJsonArray { QJsonObject { { QStringLiteral("os"), QStringLiteral("linux") },
                { QStringLiteral("architecture"), QStringLiteral("x86_64") },
                { QStringLiteral("url"), QStringLiteral("korvane/package.json") } } } } };
    // The logo link is added only when a caller gives one, so default packages have a plain logo.
    if (!logoLink.isEmpty())
        object.insert(QStringLiteral("logolinktarget"), logoLink);
    auto package = std::make_shared<TPackage>(3, object, emptyReader());
    // Allocated on the heap because it is handed to the build below; when there is no build it is
    // deleted here instead.
    auto* configuration = new TPackageConfigurationReader;
    configuration->valid = true;
    configuration->version = version;
    for (quint64 size : packedSizes) {
        TFileInPackage file;
        // Names run file0, file1 and so on, taken from the count of files already added.
        file.localFile = QStringLiteral("file%1").arg(configuration->files.size());
        // Only the packed size is set; the status label sums these, e.g. { 1073741000, 824 } adds
        // up to 1073741824.
        file.wholeFile.packedSize = size;
        configuration->files.push_back(file);
    }
    // When the package offers no current platform build, the configuration is not attached and the
    // row sees none.
    if (package->currentPlatformBuild())
        package->currentPlatformBuild()->setConfiguration(configuration);
    else
        delete configuration;
    package->localStatus = status;
    return package;
}

// A row placed in a widget, as the window's grid holds it.
struct TRowFixture
{
    // The grid is installed on host, and adding the row to it hands the row to the layout, so it
    // goes away with host.
    explicit TRowFixture(std::shared_ptr<TPackage> Package, bool showNames = true)
        : package(std::move(Package))
    {
        auto* grid = new QGridLayout(&host);
        row = new TClientPackageLayoutItem(package, showNames);
        grid->addLayout(row, 0, 0);
    }

    // Declared before host, so it is destroyed after the widget tree that holds the row.
    std::shared_ptr<TPackage> package;
    QWidget host;
    // Not owned: the grid of host holds the row.
    TClientPackageLayoutItem* row = nullptr;
};

// Only the sample count and the average are set, which is what the rate is derived from.
TProgressStatistics statistics(std::uint64_t samples, double average)
{
    TProgressStatistics result;
    result.sampleCount = samples;
    result.average = average;
    return result;
}

// The texts of the context menu's actions, in menu order, so tests can compare the whole menu at
// once.
QStringList actionTexts(const QContextPushButton* button)
{
    QStringList texts;
    for (const QAction* action : button->contextMenu->actions())
        texts << action->text();
    return texts;
}

} // namespace

// Declared so the status can be held in a QVariant; the data rows themselves store plain ints and
// cast them.
Q_DECLARE_METATYPE(ELocalPackageStatus)

class TestClientPackageLayoutItem : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void statusTable_data();
    void statusTable();
    void logoFollowsStatusAndConfiguration();
    void logoLinkOnlyForWebAddresses();
    void statusChangeRedrawsRow();
    void nameAndVersion_data();
    void nameAndVersion();
    void nameReadsNoFile();
    void configurationTextsShownAsWritten_data();
    void configurationTextsShownAsWritten();
    void clicksAndContextActions();
    void autoLaunchPreferenceIsShared();

    void phaseProgress_data();
    void phaseProgress();
    void downloadProgress_data();
    void downloadProgress();
    void speedAndRemainingTexts_data();
    void speedAndRemainingTexts();
    void followsInstallationUntilFinished();

    void countdownText_data();
    void countdownText();
    void maintenanceCountdown();
    void maintenanceWithoutFutureEnd();

private:
    // Made anew for each test in init, so a test that switched language leaves nothing behind.
    std::unique_ptr<TPrefixTranslator> translator;
};

void TestClientPackageLayoutItem::init()
{
    translator = std::make_unique<TPrefixTranslator>(QStringLiteral("en:"));
    QCoreApplication::installTranslator(translator.get());
    // The stored preferences go before each test, so the auto-launch box starts from its default.
    QSettings(preferencesOrganisation, preferencesApplication).clear();
}

void TestClientPackageLayoutItem::cleanup()
{
    // Removed before it is destroyed, so the application never keeps a pointer to a deleted
    // translator.
    QCoreApplication::removeTranslator(translator.get());
    translator.reset();
}

void TestClientPackageLayoutItem::statusTable_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<QStringList>("actions");

    const QStringList none;
    const QStringList upToDate { QStringLiteral("en:launcher.action.verify"),
        QStringLiteral("en:launcher.action.uninstall") };
    // Statuses 2 and 3 look alike, and 9, a value outside the listed ones, is drawn like 4; only
    // those two rows offer verify and uninstall. Status 0 has no icon, so the style names
    // "Icon_.png".
    QTest::newRow("0 not evaluated") << 0 << "Red"
                                     << ""
                                     << "en:launcher.status.error" << none;
    QTest::newRow("1 not installed") << 1 << "Blue"
                                     << "Download"
                                     << "en:launcher.status.click_to_download" << none;
    QTest::newRow("2 partial") << 2 << "Orange"
                               << "Update"
                               << "en:launcher.status.update_available" << none;
    QTest::newRow("3 update") << 3 << "Orange"
                              << "Update"
                              << "en:launcher.status.update_available" << none;
    QTest::newRow("4 up to date") << 4 << "Green"
                                  << "Play"
                                  << "en:launcher.status.ready_to_play" << upToDate;
    QTest::newRow("9 other value") << 9 << "Green"
                                   << "Play"
                                   << "en:launcher.status.ready_to_play" << upToDate;
}

void TestClientPackageLayoutItem::statusTable()
{
    QFETCH(int, status);
    QFETCH(QString, colour);
    QFETCH(QString, icon);
    QFETCH(QString, tooltip);
    QFETCH(QStringList, actions);

    // The int column is cast to the enum, which is how the out-of-range value 9 reaches the row.
    TRowFixture fixture(makePackage(ELocalPackageStatus(status)));
    const QContextPushButton* button = fixture.row->getActionButton();
    QCOMPARE(button->toolTip(), tooltip);
    // The button is fixed at 98 by 40: size, minimum and maximum all agree.
    QCOMPARE(button->size(), QSize(98, 40));
    QCOMPARE(button->minimumSize(), QSize(98, 40));
    QCOMPARE(button->maximumSize(), QSize(98, 40));
    const QString style = button->styleSheet();
    // Each of the three button states has its own background, named by colour and state, e.g.
    // "Button_Blue_hover".
    for (const char* state : { "idle", "hover", "pressed" }) {
        QVERIFY2(style.contains(QStringLiteral(":/images/launcher/Button_%1_%2.png").arg(colour, QLatin1String(state))),
            qPrintable(style));
    }
    QVERIFY2(style.contains(QStringLiteral("image: url(:/images/launcher/Icon_%1.png)").arg(icon)), qPrintable(style));
    QCOMPARE(actionTexts(button), actions);
    // The progress bar takes the button's size and stays hidden until an installation starts.
    QCOMPARE(fixture.row->getProgressBar()->size(), QSize(98, 40));
    QVERIFY(fixture.row->getProgressBar()->isHidden());
    QVERIFY(!button->isHidden());
}

void TestClientPackageLayoutItem::logoFollowsStatusAndConfiguration()
{
    // Any status other than up to date gives the "_disabled" picture; the variant and the
    // generation pick the base name.
    TPackageConfigurationReader configuration;
    QCOMPARE(TClientPackageLayoutItem::logoPath(&configuration, ELocalPackageStatus::UpToDate),
        QStringLiteral(":/images/launcher/KorvaneLogo_QT.png"));
    QCOMPARE(TClientPackageLayoutItem::logoPath(&configuration, ELocalPackageStatus::UpdateAvailable),
        QStringLiteral(":/images/launcher/KorvaneLogo_QT_disabled.png"));
    configuration.variant = EPackageVariant::Beta;
    QCOMPARE(TClientPackageLayoutItem::logoPath(&configuration, ELocalPackageStatus::UpToDate),
        QStringLiteral(":/images/launcher/KorvaneLogo_Beta.png"));
    // The variant is still Beta here, yet the result is Classic, so the first generation wins over
    // the variant.
    configuration.generation = EPackageGeneration::First;
    QCOMPARE(TClientPackageLayoutItem::logoPath(&configuration, ELocalPackageStatus::NotInstalled),
        QStringLiteral(":/images/launcher/KorvaneLogo_Classic_disabled.png"));
    // A package that lost its configuration shows the regular logo instead of failing.
    QCOMPARE(TClientPackageLayoutItem::logoPath(nullptr, ELocalPackageStatus::UpToDate),
        QStringLiteral(":/images/launcher/KorvaneLogo_QT.png"));

    TRowFixture fixture(makePackage(ELocalPackageStatus::UpToDate));
    QLabel* logo = fixture.row->getLogoLabel();
    // The logo is 196 by 152, and its tooltip is the package name.
    QCOMPARE(logo->size(), QSize(196, 152));
    QCOMPARE(logo->toolTip(), QStringLiteral("Korvane"));
    QVERIFY(logo->styleSheet().contains(QStringLiteral("image: url(:/images/launcher/KorvaneLogo_QT.png)")));
    // With the configuration gone, the status change still redraws the logo, and the status label
    // turns empty.
    fixture.package->currentPlatformBuild()->setConfiguration(nullptr);
    fixture.package->setLocalStatus(ELocalPackageStatus::NotInstalled);
    QVERIFY(logo->styleSheet().contains(QStringLiteral("KorvaneLogo_QT_disabled.png")));
    QCOMPARE(fixture.row->getStatusLabel()->text(), QString());
}

void TestClientPackageLayoutItem::logoLinkOnlyForWebAddresses()
{
    // The link carries & and double quotes in its query, to check that they cannot break out of
    // the anchor.
    TRowFixture web(makePackage(ELocalPackageStatus::UpToDate, { 1 }, QStringLiteral("1"),
        QStringLiteral("https://korvane.example/news?a=1&b=\"2\"")));
    QLabel* logo = web.row->getLogoLabel();
    QCOMPARE(logo->textFormat(), Qt::RichText);
    QVERIFY(logo->openExternalLinks());
    // The & becomes &amp; and each quote becomes %22, and the logo picture sits inside the anchor.
    QVERIFY2(logo->text().startsWith(QStringLiteral("<a href=\"https://korvane.example/news?a=1&amp;b=%222%22\">"
                                                    "<img src=\":/images/launcher/KorvaneLogo_QT.png\"/></a>")),
        qPrintable(logo->text()));

    // A configuration must not turn the logo into a launcher of local files.
    TRowFixture local(makePackage(
        ELocalPackageStatus::UpToDate, { 1 }, QStringLiteral("1"), QStringLiteral("file:///usr/bin/xterm")));
    // A file address gives the label no rich text at all; the logo stays a style-sheet picture
    // without a link.
    QCOMPARE(local.row->getLogoLabel()->text(), QString());
    QVERIFY(local.row->getLogoLabel()->styleSheet().contains(QStringLiteral("KorvaneLogo_QT.png")));
}

void TestClientPackageLayoutItem::statusChangeRedrawsRow()
{
    // 2000000 packed bytes are shown as "(2 MB)" while the package is not installed.
    TRowFixture fixture(makePackage(ELocalPackageStatus::NotInstalled, { 2000000 }));
    QContextPushButton* button = fixture.row->getActionButton();
    QCOMPARE(fixture.row->getStatusLabel()->text(), QStringLiteral("P7 A2 (2 MB)"));
    QVERIFY(button->styleSheet().contains(QStringLiteral("Button_Blue_idle")));

    // setLocalStatus alone redraws the button, its menu, the status label and the logo.
    fixture.package->setLocalStatus(ELocalPackageStatus::UpToDate);
    QVERIFY(button->styleSheet().contains(QStringLiteral("Button_Green_idle")));
    QCOMPARE(actionTexts(button).size(), 2);
    QCOMPARE(fixture.row->getStatusLabel()->text(), QStringLiteral("P7 A2"));
    QVERIFY(fixture.row->getLogoLabel()->styleSheet().contains(QStringLiteral("KorvaneLogo_QT.png")));

    // Moving to update available empties the menu that up to date had filled.
    fixture.package->setLocalStatus(ELocalPackageStatus::UpdateAvailable);
    QVERIFY(button->styleSheet().contains(QStringLiteral("Button_Orange_idle")));
    QVERIFY(actionTexts(button).isEmpty());
}

void TestClientPackageLayoutItem::nameAndVersion_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("version");
    QTest::addColumn<std::vector<quint64>>("sizes");
    QTest::addColumn<QString>("expected");

    // Sizes are shown in decimal units: 1073741824 bytes, exactly 2^30, stays in MB as 1074, while
    // one byte more switches to GB as 1.1. 400000 rounds down to "0 MB", and a zero sum or the
    // statuses 0 and 4 show no size at all.
    QTest::newRow("exactly 2^30 in MB") << 1 << "P1 A0" << std::vector<quint64> { 1073741000, 824 }
                                        << "P1 A0 (1074 MB)";
    QTest::newRow("one byte more in GB") << 3 << "P1 A0" << std::vector<quint64> { 1073741825 } << "P1 A0 (1.1 GB)";
    QTest::newRow("partial, small") << 2 << "P1 A0" << std::vector<quint64> { 400000 } << "P1 A0 (0 MB)";
    QTest::newRow("up to date: version only") << 4 << "P1 A0" << std::vector<quint64> { 5000000 } << "P1 A0";
    QTest::newRow("not evaluated: version only") << 0 << "P1 A0" << std::vector<quint64> { 5000000 } << "P1 A0";
    QTest::newRow("nothing to download") << 1 << "P1 A0" << std::vector<quint64> { 0, 0 } << "P1 A0";
    // An empty version is shown as "?".
    QTest::newRow("empty version") << 1 << "" << std::vector<quint64> { 3000000 } << "? (3 MB)";
}

void TestClientPackageLayoutItem::nameAndVersion()
{
    QFETCH(int, status);
    QFETCH(QString, version);
    QFETCH(std::vector<quint64>, sizes);
    QFETCH(QString, expected);

    // The named row shows the package name; the row built without names has no name label, yet the
    // same status text.
    TRowFixture fixture(makePackage(ELocalPackageStatus(status), sizes, version));
    QCOMPARE(fixture.row->getStatusLabel()->text(), expected);
    QCOMPARE(fixture.row->getNameLabel()->text(), QStringLiteral("Korvane"));

    TRowFixture nameless(makePackage(ELocalPackageStatus(status), sizes, version), false);
    QVERIFY(!nameless.row->getNameLabel());
    QCOMPARE(nameless.row->getStatusLabel()->text(), expected);
}

void TestClientPackageLayoutItem::nameReadsNoFile()
{
    // The name comes from the configuration server: it is shown as written, and a picture it names is
    // never read from the disk.
    QTemporaryDir folder;
    // A real 400 by 300 picture is written to disk; had the label loaded it, its size hint would
    // be at least 300 high.
    const QString picture = folder.filePath(QStringLiteral("local.png"));
    QImage image(400, 300, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QVERIFY(image.save(picture));
    auto package = makePackage(ELocalPackageStatus::NotInstalled);
    package->name = QStringLiteral("<img src=\"%1\">Korvane").arg(picture);
    TRowFixture fixture(package);
    // The label holds the name unchanged, markup and all.
    QCOMPARE(fixture.row->getNameLabel()->text(), package->name);
    QVERIFY2(fixture.row->getNameLabel()->sizeHint().height() < 100,
        qPrintable(QString::number(fixture.row->getNameLabel()->sizeHint().height())));
}

void TestClientPackageLayoutItem::configurationTextsShownAsWritten_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("logoLink");

    // The markup names a picture that does not exist, and the entity row adds escaped brackets and
    // a double space.
    const QString markup = QStringLiteral("<b>x</b><img src=\"/no/such/picture.png\">");
    QTest::newRow("markup in name") << markup << QStringLiteral("P7 A2") << QString();
    QTest::newRow("markup in name, linked logo")
        << markup << QStringLiteral("P7 A2") << QStringLiteral("https://korvane.example/");
    QTest::newRow("markup in version") << QStringLiteral("Korvane") << markup << QString();
    QTest::newRow("entity") << QStringLiteral("A &lt;b&gt;  B") << QStringLiteral("&lt;1&gt;") << QString();
}

void TestClientPackageLayoutItem::configurationTextsShownAsWritten()
{
    QFETCH(QString, name);
    QFETCH(QString, version);
    QFETCH(QString, logoLink);
    // Name and version come from the configuration server; as markup they could make Qt read a local file.
    auto package = makePackage(ELocalPackageStatus::UpdateAvailable, { 2000000 }, version, logoLink);
    package->name = name;
    TRowFixture fixture(package);

    using korvane::test::shownText;
    // Each text is compared through shownText with its label's format, and must come out exactly
    // as the configuration wrote it.
    QLabel* nameLabel = fixture.row->getNameLabel();
    QLabel* statusLabel = fixture.row->getStatusLabel();
    QCOMPARE(shownText(nameLabel->text(), nameLabel->textFormat()), name);
    QCOMPARE(shownText(fixture.row->getLogoLabel()->toolTip()), name);
    // The version is followed by " (2 MB)", from the 2000000 packed bytes given to makePackage.
    QCOMPARE(shownText(statusLabel->text(), statusLabel->textFormat()), version + QStringLiteral(" (2 MB)"));
}

void TestClientPackageLayoutItem::clicksAndContextActions()
{
    TRowFixture fixture(makePackage(ELocalPackageStatus::UpToDate));
    // The spies can hold std::shared_ptr<TPackage> arguments only because main registered that
    // type.
    QSignalSpy clicked(fixture.row, &TClientPackageLayoutItem::buttonClicked);
    QSignalSpy verify(fixture.row, &TClientPackageLayoutItem::verifyButtonClicked);
    QSignalSpy uninstall(fixture.row, &TClientPackageLayoutItem::uninstallButtonClicked);
    QContextPushButton* button = fixture.row->getActionButton();

    // A click sends buttonClicked with the row's own package.
    button->click();
    QCOMPARE(clicked.size(), 1);
    QCOMPARE(clicked.at(0).at(0).value<std::shared_ptr<TPackage>>(), fixture.package);

    const QList<QAction*> actions = button->contextMenu->actions();
    QCOMPARE(actions.size(), 2);
    // The first action is verify and the second uninstall, each sent with the package.
    actions.at(0)->trigger();
    QCOMPARE(verify.size(), 1);
    QCOMPARE(verify.at(0).at(0).value<std::shared_ptr<TPackage>>(), fixture.package);
    actions.at(1)->trigger();
    QCOMPARE(uninstall.size(), 1);

    // After a change of catalogue the old texts match nothing until the row is redrawn.
    QCoreApplication::removeTranslator(translator.get());
    // A stack translator, so it has to be removed before it goes out of scope at the end of this
    // test.
    TPrefixTranslator german(QStringLiteral("de:"));
    QCoreApplication::installTranslator(&german);
    // Neither the English text of the old menu nor an unknown text reaches verify or uninstall
    // while the German catalogue is installed.
    emit button->contextTriggered(QStringLiteral("en:launcher.action.verify"));
    emit button->contextTriggered(QStringLiteral("something else"));
    QCOMPARE(verify.size(), 1);
    QCOMPARE(uninstall.size(), 1);
    // Redrawing the button and the checkbox picks up the "de:" texts, and the first action then
    // verifies again.
    fixture.row->updateButtonFromPackageStatus();
    fixture.row->updateDefaultClientCheckboxFromPackageStatus();
    QCOMPARE(button->toolTip(), QStringLiteral("de:launcher.status.ready_to_play"));
    QCOMPARE(fixture.row->getAutoLaunchCheckBox()->text(), QStringLiteral("de:launcher.settings.auto_launch"));
    QCOMPARE(button->contextMenu->actions().size(), 2);
    button->contextMenu->actions().at(0)->trigger();
    QCOMPARE(verify.size(), 2);
    QCoreApplication::removeTranslator(&german);

    // Other statuses offer no actions.
    fixture.package->setLocalStatus(ELocalPackageStatus::NotInstalled);
    QVERIFY(button->contextMenu->actions().isEmpty());
}

void TestClientPackageLayoutItem::autoLaunchPreferenceIsShared()
{
    // Two rows at once, to show that they share one stored setting and not live state.
    TRowFixture first(makePackage(ELocalPackageStatus::UpToDate));
    TRowFixture second(makePackage(ELocalPackageStatus::UpToDate));
    QCheckBox* box = first.row->getAutoLaunchCheckBox();
    // The stored preferences were cleared in init, so this is the default.
    QVERIFY(box->isChecked()); // default true
    QVERIFY(!box->isHidden());
    // The box keeps its space when hidden, so hiding it does not move the rest of the row.
    QVERIFY(box->sizePolicy().retainSizeWhenHidden());

    // Unchecking writes false under autoLaunchAfterInstall at once.
    box->setChecked(false);
    QSettings preferences(preferencesOrganisation, preferencesApplication);
    QCOMPARE(preferences.value(QStringLiteral("autoLaunchAfterInstall")).toBool(), false);
    // The other row keeps its own state until the next start; a new row reads the stored value.
    QVERIFY(second.row->getAutoLaunchCheckBox()->isChecked());
    // A row built after the change reads the stored false.
    TRowFixture third(makePackage(ELocalPackageStatus::UpToDate));
    QVERIFY(!third.row->getAutoLaunchCheckBox()->isChecked());
    // Checking again writes true.
    box->setChecked(true);
    QCOMPARE(QSettings(preferencesOrganisation, preferencesApplication)
                 .value(QStringLiteral("autoLaunchAfterInstall"))
                 .toBool(),
        true);
}

void TestClientPackageLayoutItem::phaseProgress_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<quint64>("done");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("text");

    // The bar runs from 0 to 10000, and the label shows done and total in MB with one decimal and
    // a whole percent.
    QTest::newRow("scan half") << 0 << quint64(5000000) << quint64(10000000) << 5000 << "en:launcher.progress.scanning"
                               << "5.0/10.0 MB (50%)";
    // The first report of a first installation's scan carries no total.
    QTest::newRow("scan of nothing") << 0 << quint64(0) << quint64(0) << 0 << "en:launcher.progress.scanning"
                                     << "0.0/0.0 MB (0%)";
    // 1 of 8 gives 1250 on the bar and 12.5 percent, which rounds up to 13%.
    QTest::newRow("write, rounding half up") << 1 << quint64(1) << quint64(8) << 1250 << "en:launcher.progress.writing"
                                             << "0.0/0.0 MB (13%)";
    QTest::newRow("verify done") << 2 << quint64(2500000) << quint64(2500000) << 10000
                                 << "en:launcher.progress.verifying"
                                 << "2.5/2.5 MB (100%)";
    // Done beyond the total stops at the full bar and 100%.
    QTest::newRow("verify past total") << 2 << quint64(300) << quint64(200) << 10000 << "en:launcher.progress.verifying"
                                       << "0.0/0.0 MB (100%)";
}

void TestClientPackageLayoutItem::phaseProgress()
{
    QFETCH(int, phase);
    QFETCH(quint64, done);
    QFETCH(quint64, total);
    QFETCH(int, value);
    QFETCH(QString, format);
    QFETCH(QString, text);

    TRowFixture fixture(makePackage(ELocalPackageStatus::NotInstalled));
    TClientPackageLayoutItem* row = fixture.row;
    // Phase 0 is the scan, 1 writing, anything else verification; the bar's format is that phase's
    // catalogue text.
    if (phase == 0)
        row->onScanProgress(done, total);
    else if (phase == 1)
        row->onWriteProgress(done, total);
    else
        row->onVerificationProgress(done, total);
    QCOMPARE(row->getProgressBar()->minimum(), 0);
    QCOMPARE(row->getProgressBar()->maximum(), 10000);
    QCOMPARE(row->getProgressBar()->value(), value);
    QCOMPARE(row->getProgressBar()->format(), format);
    QCOMPARE(row->getStatusLabel()->text(), text);
}

void TestClientPackageLayoutItem::downloadProgress_data()
{
    QTest::addColumn<quint64>("downloaded");
    QTest::addColumn<quint64>("toDownload");
    QTest::addColumn<quint64>("written");
    QTest::addColumn<quint64>("toWrite");
    QTest::addColumn<quint64>("samples");
    QTest::addColumn<double>("average");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("text");

    // 100000 bytes per tick: 1 MB/s; 9 MB left take 9 s.
    QTest::newRow("rate and remaining seconds") << quint64(1000000) << quint64(10000000) << quint64(0)
                                                << quint64(20000000) << quint64(12) << 100000.0 << 1000 << "~9s"
                                                << "1000.0 KB/s\n1.0/10.0 MB (10%)";
    // An average of 100 gives 1000 B/s; 61000 bytes left take 61 s, shown as "~1m 1s".
    QTest::newRow("minutes") << quint64(0) << quint64(61000) << quint64(0) << quint64(1) << quint64(3) << 100.0 << 0
                             << "~1m 1s"
                             << "1000 B/s\n0.0/0.1 MB (0%)";
    QTest::newRow("hours") << quint64(0) << quint64(3661000) << quint64(0) << quint64(1) << quint64(3) << 100.0 << 0
                           << "~1h 1m"
                           << "1000 B/s\n0.0/3.7 MB (0%)";
    // With no sample yet the rate is 0 whatever the average, and the bar shows "0 B/s" instead of
    // a time.
    QTest::newRow("before the first sample")
        << quint64(500) << quint64(1000) << quint64(0) << quint64(1) << quint64(0) << 777.0 << 5000 << "0 B/s"
        << "0 B/s\n0.0/0.0 MB (50%)";
    QTest::newRow("half a byte per tick is no rate")
        << quint64(250) << quint64(1000) << quint64(0) << quint64(1) << quint64(5) << 0.5 << 2500 << "0 B/s"
        << "0 B/s\n0.0/0.0 MB (25%)";
    // An average of 210 gives 2100 B/s, "2.1 KB/s"; 2000000 bytes take 952 s, which is "~15m 52s".
    QTest::newRow("kilobytes") << quint64(0) << quint64(2000000) << quint64(0) << quint64(1) << quint64(1) << 210.0 << 0
                               << "~15m 52s"
                               << "2.1 KB/s\n0.0/2.0 MB (0%)";
    // 2000000000 B/s and 1500000000 bytes left give 0.75 s, which shows as "~0s"; totals above
    // 2^30 are shown in GB.
    QTest::newRow("gigabytes total") << quint64(1500000000) << quint64(3000000000) << quint64(0) << quint64(1)
                                     << quint64(50) << 200000000.0 << 5000 << "~0s"
                                     << "2.0 GB/s\n1.5/3.0 GB (50%)";
    // Once the whole download is in, the bar follows writing: 750000 of 1000000 gives 7500 and
    // "0.8/1.0 MB (75%)".
    QTest::newRow("writing after the download") << quint64(1000) << quint64(1000) << quint64(750000) << quint64(1000000)
                                                << quint64(9) << 100.0 << 7500 << "en:launcher.progress.writing"
                                                << "0.8/1.0 MB (75%)";
    // An empty download plan: nothing to fetch and nothing to write.
    QTest::newRow("zero totals") << quint64(0) << quint64(0) << quint64(0) << quint64(0) << quint64(0) << 0.0 << 10000
                                 << "en:launcher.progress.writing"
                                 << "0.0/0.0 MB (100%)";
}

void TestClientPackageLayoutItem::downloadProgress()
{
    QFETCH(quint64, downloaded);
    QFETCH(quint64, toDownload);
    QFETCH(quint64, written);
    QFETCH(quint64, toWrite);
    QFETCH(quint64, samples);
    QFETCH(double, average);
    QFETCH(int, value);
    QFETCH(QString, format);
    QFETCH(QString, text);

    TRowFixture fixture(makePackage(ELocalPackageStatus::NotInstalled));
    // The download report carries both download and write counts together with the speed
    // statistics.
    fixture.row->onDownloadProgress(downloaded, toDownload, written, toWrite, statistics(samples, average));
    QCOMPARE(fixture.row->getProgressBar()->maximum(), 10000);
    QCOMPARE(fixture.row->getProgressBar()->value(), value);
    QCOMPARE(fixture.row->getProgressBar()->format(), format);
    QCOMPARE(fixture.row->getStatusLabel()->text(), text);
}

void TestClientPackageLayoutItem::speedAndRemainingTexts_data()
{
    QTest::addColumn<quint64>("rate");
    QTest::addColumn<QString>("speed");
    QTest::addColumn<quint64>("seconds");
    QTest::addColumn<QString>("remaining");

    // The speed stays in B/s up to 1024; above that, KB/s up to 2^20 and MB/s up to 2^30, each
    // divided by a thousand steps, so 1048576 shows as 1048.6 KB/s.
    QTest::newRow("bytes") << quint64(1024) << "1024 B/s" << quint64(0) << "~0s";
    // Remaining times under a minute show seconds only; from a minute, minutes and seconds; from
    // an hour, hours and minutes, none padded.
    QTest::newRow("kilobytes") << quint64(1025) << "1.0 KB/s" << quint64(59) << "~59s";
    QTest::newRow("2^20 is still KB") << quint64(1048576) << "1048.6 KB/s" << quint64(60) << "~1m 0s";
    QTest::newRow("megabytes") << quint64(1048577) << "1.0 MB/s" << quint64(61) << "~1m 1s";
    QTest::newRow("2^30 is still MB") << quint64(1073741824) << "1073.7 MB/s" << quint64(3599) << "~59m 59s";
    QTest::newRow("gigabytes") << quint64(1073741825) << "1.1 GB/s" << quint64(3661) << "~1h 1m";
}

void TestClientPackageLayoutItem::speedAndRemainingTexts()
{
    QFETCH(quint64, rate);
    QFETCH(QString, speed);
    QFETCH(quint64, seconds);
    QFETCH(QString, remaining);
    QCOMPARE(TClientPackageLayoutItem::speedText(rate), speed);
    QCOMPARE(TClientPackageLayoutItem::remainingTimeText(seconds), remaining);
    // No samples give no rate; 12.9 gives 120 and not 129, so the fraction of the average is
    // dropped before it is scaled.
    QCOMPARE(TClientPackageLayoutItem::rateFromStatistics(statistics(0, 5000.0)), quint64(0));
    QCOMPARE(TClientPackageLayoutItem::rateFromStatistics(statistics(1, 12.9)), quint64(120));
}

void TestClientPackageLayoutItem::followsInstallationUntilFinished()
{
    TRowFixture fixture(makePackage(ELocalPackageStatus::NotInstalled, { 4000000 }));
    TClientPackageLayoutItem* row = fixture.row;
    auto helper = std::make_shared<TLauncherFilesystemHelper>();
    auto manager = std::make_shared<QNetworkAccessManager>();
    // A real installation object, whose signals are emitted by hand; nothing is downloaded.
    TPackageInstallation installation(fixture.package, manager, helper);

    // At the start the button hides and the bar shows with no text, its maximum at 0.
    row->onInstallationOrUpdateStarted(installation);
    QVERIFY(row->getActionButton()->isHidden());
    QVERIFY(!row->getProgressBar()->isHidden());
    QCOMPARE(row->getProgressBar()->format(), QString());
    QCOMPARE(row->getProgressBar()->maximum(), 0); // the download plan is not known yet
    QCOMPARE(row->getProgressBar()->value(), 0);

    // The scan's reports come from worker threads: queued.
    emit installation.scanProgress(0, 0);
    // Right after the emit the label is unchanged, since the report is only queued; QTRY_COMPARE
    // waits for the event loop to deliver it.
    QCOMPARE(row->getStatusLabel()->text(), QStringLiteral("P7 A2 (4 MB)"));
    QTRY_COMPARE(row->getStatusLabel()->text(), QStringLiteral("0.0/0.0 MB (0%)"));
    emit installation.scanProgress(3000000, 4000000);
    QTRY_COMPARE(row->getStatusLabel()->text(), QStringLiteral("3.0/4.0 MB (75%)"));

    // The downloader's reports come from its GUI-thread timer: direct, with its statistics (none yet).
    TPackageFileDownloader* downloader = installation.getPackageFileDownloader();
    emit downloader->progress(1000000, 4000000, 0, 4000000);
    // The downloader's reports land at once; with no samples the bar shows "0 B/s".
    QCOMPARE(row->getProgressBar()->format(), QStringLiteral("0 B/s"));
    QCOMPARE(row->getStatusLabel()->text(), QStringLiteral("0 B/s\n1.0/4.0 MB (25%)"));

    emit installation.verificationProgress(1, 2);
    // Finishing shows the button again, hides and resets the bar, and puts the version and size
    // back into the label.
    row->onInstallationOrUpdateFinished(installation);
    QVERIFY(!row->getActionButton()->isHidden());
    QVERIFY(row->getProgressBar()->isHidden());
    QCOMPARE(row->getProgressBar()->value(), 0);
    QCOMPARE(row->getStatusLabel()->text(), QStringLiteral("P7 A2 (4 MB)"));

    // Reports still queued from the finished run, or sent after it, leave the row alone.
    emit installation.writeProgress(1, 2);
    emit downloader->progress(1, 2, 0, 2);
    // Two rounds of event processing let any queued report arrive before the label is checked.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(row->getStatusLabel()->text(), QStringLiteral("P7 A2 (4 MB)"));

    // A later start follows its run again.
    row->onInstallationOrUpdateStarted(installation);
    // Starting twice in a row is accepted, and the next report still updates the label.
    row->onInstallationOrUpdateStarted(installation);
    emit downloader->progress(2000000, 4000000, 0, 4000000);
    QCOMPARE(row->getStatusLabel()->text(), QStringLiteral("0 B/s\n2.0/4.0 MB (50%)"));
}

void TestClientPackageLayoutItem::countdownText_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    // Under an hour, minutes and two-digit seconds; from an hour, hours and two-digit minutes with
    // seconds dropped, and hours go past 24: 90061 s is 25h 01m.
    QTest::newRow("59") << qint64(59) << "0m 59s";
    QTest::newRow("61") << qint64(61) << "1m 01s";
    QTest::newRow("3599") << qint64(3599) << "59m 59s";
    QTest::newRow("3600") << qint64(3600) << "1h 00m";
    QTest::newRow("a day and a bit") << qint64(90061) << "25h 01m";
}

void TestClientPackageLayoutItem::countdownText()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(TClientPackageLayoutItem::countdownText(seconds), text);
}

void TestClientPackageLayoutItem::maintenanceCountdown()
{
    TRowFixture fixture(makePackage(ELocalPackageStatus::UpToDate));
    TClientPackageLayoutItem* row = fixture.row;
    QDateTime now = QDateTime(QDate(2026, 12, 10), QTime(10, 0), Qt::UTC);
    // The clock reads now by reference, so moving now moves the time the row sees.
    row->setClock([&now] { return now; });
    // Page 0 is the normal row and page 1 the maintenance page.
    QCOMPARE(row->getPages()->currentIndex(), 0);
    QCOMPARE(row->getMaintenanceTextLabel()->text(), QStringLiteral("en:launcher.error.maintenance_text"));

    // The maintenance fields are set directly, so the row learns of them only through
    // onMaintenanceStateChanged.
    fixture.package->maintenanceActive = true;
    fixture.package->maintenanceEstimatedEnd = now.addSecs(3600);
    row->onMaintenanceStateChanged();
    QCOMPARE(row->getPages()->currentIndex(), 1);
    const QTimer& timer = row->getMaintenanceCountdownTimer();
    QVERIFY(timer.isActive());
    QCOMPARE(timer.interval(), 1000);
    QVERIFY(!timer.isSingleShot());
    QVERIFY(!row->getMaintenanceCountdownLabel()->isHidden());
    // An hour ahead is shown through the catalogue's %1 text as "1h 00m".
    QCOMPARE(row->getMaintenanceCountdownLabel()->text(), QStringLiteral("en:ends in 1h 00m"));

    // The tick, driven by hand.
    now = now.addSecs(1);
    // One second later the countdown reads 3599 s, "59m 59s".
    row->updateMaintenanceCountdown();
    QCOMPARE(row->getMaintenanceCountdownLabel()->text(), QStringLiteral("en:ends in 59m 59s"));
    now = fixture.package->maintenanceEstimatedEnd.addSecs(-59);
    row->updateMaintenanceCountdown();
    QCOMPARE(row->getMaintenanceCountdownLabel()->text(), QStringLiteral("en:ends in 0m 59s"));

    // At the end the countdown goes; the maintenance page stays until the next maintenance change.
    now = fixture.package->maintenanceEstimatedEnd;
    // With no time left, the label hides and the timer stops.
    row->updateMaintenanceCountdown();
    QVERIFY(row->getMaintenanceCountdownLabel()->isHidden());
    QVERIFY(!timer.isActive());
    QCOMPARE(row->getPages()->currentIndex(), 1);

    fixture.package->maintenanceActive = false;
    // Ending maintenance brings back page 0 and leaves the countdown hidden and stopped.
    row->onMaintenanceStateChanged();
    QCOMPARE(row->getPages()->currentIndex(), 0);
    QVERIFY(!timer.isActive());
    QVERIFY(row->getMaintenanceCountdownLabel()->isHidden());
}

void TestClientPackageLayoutItem::maintenanceWithoutFutureEnd()
{
    TRowFixture fixture(makePackage(ELocalPackageStatus::UpToDate));
    TClientPackageLayoutItem* row = fixture.row;
    const QDateTime now = QDateTime(QDate(2026, 12, 10), QTime(10, 0), Qt::UTC);
    // The clock is fixed here, so now is captured by value.
    row->setClock([now] { return now; });
    fixture.package->maintenanceActive = true;

    // An invalid end, an end equal to now and one in the past each show the page without a
    // countdown.
    for (const QDateTime& end : { QDateTime(), now, now.addSecs(-30) }) {
        fixture.package->maintenanceEstimatedEnd = end;
        row->onMaintenanceStateChanged();
        QCOMPARE(row->getPages()->currentIndex(), 1);
        QVERIFY(!row->getMaintenanceCountdownTimer().isActive());
        QVERIFY(row->getMaintenanceCountdownLabel()->isHidden());
        // A stray tick with no end left hides and stops, never counts negative.
        row->updateMaintenanceCountdown();
        QVERIFY(row->getMaintenanceCountdownLabel()->isHidden());
    }

    // After a language switch the window sets the text again.
    QCoreApplication::removeTranslator(translator.get());
    TPrefixTranslator german(QStringLiteral("de:"));
    QCoreApplication::installTranslator(&german);
    // updateMaintenanceText reads the text from the catalogue again, now with the "de:" prefix.
    row->updateMaintenanceText();
    QCOMPARE(row->getMaintenanceTextLabel()->text(), QStringLiteral("de:launcher.error.maintenance_text"));
    QCoreApplication::removeTranslator(&german);
}

int main(int argc, char** argv)
{
    // A private home, so the preference store of the user running the tests stays untouched.
    QTemporaryDir home;
    // Without a temporary home the run stops with 1 before touching any real preferences.
    if (!home.isValid())
        return 1;
    // The variables are set before QApplication is built, so the preference store is found inside
    // the temporary folder.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.path() + QStringLiteral("/cache")));
    QApplication application(argc, argv);
    // Registered before the tests run, so QSignalSpy can store the package carried by the row's
    // signals.
    qRegisterMetaType<std::shared_ptr<TPackage>>();
    TestClientPackageLayoutItem test;
    // The temporary home is removed when main returns, after all tests have run.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_clientpackagelayoutitem.moc"

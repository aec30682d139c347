/*
 * Exercises the launcher's main window under Qt Test: construction, layout, embedded pictures,
 * window placement, language switching, row signals, error and about boxes, auto-launch and
 * maintenance display. Each test builds a TFixture, which creates a configuration of fake
 * packages, a download pool that only records requests, a CDN trace on that pool, a translation
 * manager and a TRecordingWindow that stores the message boxes that would wait for the user
 * instead of running them. The settings store is cleared before and after every test, so stored
 * position, language and auto-launch choices never leak between tests. main points HOME and the
 * XDG folders at a temporary directory, then runs the main suite, or, when an environment variable
 * is set, the framed suite that placeKeptUnderAWindowManager starts in a child copy of this
 * program on an X server.
 */
#include "core/launcherconfigurationhandler.h"
#include "core/launcherselfupdater.h"
#include "installation/installationmanager.h"
#include "installation/packageinstallation.h"
#include "model/cloudflarecdntrace.h"
#include "model/launcherconfigurationreader.h"
#include "model/launcherconstants.h"
#include "model/launcherfilesystemhelper.h"
#include "model/package.h"
#include "model/packageconfigurationreader.h"
#include "shared/downloadpool.h"
#include "shared/translationmanager.h"
#include "ui/clientpackagelayoutitem.h"
#include "ui/embeddedfonts.h"
#include "ui/launchermainwindow.h"
#include "ui/qcontextpushbutton.h"

#include "support/messagecapture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace korvane::launcher;

namespace {

// Trace address that the fixtures' CDN traces use; TRecordingPool records it instead of fetching
// it, so tests compare the pool's recorded requests against it to count how often a trace was
// asked for.
const QUrl traceUrl(QStringLiteral("http://127.0.0.1:9/cdn-cgi/trace"));

// Records the requests instead of sending them.
class TRecordingPool : public shared::TDownloadPool
{
public:
    TRecordingPool()
        : shared::TDownloadPool(6, nullptr, true)
    { }
    // Only records the URL and ignores the other two arguments, so no network traffic happens and
    // a test can check, for example, that two error boxes caused a single trace request.
    void Download(const QUrl& Url, int, shared::TMilliseconds) override { requests.append(Url); }
    QList<QUrl> requests;
};

// Records the boxes that would wait for the user.
class TRecordingWindow : public TLauncherMainWindow
{
public:
    using TLauncherMainWindow::TLauncherMainWindow;

    // A snapshot of one box taken where it would have waited. labelSize is the size hint of the
    // box's qt_msgbox_label child, or an invalid QSize when no such label is found;
    // packageNameInBoxesReadsNoFile uses it to see whether rich text in a name made the label
    // grow.
    struct TBox
    {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QWidget* parent;
        QSize labelSize;
    };
    QList<TBox> boxes;

protected:
    // The window sends its waiting boxes through this virtual, so overriding it records the box
    // without starting a modal loop; without it a test would hang on a box nobody can close. Boxes
    // the window shows without waiting, such as the error box, do not come through here and so are
    // not in boxes.
    void execMessageBox(QMessageBox& box) override
    {
        const auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        boxes.append({ box.windowTitle(), box.text(), box.icon(), box.standardButtons(), box.parentWidget(),
            label ? label->sizeHint() : QSize() });
    }
};

// The store the window reads and writes for its position, language and auto-launch choice; init
// and cleanup clear it through this handle, and tests seed it with setValue before the fixture
// builds the window.
QSettings preferences()
{
    return QSettings(preferencesOrganisation, preferencesApplication);
}

// A launcher configuration of packages "Package 0".. built for this machine, each with a loaded package
// configuration and the given status.
std::shared_ptr<TLauncherConfigurationReader> configurationOf(int count, ELocalPackageStatus status)
{
    // One package entry per count, each with a single linux x86_64 build; for count 0 the array
    // stays empty, which makes the window show its connection error.
    QJsonArray packages;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("Package %1").arg(i);
        packages.append(QJsonObject { { "name", name }, { "directoryname", QStringLiteral("package%1").arg(i) },
            { "builds",
                QJsonArray {
                    QJsonObject { { "os", "linux" }, { "architecture", "x86_64" }, { "url", "package.json" } } } } });
    }
    // Parsed from the JSON text, exactly as the launcher reads a configuration served over HTTP.
    auto reader = std::make_shared<TLauncherConfigurationReader>(
        QUrl("http://127.0.0.1/"), QJsonDocument(QJsonObject { { "packages", packages } }).toJson());
    // A minimal package configuration with no files and no chunks, shared as text by every
    // package; each build still gets its own reader.
    const QByteArray document
        = QJsonDocument(QJsonObject { { "version", "1.2.3" }, { "files", QJsonArray() }, { "chunks", QJsonArray() } })
              .toJson();
    // currentPlatformBuild returns null on a machine that is not linux x86_64, in which case the
    // package keeps no configuration; its status is set either way.
    for (const std::shared_ptr<TPackage>& package : reader->packages) {
        if (TPackageBuild* build = package->currentPlatformBuild())
            build->setConfiguration(
                new TPackageConfigurationReader(document, QByteArray(), QUrl("http://127.0.0.1/"), QUrl()));
        package->localStatus = status;
    }
    // Callers may change names, statuses or maintenance fields on the returned packages before the
    // window is built from them.
    return reader;
}

// Builds every collaborator the window needs, then the window. The members are initialised in
// declaration order, so pool must stay declared before cdnTrace, which is built from it; moving it
// down would hand the trace an empty pointer. window is declared last and so destroyed first,
// while the objects it uses still exist.
struct TFixture
{
    explicit TFixture(int packages = 2, ELocalPackageStatus status = ELocalPackageStatus::UpToDate,
        const QString& language = QStringLiteral("en"),
        const QString& catalogueFolder = QStringLiteral(KORVANE_TEST_CATALOGUE_DIR))
        : configuration(configurationOf(packages, status))
        , filesystemHelper(std::make_shared<TLauncherFilesystemHelper>())
        , pool(std::make_shared<TRecordingPool>())
        , cdnTrace(std::make_shared<TCloudflareCdnTrace>(traceUrl, pool, 0, 100))
        , translationManager(std::make_shared<shared::TTranslationManager>(catalogueFolder))
    {
        // Loaded before the window is built, so its texts come out in that language. Tests that
        // load another language switch back to English at their end, so the tests after them
        // compare against English texts.
        translationManager->loadTranslation(language);
        window = std::make_unique<TRecordingWindow>(
            filesystemHelper, configuration, nullptr, pool, cdnTrace, translationManager);
    }

    // Takes a prepared configuration, such as one from namedConfigurationOf with a changed first
    // name, instead of building one from a count and status.
    TFixture(
        std::shared_ptr<TLauncherConfigurationReader> reader, const QString& language, const QString& catalogueFolder)
        : configuration(std::move(reader))
        , filesystemHelper(std::make_shared<TLauncherFilesystemHelper>())
        , pool(std::make_shared<TRecordingPool>())
        , cdnTrace(std::make_shared<TCloudflareCdnTrace>(traceUrl, pool, 0, 100))
        , translationManager(std::make_shared<shared::TTranslationManager>(catalogueFolder))
    {
        translationManager->loadTranslation(language);
        window = std::make_unique<TRecordingWindow>(
            filesystemHelper, configuration, nullptr, pool, cdnTrace, translationManager);
    }

    // Throws through at() for an index beyond the configuration's packages.
    std::shared_ptr<TPackage> package(int i) const { return configuration->packages.at(i); }
    // Looks the row up by the package's own index field, not by position i; the two agree for the
    // configurations built here.
    TClientPackageLayoutItem* row(int i) const { return window->getPackageItems().at(package(i)->index); }

    std::shared_ptr<TLauncherConfigurationReader> configuration;
    std::shared_ptr<TLauncherFilesystemHelper> filesystemHelper;
    std::shared_ptr<TRecordingPool> pool;
    std::shared_ptr<TCloudflareCdnTrace> cdnTrace;
    std::shared_ptr<shared::TTranslationManager> translationManager;
    std::unique_ptr<TRecordingWindow> window;
};

// A launcher configuration as configurationOf builds it, with the package names shown and each package
// offering a download of the given packed size.
std::shared_ptr<TLauncherConfigurationReader> namedConfigurationOf(int count, quint64 packedSize)
{
    std::shared_ptr<TLauncherConfigurationReader> reader = configurationOf(count, ELocalPackageStatus::NotInstalled);
    reader->showPackageNames = true;
    for (const std::shared_ptr<TPackage>& package : reader->packages) {
        auto* configuration = new TPackageConfigurationReader;
        // Set by hand because this reader parses no document; the window would otherwise treat the
        // configuration as unusable.
        configuration->valid = true;
        configuration->version = QStringLiteral("1.2.3");
        TFileInPackage file;
        file.localFile = QStringLiteral("data.pak");
        file.wholeFile.packedSize = packedSize;
        configuration->files.push_back(file);
        package->currentPlatformBuild()->setConfiguration(configuration);
    }
    return reader;
}

// Maps the widget's origin into its top-level window, so rectangles of widgets with different
// parents can be compared for overlap and containment.
QRect rectInWindow(const QWidget* widget)
{
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// Why a shown text does not fit its widget, or nothing when it fits.
QString textOverflow(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        if (label->text().isEmpty() || label->textFormat() == Qt::RichText || !label->pixmap().isNull())
            return QString();
        // Word wrap is passed as a flag so boundingRect breaks lines at the room's width instead
        // of measuring one long line.
        const int flags = int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
        const QRect room = label->contentsRect();
        const QRect needed = label->fontMetrics().boundingRect(room, flags, label->text());
        if (needed.width() > room.width() || needed.height() > room.height())
            return QStringLiteral("\"%1\" needs %2x%3 in %4x%5")
                .arg(label->text())
                .arg(needed.width())
                .arg(needed.height())
                .arg(room.width())
                .arg(room.height());
    } else if (const auto* box = qobject_cast<const QCheckBox*>(widget)) {
        const QSize needed = box->sizeHint();
        if (needed.width() > box->width() || needed.height() > box->height())
            return QStringLiteral("\"%1\" needs %2x%3 in %4x%5")
                .arg(box->text())
                .arg(needed.width())
                .arg(needed.height())
                .arg(box->width())
                .arg(box->height());
    } else if (const auto* bar = qobject_cast<const QProgressBar*>(widget)) {
        const int needed = bar->fontMetrics().horizontalAdvance(bar->text());
        if (needed > bar->contentsRect().width())
            return QStringLiteral("\"%1\" needs %2 in %3")
                .arg(bar->text())
                .arg(needed)
                .arg(bar->contentsRect().width());
    }
    return QString();
}

// Brings a fresh installation to a finished state for the given reason: NoError completes the
// download, VerificationFailed ends verification unsuccessfully, and every other reason goes
// through onDownloadFailed with that reason. The installation has no downloader and is never
// actually run.
std::unique_ptr<TPackageInstallation> finishedInstallation(
    const std::shared_ptr<TPackage>& package, const TFixture& fixture, EPackageDownloaderError reason)
{
    auto installation = std::make_unique<TPackageInstallation>(package, nullptr, fixture.filesystemHelper);
    if (reason == EPackageDownloaderError::NoError)
        installation->onDownloadCompleted();
    else if (reason == EPackageDownloaderError::VerificationFailed)
        installation->onVerifyFinished(false);
    else
        installation->onDownloadFailed(reason);
    return installation;
}

// Every text the window shows or offers below root: window titles, labels, buttons, tooltips, progress
// texts, frame titles and menu entries, hidden ones included.
QStringList shownTexts(QWidget* root)
{
    QStringList texts { root->windowTitle(), root->toolTip() };
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    for (QWidget* widget : std::as_const(widgets)) {
        texts << widget->toolTip();
        if (widget->isWindow())
            texts << widget->windowTitle();
        if (auto* label = qobject_cast<QLabel*>(widget))
            texts << label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            texts << button->text();
        else if (auto* bar = qobject_cast<QProgressBar*>(widget))
            texts << bar->text();
        else if (auto* frame = qobject_cast<QGroupBox*>(widget))
            texts << frame->title();
        if (auto* button = qobject_cast<QContextPushButton*>(widget)) {
            for (QAction* action : button->contextMenu->actions())
                texts << action->text();
        }
    }
    texts.removeAll(QString());
    return texts;
}

// The texts that show a bare text id, as a player would see one in any case.
QStringList bareIds(const QStringList& texts)
{
    QStringList ids;
    for (const QString& text : texts) {
        if (text.startsWith(QLatin1String("launcher."), Qt::CaseInsensitive))
            ids << text;
    }
    return ids;
}

} // namespace

// QTest runs these private slots in declaration order; a function with a _data twin runs once per
// row that the _data function adds.
class TestLauncherMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void construction();
    void embeddedImages_data();
    void embeddedImages();
    void packageGrid_data();
    void packageGrid();
    void rowsStayWholeAndReadable_data();
    void rowsStayWholeAndReadable();
    void noPackageShowsTheConnectionError();
    void windowPosition_data();
    void windowPosition();
    void closeStoresThePosition();
    void windowClosedOffTheScreenReopensOnIt();
    void placeKeptUnderAWindowManager();
    void languageBox();
    void languageBoxArrowIsATriangle();
    void languageSwitch();
    void choosingTheCurrentLanguageSwitchesNothing();
    void boxShowsTheLanguageInEffect();
    void rowSignalsAreForwarded();
    void aboutBox();
    void waitingBoxesDoNotBlockOffscreen();
    void installationProgressReachesTheRow();
    void finishDialogs_data();
    void finishDialogs();
    void downloadErrorDetailsFollowTheTrace();
    void downloadErrorAfterConnectionErrorReusesTheBox();
    void downloadErrorDetailsSayWhatFailed();
    void packageNameInBoxesReadsNoFile_data();
    void packageNameInBoxesReadsNoFile();
    void autoLaunch_data();
    void autoLaunch();
    void autoLaunchIsDroppedWithTheWindow();
    void finishForAnUnknownPackageIsIgnored();
    void emulatedMaintenance();
    void wiringWithHandlerAndManager();
    void shippedCatalogueShowsWords();
    void argumentsSurviveWithoutCatalogue();
    void screenshot();
};

// Runs before every test function and every data row, so each starts with no stored position,
// language or auto-launch preference.
void TestLauncherMainWindow::init()
{
    preferences().clear();
}

// Also clears afterwards, so the last test leaves nothing behind in the temporary home that main
// set up.
void TestLauncherMainWindow::cleanup()
{
    preferences().clear();
}

// Checks the window's fixed frame, its sizes and the widgets it creates, without showing it.
void TestLauncherMainWindow::construction()
{
    TFixture fixture;
    TLauncherMainWindow& window = *fixture.window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Korvane Vedudi"));
    const Qt::WindowFlags wanted = Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint
        | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint;
    // The framework adds the system menu to a window with title-bar buttons.
    QCOMPARE(window.windowFlags() & ~(Qt::Window | Qt::WindowSystemMenuHint), wanted);
    QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!(window.windowFlags() & Qt::FramelessWindowHint));
    // Width is fixed at 800 while the height may range from 450 to 600, matching the Fixed
    // horizontal and MinimumExpanding vertical policies checked below.
    QCOMPARE(window.minimumWidth(), 800);
    QCOMPARE(window.maximumWidth(), 800);
    QCOMPARE(window.minimumHeight(), 450);
    QCOMPARE(window.maximumHeight(), 600);
    QCOMPARE(window.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(window.sizePolicy().verticalPolicy(), QSizePolicy::MinimumExpanding);
    QVERIFY(window.parent() == nullptr);
    QVERIFY(window.styleSheet().contains(QStringLiteral(":/images/launcher/BackgroundImage.jpg")));

    // The default fixture has two packages, so two rows, each bound to its package.
    QCOMPARE(window.getPackageItems().size(), std::size_t(2));
    QCOMPARE(fixture.row(0)->getPackage(), fixture.package(0));
    QCOMPARE(fixture.row(1)->getPackage(), fixture.package(1));
    // With packages present no connection error box is created at construction.
    QVERIFY(!window.getErrorBox());
    QCOMPARE(window.getVersionLabel()->text(), QStringLiteral("v0.0.19"));
    QCOMPARE(window.getVersionLabel()->font().capitalization(), QFont::SmallCaps);
    QCOMPARE(window.getAboutLabel()->text(),
        QStringLiteral("<a href=\"about\"><img src=\":/images/launcher/icircle.png\"/></a>"));
    // The about link must reach the window's own handler rather than being opened as a URL.
    QVERIFY(!window.getAboutLabel()->openExternalLinks());

    // Four sound files are expected in the resources.
    QCOMPARE(QDir(QStringLiteral(":/sounds")).entryList(QDir::Files).size(), 4);

    // The hint box stands in the main layout below the spacer, which keeps its 84 pixels.
    QVBoxLayout* mainLayout = window.getMainLayout();
    QVERIFY(mainLayout->indexOf(window.getHintSpacer()) >= 0);
    QVERIFY(mainLayout->indexOf(window.getHintSpacer()) < mainLayout->indexOf(window.getHintBox()));
    QCOMPARE(window.getHintSpacer()->sizeHint(), QSize(700, 84));
    QVERIFY(!window.isVisible());
}

void TestLauncherMainWindow::embeddedImages_data()
{
    // Each row names a picture under :/images/launcher/ and the size it must have.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size"); // empty: any size
    QTest::newRow("background") << "BackgroundImage.jpg" << QSize(850, 450);
    QTest::newRow("maker") << "DulmarkLogo.png" << QSize(149, 23);
    for (const char* name :
        { "icircle.png", "Twitter.png", "Discord.png", "ProgressBar_BG.png", "ProgressBar.png", "hint-background.png",
            "scrollbar-texture-vertical.png", "scrollbar-handle-vertical.png", "scrollbar-buttonup-up.png",
            "scrollbar-buttonup-down.png", "scrollbar-buttondown-up.png", "scrollbar-buttondown-down.png" })
        QTest::newRow(name) << QString::fromLatin1(name) << QSize();
    // The three large logos share the 196x152 size of the splash below.
    for (const char* name : { "LauncherLogo_QT.png", "KorvaneLogo_QT.png", "KorvaneLogo_QT_disabled.png" })
        QTest::newRow(name) << QString::fromLatin1(name) << QSize(196, 152);
    // Shown for the whole self-update; a missing picture leaves the player with no window at all.
    QTest::newRow("self-update splash") << QFileInfo(TLauncherSelfUpdater::splashImage).fileName() << QSize(196, 152);
    // Four colours times three states give twelve button pictures, each 32x32.
    for (const char* colour : { "Red", "Blue", "Orange", "Green" })
        for (const char* state : { "idle", "hover", "pressed" }) {
            const QString name = QStringLiteral("Button_%1_%2.png").arg(QLatin1String(colour), QLatin1String(state));
            QTest::newRow(qPrintable(name)) << name << QSize(32, 32);
        }
    for (const char* icon : { "Download", "Update", "Play" }) {
        const QString name = QStringLiteral("Icon_%1.png").arg(QLatin1String(icon));
        QTest::newRow(qPrintable(name)) << name << QSize(34, 34);
    }
    QTest::newRow("row frame") << "clientpackage-background.png" << QSize(128, 128);
}

// A picture that is missing or cannot be decoded gives a null pixmap; its size is only compared
// when the row gives a valid one.
void TestLauncherMainWindow::embeddedImages()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    const QPixmap picture(QStringLiteral(":/images/launcher/") + name);
    QVERIFY(!picture.isNull());
    if (size.isValid())
        QCOMPARE(picture.size(), size);
}

// Two rows fit on one grid row; five need a second one.
void TestLauncherMainWindow::packageGrid_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("two side by side") << 2;
    QTest::newRow("five: a second grid row") << 5;
}

// Rows are laid out four to a grid row: package i sits at grid row i / 4 and column i % 4, so
// package 4 starts the second row at column 0.
void TestLauncherMainWindow::packageGrid()
{
    QFETCH(int, count);
    TFixture fixture(count);
    QGridLayout* grid = nullptr;
    for (int i = 0; i < count; ++i) {
        TClientPackageLayoutItem* row = fixture.row(i);
        // grid is set inside the loop, which runs at least once for every data row, so it is never
        // null when count is checked after the loop.
        grid = qobject_cast<QGridLayout*>(row->parent());
        QVERIFY(grid);
        int gridRow = -1, column = -1, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(grid->indexOf(row), &gridRow, &column, &rowSpan, &columnSpan);
        QCOMPARE(gridRow, i / 4);
        QCOMPARE(column, i % 4);
        QCOMPARE(rowSpan, 1);
        QCOMPARE(columnSpan, 1);
        // The rows' widgets belong to the window's tree.
        QCOMPARE(row->getActionButton()->window(), fixture.window.get());
    }
    // The grid holds the package rows and nothing else.
    QCOMPARE(grid->count(), count);
}

void TestLauncherMainWindow::rowsStayWholeAndReadable_data()
{
    // Each data row gives the package count, the state every row is put in, an optional long first
    // name and the catalogue language.
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("firstName"); // empty: "Package 0"
    QTest::addColumn<QString>("language"); // "en": the shipped catalogue; else a fixture's
    const QString longName = QStringLiteral("Korvane Vedudi: The Long Winter Expansion, Public Test Realm");
    // Guards the data: the long name really has 60 characters.
    QCOMPARE(longName.size(), 60);
    // Three states by four counts, plus two counts with the long name, give 18 rows; the three
    // German rows below make 21.
    for (const char* state : { "offer", "download", "maintenance" }) {
        for (int count : { 1, 3, 5, 8 })
            QTest::addRow("%d, %s", count, state) << count << QString::fromLatin1(state) << QString() << "en";
        for (int count : { 1, 5 })
            QTest::addRow("%d, %s, long name", count, state) << count << QString::fromLatin1(state) << longName << "en";
    }
    // Translations too long for a row: cut, or wrapped where the row has room for more lines.
    for (const char* state : { "offer", "scan", "maintenance" })
        QTest::addRow("3, %s, long translations", state) << 3 << QString::fromLatin1(state) << QString() << "de";
}

// Puts every row in one state, shows the window, and checks geometrically that each row keeps all
// of its parts inside its frame, that no parts overlap, that no text overflows its widget, and
// that no row overlaps another row or the news box.
void TestLauncherMainWindow::rowsStayWholeAndReadable()
{
    QFETCH(int, count);
    QFETCH(QString, state);
    QFETCH(QString, firstName);
    QFETCH(QString, language);
    // 150100000 bytes gives every package the same offered download size, so all rows show a size
    // text of the same length.
    std::shared_ptr<TLauncherConfigurationReader> configuration = namedConfigurationOf(count, 150100000);
    if (!firstName.isEmpty())
        configuration->packages.at(0)->name = firstName;
    // The catalogue the build places next to the program, as a player gets it.
    TFixture fixture(configuration, language,
        language == QLatin1String("en") ? QFileInfo(QStringLiteral(KORVANE_LAUNCHER_BINARY)).absolutePath()
                                        : QStringLiteral(KORVANE_TEST_CATALOGUE_DIR));
    // Fails when the chosen catalogue could not be loaded and the manager fell back to another
    // language.
    QCOMPARE(fixture.translationManager->getCurrentLanguage(), language);
    TRecordingWindow& window = *fixture.window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Run once more at double scale, as on a dense screen.
    QCOMPARE(window.devicePixelRatio(), qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble());

    std::vector<std::unique_ptr<TPackageInstallation>> installations;
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-01T12:00:00Z"), Qt::ISODate);
    for (int i = 0; i < count; ++i) {
        if (state == QLatin1String("download")) {
            installations.push_back(
                std::make_unique<TPackageInstallation>(fixture.package(i), nullptr, fixture.filesystemHelper));
            window.onInstallationOrUpdateStarted(*installations.back());
            // The widest texts of a download below 1 GiB: four-digit megabytes and speed, a full percentage.
            TProgressStatistics fast;
            fast.sampleCount = 10;
            fast.average = 107374182.0;
            fixture.row(i)->onDownloadProgress(1073000000, 1073741824, 0, 0, fast);
        } else if (state == QLatin1String("scan")) {
            installations.push_back(
                std::make_unique<TPackageInstallation>(fixture.package(i), nullptr, fixture.filesystemHelper));
            window.onInstallationOrUpdateStarted(*installations.back());
            // 512000000 of 1073741824 bytes puts the scan at about 47.7 percent.
            fixture.row(i)->onScanProgress(512000000, 1073741824);
        } else if (state == QLatin1String("maintenance")) {
            // A fixed clock makes the countdown the same on every run: 5593 seconds to the end are
            // 1 hour, 33 minutes and 13 seconds.
            fixture.row(i)->setClock([now] { return now; });
            fixture.package(i)->maintenanceActive = true;
            fixture.package(i)->maintenanceEstimatedEnd = now.addSecs(5593);
        }
    }
    // Called for every state, so rows without maintenance are also brought to their normal page.
    window.onMaintenanceStateChanged();
    // A change of size travels up one layout per pass of the event loop.
    for (int pass = 0; pass < 8; ++pass)
        QCoreApplication::processEvents();

    QVERIFY2(window.height() >= 450 && window.height() <= 600, qPrintable(QString::number(window.height())));
    // The picture covers the window's bottom 450 pixels; above them the window is painted dark as well.
    const QImage picture = window.grab().toImage();
    // Only the top row of pixels is sampled, at the left edge, the middle and the right edge,
    // because that row is the one above the picture when the window is taller than 450 pixels.
    for (int x : { 0, 400, 799 })
        QVERIFY2(qGray(picture.pixel(x, 0)) < 64, qPrintable(QString::number(picture.pixel(x, 0), 16)));
    const QRect hintBox = rectInWindow(window.getHintBox());
    QList<QRect> rows;
    for (int i = 0; i < count; ++i) {
        TClientPackageLayoutItem* row = fixture.row(i);
        const QString where = QStringLiteral("package %1: ").arg(i);
        // Read in the face the window is drawn for, wherever the program runs.
        QCOMPARE(QFontInfo(row->getStatusLabel()->font()).family(), QStringLiteral("Liberation Sans"));

        const QRect logo = rectInWindow(row->getLogoLabel());
        // The frame is the parent of the row's page stack; the logo must stand beside it, not
        // under it.
        const QRect frame = rectInWindow(row->getPages()->parentWidget());
        QVERIFY2(!logo.intersects(frame), qPrintable(where + QStringLiteral("the frame covers the logo")));
        QWidgetList parts;
        // Only direct children of the visible page are checked, since nested widgets are laid out
        // inside them.
        for (QWidget* part : row->getPages()->currentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (part->isVisibleTo(&window))
                parts << part;
        }
        QVERIFY(parts.size() >= 3);
        for (qsizetype a = 0; a < parts.size(); ++a) {
            const QRect rect = rectInWindow(parts.at(a));
            const QString name = where + QString::fromLatin1(parts.at(a)->metaObject()->className());
            QVERIFY2(frame.contains(rect), qPrintable(name + QStringLiteral(" leaves the frame")));
            for (qsizetype b = a + 1; b < parts.size(); ++b)
                QVERIFY2(!rect.intersects(rectInWindow(parts.at(b))),
                    qPrintable(name + QStringLiteral(" overlaps ")
                        + QString::fromLatin1(parts.at(b)->metaObject()->className())));
            const QString overflow = textOverflow(parts.at(a));
            QVERIFY2(overflow.isEmpty(), qPrintable(name + QStringLiteral(": ") + overflow));
        }
        // A row's whole area is its logo plus its frame; the collected rows are compared pairwise
        // for overlap.
        const QRect whole = logo.united(frame);
        for (const QRect& other : std::as_const(rows))
            QVERIFY2(!whole.intersects(other), qPrintable(where + QStringLiteral("overlaps another row")));
        rows << whole;

        // A row is seen whole in the window, or in a strip that can be scrolled to show it whole.
        QScrollArea* strip = nullptr;
        // Walks up from the logo to the nearest QScrollArea, if any, so the check below depends on
        // whether the rows are shown in a scrolling strip or directly in the window.
        for (QWidget* up = row->getLogoLabel()->parentWidget(); up && !strip; up = up->parentWidget())
            strip = qobject_cast<QScrollArea*>(up);
        if (strip) {
            // The viewport must be at least as large as the row, so scrolling can bring the whole
            // row into view.
            QVERIFY(strip->viewport()->width() >= whole.width() && strip->viewport()->height() >= whole.height());
            QVERIFY(QRect(strip->widget()->mapTo(&window, QPoint(0, 0)), strip->widget()->size()).contains(whole));
            QVERIFY(!rectInWindow(strip).intersects(hintBox));
        } else {
            QVERIFY(window.rect().contains(whole));
            QVERIFY2(!whole.intersects(hintBox), qPrintable(where + QStringLiteral("overlaps the news")));
        }
    }
    if (!firstName.isEmpty()) {
        // A name too long for its row is cut at its end, and the row keeps its width.
        const QString shown = fixture.row(0)->getNameLabel()->text();
        // The shown name is either the full name, or a prefix of it followed by an ellipsis
        // character: chopped(1) drops that ellipsis before the prefix is compared.
        QVERIFY2(shown == firstName || (shown.endsWith(QChar(0x2026)) && firstName.startsWith(shown.chopped(1))),
            qPrintable(shown));
        // A cut name must not widen its row, so the first row keeps the width of the second.
        if (count > 1)
            QCOMPARE(rows.at(0).width(), rows.at(1).width());
    }
    if (language != QLatin1String("en")) {
        const QCheckBox* box = fixture.row(0)->getAutoLaunchCheckBox();
        QVERIFY2(box->text().endsWith(QChar(0x2026)), qPrintable(box->text()));
        // The cut check box text keeps the full translation in its tooltip, read through the same
        // id.
        QCOMPARE(box->toolTip(), qtTrId("launcher.settings.auto_launch"));
    }
    window.hide();
}

// With no packages the window shows a connection error box at once, parented to the window and not
// waiting, so it is not among the recorded boxes.
void TestLauncherMainWindow::noPackageShowsTheConnectionError()
{
    TFixture fixture(0, ELocalPackageStatus::UpToDate, QStringLiteral("sv"));
    QVERIFY(fixture.window->getPackageItems().empty());
    QMessageBox* box = fixture.window->getErrorBox();
    QVERIFY(box);
    QCOMPARE(box->parentWidget(), fixture.window.get());
    QVERIFY(box->isVisible());
    QCOMPARE(box->windowTitle(), QStringLiteral("Anslutningsfel"));
    QCOMPARE(box->text(), QStringLiteral("Ingen anslutning"));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QVERIFY(fixture.window->boxes.isEmpty());
    box->hide();
}

void TestLauncherMainWindow::windowPosition_data()
{
    // The screen is read while the rows are built, so positions follow the available area of the
    // screen the test runs on.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("centred");
    QTest::newRow("nothing stored") << QVariant() << true;
    // The origin counts as nothing stored even though it lies on a screen.
    QTest::newRow("origin stored, although on a screen") << QVariant(QPoint(0, 0)) << true;
    QTest::newRow("inside a screen") << QVariant(available.topLeft() + QPoint(37, 21)) << false;
    // The last pixel of the available area still counts as on the screen, while one pixel further
    // along both axes does not.
    QTest::newRow("on the screen's border") << QVariant(available.bottomRight()) << false;
    QTest::newRow("outside every screen") << QVariant(available.bottomRight() + QPoint(1, 1)) << true;
    QTest::newRow("far away") << QVariant(QPoint(-5000, -5000)) << true;
}

// Stores the row's position, if any, before the window is built, since the window reads it while
// being constructed.
void TestLauncherMainWindow::windowPosition()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, centred);
    if (stored.isValid())
        preferences().setValue(QStringLiteral("windowPos"), stored);
    TFixture fixture;
    if (!centred) {
        QCOMPARE(fixture.window->pos(), stored.toPoint());
        return;
    }
    // Centred by the size the window had when it was placed: 800 wide, the framework's first height.
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    // Centred with a height of 480 and the full screen geometry, not the available area: for a
    // 1920x1080 screen the corner lands at (560, 300).
    QCOMPARE(fixture.window->pos(), QPoint((screen.width() - 800) / 2, (screen.height() - 480) / 2));
}

// Closing stores the frame corner reported by pos(), and a new window both reports that corner and
// puts its content where the first one had it.
void TestLauncherMainWindow::closeStoresThePosition()
{
    TFixture fixture;
    fixture.window->show();
    fixture.window->move(123, 45);
    const QPoint position = fixture.window->pos();
    const QRect content = fixture.window->geometry();
    QVERIFY(fixture.window->close());
    QVERIFY(!fixture.window->isVisible());
    // Launchers of earlier versions read the frame's corner.
    QCOMPARE(preferences().value(QStringLiteral("windowPos")).toPoint(), position);
    // The next window opens there.
    TFixture next;
    next.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(next.window.get()));
    QCOMPARE(next.window->pos(), position);
    QCOMPARE(next.window->geometry(), content);
    next.window->hide();
}

// Three closing positions: far above-left of every screen, 300 pixels above the available area,
// and far beyond its bottom-right corner.
void TestLauncherMainWindow::windowClosedOffTheScreenReopensOnIt()
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    for (const QPoint away : { QPoint(-5000, -5000), QPoint(available.left() + 40, available.top() - 300),
             available.bottomRight() + QPoint(5000, 5000) }) {
        TFixture fixture;
        fixture.window->show();
        fixture.window->move(away);
        QVERIFY(fixture.window->close());
        TFixture next;
        next.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(next.window.get()));
        // The title bar, by which the player moves the window, is on the screen.
        const QRect frame = next.window->frameGeometry();
        // A one-pixel-high strip along the top of the frame stands for the title bar; at least 100
        // pixels of it must lie in the available area, and the frame must not start above it.
        const QRect titleBar(frame.topLeft(), QSize(frame.width(), 1));
        QVERIFY2(frame.top() >= available.top() && available.intersected(titleBar).width() >= 100,
            qPrintable(QStringLiteral("closed at %1,%2, opened at %3,%4")
                           .arg(away.x())
                           .arg(away.y())
                           .arg(frame.x())
                           .arg(frame.y())));
        next.window->hide();
        // Cleared on every pass, because init runs only once for the whole function and the next
        // pass must start from its own close.
        preferences().clear();
    }
}

// Starts an Xvfb server and an openbox window manager, then runs this program again on that
// display with the framed tests turned on, and passes only if that run exits normally with code 0
// and skipped nothing. It is skipped when either program is missing.
void TestLauncherMainWindow::placeKeptUnderAWindowManager()
{
    // The offscreen platform places a window as asked, frame included; a window manager that draws a
    // frame around it shows where the frame's corner and the content's are mixed up.
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (xvfb.isEmpty() || openbox.isEmpty())
        QSKIP("Xvfb and openbox are needed");
    QProcess server;
    // With -displayfd 1 the server writes its display number to standard output, ended by a
    // newline, once it is ready.
    server.start(xvfb, { "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp" });
    QVERIFY(server.waitForStarted(10000));
    // Scope guards run in reverse order of declaration, so the window manager is stopped before
    // the server it uses.
    const auto stopServer = qScopeGuard([&] {
        server.kill();
        server.waitForFinished(10000);
    });
    QByteArray display;
    QDeadlineTimer deadline(15000);
    // Reads until the newline arrives, the 15-second deadline passes, or the server exits; the
    // check after the loop reports the server's error output in the two failure cases.
    while (!display.endsWith('\n') && !deadline.hasExpired() && server.state() == QProcess::Running) {
        server.waitForReadyRead(100);
        display += server.readAllStandardOutput();
    }
    QVERIFY2(display.endsWith('\n'), server.readAllStandardError().constData());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A display number n becomes DISPLAY ":n".
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(display.trimmed()));
    // The window manager touches the file once it manages the screen.
    QTemporaryDir started;
    QVERIFY(started.isValid());
    const QString ready = started.filePath(QStringLiteral("ready"));
    QProcess manager;
    manager.setProcessEnvironment(environment);
    // openbox runs the startup command once it manages the screen, so the file's existence tells
    // the test it is safe to start the framed run.
    manager.start(openbox, { "--sm-disable", "--startup", QStringLiteral("touch '%1'").arg(ready) });
    QVERIFY(manager.waitForStarted(10000));
    const auto stopManager = qScopeGuard([&] {
        manager.kill();
        manager.waitForFinished(10000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(ready), 15000);

    // This program again, on the X server, running the framed tests.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // main looks for this variable and runs TestFramedMainWindow instead of this suite.
    environment.insert(QStringLiteral("KORVANE_FRAMED_WINDOW_TESTS"), QStringLiteral("1"));
    QProcess framed;
    framed.setProcessEnvironment(environment);
    // Merged channels put the child's whole test log into one stream, which is shown when a check
    // fails.
    framed.setProcessChannelMode(QProcess::MergedChannels);
    framed.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(framed.waitForStarted(10000));
    const bool finished = framed.waitForFinished(120000);
    if (!finished)
        framed.kill();
    const QByteArray output = framed.readAll();
    QVERIFY2(finished && framed.exitStatus() == QProcess::NormalExit && framed.exitCode() == 0, output.constData());
    // A framed test that skips still exits with 0, so SKIP in the log is treated as a failure
    // here.
    QVERIFY2(!output.contains("SKIP"), output.constData());
}

void TestLauncherMainWindow::languageBox()
{
    // Built in Swedish, so the box must start on the Swedish entry, the last of the twelve.
    TFixture fixture(2, ELocalPackageStatus::UpToDate, QStringLiteral("sv"));
    QComboBox* box = fixture.window->getLanguageComboBox();
    QCOMPARE(box->count(), 12);
    QCOMPARE(box->size(), QSize(130, 22));
    const QStringList codes { "en", "de", "fr", "pl", "es", "tr", "pt", "pt-BR", "uk", "ru", "it", "sv" };
    for (int i = 0; i < codes.size(); ++i)
        QCOMPARE(box->itemData(i).toString(), codes.at(i));
    // Entries are shown in their own language and script.
    QCOMPARE(box->itemText(7), QStringLiteral("Português (BR)"));
    QCOMPARE(box->itemText(8), QStringLiteral("Українська"));
    QCOMPARE(box->currentIndex(), 11);
    // Building the box stored nothing.
    QVERIFY(!preferences().contains(QStringLiteral("language")));

    // Without a translation manager the box shows English.
    TLauncherMainWindow bare(nullptr, fixture.configuration, nullptr, nullptr, nullptr, nullptr);
    QCOMPARE(bare.getLanguageComboBox()->currentIndex(), 0);
    // Puts the shared manager back to English for the tests after this one.
    fixture.translationManager->loadTranslation(QStringLiteral("en"));
}

// Checks the drop-down arrow's shape from pixels: a drawn triangle pointing down, not a bar or a
// missing arrow.
void TestLauncherMainWindow::languageBoxArrowIsATriangle()
{
    TFixture fixture;
    fixture.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    QComboBox* box = fixture.window->getLanguageComboBox();
    const QImage picture = box->grab().toImage();
    // The arrow's pixels in the drop-down part, row by row from the top.
    const QColor arrow(0xDA, 0xDA, 0xBC);
    std::vector<int> widths;
    // For each pixel row, counts pixels in the rightmost 16 columns whose summed channel distance
    // to the arrow colour is below 24; rows without such pixels are left out.
    for (int y = 0; y < picture.height(); ++y) {
        int width = 0;
        for (int x = picture.width() - 16; x < picture.width(); ++x) {
            const QColor pixel = picture.pixelColor(x, y);
            if (qAbs(pixel.red() - arrow.red()) + qAbs(pixel.green() - arrow.green())
                    + qAbs(pixel.blue() - arrow.blue())
                < 24)
                ++width;
        }
        if (width > 0)
            widths.push_back(width);
    }
    // A triangle pointing down narrows from row to row; a bar keeps its width.
    QVERIFY2(widths.size() >= 3, qPrintable(QString::number(widths.size())));
    // Widths must shrink strictly row after row and end at one or two pixels: widths 7, 5, 3, 1
    // pass, while a bar of 6, 6, 6 fails.
    for (std::size_t k = 1; k < widths.size(); ++k)
        QVERIFY2(widths[k] < widths[k - 1],
            qPrintable(QStringLiteral("row %1: %2 after %3").arg(k).arg(widths[k]).arg(widths[k - 1])));
    QVERIFY(widths.back() <= 2);
    fixture.window->hide();
}

// Choosing a language in the box stores it, switches the manager and retranslates the rows at
// once.
void TestLauncherMainWindow::languageSwitch()
{
    TFixture fixture(1, ELocalPackageStatus::NotInstalled);
    TClientPackageLayoutItem* row = fixture.row(0);
    QCOMPARE(row->getActionButton()->toolTip(), qtTrId("launcher.status.click_to_download"));
    const QString aboutTip = fixture.window->getAboutLabel()->toolTip();

    QComboBox* box = fixture.window->getLanguageComboBox();
    box->setCurrentIndex(box->findData(QStringLiteral("sv")));

    QCOMPARE(preferences().value(QStringLiteral("language")).toString(), QStringLiteral("sv"));
    QCOMPARE(fixture.translationManager->getCurrentLanguage(), QStringLiteral("sv"));
    QCOMPARE(row->getActionButton()->toolTip(), QStringLiteral("Klicka för att ladda ner"));
    QCOMPARE(row->getAutoLaunchCheckBox()->text(), QStringLiteral("Starta automatiskt"));
    QCOMPARE(row->getMaintenanceTextLabel()->text(), QStringLiteral("Underhåll pågår"));
    // Tooltips built with the window keep their language until the next start.
    QCOMPARE(fixture.window->getAboutLabel()->toolTip(), aboutTip);
    fixture.translationManager->loadTranslation(QStringLiteral("en"));
}

// The window compares a choice with the manager's current language, not with what the box showed
// before.
void TestLauncherMainWindow::choosingTheCurrentLanguageSwitchesNothing()
{
    TFixture fixture;
    // The manager moved on after the box was built, so choosing its language is a choice of the current one.
    fixture.translationManager->loadTranslation(QStringLiteral("sv"));
    QComboBox* box = fixture.window->getLanguageComboBox();
    // The box was built in English, before the manager moved to Swedish.
    QCOMPARE(box->currentIndex(), 0);
    box->setCurrentIndex(box->findData(QStringLiteral("sv")));
    QVERIFY(!preferences().contains(QStringLiteral("language")));
    QCOMPARE(fixture.translationManager->getCurrentLanguage(), QStringLiteral("sv"));

    // Without a translation manager nothing is switched either.
    TLauncherMainWindow bare(nullptr, fixture.configuration, nullptr, nullptr, nullptr, nullptr);
    bare.getLanguageComboBox()->setCurrentIndex(3);
    QVERIFY(!preferences().contains(QStringLiteral("language")));
    fixture.translationManager->loadTranslation(QStringLiteral("en"));
}

// When the chosen catalogue is missing, the box follows the language the manager actually loaded,
// while the stored preference keeps the choice.
void TestLauncherMainWindow::boxShowsTheLanguageInEffect()
{
    // The test catalogues have no French: the manager falls back to English, and so does the box.
    TFixture fixture(1, ELocalPackageStatus::NotInstalled, QStringLiteral("sv"));
    QComboBox* box = fixture.window->getLanguageComboBox();
    box->setCurrentIndex(box->findData(QStringLiteral("fr")));
    QCOMPARE(fixture.translationManager->getCurrentLanguage(), QStringLiteral("en"));
    QCOMPARE(box->currentData().toString(), QStringLiteral("en"));
    QCOMPARE(fixture.row(0)->getActionButton()->toolTip(), qtTrId("launcher.status.click_to_download"));
    // The choice is kept for the next start, when a catalogue may be there.
    QCOMPARE(preferences().value(QStringLiteral("language")).toString(), QStringLiteral("fr"));
    fixture.translationManager->loadTranslation(QStringLiteral("en"));
}

// Each row signal, emitted by hand, must come out of the window once with the same package.
void TestLauncherMainWindow::rowSignalsAreForwarded()
{
    TFixture fixture;
    QSignalSpy play(fixture.window.get(), &TLauncherMainWindow::clientPackageButtonClicked);
    QSignalSpy verify(fixture.window.get(), &TLauncherMainWindow::clientPackageVerifyButtonClicked);
    QSignalSpy uninstall(fixture.window.get(), &TLauncherMainWindow::clientPackageUninstallButtonClicked);
    emit fixture.row(1)->buttonClicked(fixture.package(1));
    emit fixture.row(0)->verifyButtonClicked(fixture.package(0));
    emit fixture.row(1)->uninstallButtonClicked(fixture.package(1));
    QCOMPARE(play.count(), 1);
    QCOMPARE(play.at(0).at(0).value<std::shared_ptr<TPackage>>(), fixture.package(1));
    QCOMPARE(verify.count(), 1);
    QCOMPARE(verify.at(0).at(0).value<std::shared_ptr<TPackage>>(), fixture.package(0));
    QCOMPARE(uninstall.count(), 1);
}

// Activating the "about" link builds a box that waits, so it ends up in the recorded boxes with
// the window as parent.
void TestLauncherMainWindow::aboutBox()
{
    TFixture fixture(2, ELocalPackageStatus::UpToDate, QStringLiteral("sv"));
    emit fixture.window->getAboutLabel()->linkActivated(QStringLiteral("about"));
    QCOMPARE(fixture.window->boxes.size(), 1);
    QCOMPARE(fixture.window->boxes.at(0).title, QStringLiteral("Om Korvane Vedudi"));
    QVERIFY(fixture.window->boxes.at(0).text.startsWith(QStringLiteral("Webbplats https://")));
    QCOMPARE(fixture.window->boxes.at(0).parent, fixture.window.get());
    fixture.translationManager->loadTranslation(QStringLiteral("en"));
}

// Uses a plain TLauncherMainWindow, so the real execMessageBox runs. Every 200 ms a timer closes
// any modal widget it finds and notes that it saw one; the test needs the about box and a saving
// failure to return within a second without a modal widget ever appearing.
void TestLauncherMainWindow::waitingBoxesDoNotBlockOffscreen()
{
    // Nobody can close a box on the offscreen platform; a run there must not hang in one.
    TFixture fixture;
    TLauncherMainWindow window(fixture.filesystemHelper, fixture.configuration, nullptr, fixture.pool, fixture.cdnTrace,
        fixture.translationManager);
    bool sawModal = false;
    QTimer rescue;
    QObject::connect(&rescue, &QTimer::timeout, [&sawModal]() {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            sawModal = true;
            modal->close();
        }
    });
    rescue.start(200);
    QElapsedTimer clock;
    clock.start();
    window.onAboutDialogRequested(QStringLiteral("about"));
    auto installation = finishedInstallation(fixture.package(0), fixture, EPackageDownloaderError::SavingFailed);
    window.onInstallationOrUpdateFinished(*installation);
    QVERIFY(!sawModal);
    QVERIFY(clock.elapsed() < 1000);
}

// Starting an installation swaps row 1's button for its progress bar and leaves row 0 alone;
// finishing swaps them back.
void TestLauncherMainWindow::installationProgressReachesTheRow()
{
    TFixture fixture(2, ELocalPackageStatus::NotInstalled);
    fixture.window->show();
    TPackageInstallation installation(fixture.package(1), nullptr, fixture.filesystemHelper);
    fixture.window->onInstallationOrUpdateStarted(installation);
    QVERIFY(fixture.row(1)->getProgressBar()->isVisible());
    QVERIFY(!fixture.row(1)->getActionButton()->isVisible());
    QVERIFY(!fixture.row(0)->getProgressBar()->isVisible());

    // The status is changed before the finish, so the restored button shows the update tooltip
    // with its progress reset to 0.
    fixture.package(1)->localStatus = ELocalPackageStatus::UpdateAvailable;
    installation.onDownloadFailed(EPackageDownloaderError::SavingFailed);
    fixture.window->onInstallationOrUpdateFinished(installation);
    QVERIFY(!fixture.row(1)->getProgressBar()->isVisible());
    QVERIFY(fixture.row(1)->getActionButton()->isVisible());
    QCOMPARE(fixture.row(1)->getProgressBar()->value(), 0);
    QCOMPARE(fixture.row(1)->getActionButton()->toolTip(), qtTrId("launcher.status.update_available"));
    fixture.window->hide();
}

void TestLauncherMainWindow::finishDialogs_data()
{
    // reason is cast to EPackageDownloaderError; the row names say which value each number is, and
    // finishDialogs checks this against getFinishReason.
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("modalText"); // empty: no box that waits
    QTest::addColumn<bool>("errorBoxShown");
    QTest::newRow("no error") << 0 << QString() << false;
    // A download failure shows the error box without waiting; saving and verification failures
    // show a waiting box instead.
    QTest::newRow("download failed") << 1 << QString() << true;
    QTest::newRow("saving failed") << 2 << QStringLiteral("Inte nog diskutrymme för Package 1") << false;
    QTest::newRow("verification failed") << 3 << QStringLiteral("Verifieringen av Package 1 misslyckades") << false;
}

void TestLauncherMainWindow::finishDialogs()
{
    QFETCH(int, reason);
    QFETCH(QString, modalText);
    QFETCH(bool, errorBoxShown);
    // Not up to date afterwards, so a success starts nothing.
    TFixture fixture(2, ELocalPackageStatus::UpdateAvailable, QStringLiteral("sv"));
    QSignalSpy play(fixture.window.get(), &TLauncherMainWindow::clientPackageButtonClicked);
    auto installation = finishedInstallation(fixture.package(1), fixture, EPackageDownloaderError(reason));
    QCOMPARE(int(installation->getFinishReason()), reason);
    fixture.window->onInstallationOrUpdateFinished(*installation);

    if (modalText.isEmpty()) {
        QVERIFY(fixture.window->boxes.isEmpty());
    } else {
        QCOMPARE(fixture.window->boxes.size(), 1);
        const TRecordingWindow::TBox& box = fixture.window->boxes.at(0);
        QCOMPARE(box.title, QStringLiteral("Installationsfel"));
        QCOMPARE(box.text, modalText);
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.parent, fixture.window.get());
    }
    QMessageBox* errorBox = fixture.window->getErrorBox();
    QCOMPARE(errorBox != nullptr, errorBoxShown);
    if (errorBox) {
        QVERIFY(errorBox->isVisible());
        QCOMPARE(errorBox->windowTitle(), QStringLiteral("Nedladdningsfel"));
        QCOMPARE(errorBox->text(), QStringLiteral("Nedladdningen av Package 1 misslyckades"));
        QCOMPARE(errorBox->icon(), QMessageBox::Critical);
        // The details read as loading until the CDN trace answers, and the trace was requested
        // exactly once.
        QCOMPARE(errorBox->detailedText(), QStringLiteral("Loading, please wait..."));
        QCOMPARE(fixture.pool->requests, QList<QUrl> { traceUrl });
        errorBox->hide();
    }
    // A short wait lets queued events run before it is checked that nothing was started.
    QTest::qWait(20);
    QCOMPARE(play.count(), 0);
    fixture.translationManager->loadTranslation(QStringLiteral("en"));
}

// Two download failures share one error box and one trace request. When the trace arrives, the
// details are filled in and the box is shown again, and the window's reactions to the trace are
// removed while other listeners keep theirs. The later parts check a trace that arrives after the
// box was closed, one that fails, and one that cannot be requested at all.
void TestLauncherMainWindow::downloadErrorDetailsFollowTheTrace()
{
    TFixture fixture(2, ELocalPackageStatus::UpdateAvailable, QStringLiteral("sv"));
    // Another listener of the shared trace keeps its connection when the window's reactions go.
    int otherListener = 0;
    QObject::connect(fixture.cdnTrace.get(), &TCloudflareCdnTrace::diagnosticsTraceReceived,
        [&otherListener](bool) { ++otherListener; });
    auto first = finishedInstallation(fixture.package(0), fixture, EPackageDownloaderError::DownloadFailed);
    auto second = finishedInstallation(fixture.package(1), fixture, EPackageDownloaderError::DownloadFailed);
    fixture.window->onInstallationOrUpdateFinished(*first);
    fixture.window->onInstallationOrUpdateFinished(*second);
    QMessageBox* box = fixture.window->getErrorBox();
    QCOMPARE(box->detailedText(), QStringLiteral("Loading, please wait..."));
    // The trace is asked for once, however many boxes wait for it.
    QCOMPARE(fixture.pool->requests.size(), 1);

    fixture.cdnTrace->onDownloadSuccess(traceUrl, "fl=7f\nts=1700000000.1\ncolo=FRA\nip=192.0.2.7\nloc=DE\n");
    QCOMPARE(box->detailedText(), QStringLiteral("FL: 7f, TS: 1700000000.1, COLO: FRA, IP: 192.0.2.7"));
    // Shown again once, with the first failure's package name: the first reaction removed the second.
    QCOMPARE(box->text(), QStringLiteral("Nedladdningen av Package 0 misslyckades"));
    QVERIFY(box->isVisible());
    // Nothing waits any more.
    box->setText(QStringLiteral("unchanged"));
    // A second signal must leave the box alone, while the other listener counts it, making 2 with
    // the real answer.
    emit fixture.cdnTrace->diagnosticsTraceReceived(false);
    QCOMPARE(box->text(), QStringLiteral("unchanged"));
    QCOMPARE(otherListener, 2);

    // A trace that arrives after the box was closed does not bring it back; later boxes show it at once.
    box->hide();
    // The trace is already known, so the details appear at once and no second request is recorded.
    fixture.window->showDownloadErrorDialog(QStringLiteral("Package 1"));
    QCOMPARE(box->detailedText(), QStringLiteral("FL: 7f, TS: 1700000000.1, COLO: FRA, IP: 192.0.2.7"));
    QCOMPARE(fixture.pool->requests.size(), 1);
    box->hide();

    // A trace that fails gives the failure text; one that cannot even be requested leaves nothing waiting.
    TFixture failing;
    failing.window->showDownloadErrorDialog(QStringLiteral("Package 0"));
    failing.window->getErrorBox()->hide();
    // The failure arrives while the box is hidden and must not show it again.
    failing.cdnTrace->onDownloadFailed(traceUrl, QNetworkReply::HostNotFoundError, QString());
    QVERIFY(!failing.window->getErrorBox()->isVisible());
    failing.window->showDownloadErrorDialog(QStringLiteral("Package 0"));
    QCOMPARE(failing.window->getErrorBox()->detailedText(), QStringLiteral("Failed to obtain information."));
    failing.window->getErrorBox()->hide();

    // An empty URL cannot be requested, so the trace fails as soon as it is asked for.
    auto invalid = std::make_shared<TCloudflareCdnTrace>(QUrl(), failing.pool, 0, 100);
    TRecordingWindow window(failing.filesystemHelper, failing.configuration, nullptr, failing.pool, invalid, nullptr);
    window.showDownloadErrorDialog(QStringLiteral("Package 0"));
    QCOMPARE(window.getErrorBox()->detailedText(), QStringLiteral("Failed to obtain information."));
    window.getErrorBox()->setText(QStringLiteral("unchanged"));
    emit invalid->diagnosticsTraceReceived(true);
    QCOMPARE(window.getErrorBox()->text(), QStringLiteral("unchanged"));
    window.getErrorBox()->hide();
    fixture.translationManager->loadTranslation(QStringLiteral("en"));
}

// The installation's failure detail is shown with the package name; when a trace is configured its
// line follows after a newline.
void TestLauncherMainWindow::downloadErrorDetailsSayWhatFailed()
{
    // The shipped settings configure no trace: the failure itself is the detail, with or without a trace.
    TFixture fixture;
    const QString failure = QStringLiteral("the server answered 404 for http://127.0.0.1/c/1");
    auto installation = finishedInstallation(fixture.package(1), fixture, EPackageDownloaderError::DownloadFailed);
    installation->setFailureDetail(failure);
    // A window without a CDN trace shows only the failure detail.
    TRecordingWindow window(fixture.filesystemHelper, fixture.configuration, nullptr, fixture.pool, nullptr, nullptr);
    window.onInstallationOrUpdateFinished(*installation);
    QCOMPARE(window.getErrorBox()->detailedText(), QStringLiteral("Package 1: ") + failure);
    window.getErrorBox()->hide();

    fixture.window->onInstallationOrUpdateFinished(*installation);
    fixture.cdnTrace->onDownloadSuccess(traceUrl, "fl=7f\nts=1\ncolo=FRA\nip=192.0.2.7\n");
    QCOMPARE(fixture.window->getErrorBox()->detailedText(),
        QStringLiteral("Package 1: ") + failure + QStringLiteral("\nFL: 7f, TS: 1, COLO: FRA, IP: 192.0.2.7"));
    fixture.window->getErrorBox()->hide();
}

// A download error after the connection error reuses the same box, changing its title and text and
// adding the loading details.
void TestLauncherMainWindow::downloadErrorAfterConnectionErrorReusesTheBox()
{
    TFixture fixture(0, ELocalPackageStatus::UpToDate, QStringLiteral("sv"));
    QMessageBox* box = fixture.window->getErrorBox();
    QVERIFY(box->detailedText().isEmpty());
    fixture.window->showDownloadErrorDialog(QStringLiteral("Package 9"));
    QCOMPARE(fixture.window->getErrorBox(), box);
    QCOMPARE(box->windowTitle(), QStringLiteral("Nedladdningsfel"));
    QCOMPARE(box->text(), QStringLiteral("Nedladdningen av Package 9 misslyckades"));
    QCOMPARE(box->detailedText(), QStringLiteral("Loading, please wait..."));
    box->hide();
    fixture.translationManager->loadTranslation(QStringLiteral("en"));
}

void TestLauncherMainWindow::packageNameInBoxesReadsNoFile_data()
{
    QTest::addColumn<int>("reason");
    QTest::newRow("download failed") << int(EPackageDownloaderError::DownloadFailed);
    QTest::newRow("saving failed") << int(EPackageDownloaderError::SavingFailed);
    QTest::newRow("verification failed") << int(EPackageDownloaderError::VerificationFailed);
}

// Writes a real 400x300 picture and puts an img tag naming it into the package name; each failing
// finish must show the name as written, with a label under 100 pixels high, which a loaded
// 300-pixel picture would exceed.
void TestLauncherMainWindow::packageNameInBoxesReadsNoFile()
{
    QFETCH(int, reason);
    // A package's name comes from the configuration server; a box shows it as written and never reads
    // a picture it names from the disk.
    QTemporaryDir folder;
    const QString picture = folder.filePath(QStringLiteral("local.png"));
    QImage image(400, 300, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QVERIFY(image.save(picture));
    TFixture fixture(2, ELocalPackageStatus::UpdateAvailable);
    const QString name = QStringLiteral("<img src=\"%1\">Package").arg(picture);
    fixture.package(1)->name = name;
    auto installation = finishedInstallation(fixture.package(1), fixture, EPackageDownloaderError(reason));
    fixture.window->onInstallationOrUpdateFinished(*installation);

    QSize labelSize;
    QString text;
    // A download failure uses the error box; saving and verification failures use a recorded
    // waiting box.
    if (QMessageBox* box = fixture.window->getErrorBox()) {
        text = box->text();
        labelSize = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))->sizeHint();
        box->hide();
    } else {
        QCOMPARE(fixture.window->boxes.size(), 1);
        text = fixture.window->boxes.at(0).text;
        labelSize = fixture.window->boxes.at(0).labelSize;
    }
    QVERIFY(text.contains(name));
    QVERIFY2(labelSize.height() < 100, qPrintable(QString::number(labelSize.height())));
}

void TestLauncherMainWindow::autoLaunch_data()
{
    // Columns: the stored auto-launch preference (none, true or false), the package status at the
    // finish, the status when the delayed start fires, the finish reason and whether a start is
    // expected.
    QTest::addColumn<QVariant>("preference");
    QTest::addColumn<int>("statusAtFinish");
    QTest::addColumn<int>("statusAtShot");
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("started");
    const int upToDate = int(ELocalPackageStatus::UpToDate);
    const int notInstalled = int(ELocalPackageStatus::NotInstalled);
    // No stored preference counts as auto-launch turned on.
    QTest::newRow("default preference starts") << QVariant() << upToDate << upToDate << 0 << true;
    QTest::newRow("preference true starts") << QVariant(true) << upToDate << upToDate << 0 << true;
    QTest::newRow("preference false") << QVariant(false) << upToDate << upToDate << 0 << false;
    QTest::newRow("not up to date at the finish")
        << QVariant() << int(ELocalPackageStatus::PartiallyInstalled) << upToDate << 0 << false;
    QTest::newRow("uninstalled meanwhile") << QVariant() << upToDate << notInstalled << 0 << false;
    QTest::newRow("failed installation") << QVariant() << upToDate << upToDate << 1 << false;
}

// Finishes package 1 with a 30 ms auto-launch delay, then changes the package's status before the
// delayed start fires, to check that the start looks at the status at that moment.
void TestLauncherMainWindow::autoLaunch()
{
    QFETCH(QVariant, preference);
    QFETCH(int, statusAtFinish);
    QFETCH(int, statusAtShot);
    QFETCH(int, reason);
    QFETCH(bool, started);
    if (preference.isValid())
        preferences().setValue(QStringLiteral("autoLaunchAfterInstall"), preference);
    TFixture fixture(2, ELocalPackageStatus(statusAtFinish));
    fixture.window->setAutoLaunchDelay(30);
    QSignalSpy play(fixture.window.get(), &TLauncherMainWindow::clientPackageButtonClicked);
    {
        auto installation = finishedInstallation(fixture.package(1), fixture, EPackageDownloaderError(reason));
        fixture.window->onInstallationOrUpdateFinished(*installation);
    } // the installation is gone long before the shot; the shot keeps the package
    if (QMessageBox* box = fixture.window->getErrorBox())
        box->hide();
    QCOMPARE(play.count(), 0);
    fixture.package(1)->localStatus = ELocalPackageStatus(statusAtShot);
    if (started) {
        QTRY_COMPARE_WITH_TIMEOUT(play.count(), 1, 2000);
        QCOMPARE(play.at(0).at(0).value<std::shared_ptr<TPackage>>(), fixture.package(1));
    } else {
        // 120 ms are four times the delay, enough for a start that should not happen to show up.
        QTest::qWait(120);
        QCOMPARE(play.count(), 0);
    }
    QCOMPARE(TLauncherMainWindow::defaultAutoLaunchDelay, 1500);
}

// A delayed start that is pending when the window is destroyed must never fire; the 100 ms wait is
// five times its delay.
void TestLauncherMainWindow::autoLaunchIsDroppedWithTheWindow()
{
    TFixture fixture;
    fixture.window->setAutoLaunchDelay(20);
    int started = 0;
    QObject::connect(fixture.window.get(), &TLauncherMainWindow::clientPackageButtonClicked,
        [&started](const std::shared_ptr<TPackage>&) { ++started; });
    auto installation = finishedInstallation(fixture.package(0), fixture, EPackageDownloaderError::NoError);
    fixture.window->onInstallationOrUpdateFinished(*installation);
    fixture.window.reset();
    QTest::qWait(100);
    QCOMPARE(started, 0);
}

// Package index 2 comes from another, three-package configuration and has no row here, so both the
// start and the finish are ignored, and no box is recorded even for a verification failure.
void TestLauncherMainWindow::finishForAnUnknownPackageIsIgnored()
{
    TFixture fixture;
    TFixture other(3);
    // Index 2 has no row in the two-package window.
    auto installation = finishedInstallation(other.package(2), other, EPackageDownloaderError::VerificationFailed);
    fixture.window->onInstallationOrUpdateStarted(*installation);
    fixture.window->onInstallationOrUpdateFinished(*installation);
    QVERIFY(fixture.window->boxes.isEmpty());
}

// emulateMaintenance marks every package as in maintenance ending 120 seconds from the given time;
// the window then turns each row to page 1 with a running countdown, and back to page 0 once
// maintenance is cleared.
void TestLauncherMainWindow::emulatedMaintenance()
{
    TFixture fixture;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    TLauncherMainWindow::emulateMaintenance(*fixture.configuration, now);
    for (int i = 0; i < 2; ++i) {
        QVERIFY(fixture.package(i)->maintenanceActive);
        QCOMPARE(fixture.package(i)->maintenanceEstimatedEnd, now.addSecs(120));
    }
    fixture.window->onMaintenanceStateChanged();
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(fixture.row(i)->getPages()->currentIndex(), 1);
        QVERIFY(fixture.row(i)->getMaintenanceCountdownTimer().isActive());
    }
    for (int i = 0; i < 2; ++i)
        fixture.package(i)->maintenanceActive = false;
    fixture.window->onMaintenanceStateChanged();
    for (int i = 0; i < 2; ++i)
        QCOMPARE(fixture.row(i)->getPages()->currentIndex(), 0);
}

// With the application's connections in place, hints from the configuration handler, maintenance
// changes and the installation manager's start and finish signals must all reach the window.
void TestLauncherMainWindow::wiringWithHandlerAndManager()
{
    // The connections the application makes when it builds the window.
    TFixture fixture(2, ELocalPackageStatus::NotInstalled);
    // The handler is only used as a signal source here; the test emits its signals directly.
    TLauncherConfigurationHandler handler(fixture.pool, fixture.filesystemHelper, QUrl("http://127.0.0.1:9/c.json"));
    QObject::connect(&handler, &TLauncherConfigurationHandler::hintsAreaDataReceived, fixture.window.get(),
        &TLauncherMainWindow::setHints);
    QObject::connect(&handler, &TLauncherConfigurationHandler::maintenanceStateChanged, fixture.window.get(),
        &TLauncherMainWindow::onMaintenanceStateChanged);
    TInstallationManager manager(fixture.configuration, nullptr, fixture.filesystemHelper);
    fixture.window->connectInstallationManager(&manager);
    fixture.window->show();

    std::vector<shared::THint> hints;
    for (const char* category : { "cat1", "cat2", "cat3" }) {
        shared::THint hint;
        hint.category = QLatin1String(category);
        hint.richText = QStringLiteral("News ") + hint.category;
        hint.imageUrl = QStringLiteral("http://127.0.0.1:9/") + hint.category + QStringLiteral(".png");
        hint.url = QStringLiteral("https://www.dulmark.example/news");
        hints.push_back(hint);
    }
    // All three categories are present, so the spacer leaves the main layout and the hint box
    // shows.
    emit handler.hintsAreaDataReceived(hints);
    // All three categories: the tile row takes the spacer's place.
    QCOMPARE(fixture.window->getMainLayout()->indexOf(fixture.window->getHintSpacer()), -1);
    QVERIFY(fixture.window->getHintBox()->isVisible());

    fixture.package(0)->maintenanceActive = true;
    emit handler.maintenanceStateChanged();
    QCOMPARE(fixture.row(0)->getPages()->currentIndex(), 1);
    QCOMPARE(fixture.row(1)->getPages()->currentIndex(), 0);

    TPackageInstallation installation(fixture.package(1), nullptr, fixture.filesystemHelper);
    emit manager.installationOrUpdateStarted(installation);
    QVERIFY(fixture.row(1)->getProgressBar()->isVisible());
    installation.onDownloadCompleted();
    emit manager.installationOrUpdateFinished(installation);
    QVERIFY(fixture.row(1)->getActionButton()->isVisible());
    fixture.window->hide();
}

// Loads the English catalogue shipped next to the launcher, puts the rows in maintenance,
// installing and ready states, and checks that no bare text id is shown anywhere, that phase texts
// fit the progress bar, and that formatting prints no QString::arg warnings.
void TestLauncherMainWindow::shippedCatalogueShowsWords()
{
    // The catalogue the build places next to the program, as a player gets it.
    const QString programFolder = QFileInfo(QStringLiteral(KORVANE_LAUNCHER_BINARY)).absolutePath();
    // Collects the Qt messages printed while it exists, so the end of the test can search them.
    korvane::test::TMessages messages;
    TFixture fixture(3, ELocalPackageStatus::UpToDate, QStringLiteral("en"), programFolder);
    QCOMPARE(fixture.translationManager->getCurrentLanguage(), QStringLiteral("en"));
    TRecordingWindow& window = *fixture.window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Package 0 in maintenance, package 1 installing, package 2 ready.
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-01T12:00:00Z"), Qt::ISODate);
    fixture.row(0)->setClock([now] { return now; });
    fixture.package(0)->maintenanceActive = true;
    fixture.package(0)->maintenanceEstimatedEnd = now.addSecs(5593);
    window.onMaintenanceStateChanged();
    fixture.package(1)->setLocalStatus(ELocalPackageStatus::NotInstalled);
    TPackageInstallation installation(fixture.package(1), nullptr, fixture.filesystemHelper);
    window.onInstallationOrUpdateStarted(installation);
    shared::THint hint;
    hint.category = QStringLiteral("cat1");
    hint.richText = QStringLiteral("Season two has begun.");
    window.setHint(hint);

    const QLabel* countdown = fixture.row(0)->getMaintenanceCountdownLabel();
    QVERIFY(countdown->isVisible());
    // 5593 seconds are shown as "1h 33m"; the remaining 13 seconds are dropped.
    QCOMPARE(countdown->text(), QStringLiteral("Back in 1h 33m"));
    QCOMPARE(fixture.row(0)->getMaintenanceTextLabel()->text(),
        QStringLiteral("The servers are under maintenance or cannot be reached. Please try again later."));
    QCOMPARE(fixture.row(2)->getActionButton()->toolTip(), QStringLiteral("Ready to Play"));
    QCOMPARE(fixture.row(2)->getAutoLaunchCheckBox()->text(), QStringLiteral("Launch When Ready"));

    // Each phase of the installation names itself in words that fit the bar.
    TClientPackageLayoutItem* installing = fixture.row(1);
    QProgressBar* bar = installing->getProgressBar();
    // Scan, write and verification at 25, 50 and 75 percent; after each one every text in the
    // window is checked for bare ids, and the bar's text for its width.
    const std::vector<std::function<void()>> phases {
        [installing] { installing->onScanProgress(1000000, 4000000); },
        [installing] { installing->onWriteProgress(2000000, 4000000); },
        [installing] { installing->onVerificationProgress(3000000, 4000000); },
    };
    for (const std::function<void()>& phase : phases) {
        phase();
        const QStringList texts = shownTexts(&window);
        QVERIFY2(bareIds(texts).isEmpty(), qPrintable(bareIds(texts).join(QStringLiteral(" | "))));
        QVERIFY(!bar->text().isEmpty());
        QVERIFY2(QFontMetrics(bar->font()).horizontalAdvance(bar->text()) < bar->contentsRect().width(),
            qPrintable(bar->text()));
    }

    installation.onDownloadFailed(EPackageDownloaderError::DownloadFailed);
    window.onInstallationOrUpdateFinished(installation);
    QMessageBox* errorBox = window.getErrorBox();
    QVERIFY(errorBox && errorBox->isVisible());
    QVERIFY2(errorBox->text().contains(QStringLiteral("Package 1")), qPrintable(errorBox->text()));
    QVERIFY(bareIds(shownTexts(&window)).isEmpty());
    // The error box is a separate window, so its title and text are also checked directly.
    QVERIFY(bareIds({ errorBox->windowTitle(), errorBox->text() }).isEmpty());
    errorBox->hide();

    emit window.getAboutLabel()->linkActivated(QStringLiteral("about"));
    QCOMPARE(window.boxes.size(), 1);
    const TRecordingWindow::TBox& about = window.boxes.at(0);
    QVERIFY(bareIds({ about.title, about.text }).isEmpty());
    QVERIFY(about.text.contains(QStringLiteral("https://www.dulmark.example/\"")));
    QVERIFY(about.text.contains(QStringLiteral("https://www.dulmark.example/privacy")));

    // Qt prints QString::arg warnings when a text has fewer placeholders than the arguments given
    // to it.
    QVERIFY2(messages.matching(QStringLiteral("QString::arg")).isEmpty(),
        qPrintable(messages.matching(QStringLiteral("QString::arg")).join('\n')));
    window.hide();
}

// With an empty folder as the catalogue, every text shows its id followed by ": " and its
// arguments joined by ", ", so no value is lost and no argument warnings are printed.
void TestLauncherMainWindow::argumentsSurviveWithoutCatalogue()
{
    // A deployment without any catalogue shows the ids, and the values that belong to them.
    QTemporaryDir noCatalogues;
    QVERIFY(noCatalogues.isValid());
    korvane::test::TMessages messages;
    TFixture fixture(2, ELocalPackageStatus::UpdateAvailable, QStringLiteral("en"), noCatalogues.path());
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-01T12:00:00Z"), Qt::ISODate);
    fixture.row(0)->setClock([now] { return now; });
    fixture.package(0)->maintenanceActive = true;
    fixture.package(0)->maintenanceEstimatedEnd = now.addSecs(5593);
    fixture.window->onMaintenanceStateChanged();
    QCOMPARE(fixture.row(0)->getMaintenanceCountdownLabel()->text(),
        QStringLiteral("launcher.maintenance.estimated_end: 1h 33m"));

    fixture.window->showDownloadErrorDialog(QStringLiteral("Package 1"));
    QCOMPARE(fixture.window->getErrorBox()->text(), QStringLiteral("launcher.error.download_text: Package 1"));
    fixture.window->getErrorBox()->hide();
    auto installation = finishedInstallation(fixture.package(1), fixture, EPackageDownloaderError::SavingFailed);
    fixture.window->onInstallationOrUpdateFinished(*installation);
    emit fixture.window->getAboutLabel()->linkActivated(QStringLiteral("about"));
    // The saving failure and the about box are the two waiting boxes, recorded in that order.
    QCOMPARE(fixture.window->boxes.size(), 2);
    QCOMPARE(fixture.window->boxes.at(0).text, QStringLiteral("launcher.error.disk_space_text: Package 1"));
    QCOMPARE(fixture.window->boxes.at(1).text,
        QStringLiteral("launcher.about.text: https://www.dulmark.example/, https://www.dulmark.example/privacy"));

    QVERIFY2(messages.matching(QStringLiteral("Argument missing")).isEmpty(),
        qPrintable(messages.matching(QStringLiteral("Argument missing")).join('\n')));
}

// Saves a picture of a three-package window with one package not installed to the temporary folder
// and prints its path.
void TestLauncherMainWindow::screenshot()
{
    TFixture fixture(3, ELocalPackageStatus::UpToDate);
    fixture.package(1)->setLocalStatus(ELocalPackageStatus::NotInstalled);
    fixture.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    const QPixmap picture = fixture.window->grab();
    QVERIFY(!picture.isNull());
    QCOMPARE(picture.width(), 800);
    const QString path = QDir::temp().filePath(QStringLiteral("korvane-mainwindow.png"));
    QVERIFY(picture.save(path));
    qInfo() << "Screenshot:" << path;
    fixture.window->hide();
}

// Run by placeKeptUnderAWindowManager in a program of its own, on an X server with a window manager that
// frames the window: the window is opened, moved, closed and opened again, as by a player.
class TestFramedMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init() { preferences().clear(); }
    void cleanup() { preferences().clear(); }

    void reopenedWindowKeepsItsPlace();
    void windowClosedAboveTheScreenReopensOnIt();
    void windowClosedPartlyOffTheScreenReopensWhole();

private:
    // Shown, with the window manager's frame around it.
    static bool showFramed(QWidget& window)
    {
        window.show();
        return QTest::qWaitForWindowExposed(&window)
            && QTest::qWaitFor([&] { return window.frameGeometry() != window.geometry(); }, 10000);
    }
};

// Opens the window four times in a row. The first start moves it and records both its content
// rectangle and its frame corner; the next three must come back with both unchanged, so a window
// that stored one corner and restored it as the other would move by the frame's offset on every
// start.
void TestFramedMainWindow::reopenedWindowKeepsItsPlace()
{
    QRect content;
    QPoint corner;
    for (int start = 0; start < 4; ++start) {
        TFixture fixture;
        if (start == 0) {
            QVERIFY(showFramed(*fixture.window));
            fixture.window->move(200, 150);
            QTRY_COMPARE_WITH_TIMEOUT(fixture.window->pos(), QPoint(200, 150), 15000);
            content = fixture.window->geometry();
            corner = fixture.window->pos();
            // When both corners are equal there is no frame, and the test would prove nothing.
            QVERIFY2(content.topLeft() != corner, "the window has no frame");
        } else {
            fixture.window->show();
            QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
            // The height follows the rows, which may still be settling when the first window was measured.
            // The window manager places the frame in its own time, slower on a busy machine.
            QTRY_COMPARE_WITH_TIMEOUT(fixture.window->geometry().topLeft(), content.topLeft(), 15000);
            QTRY_COMPARE_WITH_TIMEOUT(fixture.window->pos(), corner, 15000);
            QCOMPARE(fixture.window->width(), content.width());
            // Rows that grew while the window was being mapped still get their height.
            QTRY_VERIFY_WITH_TIMEOUT(
                fixture.window->height() >= fixture.window->layout()->minimumSize().height(), 15000);
        }
        QVERIFY(fixture.window->close());
    }
}

// A window closed with its frame above the available area reopens with its frame's top-left corner
// on the screen, moved only vertically: its left edge stays 100 pixels in.
void TestFramedMainWindow::windowClosedAboveTheScreenReopensOnIt()
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    {
        TFixture fixture;
        QVERIFY(showFramed(*fixture.window));
        fixture.window->move(available.left() + 100, available.top() - 300);
        QTRY_VERIFY_WITH_TIMEOUT(fixture.window->frameGeometry().top() < available.top(), 15000);
        QVERIFY(fixture.window->close());
    }
    TFixture next;
    QVERIFY(showFramed(*next.window));
    // The title bar, by which the player moves the window, is on the screen.
    QTRY_VERIFY_WITH_TIMEOUT(available.contains(next.window->frameGeometry().topLeft()), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(next.window->frameGeometry().left(), available.left() + 100, 15000);
}

// The corner 300 pixels left of and 200 pixels above the far corner leaves most of the
// 800-pixel-wide window beyond the edges; on reopening its frame's bottom-right corner must sit
// exactly on that of the available area.
void TestFramedMainWindow::windowClosedPartlyOffTheScreenReopensWhole()
{
    // As a window closed near the far corner of a larger screen comes back on a smaller one: its corner
    // is on the screen, the rest of it beyond the edges.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    {
        TFixture fixture;
        QVERIFY(showFramed(*fixture.window));
        const QPoint corner(available.right() - 300, available.bottom() - 200);
        fixture.window->move(corner);
        QTRY_COMPARE_WITH_TIMEOUT(fixture.window->pos(), corner, 15000);
        QVERIFY(fixture.window->close());
    }
    TFixture next;
    QVERIFY(showFramed(*next.window));
    // Moved in no farther than needed.
    QTRY_COMPARE_WITH_TIMEOUT(next.window->frameGeometry().bottomRight(), available.bottomRight(), 15000);
}

// Points HOME and the XDG folders at a temporary directory before QApplication exists, so the
// settings store and standard paths use it; the child that placeKeptUnderAWindowManager starts
// inherits these variables. The directory is removed when main returns.
int main(int argc, char** argv)
{
    // The preferences live in the native store below HOME; keep the user's own untouched.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toLocal8Bit());
    QApplication application(argc, argv);
    // Registered before any window is built, so texts are measured in the embedded faces.
    registerEmbeddedFonts();
    registerInstallationMetaTypes();
    // Set only in the child started by placeKeptUnderAWindowManager, which then runs the framed
    // suite alone.
    if (qEnvironmentVariableIsSet("KORVANE_FRAMED_WINDOW_TESTS")) {
        TestFramedMainWindow framed;
        return QTest::qExec(&framed, argc, argv);
    }
    TestLauncherMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_launchermainwindow.moc"

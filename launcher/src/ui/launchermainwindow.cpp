#include "ui/launchermainwindow.h"

#include "core/launcherapplication.h"
#include "installation/installationmanager.h"
#include "installation/packageinstallation.h"
#include "model/cloudflarecdntrace.h"
#include "model/launcherconfigurationreader.h"
#include "model/launcherconstants.h"
#include "model/launcherfilesystemhelper.h"
#include "model/package.h"
#include "shared/downloadpool.h"
#include "shared/translationmanager.h"
#include "ui/clientpackagelayoutitem.h"
#include "ui/hintpanes.h"
#include "ui/scrollbarstyle.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSpacerItem>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace korvane::launcher {

namespace {

// The frame's corner, as launchers of earlier versions stored and read it; still written for them, and
// read when there is no geometry.
const QString windowPositionKey = QStringLiteral("windowPos");
// The framework's record of the window's geometry.
const QString windowGeometryKey = QStringLiteral("windowGeometry");
const QString autoLaunchKey = QStringLiteral("autoLaunchAfterInstall");

const QString twitterAddress = QStringLiteral("https://twitter.com/KorvaneVedudi");
const QString discordAddress = QStringLiteral("https://discord.gg/korvanevedudi");
const QString makerAddress = QStringLiteral("https://www.dulmark.example/");
const QString privacyAddress = QStringLiteral("https://www.dulmark.example/privacy");

constexpr int packageColumns = 4;
constexpr int minimumWindowHeight = 450;
constexpr int maximumWindowHeight = 600;

// Each access opens its own settings object, so the store is never held across an event.
QSettings preferences()
{
    return QSettings(preferencesOrganisation, preferencesApplication);
}

// The colour of the picture's top edge fills what lies above the picture in a window taller than it.
const char* const windowStyle = "QMainWindow { background-color: #111822;"
                                " border-image: url(:/images/launcher/BackgroundImage.jpg) 0 0 450 0 stretch stretch;"
                                " border-style: solid; border-color: transparent;"
                                " border-top-width: 0px; border-left-width: 0px; border-right-width: 0px;"
                                " border-bottom-width: 450px; }";

const char* const versionStyle = "QLabel { font-family: 'Liberation Sans'; font-size: 11px; font-weight: bold;"
                                 " color: #DADABC; }";

const char* const languageBoxStyle
    = "QComboBox { font-size: 11px; font-weight: bold; color: #DADABC; background-color: rgba(40, 40, 40, 180);"
      " border: 1px solid rgba(100, 100, 100, 150); padding: 2px 4px; }"
      " QComboBox::drop-down { border: none; width: 16px; }"
      // A triangle drawn with borders comes out as a filled bar here; a small image draws the arrow.
      " QComboBox::down-arrow { image: url(:/images/launcher/combobox-arrow-down.png); width: 9px; height: 5px;"
      " margin-right: 4px; }"
      " QComboBox QAbstractItemView { background-color: #2A2A2A; color: #DADABC;"
      " selection-background-color: #4A4A4A; border: 1px solid #555; font-size: 11px; }";

// The package rows, one grid row of them in sight: a window holds one grid row of whole rows above the
// news, so further grid rows are scrolled to instead of squeezing every row.
class TPackageStrip : public QScrollArea
{
public:
    TPackageStrip(QLayout* area, QGridLayout* rows)
        : grid(rows)
    {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        verticalScrollBar()->setStyleSheet(scrollBarStyle());
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        auto* content = new QWidget;
        content->setLayout(area);
        // The window's picture shows through.
        setObjectName(QStringLiteral("packageStrip"));
        viewport()->setObjectName(QStringLiteral("packageStripViewport"));
        content->setObjectName(QStringLiteral("packageStripContent"));
        setStyleSheet(QStringLiteral("#packageStrip, #packageStripViewport, #packageStripContent"
                                     " { background: transparent; }"));
        setWidget(content);
        setWidgetResizable(true);
    }

    QSize sizeHint() const override
    {
        const QSize content = widget()->sizeHint();
        if (grid->rowCount() < 2)
            return content;
        int firstRow = 0;
        for (int column = 0; column < grid->columnCount(); ++column) {
            if (const QLayoutItem* item = grid->itemAtPosition(0, column))
                firstRow = std::max(firstRow, item->sizeHint().height());
        }
        return QSize(content.width() + verticalScrollBar()->sizeHint().width(), firstRow);
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // The rows' sizes settle when their style sheets are applied; the window must hear of it.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == widget() && event->type() == QEvent::LayoutRequest)
            updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }

private:
    QGridLayout* grid;
};

} // namespace

TLauncherMainWindow::TLauncherMainWindow(std::shared_ptr<TLauncherFilesystemHelper> filesystemHelper_,
    std::shared_ptr<TLauncherConfigurationReader> configuration_,
    std::shared_ptr<QNetworkAccessManager> networkAccessManager_, std::shared_ptr<shared::TDownloadPool> downloadPool_,
    std::shared_ptr<TCloudflareCdnTrace> cdnTrace_, std::shared_ptr<shared::TTranslationManager> translationManager_)
    : filesystemHelper(std::move(filesystemHelper_))
    , configuration(std::move(configuration_))
    , networkAccessManager(std::move(networkAccessManager_))
    , downloadPool(std::move(downloadPool_))
    , cdnTrace(std::move(cdnTrace_))
    , translationManager(std::move(translationManager_))
{
    const std::vector<std::shared_ptr<TPackage>> packages
        = configuration ? configuration->packagesWithConfiguration() : std::vector<std::shared_ptr<TPackage>>();
    const bool showPackageNames = configuration && configuration->showPackageNames;

    setWindowTitle(applicationName);
    setWindowFlags(Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint
        | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    setFixedWidth(800);
    setMinimumHeight(minimumWindowHeight);
    setMaximumHeight(maximumWindowHeight);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::MinimumExpanding);

    placeWindow();

    setStyleSheet(QString::fromLatin1(windowStyle));

    auto* centralArea = new QWidget();
    setCentralWidget(centralArea);

    auto* packageArea = new QHBoxLayout();
    auto* packageGrid = new QGridLayout();
    packageArea->setContentsMargins(0, 0, 0, 0);
    packageGrid->setContentsMargins(0, 0, 0, 0);
    // Four logos fill the window's width; the logos' own transparent sides keep the rows apart.
    packageGrid->setHorizontalSpacing(0);
    packageArea->addStretch(1);
    packageArea->addLayout(packageGrid, 2);
    packageArea->addStretch(1);

    for (std::size_t i = 0; i < packages.size(); ++i) {
        const std::shared_ptr<TPackage>& package = packages[i];
        auto* row = new TClientPackageLayoutItem(package, showPackageNames);
        packageItems[package->index] = row;
        packageGrid->addLayout(row, int(i) / packageColumns, int(i) % packageColumns, 1, 1);
        connect(row, &TClientPackageLayoutItem::buttonClicked, this, &TLauncherMainWindow::clientPackageButtonClicked);
        connect(row, &TClientPackageLayoutItem::verifyButtonClicked, this,
            &TLauncherMainWindow::clientPackageVerifyButtonClicked);
        connect(row, &TClientPackageLayoutItem::uninstallButtonClicked, this,
            &TLauncherMainWindow::clientPackageUninstallButtonClicked);
    }

    auto* aboutRow = new QHBoxLayout();
    aboutRow->addStretch();
    languageComboBox = createLanguageComboBox();
    aboutRow->addWidget(languageComboBox);
    aboutLabel = createLinkIconLabel(
        QStringLiteral(":/images/launcher/icircle.png"), QStringLiteral("about"), qtTrId("launcher.mainwindow.about"));
    aboutLabel->setOpenExternalLinks(false);
    connect(aboutLabel, &QLabel::linkActivated, this, &TLauncherMainWindow::onAboutDialogRequested);
    aboutRow->addWidget(aboutLabel);
    versionLabel = new QLabel(QStringLiteral("v") + launcherVersion, this);
    QFont versionFont = versionLabel->font();
    versionFont.setCapitalization(QFont::SmallCaps);
    versionLabel->setFont(versionFont);
    versionLabel->setStyleSheet(QString::fromLatin1(versionStyle));
    aboutRow->addWidget(versionLabel);

    auto* socialRow = new QHBoxLayout();
    socialRow->addStretch();
    socialRow->addWidget(createLinkIconLabel(
        QStringLiteral(":/images/launcher/Twitter.png"), twitterAddress, qtTrId("launcher.social.twitter")));
    socialRow->addWidget(createLinkIconLabel(
        QStringLiteral(":/images/launcher/Discord.png"), discordAddress, qtTrId("launcher.social.discord")));
    socialRow->addStretch();

    hintSpacer = new QSpacerItem(700, 84, QSizePolicy::Minimum, QSizePolicy::Minimum);
    mainLayout = new QVBoxLayout();
    mainLayout->addSpacing(11);
    mainLayout->addWidget(new TPackageStrip(packageArea, packageGrid));
    if (packages.empty()) {
        mainLayout->addSpacing(300);
        createConnectionErrorBox();
    }
    mainLayout->addSpacing(6);
    mainLayout->addSpacerItem(hintSpacer);
    const std::shared_ptr<TLauncherSettings> settings
        = filesystemHelper ? filesystemHelper->getLauncherSettings() : std::shared_ptr<TLauncherSettings>();
    hintPanes = new THintPanes(this, downloadPool, settings ? settings->retries : TLauncherSettings().retries,
        settings ? settings->configurationTransportTimeOut : TLauncherSettings().configurationTransportTimeOut);
    hintBox = hintPanes->createHintBox();
    mainLayout->addWidget(hintBox, 0, Qt::AlignHCenter);
    mainLayout->addSpacing(-14);

    auto* hintBoxLayout = qobject_cast<QVBoxLayout*>(hintBox->layout());
    if (!hintBoxLayout) {
        hintBoxLayout = new QVBoxLayout();
        hintBox->setLayout(hintBoxLayout);
    }
    hintBoxLayout->addSpacing(8);
    auto* makerLogo = new QLabel(this);
    makerLogo->setTextFormat(Qt::RichText);
    makerLogo->setText(QStringLiteral("<a href=\"%1\"><img src=\":/images/launcher/DulmarkLogo.png\"/></a>")
                           .arg(makerAddress.toHtmlEscaped()));
    makerLogo->setToolTip(makerAddress);
    makerLogo->setOpenExternalLinks(true);
    hintBoxLayout->addWidget(makerLogo, 0, Qt::AlignLeft);
    hintBoxLayout->addSpacing(-22);
    hintBoxLayout->addLayout(aboutRow);
    hintBoxLayout->addSpacing(-34);
    hintBoxLayout->addLayout(socialRow);
    hintBoxLayout->addSpacing(8);

    centralArea->setLayout(mainLayout);
    // The rows and their scroll bar take the whole width; the news box keeps its own.
    const QMargins margins = mainLayout->contentsMargins();
    mainLayout->setContentsMargins(0, margins.top(), 0, margins.bottom());
}

// The rows are layout items of the central widget and go with the widget tree.
TLauncherMainWindow::~TLauncherMainWindow()
{
    // Once the news tiles took its place the spacer belongs to no layout, so nothing else frees it.
    if (mainLayout && hintSpacer && mainLayout->indexOf(hintSpacer) < 0)
        delete hintSpacer;
}

void TLauncherMainWindow::connectInstallationManager(TInstallationManager* manager)
{
    if (!manager)
        return;
    connect(manager, &TInstallationManager::installationOrUpdateStarted, this,
        &TLauncherMainWindow::onInstallationOrUpdateStarted);
    connect(manager, &TInstallationManager::installationOrUpdateFinished, this,
        &TLauncherMainWindow::onInstallationOrUpdateFinished);
}

void TLauncherMainWindow::followConfiguration(std::shared_ptr<TLauncherConfigurationReader> replacement)
{
    if (!replacement || replacement == configuration)
        return;
    configuration = std::move(replacement);
    // Also a package whose document did not arrive this time: a row must never act on a replaced package.
    for (const std::shared_ptr<TPackage>& package : configuration->packages) {
        if (TClientPackageLayoutItem* row = rowOf(package))
            row->setPackage(package);
    }
}

void TLauncherMainWindow::sendLauncherStartedFunnelEvent()
{
    if (TLauncherApplication::instance)
        TLauncherApplication::instance->sendFunnelEvent(
            QStringLiteral("launcher_started"), QStringLiteral("FunnelStartedFirst"));
}

void TLauncherMainWindow::emulateMaintenance(const TLauncherConfigurationReader& configuration, const QDateTime& nowUtc)
{
    for (const std::shared_ptr<TPackage>& package : configuration.packagesWithConfiguration()) {
        package->maintenanceActive = true;
        package->maintenanceEstimatedEnd = nowUtc.addSecs(120);
    }
}

void TLauncherMainWindow::placeWindow()
{
    // Restored as the content's place, whatever frame the window manager draws around it: the frame's
    // corner placed as the content's moved the window by the frame's size at every start.
    const QByteArray geometry = preferences().value(windowGeometryKey).toByteArray();
    if (!geometry.isEmpty() && restoreGeometry(geometry)) {
        // The size follows this run's rows; only the place is taken over.
        setAttribute(Qt::WA_Resized, false);
        return;
    }
    const QPoint stored = preferences().value(windowPositionKey).toPoint();
    if (!stored.isNull()) {
        for (QScreen* screen : QGuiApplication::screens()) {
            if (screen->availableGeometry().contains(stored)) {
                move(stored);
                return;
            }
        }
    }
    // A point outside every screen, for example after a screen was removed, is not used.
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary)
        return;
    const QSize screenSize = primary->geometry().size();
    move((screenSize.width() - width()) / 2, (screenSize.height() - height()) / 2);
}

bool TLauncherMainWindow::event(QEvent* event)
{
    const bool handled = TDraggableMainWindow::event(event);
    if (event->type() == QEvent::LayoutRequest)
        keepContentWhole();
    else if (event->type() == QEvent::Show && windowHandle())
        windowHandle()->installEventFilter(this);
    return handled;
}

bool TLauncherMainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Exposed, so mapped and placed with its frame: a growth held back meanwhile is made once the expose is
    // handled, and the first place is checked against the screen.
    if ((growthDeferred || !placeChecked) && watched == windowHandle() && event->type() == QEvent::Expose)
        QMetaObject::invokeMethod(this, &TLauncherMainWindow::keepContentWhole, Qt::QueuedConnection);
    return TDraggableMainWindow::eventFilter(watched, event);
}

void TLauncherMainWindow::keepContentWhole()
{
    // The framework sizes a new window to at most two thirds of the screen and does not grow a window
    // whose least height was set, so the rows would be squeezed under each other.
    const int needed = std::clamp(layout()->minimumSize().height(), minimumWindowHeight, maximumWindowHeight);
    growthDeferred = false;
    if (needed == minimumHeight()) {
        if (!placeChecked)
            keepOnScreen();
        return;
    }
    // While a window manager maps a shown window, the framework may hold the corner of a frame not placed
    // yet as the window's place, and a resize sends that place along: the window came to rest with its
    // title bar above the screen. It grows once it is mapped.
    if (isVisible() && !testAttribute(Qt::WA_Mapped)) {
        growthDeferred = true;
        return;
    }
    setMinimumHeight(needed);
    keepOnScreen();
}

void TLauncherMainWindow::keepOnScreen()
{
    // A place stored on a larger screen may lie on this one with the rest of the window beyond its edges,
    // and a window that grows may reach below the screen. Only then is it moved, and only while it shows.
    if (!isVisible() || !testAttribute(Qt::WA_Mapped))
        return;
    placeChecked = true;
    QRect frame = frameGeometry();
    frame.setHeight(frame.height() + std::max(0, minimumHeight() - height())); // a growth not made yet
    const QScreen* screen = QGuiApplication::screenAt(frame.topLeft());
    if (!screen)
        screen = this->screen();
    const QRect available = screen->availableGeometry();
    const QPoint place(
        std::clamp(frame.left(), available.left(), std::max(available.left(), available.right() + 1 - frame.width())),
        std::clamp(frame.top(), available.top(), std::max(available.top(), available.bottom() + 1 - frame.height())));
    if (place != frame.topLeft())
        move(place);
}

void TLauncherMainWindow::closeEvent(QCloseEvent* event)
{
    QSettings stored = preferences();
    stored.setValue(windowGeometryKey, saveGeometry());
    stored.setValue(windowPositionKey, pos());
    TDraggableMainWindow::closeEvent(event);
}

const std::vector<std::pair<QString, QString>>& TLauncherMainWindow::languageTable()
{
    static const std::vector<std::pair<QString, QString>> table {
        { QStringLiteral("en"), QStringLiteral("English") },
        { QStringLiteral("de"), QStringLiteral("Deutsch") },
        { QStringLiteral("fr"), QStringLiteral("Français") },
        { QStringLiteral("pl"), QStringLiteral("Polski") },
        { QStringLiteral("es"), QStringLiteral("Español") },
        { QStringLiteral("tr"), QStringLiteral("Türkçe") },
        { QStringLiteral("pt"), QStringLiteral("Português") },
        { QStringLiteral("pt-BR"), QStringLiteral("Português (BR)") },
        { QStringLiteral("uk"), QStringLiteral("Українська") },
        { QStringLiteral("ru"), QStringLiteral("Русский") },
        { QStringLiteral("it"), QStringLiteral("Italiano") },
        { QStringLiteral("sv"), QStringLiteral("Svenska") },
    };
    return table;
}

QComboBox* TLauncherMainWindow::createLanguageComboBox()
{
    auto* box = new QComboBox();
    box->setFixedSize(130, 22);
    const QString current = translationManager ? translationManager->getCurrentLanguage() : QStringLiteral("en");
    int selected = 0;
    int index = 0;
    for (const auto& [code, name] : languageTable()) {
        box->addItem(QIcon(), name, code);
        if (code == current)
            selected = index;
        ++index;
    }
    // Selected before the connection, so building the box switches nothing.
    box->setCurrentIndex(selected);
    box->setStyleSheet(QString::fromUtf8(languageBoxStyle));
    connect(box, &QComboBox::currentIndexChanged, this, &TLauncherMainWindow::onLanguageSelected);
    return box;
}

void TLauncherMainWindow::onLanguageSelected(int index)
{
    if (!translationManager || !languageComboBox)
        return;
    const QString code = languageComboBox->itemData(index).toString();
    if (code == translationManager->getCurrentLanguage())
        return;
    preferences().setValue(languagePreferenceKey, code);
    translationManager->loadTranslation(code);
    // Without a catalogue for the choice the manager falls back; the box names what the texts are in.
    const int inEffect = languageComboBox->findData(translationManager->getCurrentLanguage());
    if (inEffect >= 0 && inEffect != index) {
        const QSignalBlocker blocker(languageComboBox);
        languageComboBox->setCurrentIndex(inEffect);
    }
    for (const auto& [key, row] : packageItems) {
        row->updateButtonFromPackageStatus();
        row->updateDefaultClientCheckboxFromPackageStatus();
        if (row->getMaintenanceTextLabel())
            row->updateMaintenanceText();
    }
}

QLabel* TLauncherMainWindow::createLinkIconLabel(const QString& iconPath, const QString& link, const QString& toolTip)
{
    auto* label = new QLabel(this);
    label->setTextFormat(Qt::RichText);
    label->setText(
        QStringLiteral("<a href=\"%1\"><img src=\"%2\"/></a>").arg(link.toHtmlEscaped(), iconPath.toHtmlEscaped()));
    label->setToolTip(toolTip);
    label->setOpenExternalLinks(true);
    return label;
}

void TLauncherMainWindow::onAboutDialogRequested(const QString& /*link*/)
{
    QMessageBox box(this);
    box.setWindowTitle(qtTrId("launcher.about.title"));
    box.setTextFormat(Qt::RichText);
    box.setText(shared::translatedText("launcher.about.text", makerAddress, privacyAddress));
    box.setStandardButtons(QMessageBox::Ok);
    execMessageBox(box);
}

void TLauncherMainWindow::execMessageBox(QMessageBox& box)
{
    qInfo() << "Message box:" << box.windowTitle() << box.text();
    // Like the application's boxes: a run on the offscreen platform has nobody to close it.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    box.exec();
}

void TLauncherMainWindow::setHint(const shared::THint& Hint)
{
    hintPanes->setHint(Hint);
}

void TLauncherMainWindow::setHints(const std::vector<shared::THint>& Hints)
{
    hintPanes->setHints(Hints, mainLayout, hintSpacer);
}

TClientPackageLayoutItem* TLauncherMainWindow::rowOf(const std::shared_ptr<TPackage>& package) const
{
    if (!package)
        return nullptr;
    const auto found = packageItems.find(package->index);
    return found == packageItems.end() ? nullptr : found->second;
}

void TLauncherMainWindow::onInstallationOrUpdateStarted(const TPackageInstallation& InstallationInProgress)
{
    // The window shows only packages with a configuration; an event for any other has no row to go to.
    if (TClientPackageLayoutItem* row = rowOf(InstallationInProgress.getPackage()))
        row->onInstallationOrUpdateStarted(InstallationInProgress);
}

void TLauncherMainWindow::onInstallationOrUpdateFinished(const TPackageInstallation& InstallationInProgress)
{
    // Copied first: a box below runs a nested event loop, and nothing of the installation is used after it.
    const std::shared_ptr<TPackage> package = InstallationInProgress.getPackage();
    const EPackageDownloaderError reason = InstallationInProgress.getFinishReason();
    const QString name = package ? package->name : QString();
    qInfo() << "onInstallationOrUpdateFinished package: " << name << " error reason: " << int(reason)
            << " Thread: " << QThread::currentThreadId();

    TClientPackageLayoutItem* row = rowOf(package);
    if (!row) {
        qWarning() << "onInstallationOrUpdateFinished: no row for package " << name;
        return;
    }
    row->onInstallationOrUpdateFinished(InstallationInProgress);

    switch (reason) {
    case EPackageDownloaderError::NoError:
        if (package->localStatus == ELocalPackageStatus::UpToDate
            && preferences().value(autoLaunchKey, true).toBool()) {
            ++pendingAutoLaunches;
            QTimer::singleShot(autoLaunchDelay, this, [this, package]() {
                --pendingAutoLaunches;
                autoLaunchPackage(package);
            });
        }
        break;
    case EPackageDownloaderError::DownloadFailed: {
        const QString failure = InstallationInProgress.getFailureDetail();
        downloadFailure = failure.isEmpty() ? QString() : name + QStringLiteral(": ") + failure;
        showDownloadErrorDialog(name);
        break;
    }
    case EPackageDownloaderError::SavingFailed:
        showCriticalBox(
            qtTrId("launcher.error.install_title"), shared::translatedText("launcher.error.disk_space_text", name));
        break;
    case EPackageDownloaderError::VerificationFailed:
        showCriticalBox(
            qtTrId("launcher.error.install_title"), shared::translatedText("launcher.error.verification_text", name));
        break;
    }
}

void TLauncherMainWindow::autoLaunchPackage(const std::shared_ptr<TPackage>& package)
{
    // The package may have stopped being up to date meanwhile, for example by an uninstall.
    if (package->localStatus == ELocalPackageStatus::UpToDate)
        emit clientPackageButtonClicked(package);
}

void TLauncherMainWindow::showCriticalBox(const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, this);
    // Its text carries a package name from the configuration server, never markup.
    box.setTextFormat(Qt::PlainText);
    execMessageBox(box);
}

void TLauncherMainWindow::ensureErrorBox()
{
    if (!errorBox) {
        errorBox = new QMessageBox(this);
        // Its text carries a package name from the configuration server, never markup.
        errorBox->setTextFormat(Qt::PlainText);
    }
}

void TLauncherMainWindow::createConnectionErrorBox()
{
    ensureErrorBox();
    errorBox->setWindowTitle(qtTrId("launcher.error.connection_title"));
    errorBox->setText(qtTrId("launcher.error.connection_text"));
    errorBox->setIcon(QMessageBox::Critical);
    errorBox->show();
}

void TLauncherMainWindow::showDownloadErrorDialog(const QString& packageName)
{
    ensureErrorBox();
    // Without a trace the failure itself is what the player can pass on.
    const QString unknown
        = downloadFailure.isEmpty() ? QStringLiteral("Failed to obtain information.") : downloadFailure;
    QString details;
    if (!cdnTrace) {
        details = unknown;
    } else if (!cdnTrace->traceReceived && !cdnTrace->traceFailed) {
        if (!cdnTrace->traceRequested)
            cdnTrace->requestTrace();
        // A request that failed at once has already reported; waiting for it would wait forever.
        if (!cdnTrace->traceReceived && !cdnTrace->traceFailed)
            connect(cdnTrace.get(), &TCloudflareCdnTrace::diagnosticsTraceReceived, this,
                [this, packageName](bool) { onDiagnosticsTraceReceived(packageName); });
        details = QStringLiteral("Loading, please wait...");
    }
    if (cdnTrace && cdnTrace->traceReceived) {
        details = QStringLiteral("FL: %1, TS: %2, COLO: %3, IP: %4")
                      .arg(cdnTrace->fl, cdnTrace->ts, cdnTrace->colo, cdnTrace->ip);
        if (!downloadFailure.isEmpty())
            details = downloadFailure + QLatin1Char('\n') + details;
    } else if (cdnTrace && cdnTrace->traceFailed) {
        details = unknown;
    }

    errorBox->setWindowTitle(qtTrId("launcher.error.download_title"));
    errorBox->setText(shared::translatedText("launcher.error.download_text", packageName));
    errorBox->setDetailedText(details);
    errorBox->setIcon(QMessageBox::Critical);
    qInfo() << "Message box:" << errorBox->windowTitle() << errorBox->text();
    errorBox->show();
}

void TLauncherMainWindow::onDiagnosticsTraceReceived(const QString& packageName)
{
    if (errorBox && errorBox->isVisible())
        showDownloadErrorDialog(packageName);
    // The first reaction to run removes every waiting one of this window, so the box is refreshed once.
    disconnect(cdnTrace.get(), &TCloudflareCdnTrace::diagnosticsTraceReceived, this, nullptr);
}

void TLauncherMainWindow::onMaintenanceStateChanged()
{
    for (const auto& [key, row] : packageItems)
        row->onMaintenanceStateChanged();
}

} // namespace korvane::launcher

/*
 * Builds one launcher row for a package: a logo above a frame holding two stacked pages. The first
 * page shows the action button (swapped for a progress bar during installs), the name and status
 * texts and the auto-launch box. The second page shows a maintenance notice with a countdown. The
 * package's status signal refreshes the logo, button, texts and box together. Installation
 * progress arrives through connections made for each run and dropped at its end, and a run counter
 * discards queued reports of runs that have ended.
 */
#include "ui/clientpackagelayoutitem.h"

#include "installation/packagefiledownloader.h"
#include "model/launcherconstants.h"
#include "model/packageconfigurationreader.h"
#include "shared/translationmanager.h"
#include "ui/plaintooltip.h"
#include "ui/qcontextpushbutton.h"
#include "ui/qfittinglabel.h"

#include <QAction>
#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QSettings>
#include <QSizePolicy>
#include <QStackedWidget>
#include <QWidget>

#include <algorithm>
#include <climits>
#include <cmath>

namespace korvane::launcher {

namespace {

const QString imageFolder = QStringLiteral(":/images/launcher/");
const QString autoLaunchKey = QStringLiteral("autoLaunchAfterInstall");
// Binary sizes choose the unit for sizes and speeds, while the shown numbers divide by decimal
// powers: 1,500,000,000 bytes is above oneGiB (1,073,741,824) and shows as 1.5 GB.
constexpr quint64 oneGiB = 1073741824;
constexpr quint64 oneMiB = 1048576;
// updateButtonFromPackageStatus fixes the button to this size, and the progress bar copies it.
constexpr int buttonWidth = 98;
constexpr int buttonHeight = 40;
// Bar range for phase and download progress: a ratio of 0.5 gives the value 5000, and a full bar
// is 10000.
constexpr int barScale = 10000;
// The width inside a row's frame: every page is this wide, whatever its texts, so that all rows are as
// wide as their logo and a long name or translation cannot widen one.
constexpr int pageWidth = 156;
// Margin on each side of the maintenance page; the notice label is 156 - 2 * 4 = 148 px wide.
constexpr int maintenanceMargin = 4;

const QString labelStyle = QStringLiteral("QLabel { font-family: \"Liberation Sans\"; font-variant: small-caps; "
                                          "font-size: 13px; font-weight: bold; color: #DADABC; "
                                          "qproperty-alignment: AlignCenter; }");

// How the action button looks for one local status. The colour and icon name the image files,
// tooltipId is a text id, and hasActions decides whether the context menu offers verify and
// uninstall.
struct TStatusLook
{
    QString colour;
    QString icon;
    const char* tooltipId;
    bool hasActions;
};

// Unknown shows red with no icon, and a partial install looks like an available update. UpToDate,
// and any value the switch does not list, falls to green Play, the only look with actions.
TStatusLook lookFor(ELocalPackageStatus status)
{
    switch (status) {
    case ELocalPackageStatus::Unknown:
        return { QStringLiteral("Red"), QString(), "launcher.status.error", false };
    case ELocalPackageStatus::NotInstalled:
        return { QStringLiteral("Blue"), QStringLiteral("Download"), "launcher.status.click_to_download", false };
    case ELocalPackageStatus::PartiallyInstalled:
    case ELocalPackageStatus::UpdateAvailable:
        return { QStringLiteral("Orange"), QStringLiteral("Update"), "launcher.status.update_available", false };
    case ELocalPackageStatus::UpToDate:
        break;
    }
    return { QStringLiteral("Green"), QStringLiteral("Play"), "launcher.status.ready_to_play", true };
}

// Rounds halves upward for the non-negative values used here: 2.5 gives 3, and 2.49 gives 2.
qint64 roundHalfUp(double value)
{
    return qint64(std::floor(value + 0.5));
}

// A ratio for the bar; an unknown total (0) counts as nothing done, so nothing divides by it.
float ratioOf(TFileSize done, TFileSize total)
{
    if (total == 0)
        return 0.0f;
    // Clamped, so a done count above its total, such as 120 of 100, shows a full bar rather than
    // running past the range.
    return std::clamp(float(done) / float(total), 0.0f, 1.0f);
}

QString megabytes(TFileSize bytes)
{
    // Decimal megabytes with one decimal: 1,234,567 bytes gives "1.2".
    return QString::number(double(bytes) / 1000000.0, 'f', 1);
}

bool autoLaunchPreference()
{
    // Auto-launch counts as on while nothing has been stored.
    return QSettings(preferencesOrganisation, preferencesApplication).value(autoLaunchKey, true).toBool();
}

} // namespace

TClientPackageLayoutItem::TClientPackageLayoutItem(std::shared_ptr<TPackage> rowPackage, bool showPackageNames)
    : package(std::move(rowPackage))
    , clock([] { return QDateTime::currentDateTimeUtc(); })
{
    // 1. Logo, fixed to the launcher logo's size.
    logoLabel = new QLabel;
    // Only the image header is read for the size; an unreadable image falls back to 196x152.
    QSize logoSize = QImageReader(imageFolder + QStringLiteral("LauncherLogo_QT.png")).size();
    if (!logoSize.isValid())
        logoSize = QSize(196, 152);
    logoLabel->setFixedSize(logoSize);
    // Needs package set already, which the initialiser list does.
    updatePackageImageFromPackageStatus();

    // 2. Action button.
    actionButton = new QContextPushButton;
    updateButtonFromPackageStatus();
    // Emits the package the row holds at click time, so a package swapped in by setPackage is the
    // one sent.
    connect(actionButton, &QPushButton::clicked, this, [this] { emit buttonClicked(this->package); });
    connect(actionButton, &QContextPushButton::contextTriggered, this, &TClientPackageLayoutItem::onContextTriggered);

    // 3. Progress bar in the button's place.
    progressBar = new QProgressBar;
    // updateButtonFromPackageStatus above has already fixed the button to 98x40, so the bar takes
    // that size and can swap places with the button without moving the row.
    progressBar->setFixedSize(actionButton->size());
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->setTextVisible(true);
    progressBar->setStyleSheet(QStringLiteral(
        "QProgressBar { border-image: url(:/images/launcher/ProgressBar_BG.png); font-family: \"Liberation Sans\"; "
        "font-variant: small-caps; font-size: 13px; font-weight: bold; color: #DADABC; text-align: center; "
        "border-width: 2px; } "
        "QProgressBar::chunk { border-image: url(:/images/launcher/ProgressBar.png); }"));
    // Polishing applies the style sheet now, so the font metrics used for fitting are the styled
    // ones; the event filter fits the bar text again each time the bar is shown.
    progressBar->ensurePolished();
    progressBar->installEventFilter(this);

    // 4. Name and status texts.
    if (showPackageNames) {
        // The name comes from the configuration server: as markup it could make the label read a file.
        nameLabel = new QFittingLabel;
        nameLabel->setStyleSheet(labelStyle);
    }
    // The version comes from the configuration server too: shown as written.
    statusLabel = new QFittingLabel;
    statusLabel->setStyleSheet(labelStyle);
    // Room for the two lines of a download from the start, so that the row keeps its height.
    statusLabel->ensurePolished();
    // The height of two centred lines in the label's font, the same shape as the download status
    // "speed" over "size".
    statusLabel->setMinimumHeight(
        statusLabel->fontMetrics()
            .boundingRect(QRect(0, 0, pageWidth, 1000), Qt::AlignCenter, QStringLiteral("0\n0"))
            .height());
    updatePackageNameAndVersion();

    // 5. Auto-launch box; one stored value for all rows.
    autoLaunchCheckBox = new QCheckBox(qtTrId("launcher.settings.auto_launch"));
    // Keeping the hidden box's room holds the row's height whether or not the box shows.
    QSizePolicy keepPlace = autoLaunchCheckBox->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    autoLaunchCheckBox->setSizePolicy(keepPlace);
    autoLaunchCheckBox->setStyleSheet(
        QStringLiteral("QCheckBox { font-family: \"Liberation Sans\"; font-variant: small-caps; font-size: 13px; "
                       "font-weight: bold; color: #DADABC; } "
                       "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid #888; } "
                       "QCheckBox::indicator:unchecked { background-color: #3A3A3A; } "
                       "QCheckBox::indicator:checked { background-color: #8ED838; }"));
    autoLaunchCheckBox->ensurePolished();
    autoLaunchCheckBox->installEventFilter(this);
    autoLaunchCheckBox->setChecked(autoLaunchPreference());
    // Every row writes the same key, but each box reads it only at construction, so the stored
    // value is the one last changed in any row.
    connect(autoLaunchCheckBox, &QCheckBox::stateChanged, this, [](int state) {
        QSettings(preferencesOrganisation, preferencesApplication).setValue(autoLaunchKey, state == Qt::Checked);
    });

    // 6. Frame.
    auto* frame = new QGroupBox;
    frame->setAlignment(Qt::AlignHCenter);
    frame->setStyleSheet(QStringLiteral(
        "QGroupBox { border-image: url(:/images/launcher/clientpackage-background.png) 16 16 16 16 repeat repeat; "
        "border-width: 16px; border-style: solid; border-color: transparent; background-attachment: fixed; "
        "padding-top: -6px; padding-left: -2px; padding-bottom: -8px; padding-right: -2px; }"));

    // 7. Normal page.
    normalPage = new QWidget;
    auto* normalLayout = new QVBoxLayout(normalPage);
    normalLayout->setContentsMargins(0, 0, 0, 0);
    normalLayout->setSpacing(0);
    normalLayout->addWidget(progressBar, 0, Qt::AlignHCenter);
    normalLayout->addWidget(actionButton, 0, Qt::AlignHCenter);
    normalLayout->addSpacing(6);
    if (nameLabel)
        normalLayout->addWidget(nameLabel, 0, Qt::AlignHCenter);
    normalLayout->addWidget(statusLabel, 0, Qt::AlignHCenter);
    normalLayout->addWidget(autoLaunchCheckBox, 0, Qt::AlignHCenter);

    // 8. Maintenance page.
    maintenancePage = new QWidget;
    auto* maintenanceLayout = new QVBoxLayout(maintenancePage);
    maintenanceLayout->setAlignment(Qt::AlignCenter);
    maintenanceLayout->setContentsMargins(maintenanceMargin, maintenanceMargin, maintenanceMargin, maintenanceMargin);
    maintenanceLayout->addStretch();
    auto* gear = new QLabel(QString(QChar(0x2699)));
    gear->setAlignment(Qt::AlignCenter);
    gear->setStyleSheet(QStringLiteral("QLabel { font-size: 28px; color: #DADABC; }"));
    maintenanceLayout->addWidget(gear);
    maintenanceLayout->addSpacing(4);
    maintenanceTextLabel = new QLabel;
    maintenanceTextLabel->setAlignment(Qt::AlignCenter);
    maintenanceTextLabel->setWordWrap(true);
    maintenanceTextLabel->setStyleSheet(
        QStringLiteral("QLabel { font-family: \"Liberation Sans\"; font-size: 11px; color: #DADABC; }"));
    // The fixed width of 148 px gives word wrap and heightForWidth a known width before the page
    // is laid out.
    maintenanceTextLabel->setFixedWidth(pageWidth - 2 * maintenanceMargin);
    maintenanceTextLabel->ensurePolished();
    // Runs only after the width is fixed, because the label's minimum height is computed at that
    // width.
    updateMaintenanceText();
    maintenanceLayout->addWidget(maintenanceTextLabel);
    maintenanceCountdownLabel = new QFittingLabel;
    maintenanceCountdownLabel->setAlignment(Qt::AlignCenter);
    maintenanceCountdownLabel->setStyleSheet(QStringLiteral(
        "QLabel { font-family: \"Liberation Sans\"; font-size: 11px; font-weight: bold; color: #7CB342; }"));
    // Hidden until a maintenance with a future end is shown.
    maintenanceCountdownLabel->hide();
    maintenanceLayout->addWidget(maintenanceCountdownLabel);
    maintenanceLayout->addStretch();
    maintenanceCountdownTimer.setInterval(1000);
    // The timer only runs while onMaintenanceStateChanged finds a future end, and
    // updateMaintenanceCountdown stops it once that end passes.
    connect(&maintenanceCountdownTimer, &QTimer::timeout, this, &TClientPackageLayoutItem::updateMaintenanceCountdown);

    // 9. Pages inside the frame.
    pages = new QStackedWidget;
    // Every row's pages share this width, whatever their texts.
    pages->setFixedWidth(pageWidth);
    pages->addWidget(normalPage);
    pages->addWidget(maintenancePage);
    // Index 0 is the normal page and 1 the maintenance page; onMaintenanceStateChanged switches
    // between them.
    pages->setCurrentIndex(0);
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setSpacing(0);
    const QMargins frameMargins = frameLayout->contentsMargins();
    // The side margins are dropped so the pages use the full inner width; top and bottom keep the
    // margins the style gave.
    frameLayout->setContentsMargins(0, frameMargins.top(), 0, frameMargins.bottom());
    frameLayout->addWidget(pages);

    // 10. The row.
    addWidget(logoLabel, 0, Qt::AlignHCenter | Qt::AlignBottom);
    addSpacing(6);
    addWidget(frame, 0, Qt::AlignHCenter | Qt::AlignBottom);

    // 11.
    connect(this->package.get(), &TPackage::localPackageStatusChanged, this,
        &TClientPackageLayoutItem::onLocalPackageStatusChanged);
    // The row starts with the button showing and the bar hidden; onInstallationOrUpdateStarted
    // swaps them.
    progressBar->hide();
    actionButton->show();
    updateDefaultClientCheckboxFromPackageStatus();
}

TClientPackageLayoutItem::~TClientPackageLayoutItem()
{
    // Disconnects the installation and downloader signals of the current run, and bumps the run
    // counter.
    dropProgressConnections();
}

QString TClientPackageLayoutItem::downloadSizeText(quint64 bytes)
{
    // Up to exactly 1 GiB, whole decimal megabytes: 524,288,000 bytes gives "524 MB". Above it,
    // gigabytes with one decimal: 2,147,483,648 gives "2.1 GB".
    if (bytes <= oneGiB)
        return QStringLiteral("%1 MB").arg(QString::number(double(bytes) / 1000000.0, 'f', 0));
    return QStringLiteral("%1 GB").arg(QString::number(double(bytes) / 1000000000.0, 'f', 1));
}

QString TClientPackageLayoutItem::countdownText(qint64 seconds)
{
    // From 3600 seconds on, hours and zero-padded minutes: 3725 gives "1h 02m". Below that,
    // minutes and zero-padded seconds: 125 gives "2m 05s".
    if (seconds > 3599) {
        return QStringLiteral("%1h %2m").arg(seconds / 3600).arg((seconds % 3600) / 60, 2, 10, QLatin1Char('0'));
    }
    return QStringLiteral("%1m %2s").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

quint64 TClientPackageLayoutItem::rateFromStatistics(const TProgressStatistics& statistics)
{
    // One tick is 100 ms; a mean below one byte per tick (or a meaningless one) is no rate.
    if (statistics.sampleCount == 0 || !(statistics.average >= 1.0) || statistics.average >= 1.0e18)
        return 0;
    // The mean bytes per tick times ten gives bytes per second: an average of 2500.7 truncates to
    // 2500 and becomes 25,000 B/s. The negated test also rejects NaN, and the upper bound keeps
    // the product within quint64.
    return quint64(statistics.average) * 10;
}

QString TClientPackageLayoutItem::speedText(quint64 rate)
{
    // Units switch above binary thresholds but divide by decimal ones: 1,500,000 B/s is above
    // 1,048,576 and shows as "1.5 MB/s", while exactly 1024 stays "1024 B/s".
    if (rate > oneGiB)
        return QStringLiteral("%1 GB/s").arg(QString::number(double(rate) / 1000000000.0, 'f', 1));
    if (rate > oneMiB)
        return QStringLiteral("%1 MB/s").arg(QString::number(double(rate) / 1000000.0, 'f', 1));
    if (rate > 1024)
        return QStringLiteral("%1 KB/s").arg(QString::number(double(rate) / 1000.0, 'f', 1));
    return QStringLiteral("%1 B/s").arg(rate);
}

QString TClientPackageLayoutItem::remainingTimeText(quint64 seconds)
{
    // Unlike countdownText, the numbers are not padded: 3725 gives "~1h 2m", and 59 gives "~59s".
    if (seconds < 60)
        return QStringLiteral("~%1s").arg(seconds);
    if (seconds > 3599)
        return QStringLiteral("~%1h %2m").arg(seconds / 3600).arg((seconds % 3600) / 60);
    return QStringLiteral("~%1m %2s").arg(seconds / 60).arg(seconds % 60);
}

QString TClientPackageLayoutItem::logoPath(const TPackageConfigurationReader* configuration, ELocalPackageStatus status)
{
    // Without a usable configuration the QT flavour is used. A first-generation package is
    // Classic; otherwise the variant's name is used, and unlisted variants stay QT. Any status but
    // UpToDate adds _disabled, so a Beta build with an update available gives
    // KorvaneLogo_Beta_disabled.png.
    QString flavour = QStringLiteral("QT");
    if (configuration) {
        if (configuration->generation == EPackageGeneration::First) {
            flavour = QStringLiteral("Classic");
        } else {
            switch (configuration->variant) {
            case EPackageVariant::Preview:
                flavour = QStringLiteral("Preview");
                break;
            case EPackageVariant::Beta:
                flavour = QStringLiteral("Beta");
                break;
            case EPackageVariant::Test:
                flavour = QStringLiteral("Test");
                break;
            default:
                break;
            }
        }
    }
    QString path = imageFolder + QStringLiteral("KorvaneLogo_") + flavour;
    if (status != ELocalPackageStatus::UpToDate)
        path += QStringLiteral("_disabled");
    return path + QStringLiteral(".png");
}

void TClientPackageLayoutItem::setClock(TClock newClock)
{
    clock = std::move(newClock);
}

const TPackageConfigurationReader* TClientPackageLayoutItem::configuration() const
{
    // A refreshed launcher configuration may leave the package without a usable build.
    const TPackageConfigurationReader* current = package->packageConfiguration();
    // An invalid configuration counts as none, so callers show the QT logo and an empty status
    // text.
    return current && current->valid ? current : nullptr;
}

void TClientPackageLayoutItem::onInstallationOrUpdateStarted(const TPackageInstallation& InstallationInProgress)
{
    // Ends any earlier run first and bumps currentRun, which the lambdas below capture as their
    // own run.
    dropProgressConnections();
    TPackageFileDownloader* downloader = InstallationInProgress.getPackageFileDownloader();
    if (downloader) {
        const TFileSize total = downloader->getBytesTotalToDownload();
        const TFileSize downloaded = downloader->getBytesDownloaded();
        // Byte counts that fit an int become the bar's range directly. A total of 3 GB is past
        // INT_MAX (2,147,483,647) and uses the 0 to 10000 scale instead. The value is capped at
        // the total so it stays in range.
        if (total <= TFileSize(INT_MAX)) {
            progressBar->setMaximum(int(total));
            progressBar->setValue(int(std::min(downloaded, total)));
        } else {
            // Past the bar's int range: the same scale as the progress reactions.
            progressBar->setRange(0, barScale);
            progressBar->setValue(int(roundHalfUp(double(ratioOf(downloaded, total)) * barScale)));
        }
    }
    // An empty text, so the bar shows no label until the first report arrives.
    setBarText(QString());

    // A report that was already queued when its run ended carries the run it belongs to and is dropped.
    const auto* installation = &InstallationInProgress;
    const quint64 run = currentRun;
    progressConnections.push_back(connect(
        installation, &TPackageInstallation::scanProgress, this,
        [this, run](TFileSize done, TFileSize total) {
            if (run == currentRun)
                onScanProgress(done, total);
        },
        Qt::QueuedConnection));
    progressConnections.push_back(connect(
        installation, &TPackageInstallation::writeProgress, this,
        [this, run](TFileSize done, TFileSize total) {
            if (run == currentRun)
                onWriteProgress(done, total);
        },
        Qt::QueuedConnection));
    progressConnections.push_back(connect(
        installation, &TPackageInstallation::verificationProgress, this,
        [this, run](TFileSize done, TFileSize total) {
            if (run == currentRun)
                onVerificationProgress(done, total);
        },
        Qt::QueuedConnection));
    // Downloader progress uses the default connection type and no run check; the lambda reads the
    // statistics from the downloader at each report.
    if (downloader) {
        progressConnections.push_back(connect(downloader, &TPackageFileDownloader::progress, this,
            [this, downloader](TFileSize a, TFileSize b, TFileSize c, TFileSize d) {
                onDownloadProgress(a, b, c, d, downloader->getDownloadStatistics());
            }));
    }

    actionButton->hide();
    progressBar->show();
}

void TClientPackageLayoutItem::onInstallationOrUpdateFinished(const TPackageInstallation& InstallationInProgress)
{
    Q_UNUSED(InstallationInProgress);
    // Progress still queued from the finished run must not overwrite the version text.
    dropProgressConnections();
    progressBar->hide();
    actionButton->show();
    // Only the value is reset; the range stays as the last report left it until the next run sets
    // it.
    progressBar->setValue(0);
    // The installation may have changed the package's status, so the logo, button and texts are
    // read again.
    updatePackageImageFromPackageStatus();
    updateButtonFromPackageStatus();
    updatePackageNameAndVersion();
}

void TClientPackageLayoutItem::dropProgressConnections()
{
    // Called at each run's start and end, and at destruction.
    for (const QMetaObject::Connection& connection : progressConnections)
        disconnect(connection);
    progressConnections.clear();
    ++currentRun;
}

void TClientPackageLayoutItem::onScanProgress(TFileSize BytesDownloaded, TFileSize BytesTotal)
{
    showPhaseProgress(BytesDownloaded, BytesTotal, "launcher.progress.scanning");
}

void TClientPackageLayoutItem::onWriteProgress(TFileSize BytesDownloaded, TFileSize BytesTotal)
{
    showPhaseProgress(BytesDownloaded, BytesTotal, "launcher.progress.writing");
}

void TClientPackageLayoutItem::onVerificationProgress(TFileSize BytesDownloaded, TFileSize BytesTotal)
{
    showPhaseProgress(BytesDownloaded, BytesTotal, "launcher.progress.verifying");
}

void TClientPackageLayoutItem::showPhaseProgress(TFileSize done, TFileSize total, const char* formatId)
{
    // Scan, write and verification share this display: the bar on the 0 to 10000 scale, the phase
    // name on the bar, and megabytes with a percent below. For example, 250,000,000 of
    // 1,000,000,000 bytes gives the value 2500 and "250.0/1000.0 MB (25%)".
    const float ratio = ratioOf(done, total);
    progressBar->setRange(0, barScale);
    progressBar->setValue(int(roundHalfUp(double(ratio) * barScale)));
    setBarText(qtTrId(formatId));
    statusLabel->setFullText(QStringLiteral("%1/%2 MB (%3%)")
                                 .arg(megabytes(done), megabytes(total))
                                 .arg(roundHalfUp(double(ratio) * 100.0)));
}

void TClientPackageLayoutItem::onDownloadProgress(TFileSize BytesDownloaded, TFileSize BytesTotalToDownload,
    TFileSize BytesWritten, TFileSize BytesTotalToWrite, const TProgressStatistics& statistics)
{
    // A download total of 0 with nothing downloaded counts as finished downloading, so it goes
    // straight to the write display.
    const bool downloading = BytesDownloaded < BytesTotalToDownload;
    float ratio = 0.0f;
    if (downloading)
        ratio = ratioOf(BytesDownloaded, BytesTotalToDownload);
    else
        ratio = BytesTotalToWrite == 0 ? 1.0f : ratioOf(BytesWritten, BytesTotalToWrite); // nothing to write
    progressBar->setRange(0, barScale);
    progressBar->setValue(int(roundHalfUp(double(ratio) * barScale)));
    const qint64 percent = roundHalfUp(double(ratio) * 100.0);

    if (!downloading) {
        setBarText(qtTrId("launcher.progress.writing"));
        statusLabel->setFullText(
            QStringLiteral("%1/%2 MB (%3%)").arg(megabytes(BytesWritten), megabytes(BytesTotalToWrite)).arg(percent));
        return;
    }

    // For example, 5,000,000 of 20,000,000 bytes at 2,000,000 B/s puts "~7s" on the bar
    // (15,000,000 / 2,000,000 in integer division) and "2.0 MB/s" over "5.0/20.0 MB (25%)" below.
    const quint64 rate = rateFromStatistics(statistics);
    const QString speed = speedText(rate);
    // Without a rate, the bar shows the speed text, which is then "0 B/s".
    if (rate != 0)
        setBarText(remainingTimeText((BytesTotalToDownload - BytesDownloaded) / rate));
    else
        setBarText(speed);

    QString size;
    // The same 1 GiB boundary as downloadSizeText, but here both sides keep one decimal.
    if (BytesTotalToDownload <= oneGiB) {
        size = QStringLiteral("%1/%2 MB").arg(megabytes(BytesDownloaded), megabytes(BytesTotalToDownload));
    } else {
        size = QStringLiteral("%1/%2 GB")
                   .arg(QString::number(double(BytesDownloaded) / 1000000000.0, 'f', 1),
                       QString::number(double(BytesTotalToDownload) / 1000000000.0, 'f', 1));
    }
    statusLabel->setFullText(QStringLiteral("%1\n%2 (%3%)").arg(speed, size).arg(percent));
}

void TClientPackageLayoutItem::setPackage(std::shared_ptr<TPackage> replacement)
{
    // A null replacement or the package already held changes nothing.
    if (!replacement || replacement == package)
        return;
    // Disconnected while the old package is still held; after the assignment the row no longer
    // owns it.
    disconnect(package.get(), &TPackage::localPackageStatusChanged, this, nullptr);
    package = std::move(replacement);
    connect(package.get(), &TPackage::localPackageStatusChanged, this,
        &TClientPackageLayoutItem::onLocalPackageStatusChanged);
    // Both refreshes run because the new package may differ in status and in maintenance state.
    onLocalPackageStatusChanged();
    onMaintenanceStateChanged();
}

void TClientPackageLayoutItem::onLocalPackageStatusChanged()
{
    updatePackageImageFromPackageStatus();
    updateButtonFromPackageStatus();
    updatePackageNameAndVersion();
    updateDefaultClientCheckboxFromPackageStatus();
}

void TClientPackageLayoutItem::onMaintenanceStateChanged()
{
    // Leaving maintenance returns to the normal page and stops any countdown.
    if (!package->maintenanceActive) {
        pages->setCurrentIndex(0);
        maintenanceCountdownTimer.stop();
        maintenanceCountdownLabel->hide();
        return;
    }
    pages->setCurrentIndex(1);
    const QDateTime& end = package->maintenanceEstimatedEnd;
    // The countdown runs only for a valid end that is still in the future by the row's clock;
    // otherwise it is hidden and stopped.
    if (end.isValid() && end > clock()) {
        maintenanceCountdownTimer.start(1000);
        // The immediate update fills the label now rather than a second later.
        updateMaintenanceCountdown();
    } else {
        maintenanceCountdownLabel->hide();
        maintenanceCountdownTimer.stop();
    }
}

void TClientPackageLayoutItem::updateMaintenanceCountdown()
{
    const QDateTime& end = package->maintenanceEstimatedEnd;
    // Recomputed from the clock at each tick. An invalid end counts as 0 seconds, and below one
    // second the label hides and the timer stops, as when the end passes during the countdown. For
    // example, 5400 seconds shows as "1h 30m".
    const qint64 seconds = end.isValid() ? clock().secsTo(end) : 0;
    if (seconds < 1) {
        maintenanceCountdownLabel->hide();
        maintenanceCountdownTimer.stop();
        return;
    }
    maintenanceCountdownLabel->setFullText(
        shared::translatedText("launcher.maintenance.estimated_end", countdownText(seconds)));
    maintenanceCountdownLabel->show();
}

void TClientPackageLayoutItem::updateMaintenanceText()
{
    // Called once at construction, after the label's width is fixed.
    maintenanceTextLabel->setText(qtTrId("launcher.error.maintenance_text"));
    // All its lines at the label's fixed width; the page grows to hold them.
    maintenanceTextLabel->setMinimumHeight(maintenanceTextLabel->heightForWidth(maintenanceTextLabel->width()));
}

void TClientPackageLayoutItem::setBarText(const QString& text)
{
    // The full text is kept so it can be fitted again whenever the bar next appears.
    barText = text;
    fitBarText();
}

// Texts are cut only on screen, where the style gives the widgets their true room; each is fitted again
// when its widget appears.
void TClientPackageLayoutItem::fitBarText()
{
    // Until a text has been set, the bar keeps its own format. A hidden bar gets the full text,
    // which the Show filter cuts to size later.
    if (!barText)
        return;
    // These texts hold no '%' placeholders, so the format is the shown text.
    progressBar->setFormat(progressBar->isVisible()
            ? QFittingLabel::fitted(*barText, progressBar->fontMetrics(), progressBar->contentsRect().width() - 1)
            : *barText);
}

void TClientPackageLayoutItem::fitAutoLaunchText()
{
    // The full text is restored first so sizeHint measures it. The excess over the 156 px page is
    // taken from the text's own advance: a hint of 190 px cuts the text to its width less 34 px.
    autoLaunchCheckBox->setText(autoLaunchText);
    // A translation too long for the page is cut, whole in the tooltip.
    const int excess = autoLaunchCheckBox->isVisible() ? autoLaunchCheckBox->sizeHint().width() - pageWidth : 0;
    if (excess > 0) {
        const QFontMetrics metrics = autoLaunchCheckBox->fontMetrics();
        autoLaunchCheckBox->setText(
            QFittingLabel::fitted(autoLaunchText, metrics, metrics.horizontalAdvance(autoLaunchText) - excess));
    }
    autoLaunchCheckBox->setToolTip(excess > 0 ? autoLaunchText : QString());
}

bool TClientPackageLayoutItem::eventFilter(QObject* watched, QEvent* event)
{
    // Only a shown widget has its styled size, so fitting waits for Show; the event still goes on
    // to the base class's filter.
    if (event->type() == QEvent::Show) {
        if (watched == progressBar)
            fitBarText();
        else if (watched == autoLaunchCheckBox)
            fitAutoLaunchText();
    }
    return QVBoxLayout::eventFilter(watched, event);
}

void TClientPackageLayoutItem::updatePackageNameAndVersion()
{
    if (nameLabel)
        nameLabel->setFullText(package->name);

    QString text;
    if (const TPackageConfigurationReader* current = configuration()) {
        // The version, or "?" when it is empty, followed by the packed size of every file in the
        // configuration while something remains to download. For example, version 2.4 not
        // installed, with 600,000,000 packed bytes, reads "2.4 (600 MB)".
        text = current->version.isEmpty() ? QStringLiteral("?") : current->version;
        const ELocalPackageStatus status = package->localStatus;
        if (status == ELocalPackageStatus::NotInstalled || status == ELocalPackageStatus::PartiallyInstalled
            || status == ELocalPackageStatus::UpdateAvailable) {
            quint64 sum = 0;
            for (const TFileInPackage& file : current->files)
                sum += file.wholeFile.packedSize;
            // A zero sum leaves the bare version.
            if (sum != 0)
                text = QStringLiteral("%1 (%2)").arg(text, downloadSizeText(sum));
        }
    }
    statusLabel->setFullText(text);
}

void TClientPackageLayoutItem::updatePackageImageFromPackageStatus()
{
    // The image path is interpolated into a style sheet or an img tag, so it comes only from
    // logoPath's fixed names.
    const QString path = logoPath(configuration(), package->localStatus);
    const QUrl& link = package->logoLinkTarget;
    // Only a web address becomes a link: the configuration must not make a click open a local file or
    // start a program through another scheme.
    const bool webLink
        = link.isValid() && (link.scheme() == QLatin1String("http") || link.scheme() == QLatin1String("https"));
    if (link.isEmpty() || !webLink) {
        // clear() drops any earlier rich text, so only the style-sheet image shows.
        logoLabel->clear();
        logoLabel->setStyleSheet(QStringLiteral("QLabel { image: url(%1); }").arg(path));
    } else {
        // The style-sheet image is removed so the logo is drawn once, inside the link.
        logoLabel->setStyleSheet(QString());
        logoLabel->setText(QStringLiteral("<a href=\"%1\"><img src=\"%2\"/></a>")
                               .arg(link.toString(QUrl::FullyEncoded).toHtmlEscaped(), path));
        logoLabel->setTextFormat(Qt::RichText);
        logoLabel->setOpenExternalLinks(true);
    }
    logoLabel->setToolTip(plainToolTip(package->name));
}

void TClientPackageLayoutItem::updateButtonFromPackageStatus()
{
    const TStatusLook look = lookFor(package->localStatus);

    // Cleared first so repeated refreshes do not add the actions twice.
    actionButton->contextMenu->clear();
    if (look.hasActions) {
        actionButton->contextMenu->addAction(qtTrId("launcher.action.verify"));
        actionButton->contextMenu->addAction(qtTrId("launcher.action.uninstall"));
    }

    actionButton->setToolTip(qtTrId(look.tooltipId));
    actionButton->setFixedSize(buttonWidth, buttonHeight);
    const QString border = QStringLiteral("border-image: url(:/images/launcher/Button_%1_%2.png) 4 4 4 4 repeat scale; "
                                          "border-width: 4px; border-style: solid; border-color: transparent;");
    // The border template is filled three times, for idle, hover and pressed. An update, for
    // example, uses Button_Orange_idle.png with Icon_Update.png.
    actionButton->setStyleSheet(
        QStringLiteral("QPushButton { %1 image: url(:/images/launcher/Icon_%2.png); } "
                       "QPushButton:hover { %3 } "
                       "QPushButton:pressed { %4 padding-top: 1px; padding-left: 1px; padding-bottom: -1px; "
                       "padding-right: -1px; } "
                       "QToolTip { border: 1px solid black; background-color: #c0c0c0; padding: 1px; "
                       "font-family: \"Liberation Sans\"; font-variant: small-caps; font-size: 11px; "
                       "font-weight: bold; color: #3F3F3F; }")
            .arg(border.arg(look.colour, QStringLiteral("idle")), look.icon,
                border.arg(look.colour, QStringLiteral("hover")), border.arg(look.colour, QStringLiteral("pressed"))));
}

void TClientPackageLayoutItem::updateDefaultClientCheckboxFromPackageStatus()
{
    // With no package the box and its text are left as they are.
    if (!package)
        return;
    autoLaunchCheckBox->show();
    // The text is read from the catalogue now in force and fitted again.
    autoLaunchText = qtTrId("launcher.settings.auto_launch");
    fitAutoLaunchText();
}

void TClientPackageLayoutItem::onContextTriggered(const QString& actionText)
{
    // The action is matched by its translated text, the same texts updateButtonFromPackageStatus
    // gave the menu entries; any other text does nothing.
    if (actionText == qtTrId("launcher.action.verify"))
        emit verifyButtonClicked(package);
    else if (actionText == qtTrId("launcher.action.uninstall"))
        emit uninstallButtonClicked(package);
}

} // namespace korvane::launcher

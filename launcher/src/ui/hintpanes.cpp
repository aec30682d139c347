/*
 * Builds the window's hint box: a group box whose hidden row holds three fixed panes, one per hint
 * category, each masked to a slanted shape and first holding a text browser as a placeholder.
 * setHints fills each category's pane once with a picture and a caption from a hint of that
 * category, and shows the row only when all three categories occur in one call. setHint instead
 * shows a single hint in the first pane. Pictures are requested from the shared download pool for
 * web addresses only; each picture label listens to the pool's success signal, takes the reply for
 * its own URL, scales it to cover its box and then disconnects. createHintBox must run first:
 * setHints and setHint do nothing until it has.
 */
#include "ui/hintpanes.h"

#include "shared/downloadpool.h"
#include "ui/clickablelabel.h"
#include "ui/plaintooltip.h"
#include "ui/scrollbarstyle.h"

#include <QDebug>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPolygonF>
#include <QRegion>
#include <QSpacerItem>
#include <QTextDocument>
#include <QTransform>
#include <QVBoxLayout>

#include <algorithm>

namespace korvane::launcher {

namespace {

// The position of a name here is the category index: 0, 1 and 2 choose the three masks, and index
// 0 also gets the smaller caption padding; a hint's category must match one of these exactly.
const QString categories[THintPanes::categoryCount]
    = { QStringLiteral("cat1"), QStringLiteral("cat2"), QStringLiteral("cat3") };

// A tile picture is wider than its holder, so centredIn puts it at ((276 - 290) / 2, 0) = (-7, 0),
// overhanging both sides by 7 pixels.
constexpr QSize holderSize(276, 80);
constexpr QSize browserSize(280, 104);
constexpr QSize tilePictureSize(290, 80);
constexpr QSize framedTileSize(286, 84);
constexpr QSize singleHintPictureSize(280, 104);

// How far a covering picture may overhang its box before it is cut to the box's proportions.
constexpr int maximumOverhang = 4;

// Returns -1 for a name that is not a known category; setHints skips such hints.
int categoryIndex(const QString& category)
{
    for (int i = 0; i < THintPanes::categoryCount; ++i) {
        if (category == categories[i])
            return i;
    }
    return -1;
}

// Masks the widget to the closed four-point outline; with withStroke, the fill polygon of a 1 px
// round-joined stroke of that outline is appended to the same polygon before the region is made
// with odd-even fill.
void setShape(QWidget* widget, const QPointF (&points)[4], bool withStroke)
{
    QPainterPath path;
    path.moveTo(points[0]);
    for (int i = 1; i < 4; ++i)
        path.lineTo(points[i]);
    path.closeSubpath();
    QPolygonF polygon = path.toFillPolygon(QTransform());
    if (withStroke) {
        QPainterPathStroker stroker;
        stroker.setWidth(1.0);
        stroker.setJoinStyle(Qt::RoundJoin);
        polygon << stroker.createStroke(path).toFillPolygon(QTransform());
    }
    widget->setMask(QRegion(polygon.toPolygon(), Qt::OddEvenFill));
}

// The background fills %1 and the padding %2, so the two arg calls must keep this order.
QString captionStyle(int leftPadding, const QString& background)
{
    return QStringLiteral("QLabel { font-family: \"Liberation Sans\"; font-variant: small-caps; font-size: 11px; "
                          "font-weight: bold; color: #DADABC; background-color: %1; padding-left: %2px; }")
        .arg(background)
        .arg(leftPadding);
}

// Integer division; the offset is negative where inner is larger than outer.
QPoint centredIn(const QSize& outer, const QSize& inner)
{
    return QPoint((outer.width() - inner.width()) / 2, (outer.height() - inner.height()) / 2);
}

// Whether a label would read the resource of that name from the local disk: a file URL or a path, which
// is all but an embedded resource (":/...") and URLs of other schemes, which a label never fetches.
bool readsLocalDisk(const QString& name)
{
    // An empty name asks for nothing.
    if (name.isEmpty())
        return false;
    // A "file" scheme counts, and so does a name with no scheme unless its path begins with ':',
    // which marks an embedded resource; a name with any other scheme is not local.
    const QUrl url(name);
    return url.scheme() == QLatin1String("file")
        || (url.scheme().isEmpty() && !url.path().startsWith(QLatin1Char(':')));
}

// Parses a caption without reading anything from the disk, and tells what it would read there.
class TCaptionDocument : public QTextDocument
{
public:
    // Set once any resource asked for during parsing would come from the local disk; never reset.
    bool namesLocalFile = false;

protected:
    // For a local name, empty data is returned in place of the file and the name is recorded;
    // other names go to the base loader.
    QVariant loadResource(int type, const QUrl& name) override
    {
        if (readsLocalDisk(name.toString())) {
            namesLocalFile = true;
            return QByteArray();
        }
        return QTextDocument::loadResource(type, name);
    }
};

// A caption is rich text from the network. A text that names a local file, as a picture or a background,
// is shown without its markup: the label would read that file, where a device or a pipe holds the window
// for good and any file of the user could be shown.
QString captionText(const QString& text, Qt::TextFormat& format)
{
    // The format stays AutoText in every case but the one that strips the markup.
    format = Qt::AutoText;
    // Text that does not look like rich text is returned without being parsed.
    if (!Qt::mightBeRichText(text))
        return text;
    TCaptionDocument document;
    document.setHtml(text);
    bool local = document.namesLocalFile;
    // The formats are scanned too, since an image or background name in the markup is checked
    // there whether or not parsing asked to load it.
    const QList<QTextFormat> formats = document.allFormats();
    for (const QTextFormat& each : formats) {
        local = local || readsLocalDisk(each.stringProperty(QTextFormat::ImageName))
            || readsLocalDisk(each.stringProperty(QTextFormat::BackgroundImageUrl));
    }
    if (!local)
        return text;
    qWarning() << "Hint text names a local file; it is shown without its markup";
    format = Qt::PlainText;
    // The plain text keeps the words; the object replacement characters that images leave are
    // removed.
    return document.toPlainText().remove(QChar::ObjectReplacementCharacter);
}

void setCaptionText(QLabel* caption, const QString& text)
{
    Qt::TextFormat format = Qt::AutoText;
    const QString shown = captionText(text, format);
    caption->setTextFormat(format);
    caption->setText(shown);
}

// The label is moved into the holder and centred there; its tooltip shows the hint's link as plain
// text.
void preparePictureLabel(ClickableLabel* label, QWidget* holder, const QSize& size, const QString& link)
{
    label->setParent(holder);
    label->setMinimumSize(size);
    label->setGeometry(QRect(centredIn(holder->size(), size), size));
    label->setOpenExternalLinks(true);
    label->setTextInteractionFlags(
        Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    label->setToolTip(plainToolTip(link));
    label->setCursor(Qt::PointingHandCursor);
    label->show();
}

} // namespace

// The window owns this object; the pool, retry count and timeout are shared by every browser made
// here and by each picture request.
THintPanes::THintPanes(QWidget* parentWindow, std::shared_ptr<shared::TDownloadPool> pool, int downloadRetries,
    shared::TMilliseconds downloadTimeout)
    : QObject(parentWindow)
    , window(parentWindow)
    , downloadPool(std::move(pool))
    , retries(downloadRetries)
    , timeout(downloadTimeout)
{ }

// Requires a valid URL with a non-empty host and an http or https scheme, so a file URL, which has
// no host, is refused.
bool THintPanes::isWebUrl(const QUrl& url)
{
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

void THintPanes::openHintUrl(const QString& url)
{
    const QUrl target(url, QUrl::TolerantMode);
    if (!isWebUrl(target)) {
        qWarning() << "Hint link not opened, not a web address:" << url;
        return;
    }
    QDesktopServices::openUrl(target);
}

// A null picture or an empty box is returned unchanged.
QPixmap THintPanes::coverPixmap(const QPixmap& picture, const QSize& box)
{
    if (picture.isNull() || box.isEmpty())
        return picture;
    const QSize covering = picture.size().scaled(box, Qt::KeepAspectRatioByExpanding);
    // While the covering size stays within four times the box both ways, the picture is scaled to
    // cover and may overhang: 400x100 into 280x104 scales by max(0.7, 1.04) to 416x104, within
    // 1120x416.
    if (covering.width() <= box.width() * maximumOverhang && covering.height() <= box.height() * maximumOverhang)
        return picture.scaled(box, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // Cut the middle part of the box's proportions; scaling it fills the box exactly.
    QSize cut = box.scaled(picture.size(), Qt::KeepAspectRatio);
    // Keeps each side of the cut at least 1 pixel, in case rounding leaves a zero, and no larger
    // than the picture.
    cut = cut.expandedTo(QSize(1, 1)).boundedTo(picture.size());
    const QRect middle(centredIn(picture.size(), cut), cut);
    return picture.copy(middle).scaled(box, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void THintPanes::setHintMaskCat1(QWidget* widget)
{
    const qreal w = widget->width();
    const qreal h = widget->height();
    // Slants only the right edge: for a 276x80 widget the corners are (0,0), (276,0), (236,80),
    // (0,80).
    setShape(widget, { { 0, 0 }, { w, 0 }, { w - h / 2, h }, { 0, h } }, false);
}

void THintPanes::setHintMaskCat2(QWidget* widget)
{
    const qreal w = widget->width();
    const qreal h = widget->height();
    // A parallelogram with both ends slanted by half the height: for 276x80, (40,0), (276,0),
    // (236,80), (0,80).
    setShape(widget, { { h / 2, 0 }, { w, 0 }, { w - h / 2, h }, { 0, h } }, true);
}

void THintPanes::setHintMaskCat3(QWidget* widget)
{
    const qreal w = widget->width();
    const qreal h = widget->height();
    // Slants only the left edge: for 276x80, (40,0), (276,0), (276,80), (0,80).
    setShape(widget, { { h / 2, 0 }, { w, 0 }, { w, h }, { 0, h } }, true);
}

namespace {

// Indices other than 0 and 1, including 2, take the third mask.
void applyMask(int category, QWidget* widget)
{
    switch (category) {
    case 0:
        THintPanes::setHintMaskCat1(widget);
        break;
    case 1:
        THintPanes::setHintMaskCat2(widget);
        break;
    default:
        THintPanes::setHintMaskCat3(widget);
        break;
    }
}

} // namespace

// The browser is parented to the window here and moved into its holder by createHintPaneHolder; it
// shares the download pool and its settings.
shared::QTextBrowserWithNetwork* THintPanes::createHintBrowser()
{
    auto* browser = new shared::QTextBrowserWithNetwork(window, downloadPool, retries, timeout);
    browser->setOpenExternalLinks(true);
    browser->setContextMenuPolicy(Qt::NoContextMenu);
    browser->setFixedSize(browserSize);
    browser->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    browser->viewport()->setAutoFillBackground(true);
    // The default style sheet applies to links inside the document; the widget style sheet below
    // sets the browser's font and frame and appends the shared scroll bar style.
    browser->document()->setDefaultStyleSheet(QStringLiteral("a { color: #c0c0c0; text-decoration:unterline; }"));
    browser->setStyleSheet(
        QStringLiteral("QTextBrowser { font-family: \"Liberation Sans\"; font-variant: small-caps; font-size: 11px; "
                       "font-weight: bold; color: #DADABC; border: none; background: transparent; } ")
        + scrollBarStyle());
    return browser;
}

QWidget* THintPanes::createHintPaneHolder(shared::QTextBrowserWithNetwork* browser)
{
    // The holder is 276x80 while its browser is 280x104, and the browser sits at the holder's
    // origin.
    auto* holder = new QWidget(window);
    holder->setFixedSize(holderSize);
    holder->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    browser->setParent(holder);
    return holder;
}

QGroupBox* THintPanes::createHintBox()
{
    // Repeated calls return the same box, so the panes are built only once.
    if (hintBox)
        return hintBox;
    hintBox = new QGroupBox(QString());
    hintBox->setAlignment(Qt::AlignHCenter);
    // The single argument 5 fills every %1, giving the border width and the slice sizes of the
    // border image.
    hintBox->setStyleSheet(
        QStringLiteral("QGroupBox { border-image: url(:/images/launcher/hint-background.png) %1 %1 0 %1 repeat; "
                       "border-width: %1px; border-style: solid; border-color: transparent; "
                       "background-attachment: fixed; font-family: \"Liberation Sans\"; font-variant: small-caps; "
                       "font-size: 11px; font-weight: bold; color: #DADABC; } "
                       "QGroupBox::title { color: #DADABC; background-color: transparent; margin-top: 2px; }")
            .arg(5));

    // Each pane gets its browser, then its mask, then its slot in the row; the row sits in
    // hintTiles, which stays hidden and outside the box until setHints puts it there.
    hintTilesLayout = new QHBoxLayout;
    hintTilesLayout->setSpacing(0);
    for (int i = 0; i < categoryCount; ++i) {
        hintBrowsers[i] = createHintBrowser();
        hintPanes[i] = createHintPaneHolder(hintBrowsers[i]);
        applyMask(i, hintPanes[i]);
        hintTilesLayout->addWidget(hintPanes[i]);
    }
    hintTilesLayout->setContentsMargins(0, 0, 44, 0);
    hintTiles = new QWidget(window);
    hintTiles->setLayout(hintTilesLayout);
    hintTiles->hide();

    hintBox->setMinimumWidth(780);
    hintBox->setMaximumWidth(790);
    hintBox->setLayout(new QVBoxLayout);
    hintBox->show();
    return hintBox;
}

void THintPanes::requestPicture(const QUrl& url)
{
    // The hints document comes from the network: its pictures are fetched from web addresses only,
    // never from local files. A hint without a picture asks for nothing.
    if (url.isEmpty())
        return;
    if (!isWebUrl(url)) {
        qWarning() << "Hint picture not requested, not a web address:" << url;
        return;
    }
    // The reply arrives through the pool's success signal, where the picture label's handler
    // matches it by URL.
    downloadPool->Download(url, retries, timeout);
}

void THintPanes::setHints(const std::vector<shared::THint>& hints, QVBoxLayout* mainLayout, QSpacerItem* hintSpacer)
{
    // Without a box built by createHintBox there is nothing to fill.
    if (!hintBox)
        return;
    hintBox->hide();
    // With no hints the row is hidden and the box is shown empty.
    if (hints.empty()) {
        hintTiles->hide();
        hintBox->show();
        return;
    }

    auto* boxLayout = qobject_cast<QVBoxLayout*>(hintBox->layout());
    // The row is put at the top of the box layout on the first call only.
    if (boxLayout && boxLayout->indexOf(hintTiles) < 0)
        boxLayout->insertWidget(0, hintTiles);
    if (boxLayout)
        boxLayout->setContentsMargins(0, 0, 0, 0);
    hintTiles->show();

    // occurred records the categories seen in this call, while filled keeps its marks across
    // calls, so a category's pane is filled only by the first hint of that category ever given.
    std::array<bool, categoryCount> occurred {};
    for (const shared::THint& hint : hints) {
        const int category = categoryIndex(hint.category);
        if (category < 0)
            continue;
        occurred[category] = true;
        if (filled[category])
            continue;
        filled[category] = true;
        addHintTile(hint, category);
        // After addHintTile the holder's parent is its 286x84 frame, so the mask is cut to the
        // frame's size, slanting by 42 pixels.
        applyMask(category, hintPanes[category]->parentWidget());
    }

    // The row is shown only when every category occurred in this call; then the spacer leaves the
    // main layout so the box takes its room.
    const bool allOccurred = std::all_of(occurred.begin(), occurred.end(), [](bool seen) { return seen; });
    if (allOccurred) {
        if (mainLayout && hintSpacer)
            mainLayout->removeItem(hintSpacer);
    } else {
        hintTiles->hide();
    }
    hintBox->show();
}

ClickableLabel* THintPanes::addPictureAndCaption(QWidget* holder, const shared::THint& hint, const TPictureLook& look)
{
    const QUrl pictureUrl(hint.imageUrl, QUrl::TolerantMode);
    const QSize pictureSize = look.pictureSize;

    // The label is the reaction's context, so a reaction never outlives the label it fills.
    auto* picture = new ClickableLabel(window);
    // The connection handle is shared with the handler so that it can disconnect itself after the
    // first reply for its URL.
    auto handle = std::make_shared<QMetaObject::Connection>();
    *handle = connect(downloadPool.get(), &shared::TDownloadPool::success, picture,
        [picture, holder, pictureUrl, pictureSize, handle, placeholder = look.placeholder](
            const QUrl& url, const QByteArray& data) {
            // Replies for other URLs pass by; the pool's signal reaches every waiting picture.
            if (url != pictureUrl)
                return;
            QPixmap pixmap;
            pixmap.loadFromData(data);
            // Data that does not decode leaves a null pixmap, which still replaces the label's
            // content, and the placeholder is still removed and the handler disconnected.
            if (!pixmap.isNull()) {
                pixmap = coverPixmap(pixmap, pictureSize);
                picture->setMinimumSize(pixmap.size());
                picture->setGeometry(QRect(centredIn(holder->size(), pixmap.size()), pixmap.size()));
            }
            picture->setPixmap(pixmap);
            if (placeholder)
                placeholder->deleteLater();
            QObject::disconnect(*handle);
        });
    // The handler is connected before the request is made, so it is in place whenever the reply
    // comes.
    requestPicture(pictureUrl);
    preparePictureLabel(picture, holder, pictureSize, hint.url);

    auto* caption = new ClickableLabel(holder);
    setCaptionText(caption, look.caption);
    caption->setStyleSheet(captionStyle(look.captionPadding, look.captionBackground));
    caption->setAlignment(Qt::AlignVCenter);
    caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    caption->setToolTip(plainToolTip(hint.url));
    caption->setCursor(Qt::PointingHandCursor);
    // The caption is a 280x30 strip starting at captionTop: 50 for tiles, 74 for the single hint.
    caption->setGeometry(0, look.captionTop, 280, 30);
    caption->show();

    const QString link = hint.url;
    // Clicks go through openHintUrl, so only web addresses are opened.
    connect(picture, &ClickableLabel::clicked, this, [link] { openHintUrl(link); });
    connect(caption, &ClickableLabel::clicked, this, [link] { openHintUrl(link); });
    return picture;
}

void THintPanes::addHintTile(const shared::THint& hint, int category)
{
    QWidget* holder = hintPanes[category];
    addPictureAndCaption(holder, hint,
        { tilePictureSize, hint.richText, category == 0 ? 10 : 18, QStringLiteral("rgba(50, 50, 50, 0.7)"), 50,
            hintBrowsers[category] });

    auto* frame = new QWidget(window);
    // The frame is 10 by 4 pixels larger than the holder; its hover style turns its background
    // green.
    frame->setFixedSize(framedTileSize);
    frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    frame->setStyleSheet(QStringLiteral("QWidget:hover { background-color: #8ED838; } "
                                        "QWidget { background-color: transparent; }"));
    auto* frameLayout = new QHBoxLayout(frame);
    frameLayout->setSpacing(0);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    // The frame takes the holder's place in the row and the replaced layout item is deleted; the
    // holder then goes into the frame's layout, which makes the frame its parent.
    delete hintTilesLayout->replaceWidget(holder, frame, Qt::FindChildrenRecursively);
    frameLayout->addWidget(holder);
    hintTilesLayout->setAlignment(Qt::AlignCenter);
}

void THintPanes::setHint(const shared::THint& hint)
{
    // Without a box built by createHintBox there is nothing to show.
    if (!hintBox)
        return;
    if (hintBrowsers[0])
        hintBrowsers[0]->deleteLater();
    // The first pane's browser is scheduled for deletion above, so no placeholder is passed; the
    // caption is the title, or the rich text when the title is empty.
    ClickableLabel* picture = addPictureAndCaption(hintPanes[0], hint,
        { singleHintPictureSize, hint.title.isEmpty() ? hint.richText : hint.title, 10,
            QStringLiteral("rgba(50, 50, 50, 0.5)"), 74, nullptr });
    const QString link = hint.url;
    // A link activated inside the picture label is opened through openHintUrl, which lets only web
    // addresses through.
    connect(picture, &QLabel::linkActivated, this, [link] { openHintUrl(link); });

    // The box is shown only when the hint's rich text has something other than white space; its
    // title falls back to the translated default.
    hintBox->setVisible(!hint.richText.trimmed().isEmpty());
    hintBox->setTitle(hint.title.isEmpty() ? qtTrId("launcher.hints.title") : hint.title);
    window->adjustSize();
}

} // namespace korvane::launcher

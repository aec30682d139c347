/*
 * Drives THintPanes, the hint box with its row of category tiles, against a local server whose
 * paths serve pictures of known sizes, a body that is not a picture, and a 404. Each test builds a
 * fresh THintFixture, which rebuilds the main window's layout with a spacer above the hint box.
 * The test then feeds hints through setHints or setHint and inspects the box, the tile row, each
 * pane's two ClickableLabels and the download pool's signals. initTestCase routes every link
 * scheme to TUrlRecorder, so clicks are recorded and not opened, and main gives the run a
 * temporary home.
 */
#include "shared/downloadpool.h"
#include "shared/networkaccessmanagerwrapper.h"
#include "shared/qtextbrowserwithnetwork.h"
#include "shared/randomhints.h"
#include "support/loopbackserver.h"
#include "support/showntext.h"
#include "ui/clickablelabel.h"
#include "ui/hintpanes.h"

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSpacerItem>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

using korvane::launcher::THintPanes;
using korvane::test::TLoopbackServer;
using korvane::test::TResponse;

namespace {

QByteArray pngOfSize(int width, int height)
{
    // The picture is solid and the PNG is lossless, so only width and height matter to the sizing
    // checks that decode it.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Fills only the fields the panes read. richText defaults to bold markup so every tile has a
// caption. An empty title makes setHint fall back to the rich text and the general box title.
shared::THint hint(const QString& category, const QString& imageUrl, const QString& url,
    const QString& richText = QStringLiteral("<b>News</b>"), const QString& title = QString())
{
    shared::THint result;
    result.category = category;
    result.imageUrl = imageUrl;
    result.url = url;
    result.richText = richText;
    result.title = title;
    return result;
}

// Catches the links that would open in the user's browser.
class TUrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Appends in arrival order, so tests can tell which press opened which address; each test
    // clears the list before pressing.
    void open(const QUrl& url) { opened.append(url); }
};

// A stand-in for the main window: the spacer and the hint box in its main layout.
struct THintFixture
{
    // The pool and THintPanes take numeric arguments whose meaning is not spelled out here, so
    // they are left as given.
    THintFixture()
        : pool(std::make_shared<shared::TDownloadPool>(
            6, std::make_shared<shared::QNetworkAccessManagerWrapper>(std::make_shared<QNetworkAccessManager>()), true))
    {
        mainLayout = new QVBoxLayout(&window);
        spacer = new QSpacerItem(700, 84, QSizePolicy::Minimum, QSizePolicy::Minimum);
        // The spacer goes into the main layout ahead of the hint box. setHints receives both the
        // layout and the spacer, and takes the spacer out once every category tile is filled.
        mainLayout->addSpacerItem(spacer);
        panes = new THintPanes(&window, pool, 1, 5000);
        mainLayout->addWidget(panes->createHintBox(), 0, Qt::AlignHCenter);
        window.show();
    }
    ~THintFixture()
    {
        // While the spacer is still in the main layout, the layout deletes it with the window.
        // Once setHints has taken it out, the fixture deletes it here.
        if (mainLayout->indexOf(spacer) < 0)
            delete spacer;
    }

    // The picture and the caption of a tile, in the order the tile made them.
    QList<ClickableLabel*> labels(int category) const
    {
        // Direct children only: a pane holding a tile yields exactly two labels, picture then
        // caption, and an untouched pane yields none.
        return panes->getHintPane(category)->findChildren<ClickableLabel*>(Qt::FindDirectChildrenOnly);
    }

    std::shared_ptr<shared::TDownloadPool> pool;
    QWidget window;
    QVBoxLayout* mainLayout = nullptr;
    QSpacerItem* spacer = nullptr;
    THintPanes* panes = nullptr;
};

} // namespace

class TestHintPanes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void emptyAreaBeforeHints();
    void threeCategoriesFillTheRow();
    void fewerCategoriesKeepRowHidden();
    void emptyHintsKeepBoxVisible();
    void secondHintOfCategoryKeepsFirstTile();
    void undecodablePictureEmptiesLabel();
    void failedPictureKeepsPlaceholder();
    void clicksOpenLinks();
    void unsafeAddressesAreRefused();
    void captionReadsNoLocalFile_data();
    void captionReadsNoLocalFile();
    void toolTipsShowTheLinkAsWritten_data();
    void toolTipsShowTheLinkAsWritten();
    void shapes_data();
    void shapes();
    void coverPixmap();
    void singleHintInLeftPane();

private:
    TLoopbackServer* server = nullptr;
    TUrlRecorder recorder;
};

void TestHintPanes::initTestCase()
{
    server = new TLoopbackServer(TLoopbackServer::EMode::Plain, this);
    QVERIFY(server->isListening());
    // Sizes are chosen against the 290 x 80 picture box: wide covers it by height, square by
    // width, and exact needs no scaling. second.png is served only to prove that it is never
    // requested.
    server->setBody(QStringLiteral("/wide.png"), pngOfSize(600, 100));
    server->setBody(QStringLiteral("/square.png"), pngOfSize(100, 100));
    server->setBody(QStringLiteral("/exact.png"), pngOfSize(290, 80));
    server->setBody(QStringLiteral("/noise.png"), QByteArray("this is not a picture"));
    server->setBody(QStringLiteral("/second.png"), pngOfSize(50, 50));
    // A 404 makes the pool emit failed rather than success, which failedPictureKeepsPlaceholder
    // relies on.
    server->setScript(QStringLiteral("/missing.png"), { TResponse::withStatus(404) });
    // Nothing here may reach a real browser.
    for (const char* scheme : { "http", "https", "file", "ftp", "javascript" })
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");
}

void TestHintPanes::cleanupTestCase()
{
    // The handlers point at recorder, a member of this object, so they are removed before the
    // object goes away.
    for (const char* scheme : { "http", "https", "file", "ftp", "javascript" })
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

void TestHintPanes::emptyAreaBeforeHints()
{
    THintFixture fixture;
    QGroupBox* box = fixture.panes->getHintBox();
    QVERIFY(!box->isHidden());
    QCOMPARE(box->title(), QString());
    // The box width is held between 780 and 790 even while it is empty.
    QCOMPARE(box->minimumWidth(), 780);
    QCOMPARE(box->maximumWidth(), 790);
    QVERIFY(qobject_cast<QVBoxLayout*>(box->layout()));
    QCOMPARE(box->layout()->count(), 0);
    // The tile row exists from the start but stays hidden, parented to the window and outside the
    // box's layout, until hints fill every category.
    QVERIFY(fixture.panes->getHintTiles()->isHidden());
    QCOMPARE(fixture.panes->getHintTiles()->parentWidget(), &fixture.window);
    QCOMPARE(fixture.panes->getHintTilesLayout()->contentsMargins(), QMargins(0, 0, 44, 0));
    QCOMPARE(fixture.panes->getHintTilesLayout()->spacing(), 0);
    for (int i = 0; i < THintPanes::categoryCount; ++i) {
        QWidget* holder = fixture.panes->getHintPane(i);
        // The holder is 276 x 80 while its placeholder browser is 280 x 104. The holder's mask
        // therefore trims the larger browser to the tile shape.
        QCOMPARE(holder->size(), QSize(276, 80));
        QCOMPARE(fixture.panes->getHintTilesLayout()->indexOf(holder), i);
        QVERIFY(!holder->mask().isEmpty());
        shared::QTextBrowserWithNetwork* browser = fixture.panes->getHintBrowser(i);
        QCOMPARE(browser->parentWidget(), holder);
        QCOMPARE(browser->size(), QSize(280, 104));
        QCOMPARE(browser->contextMenuPolicy(), Qt::NoContextMenu);
        QVERIFY(browser->openExternalLinks());
    }
}

void TestHintPanes::threeCategoriesFillTheRow()
{
    THintFixture fixture;
    const QUrl wide = server->url(QStringLiteral("/wide.png"));
    const QUrl square = server->url(QStringLiteral("/square.png"));
    const QUrl exact = server->url(QStringLiteral("/exact.png"));
    QPointer<shared::QTextBrowserWithNetwork> placeholder = fixture.panes->getHintBrowser(0);
    server->resetCounters();

    // Categories match by exact case, so Cat1 is skipped and news fits no tile. Tile 0 takes the
    // cat1 hint (wide, link /1), tile 1 takes square and tile 2 the last hint. Of the three hints
    // naming exact.png, only cat3's is fetched.
    fixture.panes->setHints({ hint(QStringLiteral("Cat1"), exact.toString(), QStringLiteral("https://a.example/x")),
                                hint(QStringLiteral("cat1"), wide.toString(), QStringLiteral("https://a.example/1")),
                                hint(QStringLiteral("news"), exact.toString(), QStringLiteral("https://a.example/y")),
                                hint(QStringLiteral("cat2"), square.toString(), QStringLiteral("https://a.example/2")),
                                hint(QStringLiteral("cat3"), exact.toString(), QStringLiteral("https://a.example/3"),
                                    QStringLiteral("<i>Third</i>")) },
        fixture.mainLayout, fixture.spacer);

    // A body for another listener's URL, delivered first, is not taken for the picture.
    emit fixture.pool->success(server->url(QStringLiteral("/elsewhere.png")), pngOfSize(10, 10));
    QVERIFY(fixture.labels(0).at(0)->pixmap().isNull());

    QWidget* tiles = fixture.panes->getHintTiles();
    QVERIFY(!tiles->isHidden());
    QCOMPARE(fixture.panes->getHintBox()->layout()->indexOf(tiles), 0);
    QCOMPARE(fixture.panes->getHintBox()->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
    // With all three tiles filled, the spacer leaves the main layout and the box margins drop to
    // zero, so the row takes its place.
    QCOMPARE(fixture.mainLayout->indexOf(fixture.spacer), -1);
    QVERIFY(!fixture.panes->getHintBox()->isHidden());

    // Pictures: the wide one covers 290 x 80 by its height, the square one by its width, centred.
    const QList<ClickableLabel*> first = fixture.labels(0);
    QCOMPARE(first.size(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(!first.at(0)->pixmap().isNull(), 10000);
    // 600 x 100 scaled by max(290 / 600, 80 / 100) = 0.8 gives 480 x 80. Centred on the 276-wide
    // holder, its x is (276 - 480) / 2 = -102.
    QCOMPARE(first.at(0)->pixmap().size(), QSize(480, 80));
    QCOMPARE(first.at(0)->geometry(), QRect(-102, 0, 480, 80));
    QCOMPARE(first.at(1)->text(), QStringLiteral("<b>News</b>"));
    // The caption fills the bottom 30 pixels of the 80-high holder, so y = 80 - 30 = 50.
    QCOMPARE(first.at(1)->geometry(), QRect(0, 50, 280, 30));
    QVERIFY(first.at(1)->styleSheet().contains(QStringLiteral("padding-left: 10px")));
    QCOMPARE(first.at(0)->toolTip(), QStringLiteral("https://a.example/1"));
    // The placeholder browser is destroyed only after the picture is shown, and not within the
    // call, so the check waits for it.
    QTRY_VERIFY(placeholder.isNull());

    const QList<ClickableLabel*> second = fixture.labels(1);
    QTRY_VERIFY_WITH_TIMEOUT(!second.at(0)->pixmap().isNull(), 10000);
    // 100 x 100 scaled by max(2.9, 0.8) = 2.9 gives 290 x 290. Centred on 276 x 80, that is x =
    // (276 - 290) / 2 = -7 and y = (80 - 290) / 2 = -105.
    QCOMPARE(second.at(0)->geometry(), QRect(-7, -105, 290, 290));
    // The caption's left padding differs by category: 10 pixels in the first tile, 18 in the
    // second.
    QVERIFY(second.at(1)->styleSheet().contains(QStringLiteral("padding-left: 18px")));
    const QList<ClickableLabel*> third = fixture.labels(2);
    QTRY_VERIFY_WITH_TIMEOUT(!third.at(0)->pixmap().isNull(), 10000);
    // exact.png already matches the box, so only the horizontal centring of -7 applies.
    QCOMPARE(third.at(0)->geometry(), QRect(-7, 0, 290, 80));
    QCOMPARE(third.at(1)->text(), QStringLiteral("<i>Third</i>"));

    // Each tile sits in a hover frame of 286 x 84 with its category's shape, in category order.
    for (int i = 0; i < THintPanes::categoryCount; ++i) {
        QWidget* frame = fixture.panes->getHintPane(i)->parentWidget();
        QCOMPARE(frame->size(), QSize(286, 84));
        // Each holder now lives inside a frame, and the frame takes the holder's index in the row.
        QCOMPARE(fixture.panes->getHintTilesLayout()->indexOf(frame), i);
        QVERIFY(!frame->mask().isEmpty());
        QVERIFY(frame->styleSheet().contains(QStringLiteral("#8ED838")));
    }
    QCOMPARE(fixture.panes->getHintTilesLayout()->alignment(), Qt::AlignCenter);

    // One request per picture; the skipped categories requested nothing, and a picture's reaction is gone
    // once its picture arrived.
    QCOMPARE(server->requestCount(QStringLiteral("/wide.png")), 1);
    QCOMPARE(server->requestCount(QStringLiteral("/square.png")), 1);
    QCOMPARE(server->requestCount(QStringLiteral("/exact.png")), 1);
    // A 20 x 20 picture would cover the box at 290 x 290. A size still of 480 x 80 therefore shows
    // that the tile stopped reacting to this URL after its first picture.
    emit fixture.pool->success(wide, pngOfSize(20, 20));
    QCOMPARE(first.at(0)->pixmap().size(), QSize(480, 80));
}

void TestHintPanes::fewerCategoriesKeepRowHidden()
{
    THintFixture fixture;
    fixture.panes->setHints(
        { hint(QStringLiteral("cat1"), server->url(QStringLiteral("/exact.png")).toString(), QString()),
            hint(QStringLiteral("cat2"), server->url(QStringLiteral("/exact.png")).toString(), QString()) },
        fixture.mainLayout, fixture.spacer);
    // A hint with an empty link still gets a full tile of two labels.
    QCOMPARE(fixture.labels(0).size(), 2);
    QCOMPARE(fixture.labels(1).size(), 2);
    // The third pane gets no tile. With fewer than three categories filled, the row stays hidden
    // and the spacer stays in the main layout, yet the box itself is shown.
    QCOMPARE(fixture.labels(2).size(), 0);
    QVERIFY(fixture.panes->getHintTiles()->isHidden());
    QVERIFY(fixture.mainLayout->indexOf(fixture.spacer) >= 0);
    QVERIFY(!fixture.panes->getHintBox()->isHidden());
}

void TestHintPanes::emptyHintsKeepBoxVisible()
{
    THintFixture fixture;
    fixture.panes->setHints({}, fixture.mainLayout, fixture.spacer);
    QVERIFY(!fixture.panes->getHintBox()->isHidden());
    QVERIFY(fixture.panes->getHintTiles()->isHidden());
    // An empty list never places the row into the box.
    QCOMPARE(fixture.panes->getHintBox()->layout()->indexOf(fixture.panes->getHintTiles()), -1);
    QVERIFY(fixture.mainLayout->indexOf(fixture.spacer) >= 0);
}

void TestHintPanes::secondHintOfCategoryKeepsFirstTile()
{
    THintFixture fixture;
    server->resetCounters();
    const auto hints = std::vector<shared::THint> {
        hint(QStringLiteral("cat1"), server->url(QStringLiteral("/exact.png")).toString(),
            QStringLiteral("https://a.example/1")),
        hint(QStringLiteral("cat1"), server->url(QStringLiteral("/second.png")).toString(),
            QStringLiteral("https://a.example/dup")),
        hint(QStringLiteral("cat2"), server->url(QStringLiteral("/exact.png")).toString(), QString()),
        hint(QStringLiteral("cat3"), server->url(QStringLiteral("/exact.png")).toString(), QString()),
    };
    fixture.panes->setHints(hints, fixture.mainLayout, fixture.spacer);
    // The same hints once more, as a second delivery of the document would bring them.
    fixture.panes->setHints(hints, fixture.mainLayout, fixture.spacer);

    QHBoxLayout* row = fixture.panes->getHintTilesLayout();
    // Two deliveries of the same list still give three frames, one per category. The second call
    // neither adds frames nor replaces the first tile, as the tool tip of link /1 shows.
    QCOMPARE(row->count(), 3);
    for (int i = 0; i < THintPanes::categoryCount; ++i)
        QCOMPARE(row->indexOf(fixture.panes->getHintPane(i)->parentWidget()), i);
    QCOMPARE(fixture.labels(0).size(), 2);
    QCOMPARE(fixture.labels(0).at(0)->toolTip(), QStringLiteral("https://a.example/1"));
    QVERIFY(!fixture.panes->getHintTiles()->isHidden());
    QCOMPARE(fixture.panes->getHintBox()->layout()->indexOf(fixture.panes->getHintTiles()), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.labels(2).at(0)->pixmap().isNull(), 10000);
    // The duplicate cat1 hint is dropped before any download starts, so second.png is never
    // fetched, even across both calls.
    QCOMPARE(server->requestCount(QStringLiteral("/second.png")), 0);
}

void TestHintPanes::undecodablePictureEmptiesLabel()
{
    THintFixture fixture;
    QPointer<shared::QTextBrowserWithNetwork> placeholder = fixture.panes->getHintBrowser(2);
    QSignalSpy success(fixture.pool.get(), &shared::TDownloadPool::success);
    fixture.panes->setHints(
        { hint(QStringLiteral("cat3"), server->url(QStringLiteral("/noise.png")).toString(), QString()) },
        fixture.mainLayout, fixture.spacer);
    // The pool emits success because the server answered with a body; decoding that body fails
    // afterwards, inside the pane.
    QTRY_COMPARE_WITH_TIMEOUT(success.size(), 1, 10000);
    // The placeholder goes all the same; the label stays empty at its first place.
    QTRY_VERIFY(placeholder.isNull());
    QVERIFY(fixture.labels(2).at(0)->pixmap().isNull());
    // The label keeps its initial geometry, the one an exact 290 x 80 picture gets: centred at x =
    // -7.
    QCOMPARE(fixture.labels(2).at(0)->geometry(), QRect(-7, 0, 290, 80));
}

void TestHintPanes::failedPictureKeepsPlaceholder()
{
    THintFixture fixture;
    QSignalSpy failed(fixture.pool.get(), &shared::TDownloadPool::failed);
    fixture.panes->setHints(
        { hint(QStringLiteral("cat2"), server->url(QStringLiteral("/missing.png")).toString(), QString()) },
        fixture.mainLayout, fixture.spacer);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 10000);
    // One more pass of the event loop lets any queued removal of the placeholder happen before it
    // is checked.
    QCoreApplication::processEvents();
    // After a failed download the placeholder browser stays, and the caption is already in place
    // beside it.
    QVERIFY(fixture.panes->getHintBrowser(1));
    QCOMPARE(fixture.labels(1).size(), 2);
    QCOMPARE(fixture.labels(1).at(1)->text(), QStringLiteral("<b>News</b>"));
}

void TestHintPanes::clicksOpenLinks()
{
    THintFixture fixture;
    recorder.opened.clear();
    fixture.panes->setHints({ hint(QStringLiteral("cat1"), server->url(QStringLiteral("/exact.png")).toString(),
                                QStringLiteral("https://news.example/patch 7")) },
        fixture.mainLayout, fixture.spacer);
    const QList<ClickableLabel*> labels = fixture.labels(0);
    // A press is a click at once, on the picture and on the caption.
    QTest::mousePress(labels.at(0), Qt::LeftButton);
    QTest::mousePress(labels.at(1), Qt::LeftButton);
    QCOMPARE(recorder.opened.size(), 2);
    // QUrl percent-encodes the space in the link, so the handler receives patch%207.
    QCOMPARE(recorder.opened.at(0), QUrl(QStringLiteral("https://news.example/patch%207")));
    QCOMPARE(recorder.opened.at(1), recorder.opened.at(0));
}

void TestHintPanes::unsafeAddressesAreRefused()
{
    THintFixture fixture;
    recorder.opened.clear();
    QTemporaryDir folder;
    const QString localPicture = folder.filePath(QStringLiteral("local.png"));
    {
        QFile file(localPicture);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(pngOfSize(290, 80));
    }
    QSignalSpy success(fixture.pool.get(), &shared::TDownloadPool::success);
    QSignalSpy failed(fixture.pool.get(), &shared::TDownloadPool::failed);
    // Each refused picture logs one warning, one for the file URL and one for the ftp URL; neither
    // reaches the pool.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Hint picture not requested")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Hint picture not requested")));
    fixture.panes->setHints({ hint(QStringLiteral("cat1"), QUrl::fromLocalFile(localPicture).toString(),
                                  QStringLiteral("file:///usr/bin/xterm")),
                                hint(QStringLiteral("cat2"), QStringLiteral("ftp://127.0.0.1/x.png"),
                                    QStringLiteral("javascript:alert(1)")) },
        fixture.mainLayout, fixture.spacer);

    // Each refused link logs one warning, one for the file link pressed on the picture and one for
    // the javascript link pressed on the caption.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Hint link not opened")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Hint link not opened")));
    QTest::mousePress(fixture.labels(0).at(0), Qt::LeftButton);
    QTest::mousePress(fixture.labels(1).at(1), Qt::LeftButton);
    // The short wait lets any queued open or download surface before the emptiness checks.
    QTest::qWait(200);
    QVERIFY(recorder.opened.isEmpty());
    QCOMPARE(success.size(), 0);
    QCOMPARE(failed.size(), 0);
    QVERIFY(fixture.labels(0).at(0)->pixmap().isNull());
    // With no picture requested, pane 0 keeps its placeholder browser.
    QVERIFY(fixture.panes->getHintBrowser(0));
}

void TestHintPanes::captionReadsNoLocalFile_data()
{
    QTest::addColumn<QString>("richText");
    QTest::addColumn<bool>("single");
    QTest::addColumn<bool>("refused");

    // FOLDER holds a picture of 400 x 300.
    QTest::newRow("file url") << QStringLiteral("<b>News</b><img src=\"file://FOLDER/local.png\">") << false << true;
    // A bare path is refused just like a file URL, and so is the same text given through setHint.
    QTest::newRow("path") << QStringLiteral("<img src=\"FOLDER/local.png\"><b>News</b>") << false << true;
    QTest::newRow("single hint") << QStringLiteral("<img src=\"FOLDER/local.png\"><b>News</b>") << true << true;
    // A web address in the markup is not treated as local, so its text keeps its markup and no
    // warning is expected.
    QTest::newRow("web picture") << QStringLiteral("<img src=\"http://127.0.0.1:1/x.png\"><b>News</b>") << false
                                 << false;
}

void TestHintPanes::captionReadsNoLocalFile()
{
    QFETCH(QString, richText);
    QFETCH(bool, single);
    QFETCH(bool, refused);
    // The caption's text comes from the network: a file it names is never read from the disk, where a
    // device or a pipe would hold the window for good and any file of the user would be shown.
    QTemporaryDir folder;
    {
        QFile picture(folder.filePath(QStringLiteral("local.png")));
        QVERIFY(picture.open(QIODevice::WriteOnly));
        picture.write(pngOfSize(400, 300));
    }
    // The FOLDER marker becomes the temporary folder's real path, so the markup names a file that
    // truly exists.
    const QString text = QString(richText).replace(QStringLiteral("FOLDER"), folder.path());
    if (refused)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Hint text names a local file")));
    THintFixture fixture;
    if (single)
        fixture.panes->setHint(hint(QStringLiteral("cat1"), QString(), QString(), text));
    else
        fixture.panes->setHints(
            { hint(QStringLiteral("cat1"), QString(), QString(), text) }, fixture.mainLayout, fixture.spacer);
    ClickableLabel* caption = fixture.labels(0).at(1);
    // Had the 400 x 300 local picture been loaded, the caption's size hint would be at least 300
    // high. A height under 100 shows the file was not read.
    QVERIFY2(caption->sizeHint().height() < 100, qPrintable(QString::number(caption->sizeHint().height())));
    // Only such a text loses its markup; its words stay.
    QCOMPARE(caption->text().trimmed(), refused ? QStringLiteral("News") : text);
    QCOMPARE(caption->textFormat(), refused ? Qt::PlainText : Qt::AutoText);
}

void TestHintPanes::toolTipsShowTheLinkAsWritten_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("single");

    // The markup is an image tag with bold text, so a rendered tool tip would differ from the link
    // as written.
    QTest::newRow("markup, tile") << QStringLiteral("<b>x</b><img src=\"/no/such/picture.png\">") << false;
    QTest::newRow("markup, single hint") << QStringLiteral("<b>x</b><img src=\"/no/such/picture.png\">") << true;
    // Entities and runs of spaces would collapse or turn into other characters if the tool tip
    // were read as rich text.
    QTest::newRow("entity") << QStringLiteral("https://a.example/?q=&lt;b&gt;  two  spaces") << false;
}

void TestHintPanes::toolTipsShowTheLinkAsWritten()
{
    QFETCH(QString, link);
    QFETCH(bool, single);
    // The link comes from the network; as tool tip markup it could make Qt read a local file.
    THintFixture fixture;
    if (single)
        fixture.panes->setHint(hint(QStringLiteral("cat1"), QString(), link));
    else
        fixture.panes->setHints({ hint(QStringLiteral("cat1"), QString(), link) }, fixture.mainLayout, fixture.spacer);
    const QList<ClickableLabel*> labels = fixture.labels(0);
    QCOMPARE(labels.size(), 2);
    for (ClickableLabel* label : labels)
        QCOMPARE(korvane::test::shownText(label->toolTip()), link);
}

void TestHintPanes::shapes_data()
{
    QTest::addColumn<int>("category");
    QTest::addColumn<QPoint>("inside");
    QTest::addColumn<QPoint>("outside");

    // On a 276 x 80 holder: the left tile is cut on its right, the middle one on both sides, the right
    // one on its left.
    QTest::newRow("cat1 left top") << 0 << QPoint(2, 2) << QPoint(272, 76);
    QTest::newRow("cat1 right top") << 0 << QPoint(272, 2) << QPoint(245, 76);
    QTest::newRow("cat2 middle") << 1 << QPoint(138, 40) << QPoint(3, 3);
    QTest::newRow("cat2 bottom left") << 1 << QPoint(3, 76) << QPoint(272, 76);
    QTest::newRow("cat3 bottom right") << 2 << QPoint(272, 76) << QPoint(3, 3);
    QTest::newRow("cat3 top right") << 2 << QPoint(272, 3) << QPoint(15, 40);
}

void TestHintPanes::shapes()
{
    QFETCH(int, category);
    QFETCH(QPoint, inside);
    QFETCH(QPoint, outside);
    QWidget widget;
    widget.setFixedSize(276, 80);
    // The mask setters are static and work on any widget, so a bare 276 x 80 widget checks each
    // shape.
    if (category == 0)
        THintPanes::setHintMaskCat1(&widget);
    else if (category == 1)
        THintPanes::setHintMaskCat2(&widget);
    else
        THintPanes::setHintMaskCat3(&widget);
    // Each row pairs a point inside the category's shape with one that the shape cuts away.
    QVERIFY(widget.mask().contains(inside));
    QVERIFY(!widget.mask().contains(outside));
}

void TestHintPanes::coverPixmap()
{
    const QSize box(290, 80);
    QPixmap wide(600, 100);
    wide.fill(Qt::red);
    // 600 x 100 scaled by 0.8 gives 480 x 80, wider than the box but never smaller than it.
    QCOMPARE(THintPanes::coverPixmap(wide, box).size(), QSize(480, 80));
    QPixmap exact(290, 80);
    exact.fill(Qt::red);
    QCOMPARE(THintPanes::coverPixmap(exact, box).size(), box);
    // A sliver would need a pixmap of 290 x 2900000 to cover the box; it is cut to the box instead.
    QPixmap sliver(1, 10000);
    sliver.fill(Qt::red);
    QCOMPARE(THintPanes::coverPixmap(sliver, box).size(), box);
    QPixmap banner(20000, 2);
    banner.fill(Qt::red);
    // A 20000 x 2 banner would need a factor of 40, which gives 800000 x 80. It is cut to 290 x 80
    // as well.
    QCOMPARE(THintPanes::coverPixmap(banner, box).size(), box);
    // A null pixmap stays null rather than turning into an empty box.
    QVERIFY(THintPanes::coverPixmap(QPixmap(), box).isNull());
}

void TestHintPanes::singleHintInLeftPane()
{
    THintFixture fixture;
    recorder.opened.clear();
    QPointer<shared::QTextBrowserWithNetwork> placeholder = fixture.panes->getHintBrowser(0);
    fixture.panes->setHint(hint(QStringLiteral("cat1"), server->url(QStringLiteral("/square.png")).toString(),
        QStringLiteral("https://news.example/one"), QStringLiteral("<b>Rich</b>"), QStringLiteral("Patch 7")));
    const QList<ClickableLabel*> labels = fixture.labels(0);
    QCOMPARE(labels.size(), 2);
    // A single hint's picture box is 280 x 104, the browser's size, centred on the 276 x 80
    // holder: x = (276 - 280) / 2 = -2 and y = (80 - 104) / 2 = -12.
    QCOMPARE(labels.at(0)->geometry(), QRect(-2, -12, 280, 104));
    QTRY_VERIFY(placeholder.isNull());
    QCOMPARE(labels.at(1)->text(), QStringLiteral("Patch 7"));
    // The caption takes the bottom 30 of the 104 rows, so y = 74.
    QCOMPARE(labels.at(1)->geometry(), QRect(0, 74, 280, 30));
    // The title serves both as the caption and as the box title.
    QCOMPARE(fixture.panes->getHintBox()->title(), QStringLiteral("Patch 7"));
    QVERIFY(!fixture.panes->getHintBox()->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(!labels.at(0)->pixmap().isNull(), 10000);
    // 100 x 100 covers 280 x 104 at max(2.8, 1.04) = 2.8, which gives 280 x 280.
    QCOMPARE(labels.at(0)->pixmap().size(), QSize(280, 280));
    QTest::mousePress(labels.at(1), Qt::LeftButton);
    QCOMPARE(recorder.opened, QList<QUrl> { QUrl(QStringLiteral("https://news.example/one")) });

    // Without title the caption shows the rich text and the box the general title; no rich text hides it.
    THintFixture untitled;
    untitled.panes->setHint(hint(QStringLiteral("cat1"), QString(), QString(), QStringLiteral("  ")));
    QCOMPARE(untitled.labels(0).at(1)->text(), QStringLiteral("  "));
    QCOMPARE(untitled.panes->getHintBox()->title(), QStringLiteral("launcher.hints.title"));
    // Rich text of only spaces counts as none, so the box hides even though the caption keeps the
    // spaces.
    QVERIFY(untitled.panes->getHintBox()->isHidden());
}

int main(int argc, char** argv)
{
    // A private home, so the preference store of the user running the tests stays untouched.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Set before QApplication is built, so any path derived from these variables afterwards lands
    // inside the temporary folder.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.path() + QStringLiteral("/cache")));
    QApplication application(argc, argv);
    TestHintPanes test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hintpanes.moc"

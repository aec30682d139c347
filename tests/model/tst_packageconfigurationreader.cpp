/*
 * Checks TPackageConfigurationReader together with the two free helpers it relies on,
 * resolveRelativeUrl and isContainedRelativePath. The reader parses a package document and an
 * optional asset document into one chunk table and one file table sorted by name. It is built from
 * the raw bytes of both documents, the base folder each document's relative URLs resolve against
 * and, optionally, extra names a file may not take; afterwards valid says whether the result may
 * be used. Lenient reading of mistyped members is checked beside the strict refusal of documents
 * whose indices, file names, executable or URLs reach outside what is allowed. Large tables check
 * that every entry keeps its place.
 */
#include "model/packageconfigurationreader.h"

#include <QtTest>

using namespace korvane::launcher;

namespace {

// Two different bases let a test tell from a resolved URL whether a chunk or file came from the
// package or the asset document.
const QUrl packageBase(QStringLiteral("http://cdn.example/game/"));
const QUrl assetBase(QStringLiteral("http://cdn.example/assets/"));

// Reads the given documents against the two bases above; an empty asset argument means no asset
// document.
TPackageConfigurationReader read(const QByteArray& package, const QByteArray& asset = QByteArray())
{
    return TPackageConfigurationReader(package, asset, packageBase, assetBase);
}

// Decodes hex text with QByteArray::fromHex, which skips characters that are not hex digits, so
// rows with odd or spaced hash texts can expect whatever fromHex makes of them.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

} // namespace

// Test slots for the package configuration reader; each foo_data slot fills the rows that foo
// runs.
class TestPackageConfigurationReader : public QObject
{
    Q_OBJECT

private slots:
    void resolveRelativeUrl_data();
    void resolveRelativeUrl();
    void chunkUrlsResolveAsSingleUrls_data();
    void chunkUrlsResolveAsSingleUrls();

    void readsEveryMember();
    void defaultsForMissingAndMistypedMembers();
    void chunkMembers_data();
    void chunkMembers();
    void assetVersion_data();
    void assetVersion();
    void combinesPackageAndAssetDocuments();
    void assetDocumentThatIsNotAnObjectIsIgnored();
    void unparsableDocumentsGiveAnInvalidEmptyReader_data();
    void unparsableDocumentsGiveAnInvalidEmptyReader();

    void filesAreSortedByCodeUnits();
    void findIsExactOnALargeTable();
    void largeChunkTableKeepsItsOrder();
    void largeFileTableKeepsEveryFile();
    void moveLeavesTheSourceEmpty();

    void hostileDocumentsAreInvalid_data();
    void hostileDocumentsAreInvalid();
    void markerNamesOfTheSettingsAreRefused();
    void onlyHttpAddressesAreFetched_data();
    void onlyHttpAddressesAreFetched();
    void rejectionNamesTheFile();
    void containedRelativePath_data();
    void containedRelativePath();
};

void TestPackageConfigurationReader::resolveRelativeUrl_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("expected");

    // Joining keeps the base's last segment as a folder, unlike QUrl::resolved, which would
    // replace a last segment that lacks a trailing slash; one slash is placed between the parts
    // only when neither side supplies one.
    QTest::newRow("slash on base only") << "http://h/c/"
                                        << "a/b"
                                        << "http://h/c/a/b";
    QTest::newRow("no slash on either") << "http://h/c"
                                        << "a"
                                        << "http://h/c/a";
    // When both sides supply a slash nothing is removed, so the path gets a doubled slash.
    QTest::newRow("slash on both doubles") << "http://h/c/"
                                           << "/a"
                                           << "http://h/c//a";
    // A leading slash on the relative text does not make it root-relative; it is simply joined to
    // the base path.
    QTest::newRow("slash on relative only") << "http://h/c"
                                            << "/a"
                                            << "http://h/c/a";
    // The base's query is dropped, and so are the relative text's own query and fragment.
    QTest::newRow("base query dropped") << "http://h/c/?nocache=12345"
                                        << "a.json"
                                        << "http://h/c/a.json";
    QTest::newRow("relative query and fragment dropped") << "http://h/c/"
                                                         << "a?x=1#f"
                                                         << "http://h/c/a";
    // A port and a fragment on the base survive the join.
    QTest::newRow("base port and fragment kept") << "http://h:8080/c/#top"
                                                 << "a"
                                                 << "http://h:8080/c/a#top";
    // With nothing to add, the result is the base folder without its query.
    QTest::newRow("empty relative gives the folder") << "http://h/c/?q=1"
                                                     << ""
                                                     << "http://h/c/";
    // A text with its own scheme is taken as written, query included.
    QTest::newRow("absolute kept with its query") << "http://h/c/"
                                                  << "https://o/x?q=1"
                                                  << "https://o/x?q=1";
    QTest::newRow("local file base") << "file:///tmp/inst/"
                                     << "chunks/ab"
                                     << "file:///tmp/inst/chunks/ab";
    // Percent escapes are kept as written rather than decoded.
    QTest::newRow("encoded character survives") << "http://h/c/"
                                                << "a%20b"
                                                << "http://h/c/a%20b";
}

void TestPackageConfigurationReader::resolveRelativeUrl()
{
    QFETCH(QString, base);
    QFETCH(QString, relative);
    QFETCH(QString, expected);
    // Comparing the fully encoded text checks every escape character by character.
    QCOMPARE(korvane::launcher::resolveRelativeUrl(QUrl(base), QUrl(relative)).toString(QUrl::FullyEncoded), expected);
}

void TestPackageConfigurationReader::chunkUrlsResolveAsSingleUrls_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("written");

    // Bases cover a port with query and fragment, escaped and non-ASCII segments, an escaped
    // percent sign, user info and a local folder.
    const QStringList bases = { "http://h/c/", "http://h:81/c?x=1#f", "http://h/a%20b/%C3%BC/", "http://h/a%25b/",
        "http://h/a%2541/", "https://user@h/c/", "file:///tmp/inst/" };
    // Written texts cover plain characters, leading single and double slashes, a valid and a
    // broken escape, a space, a non-ASCII letter, an at sign, a query with fragment, an absolute
    // URL and dot segments; each base is paired with each text, 77 rows in all.
    const QStringList texts = { "chunks/0a-B_c.d~e", "/chunks/x", "//other/x", "a%20b", "a%2", "a b", "\u00fc", "a@b",
        "a?q=1#f", "http://o/x?q=1", "./a/../b" };
    for (const QString& base : bases) {
        for (const QString& text : texts)
            QTest::addRow("%s + %s", qPrintable(base), qPrintable(text)) << base << text;
    }
}

// The reader resolves a table's URLs its own way, faster for plain paths; each must be the URL that
// resolving it alone gives, also when the table is read in blocks on several threads.
void TestPackageConfigurationReader::chunkUrlsResolveAsSingleUrls()
{
    QFETCH(QString, base);
    QFETCH(QString, written);
    // The expected value comes from resolving the text alone, so the test checks agreement with
    // the helper rather than a fixed address.
    const QUrl expected = korvane::launcher::resolveRelativeUrl(QUrl(base), QUrl(written));
    // Two thousand identical chunks make a long table; the file entry reuses the same text as its
    // whole-file URL, so the file table is checked too.
    const int count = 2000;
    QByteArray chunks;
    for (int i = 0; i < count; ++i)
        chunks += (i > 0 ? "," : "") + QStringLiteral(R"({"url": "%1"})").arg(written).toUtf8();
    const QByteArray document = "{\"chunks\": [" + chunks + R"(], "files": [{"localfile": "a", "url": ")"
        + written.toUtf8() + R"(", "chunks": [0]}]})";
    // The same base is given for both documents, since only the package document is present.
    const TPackageConfigurationReader reader(document, {}, QUrl(base), QUrl(base));
    QVERIFY(reader.valid);
    QCOMPARE(reader.chunks.size(), std::size_t(count));
    // The first and last chunks cover both ends of the table, and the file's whole-file URL covers
    // the file table.
    for (const TChunkInPackage& chunk : { reader.chunks.front(), reader.chunks.back(), reader.files[0].wholeFile }) {
        QCOMPARE(chunk.url, expected);
        // The text comparison also catches a URL that compares equal but is escaped differently.
        QCOMPARE(chunk.url.toString(QUrl::FullyEncoded), expected.toString(QUrl::FullyEncoded));
    }
}

void TestPackageConfigurationReader::readsEveryMember()
{
    // Chunk 0 shows that a size given as decimal text is read and a mixed-case hash is decoded;
    // the second chunk keeps its absolute URL and its missing unpack defaults to true, and the
    // unknown member ignored is skipped.
    const QByteArray document = R"({
        "version": "12", "executable": "bin/client", "generation": "second", "variant": "preview",
        "parameters": ["-a", 5, "-b"], "ignored": 1,
        "chunks": [
            {"url": "c/0", "packedsize": 10, "packedhash": "AABB", "unpackedsize": "20", "unpackedhash": "ccdd",
             "unpack": false},
            {"url": "http://other.example/c/1", "unpackedsize": 5}
        ],
        "files": [
            {"localfile": "data/z.bin", "unpackedsize": 25, "unpackedhash": "0102", "executable": true,
             "chunks": [0, 1], "url": "whole/z", "packedsize": 15,
             "patches": [{"url": "p/1", "fromversion": 3, "toversion": 4, "size": 99}, {"url": ""}]}
        ]
    })";
    const TPackageConfigurationReader reader = read(document);

    QVERIFY(reader.valid);
    QCOMPARE(reader.version, QStringLiteral("12"));
    QCOMPARE(reader.executable, QStringLiteral("bin/client"));
    QCOMPARE(reader.generation, EPackageGeneration::Second);
    QCOMPARE(reader.variant, EPackageVariant::Preview);
    // A non-string entry in parameters becomes an empty string in its place, so the other
    // arguments keep their positions.
    QCOMPARE(reader.parameters, QStringList({ QStringLiteral("-a"), QString(), QStringLiteral("-b") }));
    // versionText puts the package version after P and the asset version after A, with a question
    // mark for a version that was not read; here there is no asset document.
    QCOMPARE(reader.versionText(), QStringLiteral("P12 A?"));
    // The raw bytes are kept unchanged next to the parsed result.
    QCOMPARE(reader.packageJson, document);
    QVERIFY(reader.assetJson.isEmpty());

    QCOMPARE(reader.chunks.size(), std::size_t(2));
    const TChunkInPackage& first = reader.chunks[0];
    QCOMPARE(first.url, QUrl(QStringLiteral("http://cdn.example/game/c/0")));
    QCOMPARE(first.packedSize, quint64(10));
    QCOMPARE(first.packedHash, hex("aabb"));
    QCOMPARE(first.unpackedSize, quint64(20));
    QCOMPARE(first.unpackedHash, hex("ccdd"));
    QCOMPARE(first.unpack, false);
    QCOMPARE(reader.chunks[1].url, QUrl(QStringLiteral("http://other.example/c/1")));
    QCOMPARE(reader.chunks[1].unpack, true);

    QCOMPARE(reader.files.size(), std::size_t(1));
    const TFileInPackage& file = reader.files[0];
    QCOMPARE(file.localFile, QStringLiteral("data/z.bin"));
    QCOMPARE(file.unpackedSize, quint64(25));
    QCOMPARE(file.unpackedHash, hex("0102"));
    QVERIFY(file.executable);
    QCOMPARE(file.chunkIndices, std::vector<int>({ 0, 1 }));
    // The file's url and packedsize form its whole-file chunk, which borrows the file's own
    // unpacked size and hash.
    QCOMPARE(file.wholeFile.url, QUrl(QStringLiteral("http://cdn.example/game/whole/z")));
    QCOMPARE(file.wholeFile.packedSize, quint64(15));
    QCOMPARE(file.wholeFile.unpackedSize, quint64(25));
    QCOMPARE(file.wholeFile.unpackedHash, hex("0102"));
    QCOMPARE(file.patches.size(), std::size_t(2));
    // Patch versions given as numbers are read as text.
    QCOMPARE(file.patches[0].url, QUrl(QStringLiteral("http://cdn.example/game/p/1")));
    QCOMPARE(file.patches[0].fromVersion, QStringLiteral("3"));
    QCOMPARE(file.patches[0].toVersion, QStringLiteral("4"));
    QCOMPARE(file.patches[0].size, qint64(99));
    // A patch with an empty url resolves to the package base folder, and a missing fromversion
    // reads as 0, unlike a chunk, whose empty url stays empty.
    QCOMPARE(file.patches[1].url, packageBase);
    QCOMPARE(file.patches[1].fromVersion, QStringLiteral("0"));
    QCOMPARE(file.patches[1].size, qint64(0));
}

void TestPackageConfigurationReader::defaultsForMissingAndMistypedMembers()
{
    // A default-constructed reader is not valid and reports both versions as unknown.
    const TPackageConfigurationReader empty;
    QVERIFY(!empty.valid);
    QCOMPARE(empty.versionText(), QStringLiteral("P? A?"));
    QCOMPARE(empty.generation, EPackageGeneration::Unknown);

    // Every member here has the wrong type or case: a numeric package version is not read,
    // capitalised generation and variant names are not recognised, and a string parameters or an
    // object chunks is dropped.
    const TPackageConfigurationReader reader = read(R"({
        "version": 7, "executable": ["x"], "generation": "First", "variant": "Beta", "parameters": "-a",
        "chunks": {"url": "c"}, "files": [{"localfile": "f", "unpackedsize": true, "executable": 1,
                                            "chunks": "0", "patches": {}}]
    })");
    // Wrong types do not make the document invalid; only the unsafe contents checked further down
    // do.
    QVERIFY(reader.valid);
    QCOMPARE(reader.versionText(), QStringLiteral("P? A?"));
    QVERIFY(reader.executable.isEmpty());
    QCOMPARE(reader.generation, EPackageGeneration::Unknown);
    QCOMPARE(reader.variant, EPackageVariant::Unknown);
    QVERIFY(reader.parameters.isEmpty());
    QVERIFY(reader.chunks.empty());
    QCOMPARE(reader.files.size(), std::size_t(1));
    QCOMPARE(reader.files[0].unpackedSize, quint64(0));
    QVERIFY(!reader.files[0].executable);
    QVERIFY(reader.files[0].chunkIndices.empty());
    QVERIFY(reader.files[0].patches.empty());
    // Without a url member the file has no whole-file URL, unlike a patch whose url is empty.
    QVERIFY(reader.files[0].wholeFile.url.isEmpty());

    // A top level that is not an object reads as an empty object.
    const TPackageConfigurationReader array = read("[1, 2]");
    QVERIFY(array.valid);
    QVERIFY(array.files.empty());

    // Generation and variant names are recognised only in lower case.
    const TPackageConfigurationReader variants = read(R"({"generation": "first", "variant": "test"})");
    QCOMPARE(variants.generation, EPackageGeneration::First);
    QCOMPARE(variants.variant, EPackageVariant::Test);
}

void TestPackageConfigurationReader::chunkMembers_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QString>("url");
    QTest::addColumn<quint64>("packedSize");
    QTest::addColumn<QByteArray>("unpackedHash");
    QTest::addColumn<bool>("unpack");

    // Each chunk member falls back to a default: no URL, size 0, no hash and unpack true.
    QTest::newRow("empty object") << QByteArray("{}") << QString() << quint64(0) << QByteArray() << true;
    QTest::newRow("empty url stays empty")
        << QByteArray(R"({"url": ""})") << QString() << quint64(0) << QByteArray() << true;
    // A size given as decimal text is read in full 64 bits; 4294967296 is 2^32, one past the
    // 32-bit range. Text with a non-digit, or a boolean, gives 0 rather than a partial number.
    QTest::newRow("size as decimal text")
        << QByteArray(R"({"packedsize": "4294967296"})") << QString() << quint64(4294967296ULL) << QByteArray() << true;
    QTest::newRow("size as boolean") << QByteArray(R"({"packedsize": true})") << QString() << quint64(0) << QByteArray()
                                     << true;
    QTest::newRow("size as non-digit text")
        << QByteArray(R"({"packedsize": "12ab"})") << QString() << quint64(0) << QByteArray() << true;
    // Hash text is decoded from hex whatever its case.
    QTest::newRow("upper-case hash") << QByteArray(R"({"unpackedhash": "A1B2C3"})") << QString() << quint64(0)
                                     << hex("a1b2c3") << true;
    QTest::newRow("lower-case hash") << QByteArray(R"({"unpackedhash": "a1b2c3"})") << QString() << quint64(0)
                                     << hex("a1b2c3") << true;
    // Not plain hex: read as ever, leniently.
    QTest::newRow("hash with odd digit count")
        << QByteArray(R"({"unpackedhash": "abc"})") << QString() << quint64(0) << hex("abc") << true;
    QTest::newRow("hash with a space") << QByteArray(R"({"unpackedhash": "a1 b2"})") << QString() << quint64(0)
                                       << hex("a1 b2") << true;
    // A hash that is not text gives an empty hash.
    QTest::newRow("hash as number") << QByteArray(R"({"unpackedhash": 12})") << QString() << quint64(0) << QByteArray()
                                    << true;
    QTest::newRow("unpack false") << QByteArray(R"({"unpack": false})") << QString() << quint64(0) << QByteArray()
                                  << false;
    // unpack changes only for a real JSON boolean; the text false leaves it true.
    QTest::newRow("unpack as text keeps default")
        << QByteArray(R"({"unpack": "false"})") << QString() << quint64(0) << QByteArray() << true;
    // The query of a relative chunk URL is dropped, as in resolveRelativeUrl.
    QTest::newRow("relative url") << QByteArray(R"({"url": "c/1?x=2"})") << "http://cdn.example/game/c/1" << quint64(0)
                                  << QByteArray() << true;
}

void TestPackageConfigurationReader::chunkMembers()
{
    QFETCH(QByteArray, chunk);
    QFETCH(QString, url);
    QFETCH(quint64, packedSize);
    QFETCH(QByteArray, unpackedHash);
    QFETCH(bool, unpack);

    // Each row's chunk object is placed alone in the chunks array.
    const TPackageConfigurationReader reader = read("{\"chunks\": [" + chunk + "]}");
    QVERIFY(reader.valid);
    QCOMPARE(reader.chunks.size(), std::size_t(1));
    // An empty QUrl prints as an empty string, which is how rows without a URL compare.
    QCOMPARE(reader.chunks[0].url.toString(), url);
    QCOMPARE(reader.chunks[0].packedSize, packedSize);
    QCOMPARE(reader.chunks[0].unpackedHash, unpackedHash);
    QCOMPARE(reader.chunks[0].unpack, unpack);
}

void TestPackageConfigurationReader::assetVersion_data()
{
    QTest::addColumn<QByteArray>("asset");
    QTest::addColumn<QString>("versionText");

    // A numeric asset version is kept only when it is a whole number that fits in 32 bits: 7 gives
    // 7, while 7.5 and 3000000000, which is above 2147483647, both read as 0 rather than as
    // unknown.
    QTest::newRow("whole number") << QByteArray(R"({"version": 7})") << "P1 A7";
    QTest::newRow("fraction") << QByteArray(R"({"version": 7.5})") << "P1 A0";
    QTest::newRow("beyond 32 bits") << QByteArray(R"({"version": 3000000000})") << "P1 A0";
    // Text is taken as written; a boolean, a missing version or no asset bytes at all leaves the
    // asset version unknown.
    QTest::newRow("text") << QByteArray(R"({"version": "7b"})") << "P1 A7b";
    QTest::newRow("boolean") << QByteArray(R"({"version": true})") << "P1 A?";
    QTest::newRow("missing") << QByteArray("{}") << "P1 A?";
    QTest::newRow("no asset bytes") << QByteArray() << "P1 A?";
}

void TestPackageConfigurationReader::assetVersion()
{
    QFETCH(QByteArray, asset);
    QFETCH(QString, versionText);
    // The package version is fixed at 1, so each row changes only the A part.
    const TPackageConfigurationReader reader = read(R"({"version": "1"})", asset);
    QVERIFY(reader.valid);
    QCOMPARE(reader.versionText(), versionText);
}

void TestPackageConfigurationReader::combinesPackageAndAssetDocuments()
{
    // The package has three chunks and one file; the asset adds a version, a fourth chunk and two
    // files, one of them with a whole-file URL.
    const QByteArray package = R"({"chunks": [{"url": "p0"}, {"url": "p1"}, {"url": "p2"}],
                                   "files": [{"localfile": "m", "chunks": [2, 3]}]})";
    const QByteArray asset = R"({"version": 2, "chunks": [{"url": "a0"}],
                                 "files": [{"localfile": "b", "chunks": [0, 1]}, {"localfile": "z", "url": "w"}]})";
    const TPackageConfigurationReader reader = read(package, asset);

    QVERIFY(reader.valid);
    QCOMPARE(reader.assetJson, asset);
    QCOMPARE(reader.chunks.size(), std::size_t(4));
    // Package chunks come first in the combined table, so the asset's only chunk lands at index 3
    // and resolves against the asset base.
    QCOMPARE(reader.chunks[2].url, QUrl(QStringLiteral("http://cdn.example/game/p2")));
    QCOMPARE(reader.chunks[3].url, QUrl(QStringLiteral("http://cdn.example/assets/a0")));

    QCOMPARE(reader.files.size(), std::size_t(3));
    // Files from both documents share one table and are looked up by exact local name.
    const auto b = reader.files.find(QStringLiteral("b"));
    QVERIFY(b != reader.files.end());
    // Positions count the package document's chunks first; no offset is added for the asset document.
    QCOMPARE(b->chunkIndices, std::vector<int>({ 0, 1 }));
    // Index 1 of an asset file therefore reaches the package's second chunk.
    QCOMPARE(reader.chunks[std::size_t(b->chunkIndices[1])].url, QUrl(QStringLiteral("http://cdn.example/game/p1")));
    // An asset file's whole-file URL resolves against the asset base.
    QCOMPARE(
        reader.files.find(QStringLiteral("z"))->wholeFile.url, QUrl(QStringLiteral("http://cdn.example/assets/w")));
    // A package file may name an asset chunk: the table is one.
    QCOMPARE(reader.files.find(QStringLiteral("m"))->chunkIndices, std::vector<int>({ 2, 3 }));
}

void TestPackageConfigurationReader::assetDocumentThatIsNotAnObjectIsIgnored()
{
    // An asset document whose top level is an array is passed over: the package files stay, the
    // reader is still valid and no asset version is read.
    const TPackageConfigurationReader reader = read(R"({"files": [{"localfile": "a"}]})", "[{\"localfile\": \"b\"}]");
    QVERIFY(reader.valid);
    QCOMPARE(reader.files.size(), std::size_t(1));
    QCOMPARE(reader.versionText(), QStringLiteral("P? A?"));
}

void TestPackageConfigurationReader::unparsableDocumentsGiveAnInvalidEmptyReader_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<QByteArray>("asset");
    QTest::addColumn<QString>("message");

    // A truncated or empty package document cannot be parsed and logs a critical message; empty
    // asset bytes are allowed, but broken asset bytes are not.
    QTest::newRow("package truncated") << QByteArray(R"({"version": "1", "files": [)") << QByteArray()
                                       << "JSON package configuration file could not be parsed, using default package.";
    QTest::newRow("package empty") << QByteArray() << QByteArray()
                                   << "JSON package configuration file could not be parsed, using default package.";
    QTest::newRow("asset broken") << QByteArray(R"({"version": "1", "files": [{"localfile": "a"}]})")
                                  << QByteArray("{\"version\": ")
                                  << "JSON asset configuration file could not be parsed, using default package.";
}

void TestPackageConfigurationReader::unparsableDocumentsGiveAnInvalidEmptyReader()
{
    QFETCH(QByteArray, package);
    QFETCH(QByteArray, asset);
    QFETCH(QString, message);

    // Each row expects exactly its own critical message; a missing or different message fails the
    // test.
    QTest::ignoreMessage(QtCriticalMsg, message.toUtf8().constData());
    const TPackageConfigurationReader reader = read(package, asset);
    // A document that cannot be parsed leaves no parsed content, but the raw bytes and both bases
    // are still kept.
    QVERIFY(!reader.valid);
    QVERIFY(reader.version.isEmpty());
    QVERIFY(reader.files.empty());
    QCOMPARE(reader.packageJson, package);
    QCOMPARE(reader.assetJson, asset);
    QCOMPARE(reader.packageBaseUrl, packageBase);
    QCOMPARE(reader.assetBaseUrl, assetBase);
}

void TestPackageConfigurationReader::filesAreSortedByCodeUnits()
{
    // Names sort by UTF-16 code unit: upper-case B comes before lower-case a, a comes before a/b
    // because a prefix sorts first, and a/b comes before b.
    const TPackageConfigurationReader reader
        = read(R"({"files": [{"localfile": "b"}, {"localfile": "a"}, {"localfile": "B"}, {"localfile": "a/b"}]})");
    QVERIFY(reader.valid);
    QStringList order;
    for (const TFileInPackage& file : reader.files)
        order << file.localFile;
    QCOMPARE(order, QStringList({ "B", "a", "a/b", "b" }));
    // The table is kept in the order lessByLocalFile defines.
    QVERIFY(std::is_sorted(reader.files.begin(), reader.files.end(), TFileInPackage::lessByLocalFile));

    // find matches the whole name exactly, so a different case, an added slash or an empty name
    // gives end().
    QVERIFY(reader.files.find(QStringLiteral("A")) == reader.files.end());
    QVERIFY(reader.files.find(QStringLiteral("a/")) == reader.files.end());
    QVERIFY(reader.files.find(QString()) == reader.files.end());
    // find returns an iterator into the sorted table, so its distance from begin is the sorted
    // position: B is first and b is last.
    QCOMPARE(reader.files.find(QStringLiteral("B")) - reader.files.begin(), 0);
    QCOMPARE(reader.files.find(QStringLiteral("b")) - reader.files.begin(), 3);
}

void TestPackageConfigurationReader::findIsExactOnALargeTable()
{
    QJsonArray files;
    // Inserts every third name from 999 down to 0, 334 names in reverse order and without padding,
    // so that file10 sorts before file9; the loop below checks that each of the 1000 names is
    // found exactly when it was inserted.
    for (int i = 999; i >= 0; i -= 3)
        files.append(QJsonObject { { "localfile", QStringLiteral("dir/file%1").arg(i) } });
    const TPackageConfigurationReader reader = read(QJsonDocument(QJsonObject { { "files", files } }).toJson());
    QVERIFY(reader.valid);
    for (int i = 0; i < 1000; ++i) {
        const QString name = QStringLiteral("dir/file%1").arg(i);
        const auto found = reader.files.find(name);
        if (i % 3 == 0) {
            QVERIFY2(found != reader.files.end(), qPrintable(name));
            QCOMPARE(found->localFile, name);
        } else {
            QVERIFY2(found == reader.files.end(), qPrintable(name));
        }
    }
}

void TestPackageConfigurationReader::largeChunkTableKeepsItsOrder()
{
    // Several thousand chunks, as a real package has: every one in its place, a refused address among them.
    constexpr int count = 10001;
    QJsonArray chunks;
    for (int i = 0; i < count; ++i) {
        // Each hash is i in hex, padded with zeros to 64 digits, and index 4096 carries a file URL
        // that is refused.
        const QString hash = QString::fromLatin1(QByteArray::number(i, 16).rightJustified(64, '0'));
        const QString url = i == 4096 ? QStringLiteral("file:///etc/hostname") : QStringLiteral("c/%1").arg(i);
        chunks.append(QJsonObject { { "url", url }, { "packedsize", i }, { "unpackedhash", hash } });
    }
    const TPackageConfigurationReader reader = read(QJsonDocument(QJsonObject { { "chunks", chunks } }).toJson());
    QVERIFY(reader.valid);
    QCOMPARE(reader.chunks.size(), std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const TChunkInPackage& chunk = reader.chunks[std::size_t(i)];
        // The refused address empties only that chunk's URL; its size and hash and every chunk
        // after it stay in place, and the reader stays valid.
        const QUrl url = i == 4096 ? QUrl() : QUrl(QStringLiteral("http://cdn.example/game/c/%1").arg(i));
        QVERIFY2(chunk.url == url && chunk.packedSize == quint64(i)
                && chunk.unpackedHash == QByteArray::fromHex(QByteArray::number(i, 16).rightJustified(64, '0')),
            qPrintable(QStringLiteral("chunk %1").arg(i)));
    }
}

void TestPackageConfigurationReader::largeFileTableKeepsEveryFile()
{
    // Thousands of files, read in blocks like the chunks: each one whole, under its own name.
    constexpr int count = 2500;
    QJsonArray files;
    for (int i = 0; i < count; ++i) {
        // Names are zero-padded to five digits so the sorted order equals insertion order and
        // files[i] is file i; each file names chunks i and i+1.
        files.append(QJsonObject { { "localfile", QStringLiteral("f%1").arg(i, 5, 10, QLatin1Char('0')) },
            { "unpackedsize", i }, { "url", QStringLiteral("w/%1").arg(i) }, { "chunks", QJsonArray { i, i + 1 } } });
    }
    QJsonArray chunks;
    // count+1 empty chunks give indices 0 to 2500, so the last file's second index, 2500, is still
    // in range.
    for (int i = 0; i <= count; ++i)
        chunks.append(QJsonObject {});
    const TPackageConfigurationReader reader
        = read(QJsonDocument(QJsonObject { { "files", files }, { "chunks", chunks } }).toJson());
    QVERIFY(reader.valid);
    QCOMPARE(reader.files.size(), std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const TFileInPackage& file = reader.files[std::size_t(i)];
        // QVERIFY2 with the file's number reports which entry went wrong.
        QVERIFY2(file.localFile == QStringLiteral("f%1").arg(i, 5, 10, QLatin1Char('0'))
                && file.unpackedSize == quint64(i) && file.chunkIndices == std::vector<int>({ i, i + 1 })
                && file.wholeFile.url == QUrl(QStringLiteral("http://cdn.example/game/w/%1").arg(i)),
            qPrintable(QStringLiteral("file %1").arg(i)));
    }
}

void TestPackageConfigurationReader::moveLeavesTheSourceEmpty()
{
    const TPackageConfigurationReader reader = read(
        R"({"files": [{"localfile": "x", "unpackedsize": 3, "executable": true, "chunks": [0], "url": "w"}],
            "chunks": [{}]})");
    QVERIFY(reader.valid);
    // A copy taken from the table is the one moved from, so the table's own entry is left
    // untouched.
    TFileInPackage source = reader.files[0];
    const TFileInPackage target(std::move(source));
    QCOMPARE(target.localFile, QStringLiteral("x"));
    QCOMPARE(target.chunkIndices.size(), std::size_t(1));
    // A moved-from file reads as fully empty: no name, size 0, not executable, no chunks and no
    // whole-file URL.
    QVERIFY(source.localFile.isEmpty());
    QCOMPARE(source.unpackedSize, quint64(0));
    QVERIFY(!source.executable);
    QVERIFY(source.chunkIndices.empty());
    QVERIFY(source.wholeFile.url.isEmpty());

    TFileInPackage assigned;
    TFileInPackage second = reader.files[0];
    // Move assignment resets its source the same way.
    assigned = std::move(second);
    QCOMPARE(assigned.unpackedSize, quint64(3));
    QCOMPARE(second.unpackedSize, quint64(0));

    // Copying the whole reader keeps its validity, its files and its raw bytes.
    const TPackageConfigurationReader copy(reader);
    QVERIFY(copy.valid);
    QCOMPARE(copy.files.size(), std::size_t(1));
    QCOMPARE(copy.packageJson, reader.packageJson);
}

void TestPackageConfigurationReader::hostileDocumentsAreInvalid_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<QByteArray>("asset");
    QTest::addColumn<bool>("valid");

    // Most rows share a package with two chunks, so the valid indices are 0 and 1; withFile
    // splices the given file entries into that document.
    const QByteArray twoChunks = R"("chunks": [{"url": "c0"}, {"url": "c1"}])";
    auto withFile = [&](const char* file) { return "{" + twoChunks + R"(, "files": [)" + file + "]}"; };

    // Repeating an index that is in range is allowed.
    QTest::newRow("index in range") << withFile(R"({"localfile": "a", "chunks": [0, 1, 0]})") << QByteArray() << true;
    QTest::newRow("negative index") << withFile(R"({"localfile": "a", "chunks": [0, -1]})") << QByteArray() << false;
    // Index 2 equals the table size and is out of range; negative and very large indices are
    // refused as well.
    QTest::newRow("index equal to table size")
        << withFile(R"({"localfile": "a", "chunks": [2]})") << QByteArray() << false;
    QTest::newRow("huge index") << withFile(R"({"localfile": "a", "chunks": [2147483647]})") << QByteArray() << false;
    // With an empty chunk table even a non-number index is refused.
    QTest::newRow("non-number index with no chunks")
        << QByteArray(R"({"files": [{"localfile": "a", "chunks": ["x"]}]})") << QByteArray() << false;
    // Two package chunks plus one asset chunk make a combined table of three, so index 2 is the
    // last valid one and 3 is refused.
    QTest::newRow("asset file beyond the combined table")
        << QByteArray("{" + twoChunks + "}")
        << QByteArray(R"({"chunks": [{}], "files": [{"localfile": "a", "chunks": [3]}]})") << false;
    QTest::newRow("asset file on the last combined chunk")
        << QByteArray("{" + twoChunks + "}")
        << QByteArray(R"({"chunks": [{}], "files": [{"localfile": "a", "chunks": [2]}]})") << true;

    // A local name must be a relative path of real names: an empty name, an absolute path, a dot
    // or dot-dot component anywhere, an empty component, a trailing slash or a NUL character
    // refuses the whole document.
    QTest::newRow("empty local file") << withFile(R"({"chunks": [0]})") << QByteArray() << false;
    QTest::newRow("absolute local file") << withFile(R"({"localfile": "/etc/passwd"})") << QByteArray() << false;
    QTest::newRow("parent component") << withFile(R"({"localfile": "../launcher"})") << QByteArray() << false;
    QTest::newRow("parent deeper down") << withFile(R"({"localfile": "a/../../x"})") << QByteArray() << false;
    QTest::newRow("only parent") << withFile(R"({"localfile": ".."})") << QByteArray() << false;
    QTest::newRow("only dot") << withFile(R"({"localfile": "."})") << QByteArray() << false;
    QTest::newRow("dot component") << withFile(R"({"localfile": "a/./b"})") << QByteArray() << false;
    QTest::newRow("empty component") << withFile(R"({"localfile": "a//b"})") << QByteArray() << false;
    QTest::newRow("trailing slash") << withFile(R"({"localfile": "a/"})") << QByteArray() << false;
    QTest::newRow("NUL character") << withFile(R"({"localfile": "a\u0000/b"})") << QByteArray() << false;
    // The same rules hold for files from the asset document.
    QTest::newRow("unsafe name in asset")
        << QByteArray("{}") << QByteArray(R"({"files": [{"localfile": "../x"}]})") << false;
    // Dots inside a name, a leading dot and a space are all ordinary characters.
    QTest::newRow("dots inside names are fine")
        << withFile(R"({"localfile": "..a/b..c/.hidden/a b"})") << QByteArray() << true;

    // A local name may occur only once across both documents, while names that differ only in case
    // are different files.
    QTest::newRow("same name twice") << withFile(R"({"localfile": "a"}, {"localfile": "b"}, {"localfile": "a"})")
                                     << QByteArray() << false;
    QTest::newRow("same name in package and asset")
        << withFile(R"({"localfile": "a"})") << QByteArray(R"({"files": [{"localfile": "a"}]})") << false;
    QTest::newRow("names differing in case")
        << withFile(R"({"localfile": "a"}, {"localfile": "A"})") << QByteArray() << true;

    // The launcher's markers live at the top of the folder; the writer would overwrite them.
    for (const char* marker : { "package.json", "partial-package.json", "assets.json", "default", "FORCE_PATCH" }) {
        // Each launcher marker name is refused when it is the whole local name.
        QTest::addRow("marker name %s", marker)
            << withFile(qPrintable(QStringLiteral(R"({"localfile": "%1"})").arg(marker))) << QByteArray() << false;
    }
    // A marker name used as the first folder is refused too, while the same name deeper down or in
    // another case is allowed.
    QTest::newRow("marker name as a folder")
        << withFile(R"({"localfile": "default/config.ini"})") << QByteArray() << false;
    QTest::newRow("marker name in an asset document")
        << QByteArray("{}") << QByteArray(R"({"files": [{"localfile": "assets.json"}]})") << false;
    QTest::newRow("marker name deeper down")
        << withFile(R"({"localfile": "data/package.json"})") << QByteArray() << true;
    QTest::newRow("marker name in other case") << withFile(R"({"localfile": "Default"})") << QByteArray() << true;

    // The client is started from the installation folder.
    QTest::newRow("executable climbing out")
        << QByteArray(R"({"executable": "../../bin/true"})") << QByteArray() << false;
    // The executable is checked differently from file names: it may pass through dot-dot as long
    // as the path ends inside the folder.
    QTest::newRow("absolute executable") << QByteArray(R"({"executable": "/bin/true"})") << QByteArray() << false;
    QTest::newRow("executable climbing out deeper down")
        << QByteArray(R"({"executable": "bin/../../x"})") << QByteArray() << false;
    // bin/.. names the folder itself and is refused, while bin/../client ends inside and is
    // accepted.
    QTest::newRow("executable naming the folder") << QByteArray(R"({"executable": "bin/.."})") << QByteArray() << false;
    QTest::newRow("executable climbing back inside")
        << QByteArray(R"({"executable": "bin/../client"})") << QByteArray() << true;
    QTest::newRow("executable in a subfolder") << QByteArray(R"({"executable": "bin/client"})") << QByteArray() << true;
}

void TestPackageConfigurationReader::hostileDocumentsAreInvalid()
{
    QFETCH(QByteArray, package);
    QFETCH(QByteArray, asset);
    QFETCH(bool, valid);

    // Rejected rows expect one warning starting with this text; accepted rows expect none.
    if (!valid)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Package configuration rejected"));
    const TPackageConfigurationReader reader = read(package, asset);
    QCOMPARE(reader.valid, valid);
    if (!valid) {
        // Nothing of a rejected document may be used; the raw bytes stay for the record.
        QVERIFY(reader.files.empty());
        QVERIFY(reader.chunks.empty());
        QCOMPARE(reader.packageJson, package);
        QCOMPARE(reader.assetJson, asset);
    }
}

void TestPackageConfigurationReader::markerNamesOfTheSettingsAreRefused()
{
    // installed.json is an ordinary file name by default.
    const QByteArray document = R"({"files": [{"localfile": "installed.json"}]})";
    QVERIFY(read(document).valid);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Package configuration rejected, local file name is taken"));
    // The fifth argument adds names a file may not take; listing installed.json there refuses the
    // same document.
    QVERIFY(
        !TPackageConfigurationReader(document, {}, QUrl("http://h/"), QUrl("http://h/"), { "installed.json" }).valid);
}

void TestPackageConfigurationReader::onlyHttpAddressesAreFetched_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("url");
    QTest::newRow("local file") << "http://cdn.example/game/"
                                << "file:///etc/hostname"
                                << "";
    // Only http and https URLs may be fetched; the scheme check ignores case, so FILE is refused
    // like file.
    QTest::newRow("local file in capitals") << "http://cdn.example/game/"
                                            << "FILE:///etc/hostname"
                                            << "";
    // Resource and ftp schemes are refused too.
    QTest::newRow("resource") << "http://cdn.example/game/"
                              << "qrc:/settings/launchersettings.ini"
                              << "";
    QTest::newRow("ftp") << "http://cdn.example/game/"
                         << "ftp://cdn.example/c/1"
                         << "";
    QTest::newRow("https") << "http://cdn.example/game/"
                           << "https://other.example/c/1"
                           << "https://other.example/c/1";
    // HTTP in capitals is accepted and prints back with a lower-case scheme.
    QTest::newRow("http in capitals") << "https://cdn.example/game/"
                                      << "HTTP://other.example/c/1"
                                      << "http://other.example/c/1";
    // The launcher's own road: a document read back from the installation folder.
    QTest::newRow("relative on a local folder") << "file:///tmp/inst/"
                                                << "c/1"
                                                << "file:///tmp/inst/c/1";
    // A local base lets relative texts stay on disk, but an absolute file URL is refused even
    // there.
    QTest::newRow("local file on a local folder") << "file:///tmp/inst/"
                                                  << "file:///etc/hostname"
                                                  << "";
}

void TestPackageConfigurationReader::onlyHttpAddressesAreFetched()
{
    QFETCH(QString, base);
    QFETCH(QString, written);
    QFETCH(QString, url);
    const QByteArray chunk = QStringLiteral(R"({"url": "%1"})").arg(written).toUtf8();
    // The file entry reuses the chunk object without its closing brace, so its url is the same
    // written text, and it names chunk 0 twice.
    const QByteArray document = "{\"chunks\": [" + chunk + "], \"files\": [" + chunk.chopped(1)
        + R"(, "localfile": "a", "chunks": [0, 0]}]})";
    // Two URLs are refused, the chunk's and the file's whole-file URL, so each ignoreMessage call
    // expects one of the two warnings.
    if (url.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Refused the URL .*only http and https"));
    if (url.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Refused the URL .*only http and https"));
    const TPackageConfigurationReader reader(document, {}, QUrl(base), QUrl(base));
    // A refused URL is left empty without making the document invalid.
    QVERIFY(reader.valid);
    QCOMPARE(reader.chunks.at(0).url.toString(), url);
    QCOMPARE(reader.files.at(0).wholeFile.url.toString(), url);
}

void TestPackageConfigurationReader::rejectionNamesTheFile()
{
    // The rejection message gives the index and the file name in exactly this text.
    QTest::ignoreMessage(QtWarningMsg, "Package configuration rejected, chunk index 5 out of range in file \"bin/x\"");
    // With no chunks at all, index 5 is out of range.
    QVERIFY(!read(R"({"files": [{"localfile": "bin/x", "chunks": [5]}]})").valid);
}

void TestPackageConfigurationReader::containedRelativePath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("contained");

    QTest::newRow("plain") << "game" << true;
    QTest::newRow("nested") << "a/b/c.pak" << true;
    // A leading run of dots is part of a name, while an empty path, the root, an absolute path or
    // any dot or dot-dot component makes the path not contained.
    QTest::newRow("leading dots in a name") << "...x" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("root") << "/" << false;
    QTest::newRow("absolute") << "/home/x" << false;
    QTest::newRow("parent") << ".." << false;
    QTest::newRow("parent at the end") << "a/.." << false;
    QTest::newRow("leading dot component") << "./a" << false;
}

void TestPackageConfigurationReader::containedRelativePath()
{
    QFETCH(QString, path);
    QFETCH(bool, contained);
    QCOMPARE(isContainedRelativePath(path), contained);
}

// Runs the slots without creating an application object.
QTEST_APPLESS_MAIN(TestPackageConfigurationReader)
#include "tst_packageconfigurationreader.moc"

/*
 * Parses a package document and an optional asset document into one table of chunks and one table
 * of files, then checks the tables before marking the reader valid. The constructor keeps both
 * documents and calls parse. parse reads the package's fields and appends its chunks and files,
 * then appends the asset's, so asset entries follow package entries in both tables. Large tables
 * are read in parallel blocks, each with its own TUrlResolver for the document's base. Files are
 * then sorted by local name, which the duplicate check and the binary search in find rely on; a
 * rejected configuration is emptied.
 */
#include "packageconfigurationreader.h"

#include <QDebug>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QVariant>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <array>
#include <utility>

namespace korvane::launcher {

namespace {

// Sizes come as numbers or as decimal texts; anything else is 0.
quint64 sizeFromJson(const QJsonValue& value)
{
    // For example 4096 and "4096" both give 4096; true, null, an object or a text that is not a
    // decimal number give 0.
    if (!value.isDouble() && !value.isString())
        return 0;
    return value.toVariant().toULongLong();
}

// The value of each Latin-1 character as a hex digit, -1 for the others. Looked up, not compared: in
// random digits, digit or letter is a coin toss for the processor's branch prediction.
constexpr std::array<qint8, 256> hexDigitValues = [] {
    // Entries not set below stay -1, so any byte other than 0-9, a-f or A-F is a non-digit.
    std::array<qint8, 256> values {};
    values.fill(-1);
    for (int i = 0; i < 10; ++i)
        values[std::size_t('0' + i)] = qint8(i);
    for (int i = 0; i < 6; ++i) {
        values[std::size_t('a' + i)] = qint8(10 + i);
        values[std::size_t('A' + i)] = qint8(10 + i);
    }
    return values;
}();

int hexDigitValue(char16_t c)
{
    // UTF-16 units at or above 256 lie outside the table and count as non-digits.
    return c < hexDigitValues.size() ? hexDigitValues[c] : -1;
}

// A package lists two hashes per chunk, tens of thousands of them: plain hex digits are decoded in
// place, anything else the framework's lenient way.
QByteArray hashFromJson(const QJsonValue& value)
{
    const QString text = value.toString();
    // An odd length cannot make whole bytes, so it goes straight to fromHex.
    if (text.size() % 2 == 0) {
        QByteArray hash(text.size() / 2, Qt::Uninitialized);
        char* out = hash.data();
        const QChar* in = text.constData();
        bool plain = true;
        // The loop stops after the first pair holding a non-digit, and the buffer is then dropped
        // in favour of fromHex. For example "0aFf" decodes to the bytes 0x0a and 0xff; an empty
        // text gives an empty hash here.
        for (qsizetype i = 0; i < hash.size() && plain; ++i) {
            const int high = hexDigitValue(in[2 * i].unicode());
            const int low = hexDigitValue(in[2 * i + 1].unicode());
            plain = high >= 0 && low >= 0;
            out[i] = char(high << 4 | low);
        }
        if (plain)
            return hash;
    }
    // fromHex skips characters that are not hex digits instead of failing, so the result can be
    // shorter than half the text.
    return QByteArray::fromHex(text.toLocal8Bit());
}

EPackageGeneration generationFromText(const QString& text)
{
    // Exact, case-sensitive match; any other text, including a missing key, gives Unknown.
    if (text == QLatin1String("first"))
        return EPackageGeneration::First;
    if (text == QLatin1String("second"))
        return EPackageGeneration::Second;
    return EPackageGeneration::Unknown;
}

EPackageVariant variantFromText(const QString& text)
{
    if (text == QLatin1String("regular"))
        return EPackageVariant::Regular;
    if (text == QLatin1String("preview"))
        return EPackageVariant::Preview;
    if (text == QLatin1String("beta"))
        return EPackageVariant::Beta;
    if (text == QLatin1String("test"))
        return EPackageVariant::Test;
    return EPackageVariant::Unknown;
}

QString assetVersionFromJson(const QJsonValue& value)
{
    // A numeric version becomes decimal text, so 42 and "42" read the same.
    if (value.isDouble())
        return QString::number(value.toInt(0));
    return value.toString();
}

TPatchInPackage patchFromJson(const QJsonObject& object, const QUrl& baseUrl)
{
    TPatchInPackage patch;
    patch.url = resolveRelativeUrl(baseUrl, QUrl(object.value(QLatin1String("url")).toString()));
    // Versions are stored as the decimal text of an integer; a missing or non-numeric value gives
    // "0".
    patch.fromVersion = QString::number(object.value(QLatin1String("fromversion")).toInt(0));
    patch.toVersion = QString::number(object.value(QLatin1String("toversion")).toInt(0));
    patch.size = object.value(QLatin1String("size")).toInt(0);
    return patch;
}

// Characters that a relative URL's path holds as they are, and that make no other part of an URL.
constexpr std::array<bool, 128> plainPathCharacters = [] {
    // Letters, digits and "-._~/" are allowed. '%', '?', '#', ':' and every non-ASCII character
    // are excluded, so texts holding them take the full parse.
    std::array<bool, 128> plain {};
    for (char c = 'a'; c <= 'z'; ++c)
        plain[std::size_t(c)] = true;
    for (char c = 'A'; c <= 'Z'; ++c)
        plain[std::size_t(c)] = true;
    for (char c = '0'; c <= '9'; ++c)
        plain[std::size_t(c)] = true;
    for (const char c : { '/', '-', '.', '_', '~' })
        plain[std::size_t(c)] = true;
    return plain;
}();

bool isPlainRelativePath(const QString& text)
{
    // A leading "//" starts a network-path reference whose first segment is a host, so it cannot
    // be appended as a path.
    if (text.startsWith(QLatin1String("//")))
        return false; // a host follows
    for (const QChar c : text) {
        if (c.unicode() >= plainPathCharacters.size() || !plainPathCharacters[c.unicode()])
            return false;
    }
    return true;
}

// Resolves the URL texts of a table against one base as resolveRelativeUrl does, with the base's parts
// worked out once: a package lists tens of thousands of chunks. A plain relative path, as chunk URLs
// are, is not parsed on its own. The base is a copy of its own, so that the URLs made on one thread
// share no data with those of another.
class TUrlResolver
{
public:
    // baseUrl is declared first, so it is initialised before basePath and basePathHasPercent,
    // which read the copy; withoutQuery is then set from it in the body.
    explicit TUrlResolver(const QUrl& base)
        : baseUrl(ownCopy(base))
        , basePath(baseUrl.path(QUrl::FullyDecoded))
        , basePathHasPercent(basePath.contains(QLatin1Char('%')))
    {
        withoutQuery = baseUrl;
        withoutQuery.setQuery(QString());
    }

    const QUrl& base() const { return baseUrl; }

    // The URL of a chunk, empty for a refused one.
    QUrl resolve(const QString& text) const
    {
        if (isPlainRelativePath(text)) {
            // Inserts one '/' only when neither side has one. Base path "/pkg" with text "c/1"
            // gives "/pkg/c/1", and so does "/pkg/" with "c/1"; "/pkg/" with "/c/1" gives
            // "/pkg//c/1", as resolveRelativeUrl does.
            const bool separated = basePath.endsWith(QLatin1Char('/')) || text.startsWith(QLatin1Char('/'));
            // Starting from the base without its query matches resolveRelativeUrl, which clears
            // the query after setting the path.
            QUrl result = withoutQuery;
            // Without a '%' the decoded path reads the same in the default mode, which skips escaping it.
            result.setPath(separated ? basePath + text : basePath + QLatin1Char('/') + text,
                basePathHasPercent ? QUrl::DecodedMode : QUrl::TolerantMode);
            return result;
        }
        // Other texts, such as absolute URLs or ones with a query, are parsed in full and must
        // have an accepted scheme; a refused one gives an empty URL.
        const QUrl parsed(text);
        return isAcceptedDocumentUrl(parsed) ? resolveRelativeUrl(baseUrl, parsed) : QUrl();
    }

private:
    static QUrl ownCopy(const QUrl& url)
    {
        // A QUrl rebuilt from its encoded text has data of its own; it is kept only when it
        // compares equal to the original, otherwise the original is used.
        const QUrl copy(url.toString(QUrl::FullyEncoded));
        return copy == url ? copy : url;
    }

    QUrl baseUrl;
    QString basePath;
    bool basePathHasPercent = false;
    QUrl withoutQuery;
};

TChunkInPackage chunkFromJson(const QJsonObject& object, const TUrlResolver& urls)
{
    TChunkInPackage chunk;
    chunk.packedHash = hashFromJson(object.value(QLatin1String("packedhash")));
    chunk.packedSize = sizeFromJson(object.value(QLatin1String("packedsize")));
    chunk.unpackedHash = hashFromJson(object.value(QLatin1String("unpackedhash")));
    chunk.unpackedSize = sizeFromJson(object.value(QLatin1String("unpackedsize")));
    chunk.unpack = object.value(QLatin1String("unpack")).toBool(true);
    const QString url = object.value(QLatin1String("url")).toString();
    // A refused address stays empty, so the chunk fails in its download and nothing is read from it.
    if (!url.isEmpty())
        chunk.url = urls.resolve(url);
    return chunk;
}

TFileInPackage fileFromJson(const QJsonObject& object, const TUrlResolver& urls)
{
    TFileInPackage file;
    file.localFile = object.value(QLatin1String("localfile")).toString();
    file.unpackedHash = hashFromJson(object.value(QLatin1String("unpackedhash")));
    file.unpackedSize = sizeFromJson(object.value(QLatin1String("unpackedsize")));
    file.executable = object.value(QLatin1String("executable")).toBool(false);
    // The file's own entry is also read as a chunk, so its url, hashes and sizes describe the
    // whole file as one chunk; the unpacked hash and size are read a second time here.
    file.wholeFile = chunkFromJson(object, urls);

    const QJsonValue chunks = object.value(QLatin1String("chunks"));
    if (chunks.isArray()) {
        const QJsonArray array = chunks.toArray();
        file.chunkIndices.reserve(array.size());
        // A non-integer element becomes index 0; indices are range-checked only later, by
        // tablesAreSafe.
        for (const QJsonValue& element : array)
            file.chunkIndices.push_back(element.toInt(0));
    }

    const QJsonValue patches = object.value(QLatin1String("patches"));
    if (patches.isArray()) {
        const QJsonArray array = patches.toArray();
        for (const QJsonValue& element : array)
            file.patches.push_back(patchFromJson(element.toObject(), urls.base()));
    }
    return file;
}

// A package lists thousands of chunks and files, each read on its own, while the installation waits
// for them: big tables are read in blocks on several cores. Read(object, urls) yields one entry.
template<typename TEntries, typename TRead>
void appendInBlocks(TEntries& entries, const QJsonValue& value, const QUrl& baseUrl, TRead Read)
{
    // A value that is not an array gives an empty array, so nothing is appended.
    const QJsonArray array = value.toArray();
    const std::size_t first = entries.size();
    // The table is sized before any thread runs. Each block writes only its own slots, so no write
    // reallocates the vector, and the entries keep the document's order.
    entries.resize(first + std::size_t(array.size()));
    constexpr qsizetype blockSize = 512;
    std::vector<qsizetype> blockStarts;
    // For example 1300 entries give block starts 0, 512 and 1024, and the last block reads entries
    // 1024 to 1299.
    for (qsizetype start = 0; start < array.size(); start += blockSize)
        blockStarts.push_back(start);
    const auto readBlock = [&entries, first, array, baseUrl, Read](qsizetype start) {
        // Own copies: the shared data is only read, but each thread reads through its own handles.
        const QJsonArray table = array;
        const TUrlResolver urls(baseUrl);
        const qsizetype end = std::min(start + blockSize, table.size());
        for (qsizetype i = start; i < end; ++i)
            entries[first + std::size_t(i)] = Read(table.at(i).toObject(), urls);
    };
    // Zero or one block, that is 512 entries or fewer, is read on the calling thread without the
    // thread pool.
    if (blockStarts.size() < 2) {
        for (const qsizetype start : blockStarts)
            readBlock(start);
        return;
    }
    // blockingMap returns only after every block is read, so the references captured by readBlock
    // stay valid.
    QtConcurrent::blockingMap(blockStarts, readBlock);
}

void appendChunks(TChunkInPackageVector& chunks, const QJsonValue& value, const QUrl& baseUrl)
{
    appendInBlocks(chunks, value, baseUrl, &chunkFromJson);
}

void appendFiles(TFileInPackageVector& files, const QJsonValue& value, const QUrl& baseUrl)
{
    appendInBlocks(files, value, baseUrl, &fileFromJson);
}

// Compares an entry with a bare name, which lets lower_bound search the files without building a
// TFileInPackage.
bool localFileLess(const TFileInPackage& entry, const QString& localFile)
{
    return entry.localFile < localFile;
}

} // namespace

QUrl resolveRelativeUrl(const QUrl& baseUrl, const QUrl& relative)
{
    // An absolute URL is returned unchanged. For a relative one only its path is used, so its own
    // query and fragment are dropped.
    if (!relative.isRelative())
        return relative;

    const QString basePath = baseUrl.path(QUrl::FullyDecoded);
    const QString relativePath = relative.path(QUrl::FullyDecoded);
    QString separator;
    if (!basePath.endsWith(QLatin1Char('/')) && !relativePath.startsWith(QLatin1Char('/')))
        separator = QStringLiteral("/");

    QUrl result = baseUrl;
    result.setPath(basePath + separator + relativePath, QUrl::DecodedMode);
    result.setQuery(QString());
    return result;
}

bool isContainedRelativePath(const QString& path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QChar(u'\0')))
        return false;
    const QStringList components = path.split(QLatin1Char('/'));
    for (const QString& component : components) {
        // Splitting on '/' turns a doubled or trailing slash into an empty component: "a/b"
        // passes, while "a//b", "a/", "./a" and "a/../b" do not.
        if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String(".."))
            return false;
    }
    return true;
}

bool isAcceptedDocumentUrl(const QUrl& written)
{
    if (written.isRelative())
        return true;
    // The scheme is compared in lower case, so "HTTPS" is accepted. Relative URLs are accepted
    // above because they take the base's scheme when resolved.
    const QString scheme = written.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return true;
    qWarning() << "Refused the URL" << written.toString()
               << "of a downloaded document: only http and https are fetched";
    return false;
}

QStringList defaultMarkerNames()
{
    return { QStringLiteral("package.json"), QStringLiteral("partial-package.json"), QStringLiteral("assets.json"),
        QStringLiteral("default"), QStringLiteral("FORCE_PATCH") };
}

TChunkInPackage TChunkInPackage::fromJson(const QJsonObject& object, const QUrl& baseUrl)
{
    // Builds a resolver for this single entry, whereas parse shares one resolver across each
    // block.
    return chunkFromJson(object, TUrlResolver(baseUrl));
}

// The moved-from file is left with an empty name and tables, size 0, not executable, and a default
// whole-file chunk.
TFileInPackage::TFileInPackage(TFileInPackage&& other) noexcept
    : TFileDescription { std::move(other.localFile), std::exchange(other.unpackedSize, 0),
        std::move(other.unpackedHash), std::exchange(other.executable, false), std::move(other.patches) }
    , chunkIndices(std::move(other.chunkIndices))
    , wholeFile(std::exchange(other.wholeFile, TChunkInPackage()))
{ }

TFileInPackage& TFileInPackage::operator=(TFileInPackage&& other) noexcept
{
    if (this != &other) {
        localFile = std::exchange(other.localFile, QString());
        unpackedSize = std::exchange(other.unpackedSize, 0);
        unpackedHash = std::exchange(other.unpackedHash, QByteArray());
        executable = std::exchange(other.executable, false);
        patches = std::exchange(other.patches, {});
        chunkIndices = std::exchange(other.chunkIndices, {});
        wholeFile = std::exchange(other.wholeFile, TChunkInPackage());
    }
    return *this;
}

TFileInPackage TFileInPackage::fromJson(const QJsonObject& object, const QUrl& baseUrl)
{
    return fileFromJson(object, TUrlResolver(baseUrl));
}

bool TFileInPackage::lessByLocalFile(const TFileInPackage& left, const TFileInPackage& right)
{
    return left.localFile < right.localFile;
}

TFileInPackageVector::iterator TFileInPackageVector::find(const QString& localFile)
{
    // Needs files sorted by localFile, as parse leaves them; because tablesAreSafe rejects
    // duplicates, a valid table holds at most one match.
    const auto found = std::lower_bound(begin(), end(), localFile, localFileLess);
    if (found != end() && found->localFile == localFile)
        return found;
    return end();
}

TFileInPackageVector::const_iterator TFileInPackageVector::find(const QString& localFile) const
{
    const auto found = std::lower_bound(begin(), end(), localFile, localFileLess);
    if (found != end() && found->localFile == localFile)
        return found;
    return end();
}

TPackageConfigurationReader::TPackageConfigurationReader(QByteArray packageDocument, QByteArray assetDocument,
    const QUrl& packageBase, const QUrl& assetBase, const QStringList& markerNames)
    : packageBaseUrl(packageBase)
    , assetBaseUrl(assetBase)
    , packageJson(std::move(packageDocument))
    , assetJson(std::move(assetDocument))
{
    parse(markerNames);
}

QString TPackageConfigurationReader::versionText() const
{
    const QString unknown = QStringLiteral("?");
    // For example version "12" with no asset version gives "P12 A?".
    return QStringLiteral("P%1 A%2").arg(
        version.isEmpty() ? unknown : version, assetVersion.isEmpty() ? unknown : assetVersion);
}

void TPackageConfigurationReader::parse(const QStringList& markerNames)
{
    QJsonParseError error;
    const QJsonDocument package = QJsonDocument::fromJson(packageJson, &error);
    // On a parse error the reader returns before reading anything, so all tables stay empty and
    // valid is never set true.
    if (error.error != QJsonParseError::NoError) {
        qCritical() << "JSON package configuration file could not be parsed, using default package.";
        return;
    }
    QJsonDocument asset;
    // An empty asset document is allowed and adds nothing; a non-empty one that does not parse
    // discards the package as well.
    if (!assetJson.isEmpty()) {
        asset = QJsonDocument::fromJson(assetJson, &error);
        if (error.error != QJsonParseError::NoError) {
            qCritical() << "JSON asset configuration file could not be parsed, using default package.";
            return;
        }
    }

    const QJsonObject packageObject = package.object();
    version = packageObject.value(QLatin1String("version")).toString();
    executable = packageObject.value(QLatin1String("executable")).toString();
    generation = generationFromText(packageObject.value(QLatin1String("generation")).toString());
    variant = variantFromText(packageObject.value(QLatin1String("variant")).toString());
    // Package chunks come first in the combined table and the asset's chunks follow them; all file
    // chunk indices are later checked against the combined count.
    appendChunks(chunks, packageObject.value(QLatin1String("chunks")), packageBaseUrl);
    appendFiles(files, packageObject.value(QLatin1String("files")), packageBaseUrl);
    const QJsonArray parameterArray = packageObject.value(QLatin1String("parameters")).toArray();
    for (const QJsonValue& parameter : parameterArray)
        parameters.append(parameter.toString());

    if (asset.isObject()) {
        const QJsonObject assetObject = asset.object();
        assetVersion = assetVersionFromJson(assetObject.value(QLatin1String("version")));
        appendChunks(chunks, assetObject.value(QLatin1String("chunks")), assetBaseUrl);
        appendFiles(files, assetObject.value(QLatin1String("files")), assetBaseUrl);
    }

    // Sorting comes before the checks: tablesAreSafe finds duplicates by comparing neighbours, and
    // find uses binary search.
    std::sort(files.begin(), files.end(), TFileInPackage::lessByLocalFile);

    // The tables come from a server and steer deletions, writes and worker-thread indexing later on.
    if (!tablesAreSafe(markerNames)) {
        clearContent();
        return;
    }
    valid = true;
}

bool TPackageConfigurationReader::tablesAreSafe(const QStringList& markerNames) const
{
    // The client is started from the installation folder; one outside it is not the package's.
    if (!executable.isEmpty()) {
        // Cleaning resolves "..": "bin/../../x" becomes "../x" and is rejected, while "bin/../x"
        // becomes "x" and passes.
        const QString cleaned = QDir::cleanPath(executable);
        if (QDir::isAbsolutePath(executable) || cleaned == QLatin1String(".") || cleaned == QLatin1String("..")
            || cleaned.startsWith(QLatin1String("../"))) {
            qWarning() << "Package configuration rejected, the executable lies outside the installation folder:"
                       << executable;
            return false;
        }
    }
    const qsizetype chunkCount = qsizetype(chunks.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const TFileInPackage& file = files[i];
        if (!isContainedRelativePath(file.localFile)) {
            qWarning() << "Package configuration rejected, local file name leaves the installation folder:"
                       << file.localFile;
            return false;
        }
        // The writer would overwrite the launcher's markers with the package's file, or the reverse.
        if (markerNames.contains(file.localFile.section(QLatin1Char('/'), 0, 0))) {
            qWarning() << "Package configuration rejected, local file name is taken by the launcher's markers:"
                       << file.localFile;
            return false;
        }
        if (i > 0 && files[i - 1].localFile == file.localFile) {
            qWarning() << "Package configuration rejected, local file listed twice:" << file.localFile;
            return false;
        }
        for (int index : file.chunkIndices) {
            // Indices must lie in 0 to chunkCount-1: with 10 chunks, an index of 10 or -1 rejects
            // the whole configuration.
            if (index < 0 || index >= chunkCount) {
                qWarning() << "Package configuration rejected, chunk index" << index << "out of range in file"
                           << file.localFile;
                return false;
            }
        }
    }
    return true;
}

void TPackageConfigurationReader::clearContent()
{
    // Leaves no entry of a rejected configuration behind; valid is not touched here, and parse has
    // not set it on this path.
    version.clear();
    assetVersion.clear();
    generation = EPackageGeneration::Unknown;
    variant = EPackageVariant::Unknown;
    executable.clear();
    parameters.clear();
    chunks.clear();
    files.clear();
}

} // namespace korvane::launcher

/*
 * Tests the make-package tool as a separate process: each case builds folders under one temporary
 * workspace, runs the tool binary with command-line arguments, and checks its exit code, its error
 * text and the folder it writes. Output is read back with the launcher's own configuration
 * readers, and chunk bodies are unpacked here with zlib and the LZMA decoder rather than the
 * tool's code. initTestCase must run first, since it fills the shared input and asset folders and
 * expectedFiles that later cases compare against. The last case serves the output over a loopback
 * server and lets a sandboxed launcher install it.
 */
#include "installation/contentdefinedchunker.h"
#include "model/launcherconfigurationreader.h"
#include "model/package.h"
#include "model/packageconfigurationreader.h"
#include "support/launcherprocess.h"
#include "support/launchersandbox.h"
#include "support/loopbackserverthread.h"
#include "support/testfiles.h"

#include <QtTest>

#include <lzma/LzmaDec.h>
#include <zlib.h>

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

using namespace korvane::launcher;

namespace {

// Fixed chunk size used by the fixtures; their file sizes sit on, just below and just above
// multiples of it so pieces end at each kind of boundary.
constexpr int chunkSize = 65536;

// Returns the raw 32-byte digest, not hex; compare with toHex where a file name is involved.
QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// Bytes that neither compress nor repeat, the same for the same seed.
QByteArray noiseBytes(qsizetype size, quint32 state)
{
    QByteArray noise(size, '\0');
    for (char& c : noise) {
        // Each byte takes the top eight bits of the next state of a linear congruential step, so
        // one seed always yields one sequence.
        state = state * 1103515245u + 12345u;
        c = char(state >> 24);
    }
    return noise;
}

// Returns an empty array for a missing or unreadable file as well as for an empty one, so callers
// cannot tell these apart.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates missing parent folders first; only the owner's execute bit is added, which the
// installed-file checks later compare with isExecutable.
void writeFile(const QString& path, const QByteArray& data, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), data.size());
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFile::ExeOwner);
}

// Outcome of one tool run; exitCode stays -1 when the tool times out or does not exit normally,
// and errorOutput stays empty on timeout.
struct TRun
{
    int exitCode = -1;
    QByteArray errorOutput;
};

// wrapper: a program and its arguments that run the tool, such as one limiting what it may do.
TRun runTool(const QStringList& arguments, const QStringList& wrapper = {})
{
    QProcess process;
    // With a wrapper, the tool binary is passed right after the wrapper's own arguments, so the
    // wrapper program starts it itself.
    if (wrapper.isEmpty())
        process.start(QStringLiteral(KORVANE_MAKE_PACKAGE_BINARY), arguments);
    else
        process.start(wrapper[0], wrapper.mid(1) + QStringList { KORVANE_MAKE_PACKAGE_BINARY } + arguments);
    TRun run;
    // A run longer than 30 seconds is killed and reported with exit code -1, which every check for
    // success or for a specific code rejects.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.errorOutput = process.readAllStandardError();
    return run;
}

// Reads an unsigned little-endian base-128 number: seven bits per byte, low group first, a set top
// bit meaning more follows. Example: bytes E5 8E 26 give 0x65 + (0x0E << 7) + (0x26 << 14) =
// 624485 and advance cursor by 3. Running out of data, or ten bytes without an end, clears ok; ok
// is never set back to true, so one flag covers several reads.
std::uint64_t readLeb128(const QByteArray& data, qsizetype& cursor, bool& ok)
{
    std::uint64_t value = 0;
    for (int shift = 0; shift < 70 && cursor < data.size(); shift += 7) {
        const auto byte = std::uint8_t(data[cursor++]);
        value |= std::uint64_t(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return value;
    }
    ok = false;
    return 0;
}

// Allocation callbacks in the shape ISzAlloc needs for LzmaDecode; the first argument is the
// allocator itself and is ignored.
void* lzmaAlloc(void*, size_t size)
{
    return std::malloc(size);
}

void lzmaFree(void*, void* address)
{
    std::free(address);
}

// The codec byte of a packed buffer, or -1 without a packed header.
int codecOf(const QByteArray& body)
{
    qsizetype cursor = 0;
    // Leading zero bytes are skipped before the header, which is a marker byte followed by the
    // codec byte.
    while (cursor < body.size() && body[cursor] == 0)
        ++cursor;
    // Example: 00 00 70 03 followed by data gives 3; fewer than two bytes after the zeros, or
    // another first byte, gives -1.
    return body.size() - cursor >= 2 && body[cursor] == 0x70 ? int(std::uint8_t(body[cursor + 1])) : -1;
}

// Unpacks a packed buffer with the codec the tool used, or with RAW where that codec did not shrink
// the piece; a null result on any fault. Written with zlib and the LZMA decoder directly rather than
// packbuf, so that it checks the format independently of the code that wrote it.
QByteArray unpackBody(const QByteArray& body, int expectedCodec)
{
    const int codec = codecOf(body);
    // A body packed RAW is accepted whatever codec was asked for; from here on the codec in the
    // header decides how to decode.
    if (codec != expectedCodec && codec != 0)
        return QByteArray();
    expectedCodec = codec;
    qsizetype cursor = 0;
    // The check above left only cases where codecOf found a header past the zeros, so this loop
    // stays inside the body.
    while (body[cursor] == 0)
        ++cursor;
    cursor += 2;
    bool ok = true;
    // After marker and codec come the unpacked length and the payload length; the payload length
    // must equal exactly the bytes left, so a truncated or padded body is refused.
    const std::uint64_t unpackedLength = readLeb128(body, cursor, ok);
    const std::uint64_t payloadLength = readLeb128(body, cursor, ok);
    if (!ok || payloadLength != std::uint64_t(body.size() - cursor))
        return QByteArray();
    const QByteArray payload = body.mid(cursor);
    QByteArray out(qsizetype(unpackedLength), '\0');

    // RAW stores the piece itself; the caller's size and hash checks compare it with the chunk's
    // recorded unpacked size.
    if (expectedCodec == 0)
        return payload;
    if (expectedCodec == 3) {
        z_stream stream {};
        // Negative window bits select raw deflate with no zlib header or trailer, so the payload
        // is the deflate stream itself.
        if (inflateInit2(&stream, -15) != Z_OK)
            return QByteArray();
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.constData()));
        stream.avail_in = uInt(payload.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = uInt(out.size());
        // One Z_FINISH call into a buffer of unpackedLength bytes must end the stream and fill the
        // buffer exactly; anything else gives a null result.
        const int result = inflate(&stream, Z_FINISH);
        const bool complete = result == Z_STREAM_END && stream.total_out == unpackedLength;
        inflateEnd(&stream);
        return complete ? out : QByteArray();
    }
    if (expectedCodec == 5) {
        // The LZMA payload starts with 5 property bytes and an 8-byte length of the compressed
        // data, so fewer than 13 bytes cannot be valid.
        if (payload.size() < 13)
            return QByteArray();
        std::uint64_t dataLength = 0;
        // The length is little-endian: payload byte 5 is the lowest byte, byte 12 the highest.
        for (int i = 0; i < 8; ++i)
            dataLength |= std::uint64_t(std::uint8_t(payload[5 + i])) << (8 * i);
        if (dataLength != std::uint64_t(payload.size() - 13))
            return QByteArray();
        ISzAlloc allocator { lzmaAlloc, lzmaFree };
        SizeT outLength = SizeT(out.size());
        SizeT inLength = SizeT(dataLength);
        ELzmaStatus status;
        // Decoding must stop on the end marker with exactly unpackedLength bytes written.
        const SRes result = LzmaDecode(reinterpret_cast<Byte*>(out.data()), &outLength,
            reinterpret_cast<const Byte*>(payload.constData() + 13), &inLength,
            reinterpret_cast<const Byte*>(payload.constData()), 5, LZMA_FINISH_END, &status, &allocator);
        if (result != SZ_OK || status != LZMA_STATUS_FINISHED_WITH_MARK || outLength != unpackedLength)
            return QByteArray();
        return out;
    }
    // Any other codec byte is not understood here and gives a null result.
    return QByteArray();
}

// Maps each regular file's path relative to folder, hidden files included, to its bytes; QMap
// keeps keys sorted, so two maps compare equal regardless of listing order.
QMap<QString, QByteArray> folderContents(const QString& folder)
{
    QMap<QString, QByteArray> contents;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        contents.insert(QDir(folder).relativeFilePath(path), readFile(path));
    }
    return contents;
}

} // namespace

// Test cases for the packaging tool, all sharing one temporary workspace that lives for the whole
// run, with input and asset folders filled once by initTestCase.
class TestMakePackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void outputReadsBackValid_data();
    void outputReadsBackValid();
    void outputIsDeterministic();
    void cutsMatchTheScanUnlessSizeIsGiven();
    void refusesBadInvocations_data();
    void refusesBadInvocations();
    void refusesInputThePackageCannotHold_data();
    void refusesInputThePackageCannotHold();
    void failedWriteIsAnError();
    void launcherInstallsTheFolderExactly_data();
    void launcherInstallsTheFolderExactly();

private:
    QString inputFolder() const { return workspace.filePath(QStringLiteral("input")); }
    QString assetFolder() const { return workspace.filePath(QStringLiteral("assets")); }
    // Arguments for a complete package with name, directory, both versions, executable and two
    // parameters, written into output.
    QStringList standardArguments(const QString& output) const;

    // Holds every case's inputs and outputs, each under its own subfolder name so cases do not
    // overwrite one another.
    QTemporaryDir workspace;
    // Every file the standard arguments should pack, package and asset files together, keyed by
    // relative path.
    QMap<QString, QByteArray> expectedFiles;
};

void TestMakePackage::initTestCase()
{
    // Everything below writes into the workspace, so an invalid temporary folder must stop the run
    // here.
    QVERIFY(workspace.isValid());
    QByteArray compressible;
    // Numbered lines give text that compresses well yet spans more than three chunks: with fixed
    // cuts, three full 65536-byte pieces and a last piece of at least 1234 bytes.
    for (int i = 0; compressible.size() < 3 * chunkSize + 1234; ++i)
        compressible += "line " + QByteArray::number(i) + " of the game data\n";
    // One full chunk plus 17 bytes, so fixed cuts give a full piece and a 17-byte piece that
    // deflate cannot shrink.
    const QByteArray noise = noiseBytes(chunkSize + 17, 12345);

    // The copy of levels.dat checks that equal pieces are stored once; the empty file checks a
    // file with no bytes; only bin/client is executable.
    expectedFiles = {
        { "bin/client", "#!/bin/sh\necho started\n" },
        { "data/levels.dat", compressible },
        { "data/noise.bin", noise },
        { "data/copy-of-levels.dat", compressible },
        { "empty", QByteArray() },
        { "readme.txt", "Korvane Vedudi\n" },
    };
    for (auto it = expectedFiles.cbegin(); it != expectedFiles.cend(); ++it)
        writeFile(inputFolder() + "/" + it.key(), it.value(), it.key() == "bin/client");

    // levels-again.dat is the first two chunks of levels.dat, so with fixed cuts its pieces equal
    // the first two pieces of that package file.
    const QMap<QString, QByteArray> assets = {
        { "media/intro.txt", "intro\n" },
        { "media/levels-again.dat", compressible.left(2 * chunkSize) },
    };
    for (auto it = assets.cbegin(); it != assets.cend(); ++it) {
        writeFile(assetFolder() + "/" + it.key(), it.value());
        // Assets join expectedFiles because the reader lists package and asset files in one map,
        // which the tests compare by size and content.
        expectedFiles.insert(it.key(), it.value());
    }
}

QStringList TestMakePackage::standardArguments(const QString& output) const
{
    // Versions 3 and 7 read back as the version text "P3 A7", and the two parameters read back in
    // this order.
    return { "--input", inputFolder(), "--asset-input", assetFolder(), "--output", output, "--name", "Fixture Game",
        "--directory-name", "fixture", "--version", "3", "--asset-version", "7", "--executable", "bin/client",
        "--parameter", "-windowed", "--parameter", "--lang=de", "--install-automatically" };
}

void TestMakePackage::outputReadsBackValid_data()
{
    QTest::addColumn<QString>("packing");
    QTest::addColumn<QStringList>("cutting");
    QTest::addColumn<int>("codec"); // -1: plain bodies

    // Rows without --chunk-size leave cutting to the tool's default, which the checks treat as
    // content-defined.
    const QStringList fixed { "--chunk-size", QString::number(chunkSize) };
    QTest::newRow("plain, fixed chunks") << "none" << fixed << -1;
    QTest::newRow("raw, fixed chunks") << "raw" << fixed << 0;
    QTest::newRow("deflate, fixed chunks") << "deflate" << fixed << 3;
    QTest::newRow("lzma, fixed chunks") << "lzma" << fixed << 5;
    QTest::newRow("deflate, content-defined by default") << "deflate" << QStringList() << 3;
    QTest::newRow("deflate, content-defined asked for") << "deflate" << QStringList { "--content-defined" } << 3;
}

void TestMakePackage::outputReadsBackValid()
{
    QFETCH(QString, packing);
    QFETCH(QStringList, cutting);
    QFETCH(int, codec);
    // Only rows that give a size expect every piece but the last to be exactly chunkSize.
    const bool contentDefined = !cutting.contains(QStringLiteral("--chunk-size"));

    // The data tag in the folder name keeps each row's output apart.
    const QString output = workspace.filePath(QStringLiteral("out-%1").arg(QTest::currentDataTag()));
    const TRun run = runTool(standardArguments(output) << "--packing" << packing << cutting);
    QVERIFY2(run.exitCode == 0, run.errorOutput.constData());

    // The output folder is the base URL, so relative build URLs in launcher.json resolve to local
    // files.
    const TLauncherConfigurationReader launcher(QUrl::fromLocalFile(output + "/"), readFile(output + "/launcher.json"));
    QCOMPARE(launcher.packages.size(), std::size_t(1));
    const TPackage& package = *launcher.packages[0];
    QCOMPARE(package.name, QStringLiteral("Fixture Game"));
    QCOMPARE(package.directoryName, QStringLiteral("fixture"));
    QVERIFY(package.installAutomatically);
    // The single build is looked up for Linux on x86-64; a null result fails the row.
    const TPackageBuild* build = package.platformBuild(TPlatform { EOperatingSystem::Linux, EArchitecture::X86_64 });
    QVERIFY(build);
    QVERIFY(build->url.isLocalFile());
    QVERIFY(build->assetsUrl.isLocalFile());

    // Package and asset manifests are read with their own folders as bases, so their chunk URLs
    // resolve to local files.
    const TPackageConfigurationReader reader(readFile(build->url.toLocalFile()),
        readFile(build->assetsUrl.toLocalFile()), build->url.adjusted(QUrl::RemoveFilename),
        build->assetsUrl.adjusted(QUrl::RemoveFilename));
    QVERIFY(reader.valid);
    QCOMPARE(reader.versionText(), QStringLiteral("P3 A7"));
    QCOMPARE(reader.executable, QStringLiteral("bin/client"));
    QCOMPARE(reader.parameters, QStringList({ "-windowed", "--lang=de" }));
    QCOMPARE(reader.files.size(), std::size_t(expectedFiles.size()));

    QSet<QString> chunkUrls;
    for (const TChunkInPackage& chunk : reader.chunks)
        chunkUrls.insert(chunk.url.toString());
    // A set as large as the chunk list means no two chunk entries share a URL.
    QCOMPARE(chunkUrls.size(), qsizetype(reader.chunks.size()));

    int packedWithCodec = 0;
    for (auto it = expectedFiles.cbegin(); it != expectedFiles.cend(); ++it) {
        const auto file = reader.files.find(it.key());
        QVERIFY2(file != reader.files.end(), qPrintable(it.key()));
        QCOMPARE(file->unpackedSize, quint64(it.value().size()));
        QCOMPARE(file->unpackedHash, sha256(it.value()));
        QCOMPARE(file->executable, it.key() == "bin/client");
        // Files are always assembled from chunks, never fetched whole.
        QVERIFY(file->wholeFile.url.isEmpty());

        QByteArray assembled;
        quint64 packedTotal = 0;
        for (std::size_t k = 0; k < file->chunkIndices.size(); ++k) {
            const TChunkInPackage& chunk = reader.chunks[std::size_t(file->chunkIndices[k])];
            QVERIFY(chunk.url.isLocalFile());
            const QByteArray body = readFile(chunk.url.toLocalFile());
            // A body's file name is the hex SHA-256 of its stored bytes, so identical bodies land
            // in one file.
            QCOMPARE(chunk.url.fileName(), QString::fromLatin1(sha256(body).toHex()));
            QCOMPARE(chunk.packedSize, quint64(body.size()));
            QCOMPARE(chunk.packedHash, sha256(body));
            // Any chosen packing, RAW included, marks chunks to be unpacked; plain bodies are
            // stored as the piece itself.
            QCOMPARE(chunk.unpack, codec >= 0);
            const QByteArray piece = codec >= 0 ? unpackBody(body, codec) : body;
            // Counts bodies whose header carries the requested codec rather than the RAW fallback.
            packedWithCodec += codecOf(body) == codec ? 1 : 0;
            QCOMPARE(piece.size(), qsizetype(chunk.unpackedSize));
            QCOMPARE(sha256(piece), chunk.unpackedHash);
            // Example: levels.dat with fixed cuts gives three pieces of 65536 bytes, each checked
            // here, and a shorter last piece that is not.
            if (!contentDefined && k + 1 < file->chunkIndices.size())
                QCOMPARE(chunk.unpackedSize, quint64(chunkSize));
            assembled += piece;
            packedTotal += chunk.packedSize;
        }
        QCOMPARE(assembled, it.value());
        // The whole file's packed size is the sum of its chunks' packed sizes.
        QCOMPARE(file->wholeFile.packedSize, packedTotal);
    }

    // Only pieces that the codec cannot shrink fall back to RAW.
    QVERIFY(codec <= 0 || packedWithCodec > 0);

    // Equal pieces are stored once, so the copy shares its chunks with the original.
    QCOMPARE(
        reader.files.find("data/copy-of-levels.dat")->chunkIndices, reader.files.find("data/levels.dat")->chunkIndices);
    // Repeated text lines must shrink to under a quarter with deflate, showing real compression
    // happened on the first piece.
    if (codec == 3) {
        const auto levels = reader.files.find("data/levels.dat");
        const TChunkInPackage& first = reader.chunks[std::size_t(levels->chunkIndices[0])];
        QVERIFY(first.packedSize < first.unpackedSize / 4);
    }
}

void TestMakePackage::outputIsDeterministic()
{
    const QString first = workspace.filePath("same-1");
    const QString second = workspace.filePath("same-2");
    // Two runs with the same arguments into different folders must give byte-identical trees,
    // chunk bodies and manifests alike.
    for (const QString& output : { first, second }) {
        const TRun run = runTool(standardArguments(output) << "--packing"
                                                           << "lzma"
                                                           << "--chunk-size"
                                                           << "40000");
        QVERIFY2(run.exitCode == 0, run.errorOutput.constData());
    }
    const QMap<QString, QByteArray> a = folderContents(first);
    // Checking the three manifests first keeps two empty or failed outputs from comparing equal.
    QVERIFY(a.contains("launcher.json"));
    QVERIFY(a.contains("package/package.json"));
    QVERIFY(a.contains("package/assets.json"));
    QCOMPARE(a, folderContents(second));
}

void TestMakePackage::cutsMatchTheScanUnlessSizeIsGiven()
{
    // Large enough for several pieces between the chunker's minimum and maximum.
    QByteArray data(18 * 1024 * 1024, '\0');
    // A seeded shift-and-xor generator fills 18 MiB that does not repeat and is the same on every
    // run.
    quint64 state = 88172645463325252ULL;
    for (char& c : data) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = char(state);
    }
    const QString input = workspace.filePath("large-input");
    writeFile(input + "/large.bin", data);
    std::vector<quint64> scanPieces;
    // The installation chunker's own cuts of the file are the reference; more than one piece is
    // needed for the comparison to test any cut.
    QVERIFY(TContentDefinedChunker::chunkFile(
        input + "/large.bin", [&](const unsigned char*, std::size_t length) { scanPieces.push_back(length); }));
    QVERIFY(scanPieces.size() > 1);

    // Returns the tool's piece sizes in order, or an empty list when the tool fails or its
    // manifest does not read back as one file, so the comparison below then fails.
    const auto toolPieces = [&](const QString& name, const QStringList& cutting) {
        const QString output = workspace.filePath(name);
        const TRun run = runTool(QStringList { "--input", input, "--output", output } << cutting);
        std::vector<quint64> pieces;
        if (run.exitCode != 0) {
            qWarning() << run.errorOutput;
            return pieces;
        }
        // No assets are packed here, so the asset manifest and its base URL are empty.
        const TPackageConfigurationReader reader(readFile(output + "/package/package.json"), QByteArray(),
            QUrl::fromLocalFile(output + "/package/"), QUrl());
        if (!reader.valid || reader.files.size() != 1)
            return pieces;
        for (int index : reader.files[0].chunkIndices)
            pieces.push_back(reader.chunks[std::size_t(index)].unpackedSize);
        return pieces;
    };
    // By default the tool cuts where an installation scan cuts, so an update reuses what is on disk.
    QCOMPARE(toolPieces("large-default", {}), scanPieces);
    // A given size keeps fixed cuts.
    const std::vector<quint64> fixed { 4194304, 4194304, 4194304, 4194304, 2097152 };
    // 18 MiB at 4 MiB pieces: four pieces of 4194304 and a last of 2097152, since 4 × 4194304 +
    // 2097152 = 18874368.
    QCOMPARE(toolPieces("large-fixed", { "--chunk-size", "4194304" }), fixed);
}

void TestMakePackage::refusesBadInvocations_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");

    // Exit code 2 marks arguments refused on their own; 1 marks well-formed arguments whose
    // folders make the run fail.
    QTest::newRow("no input") << QStringList { "--output", "@out" } << 2;
    QTest::newRow("unknown packing") << QStringList { "--input", "@in", "--output", "@out", "--packing", "zip" } << 2;
    QTest::newRow("zero chunk size") << QStringList { "--input", "@in", "--output", "@out", "--chunk-size", "0" } << 2;
    QTest::newRow("both ways of cutting")
        << QStringList { "--input", "@in", "--output", "@out", "--chunk-size", "65536", "--content-defined" } << 2;
    QTest::newRow("missing input folder") << QStringList { "--input", "@in/nothing", "--output", "@out" } << 1;
    // The asset folder is the input folder itself, so every asset path is also a package file
    // path.
    QTest::newRow("asset clashes with package file")
        << QStringList { "--input", "@in", "--asset-input", "@in", "--output", "@out" } << 1;
    // The output named is the already filled input folder.
    QTest::newRow("output not empty") << QStringList { "--input", "@in", "--output", "@in" } << 1;
}

void TestMakePackage::refusesBadInvocations()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    const QString output = workspace.filePath("refused");
    // "@in" and "@out" are placeholders for the real folders; "@in/nothing" becomes a path inside
    // the input folder that does not exist.
    arguments.replaceInStrings("@in", inputFolder());
    arguments.replaceInStrings("@out", output);
    const TRun run = runTool(arguments);
    QCOMPARE(run.exitCode, exitCode);
    // Each refusal is reported on standard error with the tool's name as prefix.
    QVERIFY(run.errorOutput.startsWith("make-package: "));
    // A refused run must not leave a launcher configuration behind.
    QVERIFY(!QFileInfo::exists(output + "/launcher.json"));
}

void TestMakePackage::refusesInputThePackageCannotHold_data()
{
    QTest::addColumn<QString>("entry"); // made in the package's folder unless it starts with "assets:"
    QTest::addColumn<QString>("kind");

    // The launcher refuses a whole configuration with such a file, so every player would be left without it.
    QTest::newRow("launcher's marker at the top") << "package.json"
                                                  << "file";
    QTest::newRow("launcher's marker as a folder") << "default/readme.txt"
                                                   << "file";
    QTest::newRow("asset on a launcher's marker") << "assets:assets.json"
                                                  << "file";
    // Left out, the package would lack what the folder shows.
    QTest::newRow("link to a folder") << "maps"
                                      << "folder link";
    QTest::newRow("link to nothing") << "data/gone.dat"
                                     << "broken link";
    QTest::newRow("named pipe") << "data/pipe"
                                << "pipe";
    QTest::newRow("unreadable folder") << "data/locked"
                                       << "locked folder";
    QTest::newRow("unreadable file") << "data/locked.dat"
                                     << "locked file";
}

void TestMakePackage::refusesInputThePackageCannotHold()
{
    QFETCH(QString, entry);
    QFETCH(QString, kind);
    // Each row gets its own folder, so entries from one row cannot affect another.
    const QString folder = workspace.filePath(QStringLiteral("cannot-hold-%1").arg(QTest::currentDataTag()));
    const QString input = folder + "/input";
    const QString assets = folder + "/assets";
    // The baseline holds an executable, a marker name below the top and an asset; it must pack
    // cleanly so the later refusal comes from the single added entry.
    writeFile(input + "/bin/client", "#!/bin/sh\n", true);
    // A marker's name below the top belongs to the package.
    writeFile(input + "/data/package.json", "{}");
    writeFile(assets + "/media/intro.txt", "intro\n");
    const QStringList arguments { "--input", input, "--asset-input", assets, "--executable", "bin/client" };
    const TRun accepted = runTool(arguments + QStringList { "--output", folder + "/accepted" });
    QVERIFY2(accepted.exitCode == 0, accepted.errorOutput.constData());

    // The seven-character prefix is stripped: "assets:assets.json" becomes the asset folder plus
    // "/assets.json".
    const QString path = entry.startsWith("assets:") ? assets + "/" + entry.mid(7) : input + "/" + entry;
    // A locked file is written here and loses its permissions below.
    if (kind == "file" || kind == "locked file")
        writeFile(path, "x");
    if (kind == "folder link") {
        writeFile(folder + "/outside/map.dat", "map");
        // The link points at a folder outside the input.
        QVERIFY(QFile::link(folder + "/outside", path));
    }
    if (kind == "broken link")
        QVERIFY(QFile::link(folder + "/nothing", path));
    if (kind == "pipe")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    // The locked folder gets content before its permissions are removed.
    if (kind == "locked folder")
        writeFile(path + "/inside.dat", "x");
    // All permission bits are removed, owner's included.
    if (kind.startsWith("locked"))
        QVERIFY(QFile::setPermissions(path, QFile::Permissions()));
    // Locked rows run the tool under the wrapper from withoutRootOverride.
    const TRun run = runTool(arguments + QStringList { "--output", folder + "/refused" },
        kind.startsWith("locked") ? korvane::test::withoutRootOverride() : QStringList());
    if (kind.startsWith("locked"))
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.errorOutput.startsWith("make-package: "));
    // The error must name the offending entry by its file name.
    QVERIFY2(run.errorOutput.contains(QFileInfo(path).fileName().toUtf8()), run.errorOutput.constData());
    QVERIFY(!QFileInfo::exists(folder + "/refused/launcher.json"));
}

void TestMakePackage::failedWriteIsAnError()
{
    const QString input = workspace.filePath("small-input");
    writeFile(input + "/a.txt", "a\n");
    const QString output = workspace.filePath("out-cut-short");
    // The file size limit cuts the launcher configuration short, written last and the only large one; a
    // write past the limit fails with EFBIG rather than ending the tool.
    const QStringList limited { "sh", "-c", "trap '' XFSZ; ulimit -f 2; exec \"$0\" \"$@\"" };
    // runTool places the tool binary and its arguments after the shell script, so inside the
    // script "$0" is the tool and "$@" its arguments; exec hands the limit and the ignored signal
    // on to the tool. The 4000-character name makes launcher.json the file that crosses the limit.
    const TRun run = runTool({ "--input", input, "--output", output, "--name", QString(4000, u'x') }, limited);
    QCOMPARE(run.exitCode, 1);
    // The message must be the write failure, not some other refusal.
    QVERIFY2(run.errorOutput.startsWith("make-package: cannot write"), run.errorOutput.constData());
    QVERIFY(!QFileInfo::exists(output + "/launcher.json"));
}

void TestMakePackage::launcherInstallsTheFolderExactly_data()
{
    QTest::addColumn<QString>("packing");
    QTest::addColumn<QStringList>("cutting");
    QTest::addColumn<bool>("empty");
    const QStringList fixed { "--chunk-size", QString::number(chunkSize) };
    QTest::newRow("plain, fixed") << "none" << fixed << false;
    QTest::newRow("raw, fixed") << "raw" << fixed << false;
    QTest::newRow("deflate, fixed") << "deflate" << fixed << false;
    QTest::newRow("lzma, content-defined") << "lzma" << QStringList() << false;
    // The input folder exists but holds nothing; the tool must still succeed.
    QTest::newRow("nothing to pack") << "deflate" << fixed << true;
}

// What the tool packs, the launcher installs byte for byte, a link as the file it names.
void TestMakePackage::launcherInstallsTheFolderExactly()
{
    QFETCH(QString, packing);
    QFETCH(QStringList, cutting);
    QFETCH(bool, empty);
    const QString folder = workspace.filePath(QStringLiteral("installs-%1").arg(QTest::currentDataTag()));
    const QString input = folder + "/input";
    QMap<QString, QByteArray> tree;
    QDir().mkpath(input);
    if (!empty) {
        // Prefixes of 3 × 65536 + 1 noise bytes give files of exactly one chunk, one byte less,
        // one byte more, two chunks, and three chunks plus a byte.
        const QByteArray noise = noiseBytes(3 * chunkSize + 1, 99);
        // Besides chunk boundaries, the tree covers deep nesting, spaces, non-ASCII names, a
        // leading dash, a hidden file and a marker name below the top.
        tree = {
            { "bin/client", "#!/bin/sh\nexit 0\n" },
            { "empty", QByteArray() },
            { "deep/a/b/c/d/e/f/g/h/i/j/empty", QByteArray() },
            { "sizes/exact", noise.left(chunkSize) },
            { "sizes/less", noise.left(chunkSize - 1) },
            { "sizes/more", noise.left(chunkSize + 1) },
            { "sizes/two", noise.left(2 * chunkSize) },
            { "sizes/all", noise },
            { "with space/a name.txt", "space" },
            { "ünï/köd😀.txt", "unicode" },
            { "-dash", "dash" },
            { ".hidden", "hidden" },
            { "data/package.json", "{}" },
        };
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            writeFile(input + "/" + it.key(), it.value(), it.key() == "bin/client");
        writeFile(folder + "/outside.txt", "outside");
        // An absolute link leading outside the input; it is expected installed as a copy of its
        // target.
        QVERIFY(QFile::link(folder + "/outside.txt", input + "/link-out"));
        // A relative link, resolved from the link's own folder, expected installed as a copy of
        // sizes/exact.
        QVERIFY(QFile::link("sizes/exact", input + "/link-in"));
        tree.insert("link-out", "outside");
        tree.insert("link-in", noise.left(chunkSize));
    }
    const QString output = folder + "/served";
    const TRun run = runTool(QStringList { "--input", input, "--output", output, "--executable", "bin/client",
                                 "--directory-name", "game", "--install-automatically", "--packing", packing }
        + cutting);
    QVERIFY2(run.exitCode == 0, run.errorOutput.constData());

    // The tool's output is served over loopback, and the sandboxed launcher is pointed at its
    // launcher.json with one retry.
    korvane::test::TServerThread server([&](korvane::test::TLoopbackServer& s) { s.serveFolder(output); });
    korvane::test::TLauncherSandbox sandbox(
        korvane::test::TLauncherSandbox::settingsFor(server->url("/launcher.json"), { { "retries", "1" } }));
    QVERIFY(sandbox.isValid());
    korvane::test::TLauncherProcess launcher(sandbox);
    QVERIFY(launcher.start({ "--first-launch" }));
    // On timeout the last 3000 bytes of the launcher log explain the failure.
    QVERIFY2(launcher.waitForFinished(60000), sandbox.readLog().right(3000).constData());
    // Without files there is no client to start.
    QCOMPARE(launcher.exitCode(), empty ? 1 : 0);

    const QString installed = sandbox.appDataFolder() + "/packages/game";
    QMap<QString, QByteArray> found;
    // The walk lists hidden and system entries too, so a stray pipe or link would show up.
    QDirIterator it(
        installed, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(installed).relativeFilePath(path);
        // Links must arrive as regular files, never as links.
        QVERIFY2(!it.fileInfo().isSymLink(), qPrintable(name));
        // Only the top-level package.json and default are skipped; data/package.json from the tree
        // is kept and compared.
        if (it.fileInfo().isFile() && name != "package.json" && name != "default")
            found.insert(name, readFile(path));
        if (it.fileInfo().isFile())
            QCOMPARE(it.fileInfo().isExecutable(), name == "bin/client");
    }
    QVERIFY(QFileInfo::exists(installed + "/package.json"));
    // Comparing names first reports a missing or extra path before the byte-for-byte comparison.
    QCOMPARE(found.keys(), tree.keys());
    QVERIFY(found == tree);
}

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is declared in this source file.
QTEST_GUILESS_MAIN(TestMakePackage)
#include "tst_makepackage.moc"

/*
 * Checks TContentDefinedChunker against a plain in-memory version of its cut rule.
 * referenceLengths gives the expected piece lengths. chunkInMemory and chunkFile feed the real
 * chunker through a reader, with whole or uneven short reads, and each case checks the lengths and
 * that the pieces join back into the input. Other cases pin the gear table and cover sizes around
 * the minimum, input that never meets the mask, and read failures. One more uses a real file
 * larger than the buffer, whose pieces must stay valid until their block ends.
 */
#include "installation/contentdefinedchunker.h"

#include "support/randombytes.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <numeric>

using korvane::launcher::TContentDefinedChunker;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// Cut points computed the plain way over the whole input in memory: no buffer, no refill.
std::vector<std::size_t> referenceLengths(const QByteArray& data)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    const std::size_t size = std::size_t(data.size());
    std::vector<std::size_t> lengths;
    std::size_t position = 0;
    while (position < size) {
        const std::size_t rest = size - position;
        std::size_t length = rest;
        // A rest of at most 4 MiB is always one final piece; only longer rests are searched for a
        // cut.
        if (rest > 4 * MiB) {
            const std::size_t longest = std::min<std::size_t>(rest, 16 * MiB);
            length = longest;
            std::uint32_t h = 0;
            // The hash starts from zero for each piece and only takes in bytes from the 4 MiB mark
            // on, so the first 4 MiB of a piece never affect where it ends.
            for (std::size_t i = 4 * MiB; i < longest; ++i) {
                h = std::uint32_t(h >> 1) + TContentDefinedChunker::gearTable[bytes[position + i]];
                if ((h & 0x3FFFFFu) == 0) {
                    // A cut after byte i makes every searched piece longer than 4 MiB. With no hit
                    // the piece is the 16 MiB maximum, or the whole rest when that is shorter.
                    length = i + 1;
                    break;
                }
            }
        }
        lengths.push_back(length);
        position += length;
    }
    return lengths;
}

using korvane::test::xorshiftBytes;

QByteArray repeated(std::size_t size, std::size_t period)
{
    // The unit is fixed by seed 99, and the last copy is cut short when size is not a multiple of
    // period: 41 MiB with a 1000003-byte unit ends on a partial unit.
    const QByteArray unit = xorshiftBytes(period, 99);
    QByteArray data;
    data.reserve(qsizetype(size));
    while (std::size_t(data.size()) < size)
        data.append(unit.left(qsizetype(std::min(period, size - std::size_t(data.size())))));
    return data;
}

struct TCollected
{
    std::vector<std::size_t> lengths;
    QByteArray joined;
};

// Feeds the data in uneven short reads, so the buffer refills at many different fill levels.
TCollected chunkInMemory(const QByteArray& data, std::size_t readStep)
{
    TCollected collected;
    std::size_t offset = 0;
    std::size_t call = 0;
    const bool ok = TContentDefinedChunker::chunk(
        [&](unsigned char* out, std::size_t wanted) -> std::int64_t {
            // With readStep set, reads cycle through seven sizes, readStep plus 0 to 6 times 4099
            // bytes, capped by what the chunker wants and what is left. With readStep 0 every read
            // is given in full.
            const std::size_t step = readStep ? readStep + (call++ % 7) * 4099 : wanted;
            const std::size_t count = std::min({ wanted, step, std::size_t(data.size()) - offset });
            std::memcpy(out, data.constData() + offset, count);
            offset += count;
            return std::int64_t(count);
        },
        [&](const unsigned char* piece, std::size_t length) {
            collected.lengths.push_back(length);
            collected.joined.append(reinterpret_cast<const char*>(piece), qsizetype(length));
        });
    if (!ok)
        qFatal("in-memory reader cannot fail");
    return collected;
}

} // namespace

class TestContentDefinedChunker : public QObject
{
    Q_OBJECT
private slots:
    void gearTableAsGiven();
    void cutsMatchReference_data();
    void cutsMatchReference();
    void largeFileAcrossRefills();
    void boundarySizes_data();
    void boundarySizes();
    void dataThatNeverMeetsTheMask();
    void unreadableInput();
};

void TestContentDefinedChunker::gearTableAsGiven()
{
    const auto& g = TContentDefinedChunker::gearTable;
    // Pins six entries, the sum and the XOR of the table, and checks below that every entry has
    // its top bit clear.
    QCOMPARE(g[0], 0x5C95C078u);
    QCOMPARE(g[1], 0x22408989u);
    QCOMPARE(g[100], 0x15FB8C06u);
    QCOMPARE(g[128], 0x482DC43Fu);
    QCOMPARE(g[200], 0x3F3B1C28u);
    QCOMPARE(g[255], 0x32E8EA7Eu);
    QCOMPARE(std::accumulate(g.begin(), g.end(), std::uint64_t(0)), std::uint64_t(0x4097026D6Eull));
    QCOMPARE(
        std::accumulate(g.begin(), g.end(), 0u, [](std::uint32_t a, std::uint32_t b) { return a ^ b; }), 0x61651B96u);
    for (std::uint32_t value : g)
        QVERIFY(value < 0x80000000u);
}

void TestContentDefinedChunker::cutsMatchReference_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("readStep");
    QTest::newRow("random 70 MiB, whole reads") << xorshiftBytes(70 * MiB + 12345, 1) << 0;
    // Same input as the row above, so the cuts must not depend on how the input is read.
    QTest::newRow("random 70 MiB, short reads") << xorshiftBytes(70 * MiB + 12345, 1) << int(3 * MiB + 5);
    // Shorter than the minimum, so one piece.
    QTest::newRow("random 1 KiB") << xorshiftBytes(1024, 2) << 0;
    // Zeros never meet the mask, so the expected pieces are 16 MiB, 16 MiB and then the 5 MiB + 3
    // byte rest.
    QTest::newRow("zeros 37 MiB") << QByteArray(qsizetype(37 * MiB + 3), '\0') << int(MiB);
    QTest::newRow("repeated 64 KiB unit") << repeated(48 * MiB, 64 * 1024) << 0;
    QTest::newRow("repeated odd unit") << repeated(41 * MiB, 1000003) << int(5 * MiB);
    // Empty input gives no pieces at all.
    QTest::newRow("empty") << QByteArray() << 0;
}

void TestContentDefinedChunker::cutsMatchReference()
{
    QFETCH(QByteArray, data);
    QFETCH(int, readStep);
    const std::vector<std::size_t> expected = referenceLengths(data);
    const TCollected got = chunkInMemory(data, std::size_t(readStep));
    QCOMPARE(got.lengths, expected);
    QVERIFY(got.joined == data); // the pieces tile the input exactly
    for (std::size_t i = 0; i < got.lengths.size(); ++i) {
        QVERIFY(got.lengths[i] <= 16 * MiB);
        if (i + 1 < got.lengths.size())
            QVERIFY(got.lengths[i] > 4 * MiB);
    }
}

void TestContentDefinedChunker::largeFileAcrossRefills()
{
    // Larger than the buffer, so several 128 MiB blocks are read from a real file.
    const QByteArray data = xorshiftBytes(300 * MiB + 777, 5);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("big.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), data.size());
    file.close();
    std::vector<std::size_t> lengths;
    // A block's pieces are looked at only at its end: their bytes must still be there then.
    std::vector<std::pair<const unsigned char*, std::size_t>> block;
    std::size_t position = 0;
    int blockEnds = 0;
    bool same = true;
    QVERIFY(TContentDefinedChunker::chunkFile(
        file.fileName(),
        [&](const unsigned char* piece, std::size_t length) {
            block.emplace_back(piece, length);
            lengths.push_back(length);
        },
        nullptr,
        [&] {
            ++blockEnds;
            // Every block end must follow at least one piece.
            same = same && !block.empty();
            for (const auto& [piece, length] : block) {
                // Pieces are compared against the input in order, so position tracks where the
                // next one must begin.
                same = same && std::memcmp(piece, data.constData() + position, length) == 0;
                position += length;
            }
            block.clear();
        }));
    QVERIFY(same);
    // No pieces were left over after the final block end.
    QVERIFY(block.empty());
    QCOMPARE(position, std::size_t(data.size()));
    // 300 MiB read in 128 MiB blocks needs at least three refills.
    QVERIFY(blockEnds >= 3);
    QCOMPARE(lengths, referenceLengths(data));
    QVERIFY(lengths.size() > 10);
    // Random content meets the mask: most cuts fall before the maximum.
    QVERIFY(std::count(lengths.begin(), lengths.end(), std::size_t(16 * MiB)) < std::ptrdiff_t(lengths.size() / 2));
}

void TestContentDefinedChunker::boundarySizes_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("pieces");
    // Exactly the minimum is one piece with no search.
    QTest::newRow("4194304") << 4194304 << 1;
    // One byte over the minimum searches a single byte. A hit cuts after it and a miss takes the
    // whole rest, so either way there is one piece of 4194305 bytes.
    QTest::newRow("4194305") << 4194305 << 1;
    QTest::newRow("1 byte") << 1 << 1;
}

void TestContentDefinedChunker::boundarySizes()
{
    QFETCH(int, size);
    QFETCH(int, pieces);
    // Three seeds, so the result does not hinge on one random input.
    for (std::uint64_t seed = 10; seed < 13; ++seed) {
        const QByteArray data = xorshiftBytes(std::size_t(size), seed);
        const TCollected got = chunkInMemory(data, 0);
        QCOMPARE(int(got.lengths.size()), pieces);
        QCOMPARE(got.lengths.front(), std::size_t(size));
    }
}

void TestContentDefinedChunker::dataThatNeverMeetsTheMask()
{
    // A run of zeros settles the hash on a value whose low 22 bits are never all zero.
    const QByteArray data(qsizetype(3 * 16 * MiB + 100), '\0');
    const TCollected got = chunkInMemory(data, 0);
    // The 100-byte rest is under the minimum and is kept whole.
    const std::vector<std::size_t> expected { 16 * MiB, 16 * MiB, 16 * MiB, 100 };
    QCOMPARE(got.lengths, expected);
}

void TestContentDefinedChunker::unreadableInput()
{
    int pieces = 0;
    // A file that cannot be opened fails the call before any piece is handed out.
    QVERIFY(!TContentDefinedChunker::chunkFile("/nonexistent/korvane/file", [&](auto, auto) { ++pieces; }));
    QCOMPARE(pieces, 0);

    // A read error after some data: what was cut before stays handed out, its block ended, and the call
    // reports failure. The first refill takes 40 MiB and stops at an empty read; the next one fails.
    const QByteArray data = xorshiftBytes(40 * MiB, 3);
    int call = 0;
    std::size_t handed = 0;
    std::size_t ended = 0;
    QVERIFY(!TContentDefinedChunker::chunk(
        [&](unsigned char* out, std::size_t wanted) -> std::int64_t {
            switch (call++) {
            case 0: {
                const std::size_t count = std::min<std::size_t>(wanted, std::size_t(data.size()));
                std::memcpy(out, data.constData(), count);
                return std::int64_t(count);
            }
            case 1:
                return 0;
            default:
                return -1;
            }
        },
        [&](const unsigned char*, std::size_t length) { handed += length; }, nullptr, [&] { ended = handed; }));
    // Some pieces were handed out, but not the whole 40 MiB, by the time the read failed.
    QVERIFY(handed > 0);
    QVERIFY(handed < std::size_t(data.size()));
    QCOMPARE(ended, handed); // the pieces before the failure had their block end
}

QTEST_MAIN(TestContentDefinedChunker)
#include "tst_contentdefinedchunker.moc"

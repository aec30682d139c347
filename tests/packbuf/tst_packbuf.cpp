/*
 * Checks the packed-buffer front end: header recognition, LEB128 length fields, the unpack
 * contract, and each built-in codec fed by streams from an outside tool. Every input is built byte
 * by byte or with the support helpers, then passed to unpackString or unpackBuffer. Most unpack
 * calls go through the local unpack helper, which also fails the test when a refused unpack leaves
 * anything but a copy of its input in the output. Tests that need python3, xz or lzip skip
 * themselves when the program is absent.
 */
#include "packbuf/packbuf"
#include "packbuftestsupport.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using packbuf::ECodecId;
using namespace packbuftest;

// QTest::addColumn and QFETCH need std::string registered as a meta type before any row can hold
// one.
Q_DECLARE_METATYPE(std::string)

namespace {

// Our own packing of 4000 bytes under a header that announces 4010.
std::string shortStream(ECodecId id)
{
    // The payload is packed from the real 4000 bytes, so the stream itself is valid and only the
    // header's extra 10 bytes are wrong.
    const std::string data = sampleData(4000, 3);
    // The buffer is sized to the codec's worst case; length goes in as that capacity and comes
    // back as the bytes packBuffer wrote, which the resize below keeps.
    std::string payload(packbuf::packedSizeBound(id, data.size()), '\0');
    std::size_t length = payload.size();
    // An empty result has no packed header, so a row built from it fails at the header check in
    // unpackableIsCopied rather than passing quietly.
    if (!packbuf::packBuffer(id, data.data(), data.size(), payload.data(), length))
        return {};
    payload.resize(length);
    return packed(id, data.size() + 10, payload);
}

// Each int is narrowed to char, so values from 0x80 to 0xFF keep their byte pattern whether char
// is signed or not.
std::string bytes(std::initializer_list<int> values)
{
    std::string result;
    for (int value : values)
        result += char(value);
    return result;
}

// Unpacks and also checks the failure contract: a failed unpack hands back a copy of the input.
bool unpack(const std::string& input, std::string& output, std::uint64_t bound = packbuf::defaultMaxUnpackedLength)
{
    const bool unpacked = packbuf::unpackString(input, output, bound);
    // The copy check runs only on failure; after a success the output holds the unpacked data and
    // is left to the caller to compare.
    if (!unpacked && output != input)
        QTest::qFail("failed unpack did not return a copy of its input", __FILE__, __LINE__);
    // qFail only records the failure; the result is still returned so the caller's own checks run
    // too.
    return unpacked;
}

} // namespace

// QtTest runs the private slots in declared order, and each slot ending in _data supplies the rows
// for the slot of the same name without that suffix.
class TestPackbuf : public QObject
{
    Q_OBJECT

private slots:
    void headerRecognition_data();
    void headerRecognition();
    void leadingZeroCount();
    void leb128Reading_data();
    void leb128Reading();

    void notPackedIsCopied_data();
    void notPackedIsCopied();
    void unpackableIsCopied_data();
    void unpackableIsCopied();
    void unpackedLengthBound();
    void unpackBufferArguments();

    void rawPayloads_data();
    void rawPayloads();
    void aliasedInputAndOutput();

    void minizFromZlibPeer_data();
    void minizFromZlibPeer();
    void minizRoomAndTail();

    void lzmaFromXzPeer_data();
    void lzmaFromXzPeer();
    void lzmaShorterAndFilledOutput();

    void lzipFromLzipPeer();
    void concurrentUnpacks();
};

void TestPackbuf::headerRecognition_data()
{
    // A header is any run of zero bytes, then the marker 0x70, then a codec id byte; the rows show
    // ids up to 23 are accepted and 24 and above are not.
    QTest::addColumn<std::string>("data");
    QTest::addColumn<bool>("packed");
    QTest::newRow("empty") << std::string() << false;
    QTest::newRow("zeros only") << std::string(7, '\0') << false;
    QTest::newRow("marker alone") << std::string("p") << false;
    // The marker with no id byte behind it is not a header, even after leading zeros.
    QTest::newRow("zeros and marker alone") << bytes({ 0, 0, 0x70 }) << false;
    QTest::newRow("raw id") << bytes({ 0x70, 0 }) << true;
    QTest::newRow("id 23") << bytes({ 0x70, 23 }) << true;
    QTest::newRow("id 24") << bytes({ 0x70, 24 }) << false;
    QTest::newRow("id 0xFF") << bytes({ 0x70, 0xFF }) << false;
    QTest::newRow("zeros before marker") << bytes({ 0, 0, 0, 0x70, 5, 1, 1, 'x' }) << true;
    QTest::newRow("other marker") << bytes({ 0x71, 0 }) << false;
    // Only zero bytes may come before the marker; a single non-zero byte in front disqualifies the
    // whole buffer.
    QTest::newRow("marker after a non-zero byte") << bytes({ 1, 0x70, 0 }) << false;
}

void TestPackbuf::headerRecognition()
{
    QFETCH(std::string, data);
    QFETCH(bool, packed);
    QCOMPARE(packbuf::hasPackedHeader(data.data(), data.size()), packed);
}

void TestPackbuf::leadingZeroCount()
{
    // A null pointer counts as no data whatever length comes with it, so both calls answer as for
    // an empty buffer.
    QCOMPARE(packbuf::hasPackedHeader(nullptr, 5), false);
    QCOMPARE(packbuf::countLeadingZeroBytes(nullptr, 5), std::size_t(0));
    const std::string data = bytes({ 0, 0, 0, 0x70, 0 });
    QCOMPARE(packbuf::countLeadingZeroBytes(data.data(), 0), std::size_t(0));
    QCOMPARE(packbuf::countLeadingZeroBytes(data.data(), data.size()), std::size_t(3));
    // The count stops at the given length: only 2 of the 3 zeros are looked at.
    QCOMPARE(packbuf::countLeadingZeroBytes(data.data(), 2), std::size_t(2));
    // Counting starts at the pointer, which here is the marker byte itself, so the result is 0.
    QCOMPARE(packbuf::countLeadingZeroBytes(data.data() + 3, 2), std::size_t(0));
}

void TestPackbuf::leb128Reading_data()
{
    QTest::addColumn<std::string>("field");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint64>("value");
    QTest::addColumn<int>("length");
    // Each row gives the field bytes, whether a value is read, the value, and how many bytes the
    // cursor moves.
    QTest::newRow("zero") << bytes({ 0 }) << true << quint64(0) << 1;
    QTest::newRow("127") << bytes({ 0x7F }) << true << quint64(127) << 1;
    QTest::newRow("128") << bytes({ 0x80, 0x01 }) << true << quint64(128) << 2;
    // Low 7-bit groups come first: 0x65 + (0x0E << 7) + (0x26 << 14) = 101 + 1792 + 622592 =
    // 624485.
    QTest::newRow("624485") << bytes({ 0xE5, 0x8E, 0x26 }) << true << quint64(624485) << 3;
    // A byte with bit 7 clear ends the field, so 0x83 behind it is never read.
    QTest::newRow("stops at first clear bit 7") << bytes({ 0x05, 0x83 }) << true << quint64(5) << 1;
    QTest::newRow("redundant zero groups") << bytes({ 0x80, 0x80, 0x00 }) << true << quint64(0) << 3;
    // Nine bytes give 63 bits and the tenth adds the 64th, so 0x01 in the last byte makes the
    // largest uint64 value.
    QTest::newRow("ten bytes, largest value")
        << bytes({ 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 }) << true << ~quint64(0) << 10;
    // Eleven bytes are refused even though every group is zero and the value would fit.
    QTest::newRow("eleven bytes") << bytes({ 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00 })
                                  << false << quint64(0) << 0;
    QTest::newRow("runs past the end") << bytes({ 0x80, 0x80 }) << false << quint64(0) << 0;
    QTest::newRow("nothing to read") << std::string() << false << quint64(0) << 0;
}

void TestPackbuf::leb128Reading()
{
    QFETCH(std::string, field);
    QFETCH(bool, valid);
    QFETCH(quint64, value);
    QFETCH(int, length);
    // readLeb128 takes the cursor by reference and moves it past the field only on success.
    const char* cursor = field.data();
    const std::optional<std::uint64_t> read = packbuf::readLeb128(cursor, field.data() + field.size());
    QCOMPARE(read.has_value(), valid);
    if (valid)
        QCOMPARE(quint64(*read), value);
    // A failed read must leave the cursor where it was, which is why the invalid rows expect a
    // length of 0.
    QCOMPARE(int(cursor - field.data()), length);
}

void TestPackbuf::notPackedIsCopied_data()
{
    QTest::addColumn<std::string>("input");
    QTest::newRow("empty") << std::string();
    QTest::newRow("zeros only") << std::string(16, '\0');
    QTest::newRow("plain text") << std::string("plain chunk data");
    // These bytes hold a plausible length field and payload, yet id 24 keeps the buffer from
    // counting as packed, so it is copied like plain text.
    QTest::newRow("id 24") << bytes({ 0x70, 24, 4, 4, 'a', 'b', 'c', 'd' });
}

void TestPackbuf::notPackedIsCopied()
{
    QFETCH(std::string, input);
    // A non-empty start value shows the output is replaced by the input, not appended to or left
    // as it was.
    std::string output = "stale";
    QVERIFY(!packbuf::unpackString(input, output));
    QCOMPARE(output, input);
}

void TestPackbuf::unpackableIsCopied_data()
{
    QTest::addColumn<std::string>("input");
    const std::string raw = bytes({ 0x70, 0 });
    QTest::newRow("unpacked length 0") << packed(ECodecId::RAW, 0, "abc");
    // A payload length of 0 is refused even with data behind it.
    QTest::newRow("payload length 0") << raw + bytes({ 3, 0 }) + "abc";
    // The header claims a 9-byte payload while only 8 bytes follow.
    QTest::newRow("payload past the input") << raw + bytes({ 8, 9 }) + "abcdefgh";
    QTest::newRow("unpacked length field cut off") << raw + bytes({ 0x80 });
    QTest::newRow("payload length field cut off") << raw + bytes({ 3, 0x83 });
    QTest::newRow("no length fields") << raw;
    // Ten continuation bytes and a final zero make an 11-byte length field, which readLeb128
    // refuses as in leb128Reading.
    QTest::newRow("length field of 11 bytes") << raw + std::string(10, char(0x80)) + bytes({ 0, 1, 'a' });
    QTest::newRow("RAW payload longer than unpacked") << packed(ECodecId::RAW, 3, "abcd");
    QTest::newRow("id 22 is packed but never unpacks") << packed(ECodecId::LZJB, 4, "abcd");
    QTest::newRow("id 23 is packed but never unpacks") << packed(ECodecId::BZIP2, 4, "abcd");
    QTest::newRow("codec not built in") << packed(ECodecId::ZSTD, 4, "abcd");
    QTest::newRow("CSC20 without its decoder") << packed(ECodecId::CSC20, 16, std::string(16, 'x'));
    QTest::newRow("CRUSH without its decoder") << packed(ECodecId::CRUSH, 16, std::string(16, 'x'));
    // 5 property bytes and 7 more make 12, one short of the 5 property and 8 size bytes that open
    // an LZMA-alone payload.
    QTest::newRow("LZMA20 payload of 12 bytes")
        << packed(ECodecId::LZMA20, 16, bytes({ 0x5D, 0, 0, 1, 0 }) + "1234567");
    QTest::newRow("LZMA25 corrupt") << packed(ECodecId::LZMA25, 64, bytes({ 0x5D, 0, 0, 1, 0 }) + std::string(40, 'z'));
    QTest::newRow("LZMA20 bad properties") << packed(ECodecId::LZMA20, 64, std::string(40, char(0xFF)));
    QTest::newRow("MINIZ not a deflate stream") << packed(ECodecId::MINIZ, 64, std::string(20, char(0xFF)));
    QTest::newRow("LZIP not an lzip stream") << packed(ECodecId::LZIP, 64, std::string(40, 'L'));
    QTest::newRow("LZIP dictionary of 1 GiB")
        << packed(ECodecId::LZIP, 64, "LZIP" + bytes({ 1, 30 }) + std::string(40, 0));
    // A stream that decodes to less than its header announces would leave bytes nobody wrote.
    QTest::newRow("ZPAQ payload without a block") << packed(ECodecId::ZPAQ, 16, std::string(20, 'z'));
    QTest::newRow("ZPAQ stream shorter than announced") << shortStream(ECodecId::ZPAQ);
    QTest::newRow("CSC20 stream shorter than announced") << shortStream(ECodecId::CSC20);
}

void TestPackbuf::unpackableIsCopied()
{
    QFETCH(std::string, input);
    // Each row must pass the header check, so its failure comes from the fields or the codec
    // behind the header and not from the header itself.
    QVERIFY(packbuf::hasPackedHeader(input.data(), input.size()));
    std::string output = "stale";
    QVERIFY(!packbuf::unpackString(input, output));
    QCOMPARE(output, input);
}

void TestPackbuf::unpackedLengthBound()
{
    // A hostile header must be refused before the output is allocated: none of these could be.
    std::string output;
    // All three lengths lie above defaultMaxUnpackedLength, so each is refused from the header
    // alone, whatever the payload holds.
    QVERIFY(!unpack(packed(ECodecId::RAW, ~std::uint64_t(0), "abc"), output));
    QVERIFY(!unpack(packed(ECodecId::RAW, std::uint64_t(1) << 40, "abc"), output));
    // One byte over the default bound is already too much.
    QVERIFY(!unpack(packed(ECodecId::RAW, packbuf::defaultMaxUnpackedLength + 1, "abc"), output));

    // A caller's bound holds at its value and is exclusive above it.
    QVERIFY(unpack(packed(ECodecId::RAW, 100, "abc"), output, 100));
    QCOMPARE(output, std::string("abc"));
    QVERIFY(!unpack(packed(ECodecId::RAW, 101, "abc"), output, 100));
    QCOMPARE(output, packed(ECodecId::RAW, 101, "abc"));

    // A claim far above what the payload gives does not stay allocated in the result.
    QVERIFY(unpack(packed(ECodecId::RAW, std::uint64_t(64) << 20, "abc"), output));
    QCOMPARE(output, std::string("abc"));
    QVERIFY(output.capacity() < 1024);
}

void TestPackbuf::unpackBufferArguments()
{
    char out[8] = {};
    // length goes in as the output capacity and comes back as the number of bytes written.
    std::size_t length = sizeof out;
    QVERIFY(packbuf::unpackBuffer(ECodecId::RAW, "abc", 3, out, length));
    QCOMPARE(length, std::size_t(3));
    QCOMPARE(std::string(out, 3), std::string("abc"));

    struct Case
    {
        ECodecId id;
        const char* payload;
        std::size_t payloadLength;
        char* output;
        std::size_t capacity;
    };
    // From the top: no payload, no output, an empty payload, no room, id 22 (LZJB, which never
    // unpacks) and an id past every known codec.
    const Case cases[] = {
        { ECodecId::RAW, nullptr, 3, out, 8 },
        { ECodecId::RAW, "abc", 3, nullptr, 8 },
        { ECodecId::RAW, "abc", 0, out, 8 },
        { ECodecId::RAW, "abc", 3, out, 0 },
        { static_cast<ECodecId>(22), "abc", 3, out, 8 },
        { static_cast<ECodecId>(200), "abc", 3, out, 8 },
    };
    // length is reset to each case's capacity, so a zero afterwards proves unpackBuffer itself
    // cleared it on refusal.
    for (const Case& c : cases) {
        length = c.capacity;
        QVERIFY(!packbuf::unpackBuffer(c.id, c.payload, c.payloadLength, c.output, length));
        QCOMPARE(length, std::size_t(0));
    }
    // The test expects LZIP to report no slack.
    QCOMPARE(packbuf::unpackSlack(ECodecId::LZIP), std::size_t(0));
}

void TestPackbuf::rawPayloads_data()
{
    QTest::addColumn<std::string>("input");
    QTest::addColumn<std::string>("expected");
    // For RAW the result is the payload itself, however many bytes the header announces above it.
    QTest::newRow("exact") << packed(ECodecId::RAW, 5, "hello") << std::string("hello");
    QTest::newRow("shorter payload yields just the payload")
        << packed(ECodecId::RAW, 50, "hello") << std::string("hello");
    // The helper call adds 9 leading zero bytes in front of the marker, which header recognition
    // skips.
    QTest::newRow("leading zeros") << packed(ECodecId::RAW, 5, "hello", 9) << std::string("hello");
    QTest::newRow("bytes behind the payload are ignored")
        << packed(ECodecId::RAW, 5, "hello") + "trailing" << std::string("hello");
    // 300 and 200 each take two LEB128 bytes (0xAC 0x02 and 0xC8 0x01), so both length fields run
    // past one byte.
    QTest::newRow("multi-byte lengths") << packed(ECodecId::RAW, 300, std::string(200, 'r')) << std::string(200, 'r');
}

void TestPackbuf::rawPayloads()
{
    QFETCH(std::string, input);
    QFETCH(std::string, expected);
    std::string output;
    QVERIFY(unpack(input, output));
    QCOMPARE(output, expected);
}

void TestPackbuf::aliasedInputAndOutput()
{
    std::string buffer = packed(ECodecId::RAW, 5, "hello");
    // The same string is input and output; on success it ends up holding only the unpacked bytes.
    QVERIFY(packbuf::unpackString(buffer, buffer));
    QCOMPARE(buffer, std::string("hello"));
    // A RAW payload of 5 bytes under an unpacked length of 2 is refused, and the aliased buffer
    // must keep its packed bytes unchanged.
    const std::string unpackable = packed(ECodecId::RAW, 2, "hello");
    buffer = unpackable;
    QVERIFY(!packbuf::unpackString(buffer, buffer));
    QCOMPARE(buffer, unpackable);
}

void TestPackbuf::minizFromZlibPeer_data()
{
    QTest::addColumn<std::string>("data");
    QTest::addColumn<int>("level");
    QTest::newRow("one byte") << std::string("x") << 6;
    // Random data at level 0 gives stored deflate blocks instead of Huffman-coded ones.
    QTest::newRow("stored blocks") << randomData(100000, 3) << 0;
    QTest::newRow("text, fastest") << sampleData(70000, 4) << 1;
    QTest::newRow("mixed, 1 MiB, best") << sampleData(1 << 20, 5) << 9;
}

void TestPackbuf::minizFromZlibPeer()
{
    if (!hasProgram("python3"))
        QSKIP("python3 is not installed");
    QFETCH(std::string, data);
    QFETCH(int, level);
    // rawDeflate produces the bare deflate stream through python3, hence the skip above.
    const std::optional<std::string> deflated = rawDeflate(data, level);
    QVERIFY(deflated);
    std::string output;
    // The header announces exactly the original size, so the stream fills the output exactly.
    QVERIFY(unpack(packed(ECodecId::MINIZ, data.size(), *deflated), output));
    QCOMPARE(output.size(), data.size());
    QVERIFY(output == data);
    // Bytes behind the stream and behind the payload do not matter.
    QVERIFY(unpack(packed(ECodecId::MINIZ, data.size(), *deflated + "garbage") + "more", output));
    QVERIFY(output == data);
}

void TestPackbuf::minizRoomAndTail()
{
    if (!hasProgram("python3"))
        QSKIP("python3 is not installed");
    const std::string data = sampleData(50000, 6);
    const std::optional<std::string> deflated = rawDeflate(data);
    QVERIFY(deflated);
    std::string output;

    // A stream that ends short of the header's length fails: a zero tail would only be caught by the
    // checksum, and fetched again for nothing.
    QVERIFY(!unpack(packed(ECodecId::MINIZ, data.size() + 100, *deflated), output));
    QVERIFY(!unpack(packed(ECodecId::MINIZ, data.size() + 1, *deflated), output));

    // One byte less room than the stream needs fails.
    QVERIFY(!unpack(packed(ECodecId::MINIZ, data.size() - 1, *deflated), output));
    // A stream cut before its final block fails.
    QVERIFY(!unpack(packed(ECodecId::MINIZ, data.size(), deflated->substr(0, deflated->size() - 10)), output));
    // A corrupted block type fails.
    std::string corrupt = *deflated;
    // Setting bits 1 and 2 of the first byte makes the first block's type 3, which deflate
    // reserves, so decoding must fail.
    corrupt[0] = char(corrupt[0] | 0x06);
    QVERIFY(!unpack(packed(ECodecId::MINIZ, data.size(), corrupt), output));
}

void TestPackbuf::lzmaFromXzPeer_data()
{
    QTest::addColumn<int>("codec");
    QTest::addColumn<std::string>("data");
    QTest::addColumn<QString>("level");
    // The level strings are passed to xz as its preset options.
    QTest::newRow("LZMA20, one byte") << int(ECodecId::LZMA20) << std::string("x") << QString("-6");
    QTest::newRow("LZMA20, text") << int(ECodecId::LZMA20) << sampleData(200000, 7) << QString("-0");
    QTest::newRow("LZMA25, 2 MiB") << int(ECodecId::LZMA25) << sampleData(2 << 20, 8) << QString("-9");
}

void TestPackbuf::lzmaFromXzPeer()
{
    if (!hasProgram("xz"))
        QSKIP("xz is not installed");
    QFETCH(int, codec);
    QFETCH(std::string, data);
    QFETCH(QString, level);
    // An LZMA-alone file is laid out as the payload: 5 property bytes, 8 size bytes, the LZMA data.
    const std::optional<std::string> lzma = lzmaAloneCompress(data, level);
    QVERIFY(lzma);
    std::string output;
    QVERIFY(unpack(packed(ECodecId(codec), data.size(), *lzma), output));
    QVERIFY(output == data);
}

void TestPackbuf::lzmaShorterAndFilledOutput()
{
    if (!hasProgram("xz"))
        QSKIP("xz is not installed");
    const std::string data = sampleData(100000, 9);
    const std::optional<std::string> lzma = lzmaAloneCompress(data);
    QVERIFY(lzma);
    std::string output;

    // The end mark comes before the unpacked length: the output is just what was decoded.
    QVERIFY(unpack(packed(ECodecId::LZMA20, data.size() + 5000, *lzma), output));
    QVERIFY(output == data);

    // The output fills up before the end mark: what fits is the result.
    QVERIFY(unpack(packed(ECodecId::LZMA20, 1000, *lzma), output));
    QVERIFY(output == data.substr(0, 1000));

    // The data end before both the end mark and a full output.
    QVERIFY(!unpack(packed(ECodecId::LZMA20, data.size(), lzma->substr(0, lzma->size() / 2)), output));
}

void TestPackbuf::lzipFromLzipPeer()
{
    if (!hasProgram("lzip"))
        QSKIP("lzip is not installed");
    const std::string data = sampleData(300000, 10);
    const std::optional<std::string> lz = lzipCompress(data, "-6");
    QVERIFY(lz);
    std::string output;
    QVERIFY(unpack(packed(ECodecId::LZIP, data.size(), *lz), output));
    QVERIFY(output == data);

    // A member shorter than the header's length fails rather than leave a zero tail, and so does a
    // body of two members (lzip -b, parallel lzip), of which only the first is read.
    QVERIFY(!unpack(packed(ECodecId::LZIP, data.size() + 10, *lz), output));
    const std::string first = data.substr(0, 1000), second = data.substr(1000, 1000);
    const std::optional<std::string> firstMember = lzipCompress(first, "-6");
    const std::optional<std::string> secondMember = lzipCompress(second, "-6");
    QVERIFY(firstMember && secondMember);
    // Two members are refused because only the first is read and it decodes 1000 bytes short of
    // the 2000 announced.
    QVERIFY(!unpack(packed(ECodecId::LZIP, first.size() + second.size(), *firstMember + *secondMember), output));
    // The first member alone under its own length succeeds, so the refusal above comes from the
    // second member.
    QVERIFY(unpack(packed(ECodecId::LZIP, first.size(), *firstMember), output));
    QVERIFY(output == first);

    // Less room than the member holds, or a flipped CRC, fails.
    QVERIFY(!unpack(packed(ECodecId::LZIP, data.size() - 1, *lz), output));
    std::string flipped = *lz;
    // The lzip trailer is the last 20 bytes, and its first 4 hold the CRC32, so this flip changes
    // the stored checksum without touching the data.
    flipped[flipped.size() - 20] = char(flipped[flipped.size() - 20] ^ 1);
    QVERIFY(!unpack(packed(ECodecId::LZIP, data.size(), flipped), output));
}

void TestPackbuf::concurrentUnpacks()
{
    if (!hasProgram("lzip") || !hasProgram("python3"))
        QSKIP("lzip or python3 is not installed");
    const std::string data = sampleData(400000, 11);
    const std::optional<std::string> lz = lzipCompress(data, "-3");
    const std::optional<std::string> deflated = rawDeflate(data);
    QVERIFY(lz && deflated);
    const std::string inputs[]
        = { packed(ECodecId::LZIP, data.size(), *lz), packed(ECodecId::MINIZ, data.size(), *deflated) };

    // Failures are only counted in the workers; the QtTest check runs once, on the test thread,
    // after every join.
    std::atomic<int> failures { 0 };
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 6; ++worker) {
        workers.emplace_back([&, worker] {
            for (int round = 0; round < 4; ++round) {
                std::string output;
                // (worker + round) % 2 alternates the two inputs, so every thread uses both codecs
                // and in any round both are unpacked at once.
                if (!packbuf::unpackString(inputs[(worker + round) % 2], output) || output != data)
                    ++failures;
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    QCOMPARE(failures.load(), 0);
}

// Builds a main that starts a QCoreApplication and runs every slot of TestPackbuf.
QTEST_GUILESS_MAIN(TestPackbuf)
#include "tst_packbuf.moc"

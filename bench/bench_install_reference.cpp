// Helper of bench/install, which runs the built launcher against nginx:
//   generate --output DIR --size BYTES [--seed N]   game-like files (one big file, a few medium ones and
//                                                  many small ones; half of the data compresses well)
//   modify --input DIR --output DIR [--fraction F]  the next version: a 4 KiB insertion at 1 MiB of the
//                                                  biggest file, an overwritten stretch in a medium one and
//                                                  rewritten small files, F of the bytes in all
//   unpack --content DIR --output DIR [--threads N] [--fsync] [--inflate libdeflate|zlib]
//                                                  the install without a launcher: every chunk body read
//                                                  from the page cache, raw inflate (libdeflate, the
//                                                  fastest on this machine, unless zlib is asked for),
//                                                  SHA-256, pwrite, on N
//                                                  threads, with --fsync also each file flushed to the disk
//                                                  once written (the durability an installation needs
//                                                  before its markers); prints the seconds taken and
//                                                  the CPU seconds (user and system) spent in them
// Unchanged files of a modified version are hard links, so a version costs little disk.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <libdeflate.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sums the user and system CPU time of the whole process, every thread included, so the difference
// of two calls around the unpack phase gives the CPU seconds all workers spent together.
double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

// Every failure in this tool ends the process with exit status 1 after one line on stderr, so no
// caller handles errors itself.
[[noreturn]] void fail(const QString& text)
{
    std::fprintf(stderr, "bench_install_reference: %s\n", qPrintable(text));
    std::exit(1);
}

// xorshift64 generator: each next() applies three shift-and-xor steps to the 64-bit state and
// returns it, so the same seed always yields the same files.
class TRandom
{
public:
    // The seed is multiplied by an odd constant and offset, a one-to-one mapping, so distinct
    // seeds start from distinct states.
    explicit TRandom(std::uint64_t seed)
        : x(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull)
    { }
    std::uint64_t next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    // Keeps the top 53 bits of a draw and divides by 2^53, giving a double in [0, 1) where every
    // value is exactly representable.
    double unit() { return double(next() >> 11) / double(1ull << 53); }

private:
    std::uint64_t x;
};

// Half of the blocks are noise (compressed textures, audio), half are text-like tables that deflate to
// about a third.
void fillGameLike(char* data, std::int64_t size, TRandom& random)
{
    static const char* const words[] = { "vertex", "normal", "texture", "0.0000", "1.0000", "-0.5000", "mesh", "bone",
        "weight", "index", "material", "shader", "level", "entity", "spawn", "quest", "dialog", "npc" };
    // Each 64 KiB block independently becomes noise or text by the low bit of a draw; the last
    // block is shortened to what is left, e.g. 100 KiB gives one full block and one of 36 KiB.
    constexpr std::int64_t block = 64 * KiB;
    for (std::int64_t offset = 0; offset < size; offset += block) {
        const std::int64_t length = std::min(block, size - offset);
        char* out = data + offset;
        if (random.next() & 1) {
            // Noise takes eight random bytes per draw; the final copy is cut to the bytes that
            // still fit when the length isn't a multiple of 8.
            for (std::int64_t i = 0; i < length; i += 8) {
                const std::uint64_t value = random.next();
                std::memcpy(out + i, &value, std::size_t(std::min<std::int64_t>(8, length - i)));
            }
            continue;
        }
        std::int64_t i = 0;
        while (i < length) {
            const std::uint64_t value = random.next();
            const char* word = words[value % (sizeof(words) / sizeof(words[0]))];
            char text[48];
            // One record is a word, a number from 0 to 996 and a space, or a newline one time in
            // eight, e.g. "mesh 412 "; the record that would cross the block end is cut, so the
            // block is filled exactly.
            const int n = std::snprintf(
                text, sizeof text, "%s %u%c", word, unsigned((value >> 20) % 997), (value >> 40) % 8 == 0 ? '\n' : ' ');
            const std::int64_t take = std::min<std::int64_t>(n, length - i);
            std::memcpy(out + i, text, std::size_t(take));
            i += take;
        }
    }
}

// Creates the parent folders first; a failed open or a short write ends the tool.
void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        fail(QStringLiteral("cannot write %1").arg(path));
}

QByteArray gameLike(std::int64_t size, TRandom& random)
{
    // Uninitialized is enough because fillGameLike writes every byte of the buffer.
    QByteArray data(qsizetype(size), Qt::Uninitialized);
    fillGameLike(data.data(), size, random);
    return data;
}

// The client: exits at once, so the launcher ends after starting it.
void writeClient(const QString& folder)
{
    writeFile(folder + QStringLiteral("/bin/korvane-client"), "#!/bin/sh\nexit 0\n");
    // The owner may read, write and run the script, the group may read and run it, others get no
    // access.
    QFile::setPermissions(folder + QStringLiteral("/bin/korvane-client"),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
}

int generate(const QString& output, std::int64_t size, std::uint64_t seed)
{
    TRandom random(seed);
    writeClient(output);
    // The proportions of the game's own data: one archive of 39 %, eight of 2.5 % each, the rest in
    // files of 512 bytes to 1 MiB (about 2,400 files per GiB).
    const std::int64_t big = size * 39 / 100;
    writeFile(output + QStringLiteral("/data/world.pak"), gameLike(big, random));
    // For 1 GiB, world.pak takes 418,759,311 bytes and each level file 26,843,545 (size / 40, so
    // 20 % for all eight), leaving 440,234,153 bytes for the assets.
    std::int64_t left = size - big;
    for (int i = 0; i < 8; ++i) {
        const std::int64_t medium = size / 40;
        writeFile(output + QStringLiteral("/data/level%1.pak").arg(i), gameLike(medium, random));
        left -= medium;
    }
    int count = 0;
    while (left > 0) {
        // Sizes are log-uniform between 512 bytes and 1 MiB, the exponential of a uniform point
        // between their logarithms, so each doubling of size is equally likely; the last file is
        // clamped to the bytes left, which ends the loop exactly at size.
        const double logSize = std::log(512.0) + random.unit() * (std::log(double(MiB)) - std::log(512.0));
        const std::int64_t fileSize = std::min<std::int64_t>(left, std::int64_t(std::exp(logSize)));
        // Assets go 200 to a folder (assets/0 holds files 0 to 199), keeping each folder small.
        writeFile(
            output + QStringLiteral("/assets/%1/%2.asset").arg(count / 200).arg(count), gameLike(fileSize, random));
        left -= fileSize;
        ++count;
    }
    // The ten extra files are world.pak, the eight level files and the client script.
    std::printf("generated %lld bytes in %d files\n", static_cast<long long>(size), count + 10);
    return 0;
}

int modify(const QString& input, const QString& output, double fraction, std::uint64_t seed)
{
    // Xoring the seed gives modify a stream different from the one generate drew for the same
    // seed, so new content doesn't repeat generated data.
    TRandom random(seed ^ 0x5EED);
    std::vector<QString> files;
    std::int64_t total = 0;
    QDirIterator it(input, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files.push_back(QDir(input).relativeFilePath(it.next()));
        total += it.fileInfo().size();
    }
    // Sorting makes the choice of rewritten files below depend only on the tree, not on the order
    // the directory iterator returns them.
    std::sort(files.begin(), files.end());
    // The byte budget, e.g. 0.008 of 1 GiB is 8,589,934 bytes, is reduced by each change; the
    // small-file loop stops once it is used up, so the last rewritten file can overshoot it.
    std::int64_t budget = std::int64_t(double(total) * fraction);
    std::vector<QString> changed;

    // Reads one file of the input version whole; the input must hold data/world.pak and
    // data/level3.pak as generate writes them, else the tool fails.
    const auto readAll = [&](const QString& name) {
        QFile file(input + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly))
            fail(QStringLiteral("cannot read %1").arg(name));
        return file.readAll();
    };
    // 4 KiB inserted at 1 MiB of the biggest file moves almost all of its data.
    {
        QByteArray data = readAll(QStringLiteral("data/world.pak"));
        // Inserting at min(1 MiB, size) puts the new bytes at the end of a file shorter than 1
        // MiB.
        data.insert(qsizetype(std::min<std::int64_t>(MiB, data.size())), gameLike(4 * KiB, random));
        writeFile(output + QStringLiteral("/data/world.pak"), data);
        changed.push_back(QStringLiteral("data/world.pak"));
        budget -= 4 * KiB;
    }
    // 1 MiB overwritten in the middle of a medium file.
    {
        QByteArray data = readAll(QStringLiteral("data/level3.pak"));
        // At most a quarter of the file is patched, starting at its middle, so the stretch always
        // ends inside the file: a 26,843,545-byte level file gets 1 MiB from byte 13,421,772.
        const std::int64_t length = std::min<std::int64_t>(MiB, data.size() / 4);
        const QByteArray patch = gameLike(length, random);
        std::memcpy(data.data() + data.size() / 2, patch.constData(), std::size_t(length));
        writeFile(output + QStringLiteral("/data/level3.pak"), data);
        changed.push_back(QStringLiteral("data/level3.pak"));
        budget -= length;
    }
    // Small files rewritten, spread over the tree, until the budget is used.
    for (std::size_t i = 7; i < files.size() && budget > 0; i += 13) {
        const QString& name = files[i];
        if (!name.startsWith(QLatin1String("assets/")))
            continue;
        const std::int64_t size = QFileInfo(input + QLatin1Char('/') + name).size();
        writeFile(output + QLatin1Char('/') + name, gameLike(size, random));
        changed.push_back(name);
        budget -= size;
    }
    // Every file not rewritten becomes a hard link to the input file, which needs both folders on
    // one file system and fails if the target already exists.
    for (const QString& name : files) {
        if (std::find(changed.begin(), changed.end(), name) != changed.end())
            continue;
        const QString target = output + QLatin1Char('/') + name;
        QDir().mkpath(QFileInfo(target).path());
        if (::link(
                QFile::encodeName(input + QLatin1Char('/') + name).constData(), QFile::encodeName(target).constData())
            != 0)
            fail(QStringLiteral("cannot link %1").arg(target));
    }
    // Changed bytes are reported as the starting budget minus what is left of it, which is the sum
    // of all changes counted above.
    std::printf("changed %zu of %zu files, %lld of %lld bytes\n", changed.size(), files.size(),
        static_cast<long long>(std::int64_t(double(total) * fraction) - budget), static_cast<long long>(total));
    return 0;
}

// One destination of a chunk's unpacked bytes: an open output file and the byte offset inside it.
struct TPlace
{
    int fd;
    std::int64_t offset;
};

// Everything a worker needs for one chunk; places lists every position where its content goes, so
// a chunk shared by several files or repeated in one is read and unpacked once and written several
// times.
struct TChunkWork
{
    std::string bodyPath;
    std::int64_t unpackedSize = 0;
    QByteArray unpackedHash;
    bool packed = false;
    std::vector<TPlace> places;
};

// Unsigned LEB128: seven bits per byte, lowest group first, high bit set while more bytes follow;
// e.g. E5 8E 26 gives 101 + 14·128 + 38·16384 = 624,485. Advances p past the value; running out of
// input or out of bits ends the process.
std::uint64_t readLeb128(const unsigned char*& p, const unsigned char* end)
{
    std::uint64_t value = 0;
    for (int shift = 0; p < end && shift < 64; shift += 7) {
        const unsigned char byte = *p++;
        value |= std::uint64_t(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return value;
    }
    fail(QStringLiteral("bad packed header"));
}

// Whole-buffer raw inflate of one worker, through the library chosen.
class TInflater
{
public:
    // Window bits of -15 select raw deflate with no zlib header or checksum; each object serves
    // one worker, so its state is never shared between threads.
    explicit TInflater(bool withZlib)
        : useZlib(withZlib)
    {
        if (useZlib)
            inflateInit2(&stream, -15);
        else
            decompressor = libdeflate_alloc_decompressor();
    }
    ~TInflater()
    {
        if (useZlib)
            inflateEnd(&stream);
        else
            libdeflate_free_decompressor(decompressor);
    }
    TInflater(const TInflater&) = delete;
    TInflater& operator=(const TInflater&) = delete;

    // With a null actual-size pointer libdeflate succeeds only if the output fills outLength
    // exactly; the zlib path checks the same through total_out, so both reject a body of the wrong
    // size.
    bool inflate(const unsigned char* in, std::size_t inLength, unsigned char* out, std::size_t outLength)
    {
        if (!useZlib)
            return libdeflate_deflate_decompress(decompressor, in, inLength, out, outLength, nullptr)
                == LIBDEFLATE_SUCCESS;
        // Resetting reuses the stream's allocated state for each chunk instead of a new init per
        // call.
        inflateReset(&stream);
        stream.next_in = const_cast<unsigned char*>(in);
        stream.avail_in = uInt(inLength);
        stream.next_out = out;
        stream.avail_out = uInt(outLength);
        return ::inflate(&stream, Z_FINISH) == Z_STREAM_END && stream.total_out == outLength;
    }

private:
    bool useZlib;
    z_stream stream {};
    libdeflate_decompressor* decompressor = nullptr;
};

// One chunk: body from the page cache, raw inflate, SHA-256, one pwrite per place.
void unpackChunk(const TChunkWork& chunk, std::vector<unsigned char>& body, std::vector<unsigned char>& plain,
    TInflater& inflater, EVP_MD_CTX* sha)
{
    const int in = ::open(chunk.bodyPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        fail(QStringLiteral("cannot open %1").arg(QString::fromStdString(chunk.bodyPath)));
    std::size_t size = 0;
    for (;;) {
        // The buffer grows whenever less than 256 KiB is free, to twice its size plus 256 KiB: 0
        // becomes 256 KiB, then 768 KiB, then 1.75 MiB; it belongs to the worker and is kept
        // across chunks, so growth happens only for the biggest bodies.
        if (body.size() - size < 256 * KiB)
            body.resize(body.size() * 2 + 256 * KiB);
        const ssize_t got = ::read(in, body.data() + size, body.size() - size);
        if (got < 0)
            fail(QStringLiteral("read failed"));
        if (got == 0)
            break;
        size += std::size_t(got);
    }
    ::close(in);

    const unsigned char* data = body.data();
    std::size_t length = size;
    // A packed body starts with a marker byte and a method byte, then the unpacked and payload
    // lengths as LEB128, then the payload; method 0 is copied as it is, method 3 is raw deflate.
    if (chunk.packed) {
        const unsigned char* p = body.data() + 2;
        const unsigned char* end = body.data() + size;
        if (size < 2 || body[0] != 0x70)
            fail(QStringLiteral("not a packed buffer"));
        const std::uint64_t unpackedLength = readLeb128(p, end);
        const std::uint64_t payloadLength = readLeb128(p, end);
        // The plain buffer only grows and is reused across the worker's chunks.
        if (plain.size() < unpackedLength)
            plain.resize(unpackedLength);
        if (body[1] == 0) {
            std::memcpy(plain.data(), p, unpackedLength);
        } else if (body[1] == 3) {
            if (!inflater.inflate(p, payloadLength, plain.data(), unpackedLength))
                fail(QStringLiteral("inflate failed"));
        } else {
            fail(QStringLiteral("the reference knows only raw and deflate bodies"));
        }
        data = plain.data();
        length = unpackedLength;
    }
    // The digest covers the unpacked bytes and is compared with the hex hash from package.json
    // before anything is written.
    unsigned char digest[32];
    unsigned int digestLength = 0;
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    EVP_DigestUpdate(sha, data, length);
    EVP_DigestFinal_ex(sha, digest, &digestLength);
    if (QByteArray(reinterpret_cast<const char*>(digest), 32) != chunk.unpackedHash)
        fail(QStringLiteral("hash mismatch in %1").arg(QString::fromStdString(chunk.bodyPath)));
    // The same bytes go to every place of the chunk, one pwrite each; pwrite leaves the file
    // offset alone, so workers can write to one descriptor at once.
    for (const TPlace& place : chunk.places) {
        if (::pwrite(place.fd, data, length, place.offset) != ssize_t(length))
            fail(QStringLiteral("pwrite failed"));
    }
}

int unpack(const QString& content, const QString& output, int threads, bool durable, bool useZlib)
{
    QFile configurationFile(content + QStringLiteral("/package/package.json"));
    if (!configurationFile.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1").arg(configurationFile.fileName()));
    const QJsonObject configuration = QJsonDocument::fromJson(configurationFile.readAll()).object();
    const QJsonArray chunkEntries = configuration.value(QStringLiteral("chunks")).toArray();
    const QJsonArray fileEntries = configuration.value(QStringLiteral("files")).toArray();

    // Raises the open-file soft limit to the hard limit, since every output file stays open until
    // the end.
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    // Timing starts after the JSON is parsed, so it covers building the work list, creating the
    // files, unpacking and the optional flush.
    QElapsedTimer timer;
    const double cpuBefore = cpuSeconds();
    timer.start();
    std::vector<TChunkWork> chunks(std::size_t(chunkEntries.size()));
    for (qsizetype i = 0; i < chunkEntries.size(); ++i) {
        const QJsonObject entry = chunkEntries[i].toObject();
        TChunkWork& chunk = chunks[std::size_t(i)];
        chunk.bodyPath
            = (content + QStringLiteral("/package/") + entry.value(QStringLiteral("url")).toString()).toStdString();
        // The size arrives as a JSON number, read as a double and truncated to an integer.
        chunk.unpackedSize = std::int64_t(entry.value(QStringLiteral("unpackedsize")).toDouble());
        chunk.unpackedHash = QByteArray::fromHex(entry.value(QStringLiteral("unpackedhash")).toString().toLatin1());
        chunk.packed = entry.value(QStringLiteral("unpack")).toBool();
    }
    std::vector<int> descriptors;
    for (const QJsonValue& value : fileEntries) {
        const QJsonObject entry = value.toObject();
        const QString path = output + QLatin1Char('/') + entry.value(QStringLiteral("localfile")).toString();
        QDir().mkpath(QFileInfo(path).path());
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            fail(QStringLiteral("cannot create %1").arg(path));
        descriptors.push_back(fd);
        // A file's chunks are laid end to end in listed order: chunks of 100, 50 and 100 bytes
        // land at 0, 100 and 150; the indices point into the top-level chunk list.
        std::int64_t offset = 0;
        for (const QJsonValue& index : entry.value(QStringLiteral("chunks")).toArray()) {
            TChunkWork& chunk = chunks[std::size_t(index.toInt())];
            chunk.places.push_back({ fd, offset });
            offset += chunk.unpackedSize;
        }
    }

    // Workers take chunks one at a time from an atomic counter, so a large chunk doesn't hold up a
    // fixed share; each has its own buffers, inflater and digest context.
    std::atomic<std::size_t> next { 0 };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::vector<unsigned char> body;
            std::vector<unsigned char> plain;
            TInflater inflater(useZlib);
            EVP_MD_CTX* sha = EVP_MD_CTX_new();
            for (std::size_t i = next++; i < chunks.size(); i = next++)
                unpackChunk(chunks[i], body, plain, inflater, sha);
            EVP_MD_CTX_free(sha);
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    // Flushing starts only after every worker is joined, so each file is complete; files are
    // handed out by the same counter scheme.
    if (durable) {
        std::atomic<std::size_t> nextFile { 0 };
        std::vector<std::thread> flushers;
        for (int t = 0; t < threads; ++t)
            flushers.emplace_back([&] {
                for (std::size_t i = nextFile++; i < descriptors.size(); i = nextFile++)
                    if (::fsync(descriptors[i]) != 0)
                        fail(QStringLiteral("fsync failed"));
            });
        for (std::thread& flusher : flushers)
            flusher.join();
    }
    for (int fd : descriptors)
        ::close(fd);
    // Prints wall seconds, then the CPU seconds of the process, separated by a space.
    std::printf("%.3f %.3f\n", double(timer.nsecsElapsed()) / 1e9, cpuSeconds() - cpuBefore);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    // Returns the argument after a flag, or the fallback when the flag is absent or last; at > 0
    // keeps the program name at index 0 from matching.
    const auto value = [&](const QString& name, const QString& fallback = {}) {
        const qsizetype at = arguments.indexOf(name);
        return at > 0 && at + 1 < arguments.size() ? arguments[at + 1] : fallback;
    };
    const QString mode = arguments.value(1);
    // The seed defaults to 1 and is used by generate and modify.
    const std::uint64_t seed = value(QStringLiteral("--seed"), QStringLiteral("1")).toULongLong();
    if (mode == QLatin1String("generate") && !value(QStringLiteral("--output")).isEmpty())
        return generate(value(QStringLiteral("--output")), value(QStringLiteral("--size")).toLongLong(), seed);
    if (mode == QLatin1String("modify") && !value(QStringLiteral("--input")).isEmpty())
        return modify(value(QStringLiteral("--input")), value(QStringLiteral("--output")),
            value(QStringLiteral("--fraction"), QStringLiteral("0.008")).toDouble(), seed);
    // --fsync is a bare flag; --inflate selects zlib only for exactly "zlib", any other value
    // means libdeflate.
    if (mode == QLatin1String("unpack") && !value(QStringLiteral("--content")).isEmpty())
        return unpack(value(QStringLiteral("--content")), value(QStringLiteral("--output")),
            value(QStringLiteral("--threads"), QStringLiteral("8")).toInt(),
            arguments.contains(QStringLiteral("--fsync")),
            value(QStringLiteral("--inflate"), QStringLiteral("libdeflate")) == QLatin1String("zlib"));
    // Exit status 2 marks an unknown mode or a missing required folder, distinct from the 1 used
    // by fail.
    std::fprintf(stderr, "usage: see the comment at the top of bench/bench_install_reference.cpp\n");
    return 2;
}

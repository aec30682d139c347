// Decode speed of our ZPAQ decoder next to Debian's zpaq 7.15 extracting the same archive with one
// thread. Prints both speeds and their ratio (ours / zpaq) per compression method, with the work our
// decoder counted per byte. Then the bounds a hostile stream meets: the time a unit of work takes for
// the costliest shapes a stream can have, hence the worst CPU per unpacked MiB next to the costliest
// real method, and the peak RSS of 8 hostile chunks unpacked at once.
#include "packbuf/packbuf.h"
#include "packbuf/unpackmemory.h"
#include "packbuf/zpaqcodec.h"
#include "support/hostilezpaq.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

const char* const zpaqProgram = "/usr/bin/zpaq";

// About half text, half structured binary records, deterministic.
std::string sampleData(std::size_t size)
{
    static const char* const words[] = { "launcher", "chunk", "the", "of", "package", "download", "verify", "and",
        "Korvane", "Vedudi", "archive", "a", "segment", "block", "texture" };
    std::mt19937 random(11);
    std::string s;
    while (s.size() < size / 2) {
        s += words[random() % 15];
        s += (random() % 9 == 0) ? ".\n" : " ";
    }
    for (std::uint32_t i = 0; s.size() < size; ++i) {
        const std::uint32_t record[3] = { i * 12, std::uint32_t(random() % 5000), std::uint32_t(random()) };
        s.append(reinterpret_cast<const char*>(record), sizeof record - (i % 3));
    }
    s.resize(size);
    return s;
}

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool runZpaq(const QString& dir, const QStringList& arguments)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(zpaqProgram, arguments);
    return process.waitForFinished(600000) && process.exitCode() == 0;
}

long peakRssMiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Eight chunks of the given size, each this stream, unpacked at once through the unpack front as the
// download workers would.
void eightAtOnce(const char* label, std::size_t capacity, const std::string& stream)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            std::string out(capacity, '\0');
            std::size_t length = out.size();
            packbuf::unpackBuffer(packbuf::ECodecId::ZPAQ, stream.data(), stream.size(), out.data(), length);
        });
    for (std::thread& thread : threads)
        thread.join();
    const packbuf::TUnpackMemoryBudget& budget = packbuf::TUnpackMemoryBudget::process();
    std::printf("%-44s %8.2f s, peak RSS so far %5ld MiB, budget %llu MiB, peak share %llu MiB\n", label,
        seconds(start), peakRssMiB(), static_cast<unsigned long long>(budget.total() >> 20),
        static_cast<unsigned long long>(budget.peak() >> 20));
}

// A model of `count` components of one kind whose contexts change at random with every byte, coding
// random bytes: each component looks far away in its table for every bit or nibble.
std::string heavyModel(int kind, int count, int bits, std::size_t bytes)
{
    using korvane::test::zpaqBytes;
    std::string components;
    for (int i = 0; i < count; ++i) {
        if (kind == 3) // ICM
            components += zpaqBytes({ 3, bits });
        else if (kind == 8) // an ISSE chain on one ICM
            components += i == 0 ? zpaqBytes({ 3, bits }) : zpaqBytes({ 8, bits, i - 1 });
        else if (kind == 9) // SSEs on one CM
            components += i == 0 ? zpaqBytes({ 2, bits, 255 }) : zpaqBytes({ 9, bits, 0, 32, 255 });
        else if (kind == 7) // mixers of every component before them, on constants
            components += i < count / 2 ? zpaqBytes({ 1, 100 + i }) : zpaqBytes({ 7, bits, 0, count / 2, 24, 255 });
        else // CM
            components += zpaqBytes({ 2, bits, 255 });
    }
    // H[0 ... count-1] = successive steps of a hash of the bytes so far.
    const std::string hcomp
        = zpaqBytes({ 80, 15, 0, 28, 65, 151, 77, 130, 135, 13, 72, 112, 25, 67, 223, count, 47, 242, 65, 55, 0, 56 });
    const std::string sizes = zpaqBytes({ 8, 0, 0, 0 });
    std::mt19937 random(3);
    std::string data(1, '\0');
    for (std::size_t i = 0; i < bytes; ++i)
        data.push_back(char(random()));
    return korvane::test::zpaqModelledBlock(
        sizes, components, count, hcomp, korvane::test::zpaqCoded(sizes, components, count, hcomp, data));
}

// Nanoseconds one unit of work took in decoding stream, with at most maxWork units.
double nanosecondsPerUnit(const char* label, const std::string& stream, std::size_t capacity, std::int64_t maxWork)
{
    std::string out(capacity, '\0');
    packbuf::TZpaqLimits limits;
    limits.maxWork = maxWork;
    packbuf::TZpaqUsage usage;
    const auto start = std::chrono::steady_clock::now();
    packbuf::zpaqDecompress(stream.data(), stream.size(), out.data(), out.size(), limits, &usage);
    const double time = seconds(start);
    if (usage.work == 0) {
        std::printf("%-44s refused before any work\n", label);
        return 0;
    }
    const double perUnit = time * 1e9 / double(usage.work);
    std::printf("%-44s %12lld units %8.2f s %8.2f ns/unit\n", label, static_cast<long long>(usage.work), time, perUnit);
    std::fflush(stdout);
    return perUnit;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    using namespace korvane::test;

    // First, while the peak RSS is still that of the program alone.
    std::printf("8 hostile chunks at once (each claims all the table memory its size allows)\n");
    eightAtOnce("97-byte chunks, 30 blocks of 176 MiB tables", 97, zpaqTableBlocks(30, 22, 11));
    eightAtOnce("16 MiB chunks, 4 blocks of 512 MiB tables", std::size_t(16) << 20, zpaqTableBlocks(4, 24, 8));

    std::printf("\nwork of hostile shapes, each run until 2^28 units are spent\n");
    constexpr std::int64_t hostileWork = std::int64_t(1) << 28;
    double worst = 0;
    for (const unsigned hBits : { 14u, 16u, 17u, 18u, 20u, 24u }) {
        const std::string label = "stored pointer chase, H of 2^" + std::to_string(hBits) + " words";
        worst = std::max(worst, nanosecondsPerUnit(label.c_str(), zpaqPointerChase(hBits), 16, hostileWork));
    }
    worst = std::max(
        worst, nanosecondsPerUnit("blocks of 176 MiB tables", zpaqTableBlocks(100, 22, 11), 16, hostileWork));
    worst = std::max(worst,
        nanosecondsPerUnit("swallowed bytes, 256 steps each", zpaqSwallowedBytes(2000000, 64, 26), 16, hostileWork));
    const struct
    {
        const char* label;
        int kind, count, bits;
    } models[] = {
        { "60 ICMs of 4 MiB, random contexts", 3, 60, 16 },
        { "ICM and 59 ISSEs of 4 MiB, random contexts", 8, 60, 16 },
        { "60 CMs of 4 MiB, random contexts", 2, 60, 20 },
        { "CM and 59 SSEs of 4 MiB, random contexts", 9, 60, 15 },
        { "30 constants, 30 mixers of 30 inputs", 7, 60, 12 },
    };
    for (const auto& model : models)
        worst = std::max(worst,
            nanosecondsPerUnit(
                model.label, heavyModel(model.kind, model.count, model.bits, 60000), 4 << 20, hostileWork));
    const double worstPerMiB = worst * 1e-9 * double(packbuf::zpaqWorkFor(1 << 20, 0) - packbuf::zpaqWorkFor(0, 0));
    const double worstTiny = worst * 1e-9 * double(packbuf::zpaqWorkFor(97, 3000));
    std::printf("worst CPU per unpacked MiB %.1f s; for a 97-byte chunk of 3 KB %.2f s\n\n", worstPerMiB, worstTiny);

    if (!QFile::exists(zpaqProgram)) {
        std::printf("zpaq is not installed; nothing to compare with\n");
        return 0;
    }
    const std::size_t size = 1 << 20;
    const std::string data = sampleData(size);
    QTemporaryDir dir;
    QFile input(dir.filePath("input"));
    if (!input.open(QIODevice::WriteOnly) || input.write(data.data(), qint64(data.size())) != qint64(data.size()))
        return 1;
    input.close();

    std::printf("%-28s %10s %12s %12s %7s %8s\n", "method", "archive", "zpaq MB/s", "ours MB/s", "ratio", "units/B");
    double costliest = 0; // our seconds per MiB of the slowest method
    // Every journaling method, then streaming ones with the LZ77 and BWT post-processors and pure CM.
    for (const char* method : { "1", "2", "3", "4", "5", "s4,1,4,0,3,24", "s4,2,4,0,3,24c0,0,511", "s4,3ci1",
             "s4,0c0.0.255i1,2,3,4,6amst" }) {
        const QString archive = QString("m%1.zpaq").arg(method).replace(',', '_');
        if (!runZpaq(dir.path(), { "a", archive, "input", "-method", method, "-threads", "1" }))
            return 1;
        QFile file(dir.filePath(archive));
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray packed = file.readAll();

        double zpaqTime = 1e9, ourTime = 1e9;
        std::vector<char> out(2 * size);
        packbuf::TZpaqUsage usage;
        for (int round = 0; round < 3; ++round) {
            QDir(dir.filePath("out")).removeRecursively();
            auto start = std::chrono::steady_clock::now();
            if (!runZpaq(dir.path(), { "x", archive, "-to", "out", "-threads", "1" }))
                return 1;
            zpaqTime = std::min(zpaqTime, seconds(start));
            start = std::chrono::steady_clock::now();
            if (!packbuf::zpaqDecompress(
                    packed.constData(), std::size_t(packed.size()), out.data(), out.size(), {}, &usage))
                return 1;
            ourTime = std::min(ourTime, seconds(start));
        }
        const double mb = double(size) / (1 << 20);
        costliest = std::max(costliest, ourTime / mb);
        std::printf("%-28s %10lld %12.2f %12.2f %6.2fx %8.0f\n", method, qlonglong(packed.size()), mb / zpaqTime,
            mb / ourTime, zpaqTime / ourTime, double(usage.work) / double(size));
    }
    std::string own;
    packbuf::zpaqCompress(data.data(), data.size(), own);
    std::vector<char> out(size);
    packbuf::TZpaqUsage usage;
    packbuf::zpaqDecompress(own.data(), own.size(), out.data(), out.size(), {}, &usage);
    std::printf("%-28s %10zu %12s %12s %7s %8.0f\n", "our own encoder", own.size(), "", "", "",
        double(usage.work) / double(size));
    std::printf("\nworst hostile CPU per MiB %.1f s, %.1f times the costliest method here (%.2f s per MiB)\n",
        worstPerMiB, worstPerMiB / costliest, costliest);
    return 0;
}

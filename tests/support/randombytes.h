#pragma once

#include <QByteArray>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace korvane::test {

// Incompressible bytes, every one of them set, the same for the same seed.
inline QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    const qsizetype words = size / 4;
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), words);
    const quint32 tail = generator.generate();
    std::memcpy(bytes.data() + words * 4, &tail, size_t(size - words * 4));
    return bytes;
}

// Incompressible bytes from a xorshift generator: fast enough for hundreds of MiB, the same for the
// same seed.
inline QByteArray xorshiftBytes(qsizetype size, std::uint64_t seed)
{
    QByteArray data(size, Qt::Uninitialized);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (qsizetype i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(data.data() + i, &x, size_t(std::min<qsizetype>(8, size - i)));
    }
    return data;
}

} // namespace korvane::test

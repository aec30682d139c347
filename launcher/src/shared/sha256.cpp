/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, either incrementally on one context
 * (addData, then result) or in a single call for a buffer or a file. The context is initialised at
 * construction and again after each result, so one object can hash several inputs one after
 * another. Library failures throw, while a file that cannot be opened or read gives an empty
 * array.
 */
#include "shared/sha256.h"

#include <QFile>

#include <openssl/evp.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace shared {

namespace {
constexpr qint64 fileBlockSize = 4 * 1024 * 1024;

// Fetched once: the digest that EVP_sha256() names is looked up among the providers again at every start,
// under the library's locks, which the workers hashing small chunks at once contend for.
const EVP_MD* sha256Method()
{
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // When the fetch failed, the built-in method stands in; a failed fetch is not retried, because
    // the static keeps its null.
    return fetched ? fetched : EVP_sha256();
}
} // namespace

TSha256::TSha256()
    : context(EVP_MD_CTX_new())
{
    if (!context)
        throw std::bad_alloc();
    reset();
}

TSha256::~TSha256()
{
    EVP_MD_CTX_free(context);
}

void TSha256::reset()
{
    if (EVP_DigestInit_ex(context, sha256Method(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

void TSha256::addData(const void* data, std::size_t length)
{
    // A zero length skips the library call, so data is not touched then.
    if (length > 0 && EVP_DigestUpdate(context, data, length) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

QByteArray TSha256::result()
{
    QByteArray digest(digestLength, Qt::Uninitialized);
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(context, reinterpret_cast<unsigned char*>(digest.data()), &written) != 1
        || written != unsigned(digestLength))
        throw std::runtime_error("SHA-256 final step failed");
    // Re-initialising here lets the next addData start a new digest without an explicit reset.
    reset();
    return digest;
}

QByteArray TSha256::hash(const void* data, std::size_t length)
{
    QByteArray digest(digestLength, Qt::Uninitialized);
    unsigned int written = 0;
    if (EVP_Digest(data, length, reinterpret_cast<unsigned char*>(digest.data()), &written, sha256Method(), nullptr)
            != 1
        || written != unsigned(digestLength))
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

QByteArray TSha256::hashFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // One 4 MiB buffer on the heap is reused for each read; a 10 MiB file takes reads of 4, 4 and
    // 2 MiB, and then a read of 0 ends the loop.
    const std::unique_ptr<char[]> block(new char[fileBlockSize]);
    TSha256 sha;
    for (;;) {
        const qint64 count = file.read(block.get(), fileBlockSize);
        if (count < 0)
            return {};
        if (count == 0)
            break;
        sha.addData(block.get(), std::size_t(count));
    }
    return sha.result();
}

} // namespace shared

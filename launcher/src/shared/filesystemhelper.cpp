#include "shared/filesystemhelper.h"

#include "shared/readonlymemoryblob.h"

#include <QBuffer>
#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>
#include <QSettings>
#include <QTextStream>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shared {

namespace {

// Owns one descriptor.
class TDescriptor
{
public:
    explicit TDescriptor(int descriptor = -1)
        : fd(descriptor)
    { }
    ~TDescriptor() { reset(); }
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;
    TDescriptor(TDescriptor&& other) noexcept
        : fd(std::exchange(other.fd, -1))
    { }
    TDescriptor& operator=(TDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }
    bool isValid() const { return fd >= 0; }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd;
};

[[noreturn]] void throwSystemError(const QString& text, int error)
{
    throw std::runtime_error(
        QStringLiteral("%1: %2").arg(text, QString::fromLocal8Bit(std::strerror(error))).toStdString());
}

[[noreturn]] void throwFolderNotMade(const QString& path)
{
    throw std::runtime_error(
        QStringLiteral("Failed to create folder: '%1'.").arg(QDir::toNativeSeparators(path)).toStdString());
}

// The components of path below the folder; refuses a path that is not inside it.
QStringList componentsBelow(const QDir& folder, const QString& path)
{
    const QString base = QDir::cleanPath(folder.absolutePath());
    const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(path));
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    if (!cleaned.startsWith(prefix, Qt::CaseSensitive) || cleaned.size() == prefix.size())
        throw std::runtime_error(
            QStringLiteral("Refused path '%1': it is not inside the folder '%2'.").arg(path, base).toStdString());
    return cleaned.mid(prefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

enum class EWalk {
    Create, // links are replaced by real folders, missing folders are made
    RemoveLinks, // links are removed, the walk stops at the first missing folder
    Inspect // the walk stops at a link or a missing folder
};

// The result of a walk: the descriptor of the folder that holds the last component, when reached.
struct TWalk
{
    TDescriptor parent;
    bool linkRemoved = false;
};

// Removes the link name inside the folder dir; the folder path is only for the messages.
void removeLink(int dir, const QByteArray& name, const QString& where)
{
    if (::unlinkat(dir, name.constData(), 0) != 0 && errno != ENOENT)
        throwSystemError(QStringLiteral("Failed to remove the link '%1'").arg(where), errno);
    qWarning() << "Removed the symbolic link" << where << "inside an installation folder";
}

// Removes what stands inside dir under name where a folder is to be made (a file of an older version, say),
// then makes the folder; the path is only for the messages.
void replaceByFolder(int dir, const QByteArray& name, const QString& where)
{
    if (::unlinkat(dir, name.constData(), 0) != 0 && errno != ENOENT)
        throwSystemError(QStringLiteral("Failed to remove '%1', where a folder belongs").arg(where), errno);
    qWarning() << "Removed" << where << "inside an installation folder: a folder belongs there";
    if (::mkdirat(dir, name.constData(), 0777) != 0 && errno != EEXIST)
        throwFolderNotMade(where);
}

// One step of a walk: the folder part inside dir, opened without following a link; reached is its path, for
// the messages. Invalid when the walk ends there: part is missing or no folder (unless how creates), or a
// link that how only inspects. A link is removed otherwise, and linkRemoved set.
TDescriptor stepBelow(int dir, const QString& part, const QString& reached, EWalk how, bool& linkRemoved)
{
    const QByteArray name = QFile::encodeName(part);
    const auto openFolder
        = [&] { return TDescriptor(::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); };
    // A real folder opens at once; only what does not (missing, a link, a file) is looked at.
    TDescriptor next = openFolder();
    if (next.isValid())
        return next;
    struct stat info;
    bool exists = ::fstatat(dir, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        throwSystemError(QStringLiteral("Failed to look at '%1'").arg(reached), errno);
    if (exists && S_ISLNK(info.st_mode)) {
        if (how == EWalk::Inspect)
            return TDescriptor();
        removeLink(dir, name, reached);
        linkRemoved = true;
        exists = false;
    }
    if (!exists) {
        if (how != EWalk::Create)
            return TDescriptor();
        if (::mkdirat(dir, name.constData(), 0777) != 0 && errno != EEXIST)
            throwFolderNotMade(reached);
    } else if (!S_ISDIR(info.st_mode)) {
        if (how != EWalk::Create)
            return TDescriptor();
        replaceByFolder(dir, name, reached);
    }
    // A link planted since the look above is refused here rather than followed.
    next = openFolder();
    if (!next.isValid())
        throwSystemError(QStringLiteral("Failed to open folder '%1'").arg(reached), errno);
    return next;
}

// Walks from the folder down to the folder that holds path's last component, never following a link.
TWalk walkBelow(const QDir& folder, const QString& path, EWalk how)
{
    const QStringList parts = componentsBelow(folder, path);
    const QString base = QDir::cleanPath(folder.absolutePath());
    TWalk walk;
    const QByteArray encodedBase = QFile::encodeName(base);
    TDescriptor dir(::open(encodedBase.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Made only when it cannot be opened: every file written below the folder walks from it.
    if (!dir.isValid() && how == EWalk::Create) {
        if (!QDir().mkpath(base))
            throwFolderNotMade(base);
        dir = TDescriptor(::open(encodedBase.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!dir.isValid()) {
        if (how != EWalk::Create && errno == ENOENT)
            return walk;
        throwSystemError(QStringLiteral("Failed to open folder '%1'").arg(base), errno);
    }
    QString reached = base;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        reached += QLatin1Char('/') + parts[i];
        TDescriptor next = stepBelow(dir.get(), parts[i], reached, how, walk.linkRemoved);
        if (!next.isValid())
            return walk;
        dir = std::move(next);
    }
    walk.parent = std::move(dir);
    return walk;
}

// Removes name inside dir and, for a folder, everything in it; links are removed, never followed.
// Only the failure to remove a file or link at the top is reported.
bool removeTree(int dir, const QByteArray& name)
{
    struct stat info;
    if (::fstatat(dir, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(dir, name.constData(), 0) == 0 || errno == ENOENT;
    const int inner = ::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner >= 0) {
        if (DIR* listing = ::fdopendir(inner)) {
            QList<QByteArray> entries;
            while (const dirent* entry = ::readdir(listing)) {
                const QByteArray entryName(entry->d_name);
                if (entryName != "." && entryName != "..")
                    entries.append(entryName);
            }
            for (const QByteArray& entryName : entries)
                removeTree(::dirfd(listing), entryName);
            ::closedir(listing); // closes inner
        } else {
            ::close(inner);
        }
    }
    ::unlinkat(dir, name.constData(), AT_REMOVEDIR);
    return true;
}

// True when another program holds the file, as a game that plays holds its client, libraries and data:
// it runs the file, maps it or has it open. fd is the file, opened for reading only. The system grants a
// write lease only to a file's one holder, so one is asked for and given back at once; a program that
// opens the file in that moment is told to us by SIGURG, which is ignored, where SIGIO would end the
// launcher. Without leases (a file of another owner, a network drive) a program that runs is still
// found: the system lets no one write it.
bool isHeldElsewhere(int fd, int dir, const QByteArray& name)
{
    if (::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    if (errno == EAGAIN)
        return true;
    const int writer = ::openat(dir, name.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0)
        ::close(writer);
    return writer < 0 && errno == ETXTBSY;
}

// A read-only file (copied from a disc, or marked so by the player or another program) is the launcher's
// to change all the same, as a file written whole replaces it: its folder is the launcher's. fd is the
// file, opened for reading, at name in dir. False when its permissions keep us from writing it and it
// is not ours to make writable.
bool makeWritable(int fd, const struct stat& info, int dir, const QByteArray& name, const QString& path)
{
    if (::faccessat(dir, name.constData(), W_OK, AT_EACCESS) == 0 || errno != EACCES)
        return true;
    if (info.st_uid != ::geteuid() || ::fchmod(fd, (info.st_mode & 07777) | S_IWUSR) != 0)
        return false;
    qInfo() << "Made" << path << "writable to change it";
    return true;
}

// Adds the owner's write permission to the folder at fd and to every folder below it that is ours and
// lacks it, without following links; the number of folders changed.
int makeTreeWritable(int fd)
{
    int changed = 0;
    struct stat info;
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & S_IWUSR) == 0
        && ::fchmod(fd, (info.st_mode & 07777) | S_IWUSR) == 0)
        ++changed;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* const listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (listing == nullptr) {
        if (copy >= 0)
            ::close(copy);
        return changed;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if ((entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) || std::strcmp(entry->d_name, ".") == 0
            || std::strcmp(entry->d_name, "..") == 0)
            continue;
        const TDescriptor inner(
            ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (inner.isValid())
            changed += makeTreeWritable(inner.get());
    }
    ::closedir(listing); // closes copy
    return changed;
}

// Copies the file (fd, opened for reading, at name in dir) beside itself and renames the copy, ours and
// writable, over it; failures throw.
void replaceByOwnCopy(int fd, const struct stat& info, int dir, const QByteArray& name, const QString& path)
{
    // One name for the copy, so an interrupted copy is replaced by the next rather than left to pile up.
    const QByteArray copyName = "." + name + ".own-copy";
    const QString copyPath = QFileInfo(QDir::cleanPath(path)).path() + QLatin1Char('/') + QFile::decodeName(copyName);
    if (::unlinkat(dir, copyName.constData(), 0) != 0 && errno != ENOENT)
        throwSystemError(QStringLiteral("Failed to remove '%1'").arg(copyPath), errno);
    TDescriptor copy(::openat(dir, copyName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy.isValid())
        throwSystemError(QStringLiteral("Failed to create '%1'").arg(copyPath), errno);
    const auto fail = [&](const QString& text) {
        const int error = errno;
        ::unlinkat(dir, copyName.constData(), 0);
        throwSystemError(text, error);
    };
    std::vector<char> block(std::size_t(1) << 20);
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail(QStringLiteral("Failed to read '%1'").arg(path));
        if (got == 0)
            break;
        for (ssize_t written = 0; written < got;) {
            const ssize_t count = ::write(copy.get(), block.data() + written, std::size_t(got - written));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                fail(QStringLiteral("Failed to write '%1'").arg(copyPath));
            written += count;
        }
    }
    // Whatever the file allowed, the copy is about to be changed.
    if (::fchmod(copy.get(), (info.st_mode & 07777) | S_IWUSR) != 0)
        fail(QStringLiteral("Failed to set the permissions of '%1'").arg(copyPath));
    if (::renameat(dir, copyName.constData(), dir, name.constData()) != 0)
        fail(QStringLiteral("Failed to replace '%1' by its own copy").arg(path));
}

} // namespace

void throwFileError(const QFileDevice& file, const QString& text)
{
    throwFileError(file.fileName(), text);
}

void throwFileError(const QString& path, const QString& text)
{
    throw std::runtime_error(QStringLiteral("I/O error on file '%1': %2").arg(path, text).toStdString());
}

void checkFileError(const QFileDevice& file)
{
    if (file.error() != QFileDevice::NoError)
        throwFileError(file, file.errorString());
}

void checkFileError(const QFileDevice& file, const QString& path)
{
    if (file.error() != QFileDevice::NoError)
        throwFileError(path, file.errorString());
}

bool openRegularFile(const QString& path, QFile& file, QIODeviceBase::OpenMode mode, QString* errorText)
{
    const auto fail = [errorText](const QString& reason) {
        if (errorText)
            *errorText = reason;
        return false;
    };
    const bool writing = mode.testFlag(QIODeviceBase::WriteOnly);
    int flags = O_NONBLOCK | O_CLOEXEC | (writing ? O_WRONLY | O_CREAT : O_RDONLY);
    if (mode.testFlag(QIODeviceBase::Append))
        flags |= O_APPEND;
    const int descriptor = ::open(QFile::encodeName(path).constData(), flags, 0666);
    if (descriptor < 0) {
        // What a named pipe without a reader fails with when opened to write.
        return fail(
            errno == ENXIO ? QStringLiteral("not a regular file") : QString::fromLocal8Bit(std::strerror(errno)));
    }
    struct stat info;
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return fail(QStringLiteral("not a regular file"));
    }
    // Truncated only now that it is known to be a regular file.
    if (writing && mode.testFlag(QIODeviceBase::Truncate) && ::ftruncate(descriptor, 0) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        ::close(descriptor);
        return fail(reason);
    }
    const QIODeviceBase::OpenMode openMode = writing ? mode & ~QIODeviceBase::Truncate : mode | QIODeviceBase::ReadOnly;
    if (!file.open(descriptor, openMode, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return fail(file.errorString());
    }
    return true;
}

TJsonObjectFile readJsonObjectFile(const QString& path)
{
    TJsonObjectFile result;
    QFile file;
    if (!openRegularFile(path, file, QIODevice::Text, &result.errorText)) {
        result.failure = TJsonObjectFile::NotOpened;
        return result;
    }
    const QByteArray content = file.readAll();
    file.close();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (error.error != QJsonParseError::NoError) {
        result.failure = TJsonObjectFile::NotParsed;
        result.errorText = error.errorString();
    } else if (!document.isObject()) {
        result.failure = TJsonObjectFile::NotAnObject;
    } else {
        result.object = document.object();
    }
    return result;
}

void addPermissions(QFileDevice& file, QFileDevice::Permissions permissions)
{
    struct stat info;
    const int fd = file.handle();
    if (fd < 0 || ::fstat(fd, &info) != 0)
        throwFileError(file, QStringLiteral("couldn't read the permissions"));
    mode_t mode = info.st_mode & 07777;
    const std::pair<QFileDevice::Permission, mode_t> bits[] = { { QFileDevice::ReadOwner, S_IRUSR },
        { QFileDevice::WriteOwner, S_IWUSR }, { QFileDevice::ExeOwner, S_IXUSR }, { QFileDevice::ReadUser, S_IRUSR },
        { QFileDevice::WriteUser, S_IWUSR }, { QFileDevice::ExeUser, S_IXUSR }, { QFileDevice::ReadGroup, S_IRGRP },
        { QFileDevice::WriteGroup, S_IWGRP }, { QFileDevice::ExeGroup, S_IXGRP }, { QFileDevice::ReadOther, S_IROTH },
        { QFileDevice::WriteOther, S_IWOTH }, { QFileDevice::ExeOther, S_IXOTH } };
    for (const auto& [permission, bit] : bits) {
        if (permissions.testFlag(permission))
            mode |= bit;
    }
    if (::fchmod(fd, mode) != 0)
        throwFileError(file, QStringLiteral("couldn't change the permissions"));
}

std::shared_ptr<TReadOnlyMemoryBlob> TFileSystemHelper::openReadOnlyMemoryBlob(const QString& path)
{
    static const QString compressedSuffix = QStringLiteral(".lzma");
    if (fileExists(path)) {
        if (path.endsWith(compressedSuffix))
            return std::make_shared<TLZMACompressedReadOnlyMemoryBlob>(path);
        return std::make_shared<TReadOnlyMemoryBlob>(path);
    }
    if (fileExists(path + compressedSuffix))
        return std::make_shared<TLZMACompressedReadOnlyMemoryBlob>(path + compressedSuffix);
    // Throws "File does not exist".
    return std::make_shared<TReadOnlyMemoryBlob>(path);
}

QByteArray TFileSystemHelper::readFile(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    checkFileError(file);
    const QByteArray data = file.readAll();
    checkFileError(file);
    file.close();
    checkFileError(file);
    return data;
}

QByteArray TFileSystemHelper::readFileIfOpenable(const QString& path)
{
    QFile file;
    if (!openRegularFile(path, file))
        return {};
    const QByteArray data = file.readAll();
    checkFileError(file, path);
    file.close();
    checkFileError(file, path);
    return data;
}

bool TFileSystemHelper::fileHoldsIfOpenable(const QString& path, const QByteArray& expected)
{
    QFile file;
    if (!openRegularFile(path, file))
        return expected.isEmpty();
    QByteArray block(std::clamp<qsizetype>(expected.size(), 64 << 10, 1 << 20), Qt::Uninitialized);
    qint64 compared = 0;
    for (;;) {
        const qint64 got = file.read(block.data(), block.size());
        checkFileError(file, path);
        if (got <= 0)
            break;
        if (got > expected.size() - compared
            || memcmp(block.constData(), expected.constData() + compared, size_t(got)) != 0)
            return false;
        compared += got;
    }
    return compared == expected.size();
}

void TFileSystemHelper::writeFile(const QString& path, const QByteArray& data)
{
    // The save file refuses to replace a read-only file: ours is made writable, another user's is first
    // replaced by a copy, which is ours.
    const QFileInfo target(path);
    const TDescriptor folder(::open(QFile::encodeName(target.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const QByteArray name = QFile::encodeName(target.fileName());
    const TDescriptor existing(folder.isValid()
            ? ::openat(folder.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
            : -1);
    struct stat info;
    if (existing.isValid() && ::fstat(existing.get(), &info) == 0 && S_ISREG(info.st_mode)
        && !makeWritable(existing.get(), info, folder.get(), name, path))
        replaceByOwnCopy(existing.get(), info, folder.get(), name, path);
    // Written beside the target and renamed over it on commit: a kill mid-write keeps the old file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throwFileError(file, QStringLiteral("Could not open file."));
    checkFileError(file);
    const qint64 written = file.write(data);
    checkFileError(file);
    if (written < data.size())
        throwFileError(file, QStringLiteral("Could not write all data to disk."));
    // Flushed here, since the commit ignores a failed flush: content the disk may have lost never replaces
    // the file, and a marker that says a package is complete is written only once it is on the disk.
    if (!file.flush() || ::fsync(file.handle()) != 0) {
        const int error = errno;
        file.cancelWriting();
        throwFileError(file, QString::fromLocal8Bit(std::strerror(error)));
    }
    if (!file.commit())
        throwFileError(file, file.errorString());
    removeLeftWrites(path);
}

void TFileSystemHelper::removeLeftWrites(const QString& path)
{
    // A write killed before its rename leaves its content beside the file, named as the save file names
    // it: the file's name, a dot and six letters or digits.
    const QFileInfo target(path);
    const QString prefix = target.fileName() + QLatin1Char('.');
    const auto leftByAWrite = [&prefix](const QString& name) {
        if (name.size() != prefix.size() + 6 || !name.startsWith(prefix))
            return false;
        return std::all_of(name.cbegin() + prefix.size(), name.cend(),
            [](QChar c) { return c.isDigit() || (c.unicode() < 128 && c.isLetter()); });
    };
    const QDir folder = target.absoluteDir();
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (leftByAWrite(name))
            QFile::remove(folder.filePath(name));
    }
}

void TFileSystemHelper::writeTextFile(const QString& path, const QString& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        throwFileError(file, QStringLiteral("Could not open file."));
    QTextStream stream(&file);
    stream << text;
}

void TFileSystemHelper::appendTextFile(const QString& path, const QString& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        throwFileError(file, QStringLiteral("Could not open file."));
    QTextStream stream(&file);
    stream << text;
}

void TFileSystemHelper::deleteFile(const QString& path)
{
    if (!QFile::remove(path))
        throw std::runtime_error(("Failed to delete file " + path).toStdString());
}

void TFileSystemHelper::copyFile(const QString& source, const QString& target)
{
    QFile::copy(source, target);
}

QDir TFileSystemHelper::createFolder(const QString& path)
{
    QDir folder(path);
    if (!folder.exists() && !folder.mkpath(QStringLiteral(".")))
        throwFolderNotMade(folder.path());
    folder.refresh();
    return folder;
}

QString TFileSystemHelper::pathInsideFolder(const QDir& folder, const QString& relative)
{
    // Names come from downloaded documents: one that climbs out of the folder or names an absolute
    // path must never reach the disk.
    const QString base = QDir::cleanPath(folder.absolutePath());
    if (QDir::isAbsolutePath(relative))
        throw std::runtime_error(
            QStringLiteral("Refused absolute path '%1' inside folder '%2'.").arg(relative, base).toStdString());
    const QString candidate = QDir::cleanPath(joinPath({ base, relative }));
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    if (candidate != base && !candidate.startsWith(prefix, Qt::CaseSensitive))
        throw std::runtime_error(
            QStringLiteral("Refused path '%1': it leaves the folder '%2'.").arg(relative, base).toStdString());
    return candidate;
}

void TFileSystemHelper::forEachFile(const QString& folder, const std::function<void(const TLocalFileInfo&)>& callback)
{
    if (!callback)
        throw std::invalid_argument("forEachFile needs a callback");
    for (const TLocalFileInfo& info : listFiles(folder))
        callback(info);
}

std::vector<TLocalFileInfo> TFileSystemHelper::listFiles(const QString& folder)
{
    std::vector<TLocalFileInfo> result;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    result.reserve(entries.size());
    for (const QFileInfo& entry : entries)
        result.emplace_back(entry.absoluteFilePath(), entry.size());
    return result;
}

bool TFileSystemHelper::fileExists(const QString& path)
{
    return QFileInfo::exists(path);
}

bool TFileSystemHelper::directoryExists(const QString& path)
{
    return QFileInfo(path).isDir();
}

QString TFileSystemHelper::joinPath(const QStringList& parts)
{
    QString result;
    for (const QString& part : parts)
        result += QLatin1Char('/') + part;
    if (!result.isEmpty())
        result.remove(0, 1);
    return QDir::toNativeSeparators(result);
}

QDir TFileSystemHelper::openOrCreateSubdirectory(const QString& parent, const QString& name)
{
    if (!directoryExists(parent))
        throw std::runtime_error("Directory doesn't exist");
    QDir folder(parent);
    if (folder.cd(name))
        return folder;
    if (folder.mkdir(name) && folder.cd(name))
        return folder;
    throw std::runtime_error("Failed to create subdirectory.");
}

std::shared_ptr<QSettings> TFileSystemHelper::openSettings(const QString& path)
{
    return std::make_shared<QSettings>(path, QSettings::IniFormat);
}

QJsonDocument TFileSystemHelper::readJsonFileAsQJsonDocument(const QString& path, bool& parseFailed) const
{
    // The facade has no state, so reading through the non-const slot changes nothing.
    const QByteArray data = const_cast<TFileSystemHelper*>(this)->readFileIfOpenable(path);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (!data.isEmpty() && error.error != QJsonParseError::NoError) {
        qWarning() << "Json parse error in file" << path << ": " << error.errorString() << "at offset" << error.offset;
        parseFailed = true;
        return {};
    }
    parseFailed = false;
    return document;
}

std::shared_ptr<QImage> TFileSystemHelper::readImage(const QString& path, const char* format)
{
    const QByteArray data = readFileIfOpenable(path);
    if (data.isEmpty())
        return nullptr;
    auto image = std::make_shared<QImage>();
    if (!image->loadFromData(data, format))
        return nullptr;
    return image;
}

void TFileSystemHelper::writeImage(const QImage& image, const QString& path, const char* format)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    writeFile(path, buffer.data());
}

void TFileSystemHelper::openFileBelow(
    const QDir& folder, const QString& path, QFile& file, QIODeviceBase::OpenMode mode)
{
    if (file.fileName().isEmpty())
        file.setFileName(path);
    TWalk walk = walkBelow(folder, path, EWalk::Create);
    const QByteArray name = QFile::encodeName(QFileInfo(QDir::cleanPath(path)).fileName());
    const int access = mode.testFlag(QIODeviceBase::ReadOnly) ? O_RDWR : O_WRONLY;
    // Made, or found, through the folder reached without links; the file object then opens it by name
    // and must find the very same file there, else a link was planted meanwhile.
    const auto openName = [&] {
        return TDescriptor(
            ::openat(walk.parent.get(), name.constData(), access | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    };
    TDescriptor made = openName();
    // Refused for a link at the name alone: the link goes, and a real file takes its place.
    if (!made.isValid() && errno == ELOOP) {
        removeLink(walk.parent.get(), name, path);
        made = openName();
    }
    if (!made.isValid())
        throwFileError(file, QString::fromLocal8Bit(std::strerror(errno)));
    // Never truncated by name: the file object truncates a file opened for writing alone at once, before
    // it is known to be the one made above. Such a file is opened for reading too, and truncated below.
    QIODeviceBase::OpenMode byName = mode & ~QIODeviceBase::Truncate;
    const QIODeviceBase::OpenMode kind
        = byName & (QIODeviceBase::ReadWrite | QIODeviceBase::Append | QIODeviceBase::NewOnly);
    if (kind == QIODeviceBase::WriteOnly)
        byName |= QIODeviceBase::ReadOnly;
    if (!file.open(byName))
        throwFileError(file, file.errorString());
    struct stat expected;
    struct stat opened;
    if (::fstat(made.get(), &expected) != 0 || ::fstat(file.handle(), &opened) != 0 || expected.st_dev != opened.st_dev
        || expected.st_ino != opened.st_ino) {
        file.close();
        throwFileError(file, QStringLiteral("the path changed while it was opened"));
    }
    if (mode.testFlag(QIODeviceBase::Truncate) && !file.resize(0)) {
        file.close();
        throwFileError(file, file.errorString());
    }
}

void TFileSystemHelper::createFolderBelow(const QDir& folder, const QString& path)
{
    if (QDir::cleanPath(path) == QDir::cleanPath(folder.absolutePath())) {
        if (!QDir().mkpath(path))
            throwFolderNotMade(path);
        return;
    }
    TWalk walk = walkBelow(folder, path, EWalk::Create);
    const QByteArray name = QFile::encodeName(QFileInfo(QDir::cleanPath(path)).fileName());
    struct stat info;
    bool exists = ::fstatat(walk.parent.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(info.st_mode)) {
        removeLink(walk.parent.get(), name, path);
        exists = false;
    }
    if (exists && !S_ISDIR(info.st_mode))
        replaceByFolder(walk.parent.get(), name, path);
    else if (!exists && ::mkdirat(walk.parent.get(), name.constData(), 0777) != 0 && errno != EEXIST)
        throwFolderNotMade(path);
}

bool TFileSystemHelper::removeLinksBelow(const QDir& folder, const QString& path)
{
    TWalk walk = walkBelow(folder, path, EWalk::RemoveLinks);
    if (!walk.parent.isValid())
        return walk.linkRemoved;
    const QByteArray name = QFile::encodeName(QFileInfo(QDir::cleanPath(path)).fileName());
    struct stat info;
    if (::fstatat(walk.parent.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        removeLink(walk.parent.get(), name, path);
        return true;
    }
    return walk.linkRemoved;
}

TFileSystemHelper::TLookBelow TFileSystemHelper::removeLinksAndLook(const QDir& folder, const QStringList& paths)
{
    TLookBelow look;
    look.found.reserve(std::size_t(paths.size()));
    try {
        const QString base = QDir::cleanPath(folder.absolutePath());
        const TDescriptor baseFolder(::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!baseFolder.isValid() && errno != ENOENT)
            throwSystemError(QStringLiteral("Failed to open folder '%1'").arg(base), errno);
        // The folders of the path before, below the base and open: the next path goes on from the deepest
        // one the two share. missing: the name in the deepest of them that was no folder to walk into.
        QStringList names;
        std::vector<TDescriptor> folders;
        QString missing;
        const auto lookAt = [&](const QString& path) {
            TFoundBelow found;
            const QStringList parts = componentsBelow(folder, path);
            if (!baseFolder.isValid())
                return found; // nothing below a missing folder
            qsizetype shared = 0;
            while (shared < names.size() && shared + 1 < parts.size() && names[shared] == parts[shared])
                ++shared;
            if (shared == names.size() && shared + 1 < parts.size() && parts[shared] == missing)
                return found; // below the name that was no folder for the path before
            names.resize(shared);
            folders.resize(std::size_t(shared));
            missing.clear();
            QString reached = base;
            for (qsizetype i = 0; i < shared; ++i)
                reached += QLatin1Char('/') + parts[i];
            for (qsizetype i = shared; i + 1 < parts.size(); ++i) {
                reached += QLatin1Char('/') + parts[i];
                bool linkRemoved = false;
                TDescriptor next = stepBelow(folders.empty() ? baseFolder.get() : folders.back().get(), parts[i],
                    reached, EWalk::RemoveLinks, linkRemoved);
                if (!next.isValid()) {
                    missing = parts[i];
                    return found;
                }
                names.push_back(parts[i]);
                folders.push_back(std::move(next));
            }
            const int dir = folders.empty() ? baseFolder.get() : folders.back().get();
            const QByteArray name = QFile::encodeName(parts.back());
            struct stat info;
            if (::fstatat(dir, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                return found;
            if (S_ISLNK(info.st_mode)) {
                removeLink(dir, name, path);
                return found;
            }
            found.exists = true;
            found.isFile = S_ISREG(info.st_mode);
            found.size = info.st_size;
            return found;
        };
        for (const QString& path : paths)
            look.found.push_back(lookAt(path));
    } catch (...) {
        look.failure = std::current_exception();
    }
    return look;
}

bool TFileSystemHelper::reachableWithoutLinks(const QDir& folder, const QString& path)
{
    return walkBelow(folder, path, EWalk::Inspect).parent.isValid();
}

void TFileSystemHelper::removeBelow(const QDir& folder, const QString& path)
{
    TWalk walk = walkBelow(folder, path, EWalk::Inspect);
    if (!walk.parent.isValid())
        return;
    const QByteArray name = QFile::encodeName(QFileInfo(QDir::cleanPath(path)).fileName());
    if (!removeTree(walk.parent.get(), name))
        throw std::runtime_error(("Failed to delete file " + path).toStdString());
}

void TFileSystemHelper::makeFoldersWritable(const QDir& folder)
{
    const TDescriptor root(
        ::open(QFile::encodeName(folder.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.isValid())
        return;
    if (const int changed = makeTreeWritable(root.get()); changed > 0)
        qInfo() << "Made" << changed << "read-only folders of" << folder.absolutePath() << "writable";
}

bool TFileSystemHelper::separateBeforeChange(const QDir& folder, const QString& path)
{
    TWalk walk = walkBelow(folder, path, EWalk::Inspect);
    if (!walk.parent.isValid())
        return false;
    const int dir = walk.parent.get();
    const QByteArray name = QFile::encodeName(QFileInfo(QDir::cleanPath(path)).fileName());
    const TDescriptor source(::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!source.isValid() || ::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const char* reason = info.st_nlink > 1         ? "other hard links of it stay as they were"
        : isHeldElsewhere(source.get(), dir, name) ? "the program that holds it keeps what it holds"
                                                   : nullptr;
    if (reason == nullptr && !makeWritable(source.get(), info, dir, name, path))
        reason = "it was read-only and another user's";
    if (reason == nullptr)
        return false;
    replaceByOwnCopy(source.get(), info, dir, name, path);
    qInfo() << "Gave" << path << "a copy of its own:" << reason;
    return true;
}

} // namespace shared

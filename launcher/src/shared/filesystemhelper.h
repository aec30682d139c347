#pragma once

#include <QDir>
#include <QFileDevice>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

class QByteArray;
class QFile;
class QFileDevice;
class QImage;
class QJsonDocument;
class QSettings;

namespace shared {

class TReadOnlyMemoryBlob;

// One entry of a folder listing.
class TLocalFileInfo
{
public:
    TLocalFileInfo() = default;
    TLocalFileInfo(QString filePath, qint64 fileSize)
        : path(std::move(filePath))
        , size(fileSize)
    { }
    virtual ~TLocalFileInfo() = default;

    QString path; // absolute
    qint64 size = 0;
};

// Throws std::runtime_error "I/O error on file '<name>': <text>".
[[noreturn]] void throwFileError(const QFileDevice& file, const QString& text);
[[noreturn]] void throwFileError(const QString& path, const QString& text);
// Throws through throwFileError when the file reports an error. A file opened through its descriptor
// (openRegularFile) has no name: give its path.
void checkFileError(const QFileDevice& file);
void checkFileError(const QFileDevice& file, const QString& path);
// Adds permissions to an open file through its descriptor, so no link is followed; throws on failure.
void addPermissions(QFileDevice& file, QFileDevice::Permissions permissions);
// Opens the file at path only when it is a regular file, without waiting: a named pipe there would keep
// the reader waiting for a writer for good (or the writer for a reader), and a device would be read
// without end. For reading (mode adds to ReadOnly) unless mode names WriteOnly; a file to write is created
// when missing and truncated, with Truncate, only once it is known to be a regular file. False for
// anything else, or when it cannot be opened, with the reason in errorText when given.
bool openRegularFile(const QString& path, QFile& file, QIODeviceBase::OpenMode mode = QIODeviceBase::ReadOnly,
    QString* errorText = nullptr);

// The JSON object in the file at path, opened in text mode as openRegularFile opens it (so only a regular
// file is read, and nothing waits). On failure, the step that failed and, when not opened or not parsed,
// why.
struct TJsonObjectFile
{
    enum EFailure { NoFailure, NotOpened, NotParsed, NotAnObject };
    EFailure failure = NoFailure;
    QString errorText; // the reason it was not opened, or the parser's message
    QJsonObject object;
};
TJsonObjectFile readJsonObjectFile(const QString& path);

// Reads, writes, lists and removes files so that a failure surfaces as a std::runtime_error naming the
// file. It is not the only road to files: code that streams large files or handles failures its own way
// (the scan, the chunk writer, the verification, hashing, the log, the self-updater, the survey) uses
// QFile directly. Stateless; any thread may use it.
class TFileSystemHelper
{
public:
    virtual ~TFileSystemHelper() = default;

    virtual std::shared_ptr<TReadOnlyMemoryBlob> openReadOnlyMemoryBlob(const QString& path);
    virtual QByteArray readFile(const QString& path);
    // A file that cannot be opened, or is no regular file, reads as empty; other failures throw. What is
    // read this way lies in the user's folders, where a named pipe would hold the reader until a writer
    // came and a device would be read without end.
    virtual QByteArray readFileIfOpenable(const QString& path);
    // Whether readFileIfOpenable would give exactly expected; reads in blocks, never the whole file at once.
    virtual bool fileHoldsIfOpenable(const QString& path, const QByteArray& expected);
    // Replaces the file atomically, so an interrupted write leaves the old content in place; what an
    // earlier write killed before its end left beside the file goes. A read-only file is replaced too.
    virtual void writeFile(const QString& path, const QByteArray& data);
    // Text in UTF-8; a file that cannot be opened throws.
    virtual void writeTextFile(const QString& path, const QString& text);
    virtual void appendTextFile(const QString& path, const QString& text);
    virtual void deleteFile(const QString& path);
    virtual void copyFile(const QString& source, const QString& target);
    virtual QDir createFolder(const QString& path);
    // The path of a relative name inside the folder; names that would leave it are refused.
    virtual QString pathInsideFolder(const QDir& folder, const QString& relative);
    virtual void forEachFile(const QString& folder, const std::function<void(const TLocalFileInfo&)>& callback);
    virtual std::vector<TLocalFileInfo> listFiles(const QString& folder);
    virtual bool fileExists(const QString& path);
    virtual bool directoryExists(const QString& path);
    virtual QString joinPath(const QStringList& parts);
    virtual QDir openOrCreateSubdirectory(const QString& parent, const QString& name);
    virtual std::shared_ptr<QSettings> openSettings(const QString& path);
    virtual QJsonDocument readJsonFileAsQJsonDocument(const QString& path, bool& parseFailed) const;
    virtual std::shared_ptr<QImage> readImage(const QString& path, const char* format);
    virtual void writeImage(const QImage& image, const QString& path, const char* format);

    // Writes below a folder never pass through a symbolic link planted inside it, so that nothing
    // outside the folder is opened for writing or removed. Every component between the folder and the
    // target is looked at without following links; the folder itself may lie behind links. path is an
    // absolute path inside folder, as pathInsideFolder gives it; one outside is refused.

    // Opens the file for writing (mode holds WriteOnly or ReadWrite, maybe Truncate or Unbuffered),
    // creating it and the folders above it when missing. A link on the way or at the file is removed,
    // never what it points to, and a real folder or file takes its place. Failures throw.
    virtual void openFileBelow(const QDir& folder, const QString& path, QFile& file, QIODeviceBase::OpenMode mode);
    // Makes the folder at path and the folders between, replacing links on the way as above.
    virtual void createFolderBelow(const QDir& folder, const QString& path);
    // Removes a link on the way to path, or at path; true when one was removed. Nothing is created.
    virtual bool removeLinksBelow(const QDir& folder, const QString& path);
    // What a path below a folder holds, not following a link: nothing, a file of some size, or else.
    struct TFoundBelow
    {
        bool exists = false;
        bool isFile = false;
        qint64 size = 0;
    };
    struct TLookBelow
    {
        std::vector<TFoundBelow> found; // one for each path, up to the one that failed
        std::exception_ptr failure;
    };
    // removeLinksBelow for each path in turn, then what the path holds: nothing where a folder on the way
    // is missing or no folder. Folders that neighbouring paths share are opened once, so paths in file
    // order cost little more than one look each. Stops at the first path that fails.
    virtual TLookBelow removeLinksAndLook(const QDir& folder, const QStringList& paths);
    // Whether every folder between folder and path is a real folder, not a link, and exists.
    virtual bool reachableWithoutLinks(const QDir& folder, const QString& path);
    // Removes what is at path without following links: a file or link is unlinked (a failure throws
    // "Failed to delete file <path>"), a folder goes with its contents. A path that is missing, or that
    // passes through a link, is left alone.
    virtual void removeBelow(const QDir& folder, const QString& path);
    // Gives a regular file that has other names (hard links, maybe outside the folder), or that another
    // program holds (runs, maps or has open), an inode of its own before it is changed in place: its
    // content and permissions are copied beside it and the copy, writable, is renamed over it, so the
    // other names and the other program keep what they held. A read-only file of ours is made writable;
    // another user's is copied too. Anything else at path is left alone. True when a copy was made;
    // failures throw.
    virtual bool separateBeforeChange(const QDir& folder, const QString& path);
    // Makes the folder and every folder below it writable where they are ours and read-only (as a copy
    // from a disc leaves them), so their files can be replaced; links are not followed.
    virtual void makeFoldersWritable(const QDir& folder);

private:
    static void removeLeftWrites(const QString& path);
};

} // namespace shared

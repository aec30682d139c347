#pragma once

#include <QDebug>
#include <QHash>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <type_traits>

namespace shared {

// A URL or a string for a log line, printed exactly as the framework prints them to a quoting stream
// (QUrl("...") and "..."), but in one piece: the framework quotes character by character, which costs
// more than the rest of a chunk's log line. Text that needs escapes goes the framework's way.
class TLogText
{
public:
    static TLogText url(const QUrl& Url);
    static TLogText quoted(const QString& Text);

    friend QDebug operator<<(QDebug Debug, const TLogText& Logged);
    friend class TLogLine;

private:
    TLogText(QString Text, bool IsUrl, bool PrintsAsItIs)
        : text(std::move(Text))
        , isUrl(IsUrl)
        , printsAsItIs(PrintsAsItIs)
    { }

    QString text;
    bool isUrl = false;
    bool printsAsItIs = false; // no character needs the framework's escapes
};

QDebug operator<<(QDebug Debug, const TLogText& Logged);

// One line of the default category, built in one buffer and handed on whole when the builder goes out
// of scope: the same text as the framework's stream gives (items one space apart, strings and URLs
// through TLogText), for the lines written for every chunk:
//
//     TLogLine(QtInfoMsg) << "processFinishedData: " << TLogText::url(url);
class TLogLine
{
public:
    explicit TLogLine(QtMsgType Type);
    ~TLogLine();
    TLogLine(const TLogLine&) = delete;
    TLogLine& operator=(const TLogLine&) = delete;

    TLogLine& operator<<(const char* Text);
    TLogLine& operator<<(const TLogText& Text);
    // Thread ids and other pointers, as "0x" and hexadecimal digits.
    TLogLine& operator<<(const void* Pointer);
    // Thread ids come as void*, which the template below would otherwise take.
    TLogLine& operator<<(void* Pointer) { return *this << static_cast<const void*>(Pointer); }
    TLogLine& operator<<(qint64 Number);
    TLogLine& operator<<(quint64 Number);
    TLogLine& operator<<(int Number) { return *this << qint64(Number); }
    // Anything else the framework's way.
    template<typename T> TLogLine& operator<<(const T& Value)
    {
        if (!enabled)
            return *this;
        if constexpr (std::is_enum_v<T>) {
            // An enumerator prints the same each time: its text is made once per thread.
            thread_local QHash<qint64, QString> texts;
            auto found = texts.constFind(qint64(Value));
            if (found == texts.cend()) {
                QString piece;
                QDebug(&piece) << Value;
                if (piece.endsWith(u' '))
                    piece.chop(1);
                found = texts.insert(qint64(Value), piece);
            }
            *text += *found;
            *text += u' ';
        } else {
            appendFromStream([&](QDebug Debug) { Debug << Value; });
        }
        return *this;
    }

private:
    void appendFromStream(const std::function<void(QDebug)>& Write);
    template<typename T> void appendNumber(T Number, int Base);

    QtMsgType type;
    bool enabled = false;
    QString* text = nullptr; // the thread's line buffer, or own
    std::unique_ptr<QString> own; // only when the thread's buffer was taken
};

// A log buffer grown past this by a rare long line is let go rather than kept by its thread.
constexpr qsizetype keptLogLineCapacity = 16 * 1024;

// A buffer of the calling thread for building log lines, kept between lines so that a line costs no
// allocation once it has grown. Messages can come while the thread ends, after its thread-local objects
// are gone: then there is none (null) and the caller uses one of its own.
template<typename T> T* threadLogBuffer()
{
    // Plain values, which stay readable to the thread's very end.
    thread_local T* buffer = nullptr;
    thread_local bool gone = false;
    struct TRelease
    {
        ~TRelease()
        {
            delete buffer;
            buffer = nullptr;
            gone = true;
        }
    };
    if (!buffer && !gone) {
        thread_local TRelease release;
        buffer = new T;
    }
    return buffer;
}

} // namespace shared

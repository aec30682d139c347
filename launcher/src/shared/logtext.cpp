#include "shared/logtext.h"

#include <QLoggingCategory>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace shared {

namespace {

// Characters the framework prints as they are inside quotes.
bool needsNoEscapes(const QString& Text)
{
    return std::all_of(Text.cbegin(), Text.cend(), [](QChar Character) {
        const char16_t code = Character.unicode();
        return code >= 0x20 && code < 0x7f && code != u'"' && code != u'\\';
    });
}

} // namespace

TLogText TLogText::quoted(const QString& Text)
{
    return TLogText(Text, false, needsNoEscapes(Text));
}

TLogText TLogText::url(const QUrl& Url)
{
    // A chunk's URL is logged several times on one thread, hundreds of other URLs apart on the window's
    // thread, which queues a batch of them ahead: the texts of recent URLs are kept, each in a slot
    // found from its shared data. An entry holds its URL, so its shared data cannot be reused for another
    // one meanwhile, and a URL changed since then has detached from it: the same data is the same URL.
    struct TRecent
    {
        QUrl url;
        QString text;
        bool printsAsItIs = false;
    };
    constexpr int slotBits = 10;
    using TRecentTexts = std::array<TRecent, std::size_t(1) << slotBits>;
    const QUrl::DataPtr data = const_cast<QUrl&>(Url).data_ptr();
    // On the heap, made by the first URL a thread logs: every thread would carry it otherwise.
    TRecentTexts* const recent = data ? threadLogBuffer<TRecentTexts>() : nullptr;
    if (!recent) {
        QString text = Url.toDisplayString();
        const bool plain = needsNoEscapes(text);
        return TLogText(std::move(text), true, plain);
    }
    // Fibonacci hashing of the address: its low bits are the allocator's alignment.
    const std::uint64_t slot = (std::uint64_t(quintptr(data)) * 0x9E3779B97F4A7C15ull) >> (64 - slotBits);
    TRecent& entry = (*recent)[std::size_t(slot)];
    if (entry.url.data_ptr() != data) {
        entry.url = Url;
        entry.text = Url.toDisplayString();
        entry.printsAsItIs = needsNoEscapes(entry.text);
    }
    return TLogText(entry.text, true, entry.printsAsItIs);
}

QDebug operator<<(QDebug Debug, const TLogText& Logged)
{
    const QDebugStateSaver saver(Debug);
    Debug.nospace();
    if (Logged.isUrl)
        Debug << "QUrl(";
    if (Logged.printsAsItIs)
        Debug.noquote() << '"' << Logged.text << '"';
    else
        Debug << Logged.text;
    if (Logged.isUrl)
        Debug << ')';
    return Debug;
}

namespace {

// Set while a line is built in the thread's buffer: a line built meanwhile (an argument that logs
// itself) takes a buffer of its own.
thread_local bool lineBufferInUse = false;

} // namespace

TLogLine::TLogLine(QtMsgType Type)
    : type(Type)
    , enabled(QLoggingCategory::defaultCategory()->isEnabled(Type))
{
    if (!enabled)
        return;
    text = lineBufferInUse ? nullptr : threadLogBuffer<QString>();
    if (text) {
        lineBufferInUse = true;
    } else {
        own = std::make_unique<QString>();
        text = own.get();
    }
    // The framework's reserve allocates again when asked for exactly the capacity it has.
    if (text->capacity() < 200)
        text->reserve(200);
}

TLogLine::~TLogLine()
{
    if (!enabled)
        return;
    if (text->endsWith(u' '))
        text->chop(1);
    // What the framework's stream hands on for "noquote() << text", without building a stream.
    static const QMessageLogContext context(nullptr, 0, nullptr, "default");
    qt_message_output(type == QtFatalMsg ? QtCriticalMsg : type, context, *text);
    if (!own) {
        if (text->capacity() > keptLogLineCapacity)
            *text = QString();
        text->resize(0);
        lineBufferInUse = false;
    }
}

void TLogLine::appendFromStream(const std::function<void(QDebug)>& Write)
{
    QString piece;
    Write(QDebug(&piece));
    if (piece.endsWith(u' '))
        piece.chop(1);
    *text += piece;
    *text += u' ';
}

TLogLine& TLogLine::operator<<(const char* Text)
{
    if (!enabled)
        return *this;
    // The stream reads text as UTF-8; the lines' own words are ASCII and need no conversion.
    const QLatin1StringView view(Text);
    if (std::all_of(view.begin(), view.end(), [](char Character) { return uchar(Character) < 0x80; }))
        *text += view;
    else
        *text += QString::fromUtf8(Text);
    *text += u' ';
    return *this;
}

TLogLine& TLogLine::operator<<(const TLogText& Text)
{
    if (!enabled)
        return *this;
    if (!Text.printsAsItIs) {
        appendFromStream([&](QDebug Debug) { Debug << Text; });
        return *this;
    }
    if (Text.isUrl)
        *text += u"QUrl(";
    *text += u'"';
    *text += Text.text;
    *text += u'"';
    if (Text.isUrl)
        *text += u')';
    *text += u' ';
    return *this;
}

TLogLine& TLogLine::operator<<(const void* Pointer)
{
    if (enabled) {
        *text += u"0x";
        appendNumber(quintptr(Pointer), 16);
    }
    return *this;
}

TLogLine& TLogLine::operator<<(qint64 Number)
{
    if (enabled)
        appendNumber(Number, 10);
    return *this;
}

TLogLine& TLogLine::operator<<(quint64 Number)
{
    if (enabled)
        appendNumber(Number, 10);
    return *this;
}

template<typename T> void TLogLine::appendNumber(T Number, int Base)
{
    // Digits as QString::number gives them (lower-case hexadecimal), without a string of their own.
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), Number, Base).ptr;
    *text += QLatin1StringView(digits.data(), end);
    *text += u' ';
}

} // namespace shared

#pragma once

#include <QString>
#include <QTextDocument>
#include <QUrl>
#include <QVariant>

namespace korvane::test {

// The words Qt shows for a text of that format, as a label, a message box or a tool tip (always
// Qt::AutoText) would take it. Markup is read by a document that loads no resource, so a text that
// names a file reads nothing here.
inline QString shownText(const QString& text, Qt::TextFormat format = Qt::AutoText)
{
    class TNoResources : public QTextDocument
    {
    protected:
        QVariant loadResource(int, const QUrl&) override { return QVariant(); }
    };
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text)))
        return text;
    TNoResources document;
    document.setHtml(text);
    return document.toPlainText();
}

} // namespace korvane::test

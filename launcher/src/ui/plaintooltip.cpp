/*
 * Returns text that Qt would not treat as markup unchanged; otherwise escapes it inside a
 * paragraph that keeps its whitespace.
 */
#include "ui/plaintooltip.h"

#include <QTextDocument>

namespace korvane::launcher {

QString plainToolTip(const QString& text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

} // namespace korvane::launcher

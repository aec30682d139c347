#include "ui/qfittinglabel.h"

#include "ui/plaintooltip.h"

#include <QEvent>
#include <QFontMetrics>
#include <QResizeEvent>
#include <QStringList>

namespace korvane::launcher {

QFittingLabel::QFittingLabel(QWidget* parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
}

void QFittingLabel::setFullText(const QString& text)
{
    full = text;
    fit();
    updateGeometry();
}

QString QFittingLabel::fitted(const QString& text, const QFontMetrics& metrics, int width)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        if (metrics.horizontalAdvance(line) > width)
            line = metrics.elidedText(line, Qt::ElideRight, width);
    }
    return lines.join(QLatin1Char('\n'));
}

QSize QFittingLabel::sizeHint() const
{
    if (full.isEmpty())
        return QLabel::sizeHint();
    // Measured on the whole text, not on what is shown, so that cutting it does not shrink the label.
    const QRect needed = fontMetrics().boundingRect(QRect(0, 0, 100000, 100000), int(alignment()), full);
    const QMargins margins = contentsMargins();
    return QSize(needed.width() + margins.left() + margins.right() + 2 * margin(),
        needed.height() + margins.top() + margins.bottom() + 2 * margin());
}

QSize QFittingLabel::minimumSizeHint() const
{
    return QSize(0, sizeHint().height());
}

void QFittingLabel::resizeEvent(QResizeEvent* event)
{
    placed = true;
    QLabel::resizeEvent(event);
    fit();
}

void QFittingLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        fit();
}

void QFittingLabel::fit()
{
    const QString shown = placed ? fitted(full, fontMetrics(), contentsRect().width() - 2 * margin()) : full;
    if (shown != text())
        setText(shown);
    // The text may come from a server: as markup, the tool tip would read what it names from the disk.
    setToolTip(shown == full ? QString() : plainToolTip(full));
}

} // namespace korvane::launcher

#pragma once

#include <QLabel>
#include <QString>

class QEvent;
class QResizeEvent;

namespace korvane::launcher {

// A plain-text label whose lines never run past its edges: a line too wide for the label is cut at its
// end with "…", and the whole text then shows as the tooltip. It asks for the width of its widest line
// and accepts less, so a long text cannot widen the layout that holds it. Until the label is first laid
// out it shows the whole text.
class QFittingLabel : public QLabel
{
    Q_OBJECT

public:
    explicit QFittingLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return full; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Each line of text cut with "…" where it is wider than width, in the given font's metrics.
    static QString fitted(const QString& text, const QFontMetrics& metrics, int width);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fit();

    QString full;
    bool placed = false;
};

} // namespace korvane::launcher

/*
 * Holds a single Qt style sheet string that draws vertical scroll bars from images in the
 * application's resources.
 */
#pragma once

#include <QString>

namespace korvane::launcher {

// The launcher's vertical scroll bar, drawn with its own images: the news tiles and the package rows.
inline QString scrollBarStyle()
{
    // The 12px top and bottom margins make room for the arrow buttons, whose 12px sub-line and
    // add-line areas are placed in that margin. The handle's border-image keeps a 6px slice on
    // each edge unscaled while its middle stretches. The page areas have no background, so the
    // track texture shows through above and below the handle.
    return QStringLiteral(
        "QScrollBar:vertical { width: 12px; background: url(:/images/launcher/scrollbar-texture-vertical.png); "
        "margin: 12px 0px 12px 0px; } "
        "QScrollBar::handle:vertical { border-image: url(:/images/launcher/scrollbar-handle-vertical.png) 6 6 6 6; "
        "border-width: 6px; border-style: solid; border-color: transparent; min-height: 12px; } "
        "QScrollBar::sub-line:vertical { height: 12px; subcontrol-position: top; subcontrol-origin: margin; } "
        "QScrollBar::add-line:vertical { height: 12px; subcontrol-position: bottom; subcontrol-origin: margin; } "
        "QScrollBar::up-arrow:vertical { image: url(:/images/launcher/scrollbar-buttonup-up.png); } "
        "QScrollBar::up-arrow:vertical:pressed { image: url(:/images/launcher/scrollbar-buttonup-down.png); } "
        "QScrollBar::down-arrow:vertical { image: url(:/images/launcher/scrollbar-buttondown-up.png); } "
        "QScrollBar::down-arrow:vertical:pressed { image: url(:/images/launcher/scrollbar-buttondown-down.png); } "
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
}

} // namespace korvane::launcher

#pragma once

#include <QString>

namespace korvane::launcher {

// The tool tip for a text from outside, shown as written. Qt renders a tool tip that looks like markup as
// rich text and reads any picture it names from the disk, where a device or a pipe holds the window for
// good; such a text is escaped and kept on its lines. Any other text, an empty one too, stays as it is.
QString plainToolTip(const QString& text);

} // namespace korvane::launcher

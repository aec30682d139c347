#pragma once

#include <QStringList>

namespace korvane::launcher {

// Makes the faces the window is drawn in (Liberation Sans, regular and bold, embedded with their licence)
// known to the application, so that its texts measure and look the same on every machine, whatever
// fonts it has. Needs the application object; call it before any window is made. Returns the families
// registered, and logs a face that could not be.
QStringList registerEmbeddedFonts();

} // namespace korvane::launcher

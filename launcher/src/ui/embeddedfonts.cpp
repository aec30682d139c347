/*
 * Registers the two embedded Liberation Sans faces with the font database and returns the family
 * names they provide, each once in the order first met; a face that fails to load is logged and
 * skipped, so the list may be empty.
 */
#include "ui/embeddedfonts.h"

#include <QDebug>
#include <QFontDatabase>

namespace korvane::launcher {

QStringList registerEmbeddedFonts()
{
    QStringList families;
    for (const char* face : { ":/fonts/LiberationSans-Regular.ttf", ":/fonts/LiberationSans-Bold.ttf" }) {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(face));
        if (id < 0) {
            qWarning() << "Could not load the embedded font" << face;
            continue;
        }
        for (const QString& family : QFontDatabase::applicationFontFamilies(id)) {
            if (!families.contains(family))
                families << family;
        }
    }
    return families;
}

} // namespace korvane::launcher

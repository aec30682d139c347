/*
 * Loads and installs one QTranslator at a time from catalogues named launcher.<language>, and
 * provides the single-pass placeholder filler that translatedText uses. Each loadTranslation
 * removes and destroys the previous translator first. It then tries the requested language, the
 * part of it before the first '-', and English, and installs the first catalogue that loads.
 * currentLanguage records which one was found.
 */
#include "shared/translationmanager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTranslator>

#include <vector>

namespace shared {

TTranslationManager::TTranslationManager(QString folder)
    : catalogueFolder(std::move(folder))
{ }

TTranslationManager::~TTranslationManager()
{
    releaseTranslator();
}

void TTranslationManager::releaseTranslator()
{
    // The translator is removed from the application before it is destroyed, so the application
    // never holds a dangling one.
    if (translator) {
        QCoreApplication::removeTranslator(translator.get());
        translator.reset();
    }
    // Cleared so that loadTranslation can tell from an empty value that no fallback set it.
    currentLanguage.clear();
}

bool TTranslationManager::loadCatalogue(const QString& language)
{
    const QString folder = catalogueFolder.isEmpty() ? QCoreApplication::applicationDirPath() : catalogueFolder;
    return translator->load(QStringLiteral("launcher.%1").arg(language), folder);
}

bool TTranslationManager::loadTranslation(const QString& language)
{
    releaseTranslator();
    translator = std::make_unique<QTranslator>();

    bool loaded = loadCatalogue(language);
    // For example, "pt-BR" with no launcher.pt-BR catalogue tries launcher.pt next.
    if (!loaded && language.contains(QLatin1Char('-'))) {
        const QString baseLanguage = language.section(QLatin1Char('-'), 0, 0);
        loaded = loadCatalogue(baseLanguage);
        if (loaded)
            currentLanguage = baseLanguage;
    }
    if (!loaded && language != QLatin1String("en")) {
        loaded = loadCatalogue(QStringLiteral("en"));
        if (loaded)
            currentLanguage = QStringLiteral("en");
    }
    if (!loaded) {
        // The translator stays uninstalled: texts show untranslated.
        qWarning() << "Failed to load any translation file";
        // English is reported even though no translator is installed.
        currentLanguage = QStringLiteral("en");
        return false;
    }

    // Empty means no fallback was needed, so the requested language itself loaded.
    if (currentLanguage.isEmpty())
        currentLanguage = language;
    qInfo() << "Loaded translation for language:" << currentLanguage;
    QCoreApplication::installTranslator(translator.get());
    return true;
}

QString TTranslationManager::getCurrentLanguage() const
{
    return currentLanguage;
}

QString fillInArguments(const QString& text, const QStringList& arguments)
{
    QString filled;
    filled.reserve(text.size());
    // Records which arguments were placed, so that only the rest are appended at the end; an
    // argument used twice is still placed each time.
    std::vector<bool> used(std::size_t(arguments.size()), false);
    for (qsizetype i = 0; i < text.size(); ++i) {
        // %1 to %99, as the framework's own placeholders.
        if (text[i] == QLatin1Char('%') && i + 1 < text.size() && text[i + 1].isDigit()) {
            qsizetype end = i + 2;
            if (end < text.size() && text[end].isDigit())
                ++end;
            // At most two digits are read: in "%123" the number is 12, and the "3" stays as text.
            // A number outside 1 to the argument count, such as %5 with two arguments, is kept
            // literally.
            const int number = text.mid(i + 1, end - i - 1).toInt();
            if (number >= 1 && number <= arguments.size()) {
                filled += arguments[number - 1];
                used[std::size_t(number - 1)] = true;
                // This skips past the digits; the loop's increment then lands on the character
                // after them.
                i = end - 1;
                continue;
            }
        }
        filled += text[i];
    }
    QStringList rest;
    for (qsizetype k = 0; k < arguments.size(); ++k) {
        if (!used[std::size_t(k)])
            rest.append(arguments[k]);
    }
    // For example, "Installed %1" with arguments "A" and "B" gives "Installed A: B".
    if (!rest.isEmpty())
        filled += QStringLiteral(": ") + rest.join(QStringLiteral(", "));
    return filled;
}

} // namespace shared

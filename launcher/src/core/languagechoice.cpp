/*
 * Picks the interface language in this order: a stored choice that is on the supported list, then
 * the system locale's full tag, then that tag's language part, and last "en".
 */
#include "core/languagechoice.h"

#include "model/launcherconstants.h"

#include <QSettings>

namespace korvane::launcher {

const QStringList supportedLanguages = { QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("fr"),
    QStringLiteral("pl"), QStringLiteral("es"), QStringLiteral("tr"), QStringLiteral("pt"), QStringLiteral("pt-BR"),
    QStringLiteral("uk"), QStringLiteral("ru"), QStringLiteral("it"), QStringLiteral("sv") };

QString chooseLanguage(const QString& storedLanguage, const QLocale& systemLocale)
{
    if (!storedLanguage.isEmpty() && supportedLanguages.contains(storedLanguage))
        return storedLanguage;
    // Built from the locale's name: the framework's own tag drops a territory it thinks likely,
    // which would turn pt_BR into pt.
    const QString tag = systemLocale.name().replace(QLatin1Char('_'), QLatin1Char('-'));
    if (supportedLanguages.contains(tag))
        return tag;
    // For example, de_AT becomes "de-AT", which is not listed, so its part before the dash, "de",
    // is chosen.
    const QString language = tag.section(QLatin1Char('-'), 0, 0);
    if (supportedLanguages.contains(language))
        return language;
    return QStringLiteral("en");
}

// With no stored value this yields an empty string, which chooseLanguage passes over.
QString readStoredLanguage()
{
    const QSettings preferences(preferencesOrganisation, preferencesApplication);
    return preferences.value(languagePreferenceKey).toString();
}

} // namespace korvane::launcher

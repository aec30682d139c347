/*
 * Parses the launcher configuration JSON into the launcher package, the game packages and a few
 * endpoints and flags. The constructor parses the bytes and hands the root object to
 * parseConfiguration. parseConfiguration builds a TPackage for each entry, passing the reader
 * itself, and then marks packages that share a folder. packagesWithConfiguration later filters the
 * packages by their build for this platform.
 */
#include "launcherconfigurationreader.h"

#include "package.h"
#include "packageconfigurationreader.h"

#include <QDebug>
#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace korvane::launcher {

namespace {

QUrl endpointFromJson(const QJsonValue& value)
{
    // A missing or non-string value gives an empty string and so an empty URL.
    return QUrl(value.toString(), QUrl::TolerantMode);
}

// Two packages in one folder would delete and overwrite each other's files: the later one keeps no
// build for this system.
void markSharedFolders(const std::vector<std::shared_ptr<TPackage>>& packages)
{
    QHash<QString, const TPackage*> owners;
    for (const std::shared_ptr<TPackage>& package : packages) {
        if (!package->hasContainedDirectoryName())
            continue;
        // cleanPath makes different spellings of one folder compare equal; for example, game/ and
        // ./game both become game.
        const QString folder = QDir::cleanPath(package->directoryName);
        const auto owner = owners.constFind(folder);
        // The first package to name a folder keeps it, and every later one records that owner's
        // name in sharedFolderWith.
        if (owner == owners.constEnd()) {
            owners.insert(folder, package.get());
            continue;
        }
        package->sharedFolderWith = (*owner)->name;
        qWarning() << "Package" << package->name << "names the folder" << folder << "of the package" << (*owner)->name
                   << "; it is listed but never installed";
    }
}

} // namespace

TLauncherConfigurationException::TLauncherConfigurationException(const QString& message)
    : std::runtime_error(message.toUtf8().toStdString())
{ }

TLauncherConfigurationReader::TLauncherConfigurationReader(const QUrl& base, const QByteArray& document)
    : baseUrl(base)
    , rawJson(document)
{
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(document, &error);
    // Only a syntax error throws. A valid document whose root is not an object leaves every member
    // at its default.
    if (error.error != QJsonParseError::NoError)
        throw TLauncherConfigurationException(error.errorString());
    parseConfiguration(json.object());
}

void TLauncherConfigurationReader::parseConfiguration(const QJsonObject& configuration)
{
    const QJsonValue launcher = configuration.value(QLatin1String("launcher"));
    if (launcher.isObject())
        launcherPackage = std::make_shared<TPackage>(TPackage::launcherPackageIndex, launcher.toObject(), *this);

    const QJsonValue packageArray = configuration.value(QLatin1String("packages"));
    if (packageArray.isArray()) {
        const QJsonArray array = packageArray.toArray();
        packages.reserve(array.size());
        int index = 0;
        // Indices follow array positions, and an element that is not an object still becomes a
        // package built from an empty object.
        for (const QJsonValue& element : array)
            packages.push_back(std::make_shared<TPackage>(index++, element.toObject(), *this));
        markSharedFolders(packages);
    }

    hardwareSurveyUrl = endpointFromJson(configuration.value(QLatin1String("hardwaresurvey")));
    hintsUrl = endpointFromJson(configuration.value(QLatin1String("hints")));
    // A hints URL that isAcceptedDocumentUrl rejects is replaced by an empty URL.
    if (!isAcceptedDocumentUrl(hintsUrl))
        hintsUrl = QUrl();
    funnelUrl = endpointFromJson(configuration.value(QLatin1String("funnel")));
    // Missing or non-boolean values count as false.
    preventDefaultAutostart = configuration.value(QLatin1String("preventdefaultautostart")).toBool(false);
    showPackageNames = configuration.value(QLatin1String("showpackagenames")).toBool(false);
}

std::vector<std::shared_ptr<TPackage>> TLauncherConfigurationReader::packagesWithConfiguration() const
{
    std::vector<std::shared_ptr<TPackage>> result;
    for (const std::shared_ptr<TPackage>& package : packages) {
        const TPackageBuild* build = package->currentPlatformBuild();
        // Packages without a build for this platform, or whose build has no loaded configuration,
        // are left out.
        if (build && build->configuration)
            result.push_back(package);
    }
    return result;
}

} // namespace korvane::launcher

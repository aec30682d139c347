/*
 * Turns one package entry of the launcher configuration into a TPackage with its builds, and picks
 * the build that matches the running machine. buildFromJson allocates each TPackageBuild; the
 * package stores it in builds and deletes it in its destructor, and each build deletes its own
 * configuration. TPlatform::current reads the machine through QSysInfo, and platformBuild compares
 * it with each build's operating system and architecture in list order.
 */
#include "package.h"

#include "launcherconfigurationreader.h"
#include "packageconfigurationreader.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QSysInfo>

namespace korvane::launcher {

namespace {

// Compares without regard to case, so "Windows" and "windows" both match; any other text, or a
// missing key, gives Unknown.
EOperatingSystem operatingSystemFromText(const QString& text)
{
    if (text.compare(QLatin1String("windows"), Qt::CaseInsensitive) == 0)
        return EOperatingSystem::Windows;
    if (text.compare(QLatin1String("macos"), Qt::CaseInsensitive) == 0)
        return EOperatingSystem::MacOS;
    if (text.compare(QLatin1String("linux"), Qt::CaseInsensitive) == 0)
        return EOperatingSystem::Linux;
    return EOperatingSystem::Unknown;
}

EArchitecture architectureFromText(const QString& text)
{
    if (text.compare(QLatin1String("i386"), Qt::CaseInsensitive) == 0)
        return EArchitecture::I386;
    if (text.compare(QLatin1String("x86_64"), Qt::CaseInsensitive) == 0)
        return EArchitecture::X86_64;
    return EArchitecture::Unknown;
}

// Each address is checked before it is resolved against the configuration's base, so a build never
// holds an address with another scheme. The caller takes ownership of the returned build.
TPackageBuild* buildFromJson(const QJsonObject& object, const QUrl& baseUrl)
{
    auto* build = new TPackageBuild;
    build->os = operatingSystemFromText(object.value(QLatin1String("os")).toString());
    build->architecture = architectureFromText(object.value(QLatin1String("architecture")).toString());
    // A refused address stays empty: that document is never fetched, and the build gets no configuration.
    const QUrl url(object.value(QLatin1String("url")).toString());
    if (isAcceptedDocumentUrl(url))
        build->url = resolveRelativeUrl(baseUrl, url);
    if (object.contains(QLatin1String("assetsurl"))) {
        const QUrl assetsUrl(object.value(QLatin1String("assetsurl")).toString());
        if (isAcceptedDocumentUrl(assetsUrl))
            build->assetsUrl = resolveRelativeUrl(baseUrl, assetsUrl);
    }
    return build;
}

} // namespace

TPlatform TPlatform::current()
{
    TPlatform platform;
    platform.os = operatingSystemFrom(QSysInfo::productType(), QSysInfo::kernelType());
    platform.architecture = architectureFromBuildCpu(QSysInfo::buildCpuArchitecture());
    return platform;
}

// Compares exactly with the build CPU names Qt reports; any other processor gives Unknown.
EArchitecture TPlatform::architectureFromBuildCpu(const QString& buildCpuArchitecture)
{
    if (buildCpuArchitecture == QLatin1String("i386"))
        return EArchitecture::I386;
    if (buildCpuArchitecture == QLatin1String("x86_64"))
        return EArchitecture::X86_64;
    return EArchitecture::Unknown;
}

// The product type decides Windows and macOS; only when it names neither does the kernel type pick
// Linux, so a Linux distribution's own product name still counts as Linux.
EOperatingSystem TPlatform::operatingSystemFrom(const QString& productType, const QString& kernelType)
{
    if (productType == QLatin1String("windows"))
        return EOperatingSystem::Windows;
    if (productType == QLatin1String("osx") || productType == QLatin1String("darwin"))
        return EOperatingSystem::MacOS;
    if (kernelType == QLatin1String("linux"))
        return EOperatingSystem::Linux;
    return EOperatingSystem::Unknown;
}

TPackageBuild::~TPackageBuild()
{
    delete configuration;
}

void TPackageBuild::setConfiguration(TPackageConfigurationReader* newConfiguration)
{
    // Passing the held pointer again must not delete it, since it would then be stored after being
    // freed.
    if (newConfiguration == configuration)
        return;
    delete configuration;
    configuration = newConfiguration;
}

TPackage::TPackage(int packageIndex, const QJsonObject& package, const TLauncherConfigurationReader& reader)
    : index(packageIndex)
{
    name = package.value(QLatin1String("name")).toString();
    directoryName = package.value(QLatin1String("directoryname")).toString();
    if (package.contains(QLatin1String("logolinktarget")))
        logoLinkTarget = QUrl(package.value(QLatin1String("logolinktarget")).toString(), QUrl::TolerantMode);
    installAutomatically = package.value(QLatin1String("installautomatically")).toBool(false);

    // An element that is not an object becomes an empty object, so it still adds a build with an
    // Unknown platform and no URLs.
    const QJsonArray buildArray = package.value(QLatin1String("builds")).toArray();
    builds.reserve(buildArray.size());
    for (const QJsonValue& element : buildArray)
        builds.push_back(buildFromJson(element.toObject(), reader.baseUrl));

    const QJsonObject maintenance = package.value(QLatin1String("maintenance")).toObject();
    maintenanceActive = maintenance.value(QLatin1String("active")).toBool(false);
    // A missing or malformed estimatedEnd leaves an invalid QDateTime.
    maintenanceEstimatedEnd
        = QDateTime::fromString(maintenance.value(QLatin1String("estimatedEnd")).toString(), Qt::ISODate);
}

TPackage::~TPackage()
{
    for (TPackageBuild* build : builds)
        delete build;
}

TPackageBuild* TPackage::currentPlatformBuild() const
{
    return platformBuild(TPlatform::current());
}

TPackageBuild* TPackage::platformBuild(const TPlatform& platform) const
{
    // The launcher's own package lives in the application folder, so its folder name is never used.
    if (index != launcherPackageIndex && (!hasContainedDirectoryName() || !sharedFolderWith.isEmpty()))
        return nullptr;
    for (TPackageBuild* build : builds) {
        // Unknown equals Unknown here, so on a machine Qt does not recognise, a build whose texts
        // were also unrecognised is chosen; the first match in list order wins.
        if (build->architecture == platform.architecture && build->os == platform.os)
            return build;
    }
    return nullptr;
}

TPackageConfigurationReader* TPackage::packageConfiguration() const
{
    const TPackageBuild* build = currentPlatformBuild();
    // Null both when no build fits this machine and when the build's configuration has not been
    // set.
    return build ? build->configuration : nullptr;
}

bool TPackage::hasContainedDirectoryName() const
{
    return isContainedRelativePath(directoryName);
}

void TPackage::setLocalStatus(ELocalPackageStatus status)
{
    if (status == localStatus)
        return;
    localStatus = status;
    emit localPackageStatusChanged();
}

} // namespace korvane::launcher

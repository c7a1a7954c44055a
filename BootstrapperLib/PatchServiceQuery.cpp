/*
 * Asks the patch service about the setup program's own product on the current platform and turns
 * the outcome into an exception or an answer. GetRemoteVersion drives it: query() fills m_config,
 * the two status checks read the download status kept there, and only then are the address and
 * build looked up in the same object.
 */
#include "BootstrapperLib/PatchServiceQuery.h"

#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/Locator.h"
#include "Personality/Personality.h"
#include "Personality/PlatformUtils.h"
#include "Shared/Numeric/Numeric.h"

namespace Bootstrapper {

using Status = Corvenal::URL::DownloadCallback::Status;

Versioner::Versioner() : Versioner(gLocator.GetPatchURL()) {}

Versioner::Versioner(const Corvenal::string& patchServiceURL)
    : m_url(patchServiceURL), m_config(Version::Versioner::Get(0), Version::FourCC(Personality::GetProductCode()))
{
}

bool Versioner::query()
{
    const char* platform = PlatformUtils::GetPlatformComponentName();
    Version::ComponentList components;
    // Both records are requested for the same platform and version; GetRemoteVersion later reads
    // only the product's.
    components.emplace_back("Gtal", platform, "", "1");
    components.emplace_back(Personality::GetProductCode(), platform, "", "1");
    return m_config.InitConfig(components, m_url.c_str());
}

bool Versioner::connectionErrorOccurred() const
{
    switch (GetLastDownloadError()) {
    case Status::STATUS_TIMEOUT:
    case Status::STATUS_HOST_NOT_FOUND:
    case Status::STATUS_NO_CONNECTION:
    case Status::STATUS_FAILED:
        return true;
    default:
        return false;
    }
}

bool Versioner::serverErrorOccurred() const
{
    // These statuses and those in connectionErrorOccurred() do not overlap, so the order of the
    // two checks in GetRemoteVersion does not change which exception is thrown.
    switch (GetLastDownloadError()) {
    case Status::STATUS_NOT_FOUND:
    case Status::STATUS_FORBIDDEN:
    case Status::STATUS_BAD_REQUEST:
        return true;
    default:
        return false;
    }
}

void Versioner::GetRemoteVersion(std::string& downloadAddress, int& latestBuild)
{
    query();
    if (connectionErrorOccurred())
        throw BadConnectionException();
    if (serverErrorOccurred())
        throw ServerErrorException();
    Version::FourCC product(Personality::GetProductCode());
    Version::FourCC component(PlatformUtils::GetPlatformComponentName());
    // Must stay equal to the "1" that query() asks for, since it is part of the key for both
    // lookups below.
    Corvenal::string version = Numeric::IntToString(1);
    downloadAddress = m_config.GetVersionInfo(product, component, version).GetConfigURL().c_str();
    latestBuild = Numeric::StringToInt(m_config.GetVersionInfo(product, component, version).GetBuild());
}

} // namespace Bootstrapper

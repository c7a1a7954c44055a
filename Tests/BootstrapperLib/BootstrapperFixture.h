// A temporary folder tree for the setup program's tests: a shared folder, a
// running bundle and fresh process-wide path resolver and log state.
#pragma once

#include <filesystem>
#include <string>

#include "BootstrapperLib/Locator.h"
#include "BootstrapperLib/UtilManager.h"
#include "Personality/Personality.h"
#include "Platform/Bundle.h"
#include "Platform/TempFolder.h"

namespace TestSupport {

// The entries are placed inside the dict element unchanged, so they must already be plist XML,
// such as joined PlistString results.
inline void WriteInfoPlist(const std::string& bundle, const std::string& entries)
{
    std::filesystem::create_directories(bundle + "/Contents");
    WriteFile(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
                  "</dict>\n</plist>\n");
}

// Nothing is escaped: a key or value containing & or < must arrive already encoded.
inline std::string PlistString(const std::string& key, const std::string& value)
{
    return "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
}

// Only one tree should be alive at a time, because the constructor and destructor both overwrite
// the global locator, the main bundle path and the archive loader.
class BootstrapperTree {
public:
    explicit BootstrapperTree(const std::string& bundleName = "Hollowmere Setup.app")
        : m_shared("CVN_SHARED_DATA_DIR", m_tmp / "shared"), m_patchHost("CVN_PATCH_HOST", "patch.test")
    {
        std::filesystem::create_directories(m_tmp / "disc");
        m_bundle = m_tmp / ("disc/" + bundleName);
        std::filesystem::create_directories(m_bundle + "/Contents/Resources");
        Platform::SetMainBundlePath(m_bundle);
        Bootstrapper::gLocator = Bootstrapper::Locator(m_bundle.c_str());
        Bootstrapper::Locator::SetArchiveFileLoader(nullptr);
    }
    ~BootstrapperTree()
    {
        // The destructor body runs before the members are destroyed, so logging pauses while the
        // temporary folder still exists.
        Bootstrapper::gUtilMgr.pauseLogging("Test done.");
        Bootstrapper::Locator::SetArchiveFileLoader(nullptr);
        Bootstrapper::gLocator = Bootstrapper::Locator("");
        Platform::SetMainBundlePath("");
    }

    const TempFolder& Tmp() const { return m_tmp; }
    std::string operator/(const std::string& rel) const { return m_tmp / rel; }
    const std::string& Bundle() const { return m_bundle; }
    std::string Disc() const { return m_tmp / "disc"; }

private:
    // Must stay the first member: m_shared is initialized from its path, and reverse destruction
    // keeps the folder until the variable naming it has been released.
    TempFolder m_tmp;
    ScopedEnv m_shared;
    ScopedEnv m_patchHost;
    std::string m_bundle;
};

} // namespace TestSupport

// Where everything lies for the setup program: the running and the original
// copy, the shared folder with the agent, client and setup folders, the
// installer archive and the kind of install, the region and the game
// identifier, and the installed setup program with its build number.
#pragma once

#include <string>

#include "Corvenal/Memory.h"

namespace Bootstrapper {

constexpr int k_installWeb = 1;
constexpr int k_installDisc = 2;
constexpr int k_tomePlain = 1;
constexpr int k_tomeEncrypted = 2;

class Locator {
public:
    // The running bundle (from the platform) as process path.
    Locator();
    explicit Locator(const char* processPath);

    // Defaults: each per-folder path follows the shared folder unless given.
    void SetGTalDir(const char* path);
    void SetSetupDir(const char* path);
    void SetOriginalProcessPath(const char* path);

    // Values of command-line options: they also mark the value as given.
    void OverrideGTalDir(const char* path);
    void OverrideSetupDir(const char* path);
    void OverrideAgentDir(const char* path);
    void OverrideClientDir(const char* path);
    void OverridePatchURL(const char* url);
    void SetTomePath(const char* path);

    // Fills what no option gave: the shared folder and the patch address.
    void Initialize();
    void DetermineInstallDataInformation();

    // The original copy's folder when set, else the running bundle's (with a
    // trailing separator).
    bool GetProcessDir(char* buf, unsigned long size) const;
    Corvenal::string GetOriginalProcessDir() const;
    Corvenal::string GetOriginalProcessPath() const;
    const Corvenal::string& GetProcessPath() const { return m_processPath; }
    const Corvenal::string& GetModuleName() const { return m_moduleName; }
    Corvenal::string GetModuleNameWithoutExtension() const;

    // The region: four ASCII letters from the region file or the installer
    // archive, else "enUS". Made on first use.
    const Corvenal::string& GetRegion();
    const Corvenal::string& GetGameUID();

    Corvenal::string GetPersonalityFilePath() const;
    Corvenal::string GetRunningSetupKLVFilePath() const;
    // Cached once it holds a path (setting the installer archive clears it).
    const char* GetInstallerTomeKLVFilePath();
    Corvenal::string GetTomePath();
    Corvenal::string GetLogFilePath() const;

    const std::string& GetAgentSwitcherPath();
    const std::string& GetClientSwitcherPath();
    bool AgentSwitcherExists();
    bool ClientSwitcherExists();

    int GetRunningSetupBuildNumber() const;

    const Corvenal::string& GetGTalDir() const { return m_sharedDir; }
    const Corvenal::string& GetSetupDir() const { return m_setupDir; }
    const Corvenal::string& GetAgentDir() const { return m_agentDir; }
    const Corvenal::string& GetClientDir() const { return m_clientDir; }
    const Corvenal::string& GetInstalledSetupPath() const { return m_installedSetup; }
    const Corvenal::string& GetSetupKLVFilePath() const { return m_setupArchive; }
    const Corvenal::string& GetOverlayKLVFilePath() const { return m_overlayArchive; }
    const Corvenal::string& GetTempKLVFilePath() const { return m_tempArchive; }
    const Corvenal::string& GetPatchURL() const { return m_patchURL; }
    const Corvenal::string& GetTomeOverride() const { return m_tomeOverride; }
    int GetInstallType() const { return m_installType; }
    int GetTomeKind() const { return m_tomeKind; }
    int GetInstalledSetupBuild() const { return m_installedSetupBuild; }
    bool IsGTalDirGiven() const { return m_sharedGiven; }
    bool IsSetupDirGiven() const { return m_setupGiven; }
    bool IsAgentDirGiven() const { return m_agentGiven; }
    bool IsClientDirGiven() const { return m_clientGiven; }
    bool IsPatchURLGiven() const { return m_patchGiven; }

    // Loads a file from an archive of the maker's format (the archive manager
    // provides it); without a loader the installer archive is not consulted.
    // A loader may throw the setup program's exceptions.
    using ArchiveFileLoader = bool (*)(const char* archivePath, const char* name, std::string& content);
    static void SetArchiveFileLoader(ArchiveFileLoader loader);

private:
    void UpdateSetupPaths();

    bool m_sharedGiven = false;
    bool m_setupGiven = false;
    bool m_agentGiven = false;
    bool m_clientGiven = false;
    bool m_patchGiven = false;
    int m_installType = 0;
    int m_tomeKind = 0;
    int m_installedSetupBuild = 0;
    Corvenal::string m_processPath;
    Corvenal::string m_processDir;
    Corvenal::string m_moduleName;
    Corvenal::string m_sharedDir;
    Corvenal::string m_setupDir;
    Corvenal::string m_agentDir;
    Corvenal::string m_clientDir;
    Corvenal::string m_originalProcessPath;
    Corvenal::string m_installedSetup;
    Corvenal::string m_setupArchive;
    Corvenal::string m_overlayArchive;
    Corvenal::string m_tempArchive;
    Corvenal::string m_patchURL;
    Corvenal::string m_tomeOverride;
    Corvenal::string m_originalProcessDir;
    Corvenal::string m_region;
    Corvenal::string m_gameUID;
    std::string m_agentSwitcher;
    std::string m_clientSwitcher;
    char m_tomePath[2048] = {};
};

extern Locator gLocator;

// The fourth part of the bundle's four-part file version; 0 when it cannot be read.
int GetBuildNumber(const char* bundlePath);
// Reads a bundle's four version numbers. The default reads Info.plist:
// "CorvenalFileVersion" as four numbers, else at least the first number of
// "CFBundleVersion". The version service may install its own reader.
using FileVersionReader = bool (*)(const char* bundlePath, int parts[4]);
void SetFileVersionReader(FileVersionReader reader); // null restores the default
bool ReadFileVersion(const char* bundlePath, int parts[4]);

// The region a region file's text names: the text without surrounding white
// space when that is four ASCII letters, else "enUS".
Corvenal::string RegionFromText(const std::string& text);

// dir joined with name is a file.
bool JoinPathExistence(const char* dir, const char* name);
void AppendOSSpecificKLVExtension(Corvenal::string& name);

} // namespace Bootstrapper

/*
 * Works out the folders, archives, install kind, region and build numbers the setup program needs,
 * starting from the path of its own bundle. Options reach it through the overrides, which mark a
 * value as given; Initialize then fills the shared folder and patch address left open, and later
 * defaults leave given values alone. Setting the shared folder passes down to the setup paths,
 * which need the game identifier, which needs the region, so the first such call also settles the
 * region. Region, identifier, switcher paths and installer archive path are worked out on first
 * use and kept in the object.
 */
#include "BootstrapperLib/Locator.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "BootstrapperLib/BootstrapperException.h"
#include "Corvenal/File.h"
#include "Corvenal/Path.h"
#include "Corvenal/Process.h"
#include "Corvenal/String.h"
#include "Personality/Personality.h"
#include "Personality/PlatformUtils.h"
#include "Platform/Bundle.h"

namespace Bootstrapper {

namespace S = Corvenal::String;
namespace F = Corvenal::File;

namespace {

constexpr const char* k_tomeEncryptedName = "Installer Tome 1.KLVE";
constexpr const char* k_tomePlainName = "Installer Tome 1.KLV";
constexpr const char* k_regionFileName = "Launcher.db";
// A region file is four letters; anything much longer is no region file.
constexpr long long k_regionFileLimit = 65536;

// Null until a loader is installed; GetRegion then skips the archive.
std::atomic<Locator::ArchiveFileLoader> g_archiveLoader{nullptr};

// An unknown folder stays unknown: joining onto an empty path would give a
// path relative to whatever the working directory is.
Corvenal::string Join(const Corvenal::string& a, const char* b)
{
    Corvenal::string out;
    if (a.empty())
        return out;
    S::JoinPath(out, a, Corvenal::string(b));
    return out;
}

// The region text is used in folder names, host names and links, so only a
// plain four-letter code is taken.
bool AcceptRegion(const std::string& content, Corvenal::string& region)
{
    const char* space = " \t\r\n\v\f";
    // For "  koKR\r\n" first is 2 and last is 5, so the cut takes 5 - 2 + 1 = 4 characters,
    // "koKR".
    std::size_t first = content.find_first_not_of(space);
    if (first == std::string::npos)
        return false;
    std::size_t last = content.find_last_not_of(space);
    std::string text = content.substr(first, last - first + 1);
    if (text.size() != 4)
        return false;
    // Explicit ASCII ranges keep the test independent of the locale. On any refusal region stays
    // untouched, so callers put their default in it beforehand.
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    region.assign(text.data(), text.size());
    return true;
}

// An empty file, or one whose size cannot be had, counts as success and leaves content as it was;
// the region check then refuses the empty text. After a false result content must not be used.
bool ReadSmallFile(const char* path, std::string& content)
{
    F::StreamRecord* rec = nullptr;
    if (!F::Open(path, F::k_modeRead | F::k_modeNoCreate, rec))
        return false;
    F::FileInfo info{};
    long long size = F::GetFileInfo(rec, &info) ? info.size : 0;
    bool ok = size >= 0 && size <= k_regionFileLimit;
    if (ok && size > 0) {
        // The buffer needs its full size before the read writes into it. The limit checked above
        // also keeps the cast to int from overflowing.
        content.assign(static_cast<std::size_t>(size), '\0');
        ok = F::Read(rec, content.data(), static_cast<int>(size));
    }
    // Reached on refusal and on a failed read too, so the record is closed on every path after a
    // successful open.
    F::Close(rec);
    return ok;
}

bool DefaultFileVersionReader(const char* bundlePath, int parts[4])
{
    for (int i = 0; i < 4; ++i)
        parts[i] = 0;
    Platform::Bundle bundle(bundlePath);
    if (!bundle.HasInfo())
        return false;
    std::string fileVersion = bundle.GetString("CorvenalFileVersion");
    // This key counts only with all four numbers present; otherwise the bundle version is tried.
    if (!fileVersion.empty() &&
        std::sscanf(fileVersion.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]) == 4)
        return true;
    std::string bundleVersion = bundle.GetString("CFBundleVersion");
    // One number is enough here. With no first key and a bundle version of "1.18", the parts
    // become 1, 18, 0, 0, so the build number read from it is 0.
    return !bundleVersion.empty() &&
           std::sscanf(bundleVersion.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]) >= 1;
}

std::atomic<FileVersionReader> g_versionReader{DefaultFileVersionReader};

Corvenal::string RunningBundlePath()
{
    char buf[1024];
    if (!Corvenal::Process::GetProcessPath(buf, sizeof(buf)))
        return {};
    return buf;
}

} // namespace

// Built during static initialization, so the process path is asked for before main runs; options
// and Initialize come later.
Locator gLocator;

// The temporary string lives until the delegated constructor has returned, and that constructor
// copies the text, so the pointer stays valid long enough.
Locator::Locator() : Locator(RunningBundlePath().c_str()) {}

Locator::Locator(const char* processPath) : m_processPath(processPath ? processPath : "")
{
    std::size_t slash = m_processPath.find_last_of('/');
    // The slash is kept: "/Apps/Setup.app" gives "/Apps/". A path without a slash leaves the
    // folder empty.
    if (slash != Corvenal::string::npos)
        m_processDir = m_processPath.substr(0, slash + 1);
    while (!m_processDir.empty() && std::strchr(" \t\\", m_processDir.back()))
        m_processDir.pop_back();
    m_moduleName = S::FindFilename(m_processPath.c_str());
}

// Moves everything that hangs on the shared folder. The cached switcher paths are cleared because
// they were built from the old folder, and folders given by option stay, so options may arrive in
// any order. An empty path empties the derived paths as well.
void Locator::SetGTalDir(const char* path)
{
    m_sharedDir = path ? path : "";
    m_agentSwitcher.clear();
    m_clientSwitcher.clear();
    if (!m_setupGiven)
        SetSetupDir(Join(m_sharedDir, "Setup").c_str());
    if (!m_agentGiven)
        m_agentDir = Join(m_sharedDir, "Agent");
    if (!m_clientGiven)
        m_clientDir = Join(m_sharedDir, "Client");
    m_tempArchive = Join(m_sharedDir, "temp.klv");
}

void Locator::SetSetupDir(const char* path)
{
    m_setupDir = path ? path : "";
    UpdateSetupPaths();
}

// Appends the game identifier to m_setupDir itself, so it must run once per assignment: a second
// run on the same value would nest the identifier twice. SetSetupDir stores the fresh base folder
// first for that reason.
void Locator::UpdateSetupPaths()
{
    m_setupDir = Join(m_setupDir, GetGameUID().c_str());
    m_installedSetup = Join(m_setupDir, Personality::GetCanonicalFilename());
    m_setupArchive = Join(m_setupDir, "SetupOSX.klv");
    m_overlayArchive = Join(m_setupDir, "overlay.klv");
    // Taken once here and not refreshed, so it describes the installed program as it was when the
    // setup folder was last set. 0 stands for a missing program as well as an unreadable version.
    m_installedSetupBuild =
        F::Exists(m_installedSetup.c_str()) != F::k_kindMissing ? GetBuildNumber(m_installedSetup.c_str()) : 0;
}

void Locator::SetOriginalProcessPath(const char* path)
{
    m_originalProcessPath = path ? path : "";
    std::size_t slash = m_originalProcessPath.find_last_of('/');
    m_originalProcessDir =
        slash == Corvenal::string::npos ? Corvenal::string() : m_originalProcessPath.substr(0, slash + 1);
}

void Locator::OverrideGTalDir(const char* path)
{
    SetGTalDir(path);
    m_sharedGiven = true;
}

// The game identifier is appended to a given folder too: "/x" becomes "/x/" plus the identifier.
void Locator::OverrideSetupDir(const char* path)
{
    SetSetupDir(path);
    m_setupGiven = true;
}

// Taken as it stands, with no identifier added, unlike the setup folder.
void Locator::OverrideAgentDir(const char* path)
{
    m_agentDir = path ? path : "";
    m_agentGiven = true;
}

void Locator::OverrideClientDir(const char* path)
{
    m_clientDir = path ? path : "";
    m_clientGiven = true;
}

void Locator::OverridePatchURL(const char* url)
{
    m_patchURL = url ? url : "";
    m_patchGiven = true;
}

void Locator::SetTomePath(const char* path)
{
    m_tomeOverride = path ? path : "";
    // An answer cached before the option was applied would leave the setup
    // archive and the tome path pointing at different archives.
    m_tomePath[0] = '\0';
}

// Belongs after the options have been applied, since it looks at their given flags. If the
// platform names no shared folder, shared is emptied and the folders derived from it stay empty
// instead of becoming relative paths.
void Locator::Initialize()
{
    if (!m_sharedGiven) {
        char shared[1024] = {};
        if (!Corvenal::Process::GetSharedDataPath(shared, sizeof(shared)))
            shared[0] = '\0';
        SetGTalDir(Join(shared, "Gatherhall").c_str());
    }
    if (!m_patchGiven)
        m_patchURL = Personality::GetPatchURL(GetRegion());
}

// Starts from a plain tome on disc and corrects that. An override decides alone: one that matches
// the original program's path means a web install, one with the encrypted name an encrypted tome.
// Without an override the files beside the running bundle decide; the encrypted one wins if both
// exist, and neither means web.
void Locator::DetermineInstallDataInformation()
{
    m_tomeKind = k_tomePlain;
    m_installType = k_installDisc;
    if (!m_tomeOverride.empty()) {
        Corvenal::string original = GetOriginalProcessPath();
        if (S::EqualI(m_tomeOverride.c_str(), original.c_str(), original.size()))
            m_installType = k_installWeb;
        else if (S::EqualI(S::FindFilename(m_tomeOverride.c_str()), k_tomeEncryptedName))
            m_tomeKind = k_tomeEncrypted;
        return;
    }
    if (JoinPathExistence(m_processDir.c_str(), k_tomeEncryptedName))
        m_tomeKind = k_tomeEncrypted;
    else if (!JoinPathExistence(m_processDir.c_str(), k_tomePlainName))
        m_installType = k_installWeb;
}

// The result tells whether a folder is known; without one, buf receives the empty string.
bool Locator::GetProcessDir(char* buf, unsigned long size) const
{
    if (!buf || size == 0)
        return false;
    const Corvenal::string& dir = m_originalProcessDir.empty() ? m_processDir : m_originalProcessDir;
    S::Copy(buf, dir.c_str(), size);
    return !dir.empty();
}

Corvenal::string Locator::GetOriginalProcessDir() const
{
    return m_originalProcessDir.empty() ? m_processDir : m_originalProcessDir;
}

Corvenal::string Locator::GetOriginalProcessPath() const
{
    return m_originalProcessPath.empty() ? m_processPath : m_originalProcessPath;
}

// Cut at the last occurrence of the extension: "X.app Setup.app" keeps "X.app Setup".
Corvenal::string Locator::GetModuleNameWithoutExtension() const
{
    const char* ext = S::FindExtensionWithLeadingDot(m_moduleName.c_str());
    if (!*ext)
        return m_moduleName;
    std::size_t at = m_moduleName.rfind(ext);
    return at == Corvenal::string::npos ? m_moduleName : m_moduleName.substr(0, at);
}

const Corvenal::string& Locator::GetRegion()
{
    if (!m_region.empty())
        return m_region;
    // The default goes in first, so every failure below leaves "enUS" behind, and that answer is
    // kept like a found one. The original path, the tome override and the loader therefore have to
    // be set before the first call to have a say.
    m_region = "enUS";
    Corvenal::string regionFile = GetPersonalityFilePath();
    std::string content;
    // An existing region file ends the search even when its text is refused; the archive is asked
    // only when there is no such file.
    if (F::IsFile(regionFile.c_str())) {
        if (ReadSmallFile(regionFile.c_str(), content))
            AcceptRegion(content, m_region);
        return m_region;
    }
    ArchiveFileLoader loader = g_archiveLoader.load();
    if (!loader)
        return m_region;
    try {
        if (loader(GetInstallerTomeKLVFilePath(), k_regionFileName, content))
            AcceptRegion(content, m_region);
    } catch (BootstrapperException* e) {
        // The exception is thrown as a pointer, so the handler owns and frees it. A failing
        // archive then simply means the default region.
        delete e;
    }
    return m_region;
}

const Corvenal::string& Locator::GetGameUID()
{
    if (m_gameUID.empty()) {
        m_gameUID = Personality::GetGameUIDPrefix();
        m_gameUID += '_';
        m_gameUID += GetRegion();
        // Lower-cases ASCII letters alone, 'A' (65) + 32 being 'a' (97), so region "enUS" ends the
        // identifier as "_enus".
        for (char& c : m_gameUID)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
    }
    return m_gameUID;
}

Corvenal::string Locator::GetPersonalityFilePath() const { return Join(GetOriginalProcessDir(), k_regionFileName); }

Corvenal::string Locator::GetRunningSetupKLVFilePath() const { return Join(GetOriginalProcessDir(), "SetupOSX.klv"); }

// Tries the override if it is a file, then the encrypted and the plain archive beside the running
// bundle, then the embedded one. The pointer leads into this object's buffer, so a later
// SetTomePath changes what it shows.
const char* Locator::GetInstallerTomeKLVFilePath()
{
    if (m_tomePath[0])
        return m_tomePath;
    char joined[2048];
    // The || stops at the first file found, so joined still holds exactly that path when it is
    // copied below.
    if (!m_tomeOverride.empty() && F::IsFile(m_tomeOverride.c_str())) {
        S::Copy(m_tomePath, m_tomeOverride.c_str(), sizeof(m_tomePath));
    } else if (F::IsFile(S::JoinPath(joined, sizeof(joined), m_processDir.c_str(), k_tomeEncryptedName)) ||
               F::IsFile(S::JoinPath(joined, sizeof(joined), m_processDir.c_str(), k_tomePlainName))) {
        S::Copy(m_tomePath, joined, sizeof(m_tomePath));
    } else {
        PlatformUtils::GetEmbeddedKLVPath(m_tomePath, sizeof(m_tomePath), k_tomePlainName);
    }
    return m_tomePath;
}

// Returns an override even when no such file exists, where GetInstallerTomeKLVFilePath would fall
// through to the other places.
Corvenal::string Locator::GetTomePath()
{
    return m_tomeOverride.empty() ? Corvenal::string(GetInstallerTomeKLVFilePath()) : m_tomeOverride;
}

Corvenal::string Locator::GetLogFilePath() const { return Join(m_setupDir, "Log"); }

// Built from the shared folder, not from m_agentDir, so an overridden agent folder does not move
// it. While the shared folder is unknown the result stays empty and is worked out again on the
// next call.
const std::string& Locator::GetAgentSwitcherPath()
{
    if (m_agentSwitcher.empty()) {
        std::string name = std::string("Agent.") + PlatformUtils::Extension();
        m_agentSwitcher = Join(Join(m_sharedDir, "Agent"), name.c_str()).c_str();
    }
    return m_agentSwitcher;
}

const std::string& Locator::GetClientSwitcherPath()
{
    if (m_clientSwitcher.empty()) {
        std::string name = std::string("Corvenal Launcher.") + PlatformUtils::Extension();
        m_clientSwitcher = Join(Join(m_sharedDir, "Client"), name.c_str()).c_str();
    }
    return m_clientSwitcher;
}

bool Locator::AgentSwitcherExists() { return F::Exists(GetAgentSwitcherPath().c_str()) != F::k_kindMissing; }
bool Locator::ClientSwitcherExists() { return F::Exists(GetClientSwitcherPath().c_str()) != F::k_kindMissing; }

// Reads the running bundle, even when an original copy has been set.
int Locator::GetRunningSetupBuildNumber() const { return GetBuildNumber(m_processPath.c_str()); }

void Locator::SetArchiveFileLoader(ArchiveFileLoader loader) { g_archiveLoader.store(loader); }

void SetFileVersionReader(FileVersionReader reader)
{
    g_versionReader.store(reader ? reader : DefaultFileVersionReader);
}

// Screens out null and empty arguments here, so an installed reader need not expect them.
bool ReadFileVersion(const char* bundlePath, int parts[4])
{
    if (!bundlePath || !*bundlePath || !parts)
        return false;
    return g_versionReader.load()(bundlePath, parts);
}

int GetBuildNumber(const char* bundlePath)
{
    // Version 1.18.10.3163 gives 3163. A real fourth part of 0 looks the same to the caller as an
    // unreadable version.
    int parts[4] = {0, 0, 0, 0};
    return ReadFileVersion(bundlePath, parts) ? parts[3] : 0;
}

// Null parts count as empty text.
bool JoinPathExistence(const char* dir, const char* name)
{
    char joined[2048];
    return F::IsFile(S::JoinPath(joined, sizeof(joined), dir ? dir : "", name ? name : ""));
}

void AppendOSSpecificKLVExtension(Corvenal::string& name) { name += " OSX.klv"; }

// Applies the same check as GetRegion without touching the cached region: " deDE\n" gives "deDE",
// while "deD" gives "enUS".
Corvenal::string RegionFromText(const std::string& text)
{
    Corvenal::string region("enUS");
    AcceptRegion(text, region);
    return region;
}

} // namespace Bootstrapper

#include "BootstrapperLib/UpdateHandler.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BootstrapperLib/Agent/Switcher.h"
#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/Extractor.h"
#include "BootstrapperLib/LaunchManager.h"
#include "BootstrapperLib/Locator.h"
#include "BootstrapperLib/PatchServiceQuery.h"
#include "BootstrapperLib/SafeFiles.h"
#include "BootstrapperLib/UiController.h"
#include "BootstrapperLib/UtilManager.h"
#include "Corvenal/Kalvo/Enumerator.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/Signature.h"
#include "Corvenal/Streaming/Streaming.h"
#include "Platform/PathText.h"
#include "Platform/SoundFile.h"

namespace Bootstrapper {

namespace {

constexpr char k_setupArchiveName[] = "SetupOSX.klv";
constexpr char k_clientDatabase[] = ".agent.db";
constexpr char k_localeMark[] = "<locale>";
constexpr unsigned k_openOuter = Corvenal::Kalvo::k_archiveLoadTables;
constexpr unsigned k_openOnDisk = Corvenal::Kalvo::k_archiveLoadTables | Corvenal::Kalvo::k_archiveNoSearch;

// A good strong signature of the archive against the configured key.
bool SignatureChecks(HSARCHIVE archive)
{
    Corvenal::Kalvo::AuthResult result = Corvenal::Kalvo::k_authNotChecked;
    return SFileAuthenticateArchive(archive, &result) && result == Corvenal::Kalvo::k_authGood;
}

bool RunningAsRoot() { return geteuid() == 0; }

// folder/name opened as an archive through one descriptor: the folders on the
// way reached without links, the file opened without blocking, checked on that
// descriptor and read through it alone, its tables loaded at once (so that a
// signature check and every later read see the same bytes). sound: no other
// user could have written the file.
HSARCHIVE OpenArchiveAt(const std::string& folder, const std::string& name, int priority, unsigned flags,
                        bool& sound)
{
    sound = false;
    int fd = SafeFiles::OpenFile(folder, name, O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    sound = Platform::NoOtherUserCouldWrite(fd);
    std::string path = Platform::StripTrailingSlashes(folder) + "/" + name;
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchiveFromDescriptor(fd, path.c_str(), priority, flags | Corvenal::Kalvo::k_archiveLoadTables,
                                        &archive))
        return nullptr;
    return archive;
}

// With trust required (a run with administrator rights, and the archive an
// elevated start is checked against), an archive counts only when no other
// user could have written it or its signature checks. Root asks that only
// below the shared folder: elsewhere the archive beside the program stands
// where the program it runs stands, put there by whoever started the install.
bool TrustedEnough(HSARCHIVE archive, bool sound, bool trusted, const std::string& path)
{
    if (trusted && RunningAsRoot() && !SafeFiles::IsBelowTrustedRoot(path))
        trusted = false;
    if (!trusted || sound || SignatureChecks(archive))
        return true;
    gUtilMgr.logFormatReport("Ignoring the setup archive %s: another user could have written it and it has no valid "
                             "signature.",
                             path.c_str());
    return false;
}

std::string FolderPart(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string NamePart(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The download's own entries in the setup folder: anything there that another
// user could have made or changed is removed (a link itself, never what it
// names) before the download starts afresh. The partial file checks again on
// what it opens; this is where the removal is logged.
void RemoveForeignEntries(int folder, const std::string& folderPath)
{
    for (std::string name : {std::string(k_setupArchiveName), std::string(k_setupArchiveName) + ".lock"}) {
        struct stat st;
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (Platform::NoOtherUserCouldWrite(st))
            continue;
        bool removed = SafeFiles::RemoveAt(folder, name.c_str());
        gUtilMgr.logFormatReport(removed ? "Removed %s/%s: another user could have made or changed it."
                                         : "Could not remove %s/%s, which another user could have made or changed.",
                                 folderPath.c_str(), name.c_str());
    }
}

} // namespace

UpdateHandler::UpdateHandler(UiController* ui, LaunchManager& launchManager)
    : m_downloadURL(launchManager.GetDownloadURL()),
      m_latestBuild(launchManager.GetLatestVersion()),
      m_ui(ui),
      m_installMode(LaunchManager::IsInstallMode()),
      m_runningBuild(gLocator.GetRunningSetupBuildNumber()),
      m_installedBuild(gLocator.GetInstalledSetupBuild()),
      m_restarts(std::max(0, launchManager.GetRestarts()))
{
}

UpdateHandler::~UpdateHandler()
{
    if (m_newSetupArchive)
        SFileCloseArchive(m_newSetupArchive);
    if (m_setupArchiveFile)
        SFileCloseFile(m_setupArchiveFile);
    // Harmless when streaming never started.
    Corvenal::Streaming::ShutdownStreaming();
}

bool UpdateHandler::NeedsBootstrapperUpdate() { return m_latestBuild > std::max(m_runningBuild, m_installedBuild); }

bool UpdateHandler::NeedsRestart() { return std::max(m_installedBuild, m_latestBuild) > m_runningBuild; }

void UpdateHandler::CheckLDAP()
{
    if (m_latestBuild != 0)
        return;
    m_downloadURL.clear();
    Versioner versioner;
    try {
        versioner.GetRemoteVersion(m_downloadURL, m_latestBuild);
    } catch (BootstrapperException* e) {
        throw;
    } catch (BootstrapperException& e) {
        // The query throws by value; the stage machine owns pointers.
        BootstrapperException::throwException(e.code());
    }
}

void UpdateHandler::InitializeStreaming()
{
    if (!Corvenal::Streaming::InitializeStreaming(m_downloadURL.c_str(), gLocator.GetGTalDir().c_str(), nullptr)) {
        gUtilMgr.logFormatReport("Failed to initialize streaming from %s.", m_downloadURL.c_str());
        throw new DownloadFailedException();
    }
}

void UpdateHandler::DownloadNewBootstrapper()
{
    // The setup folder (inside the shared one, streaming's work folder) holds
    // the download. It is reached from the trusted root through open folders
    // without links, and the download is made in that open folder: a swap of
    // a folder on the way after this open changes nothing.
    const std::string setupDir = gLocator.GetSetupDir().c_str();
    const char* path = gLocator.GetSetupKLVFilePath().c_str();
    int folder = SafeFiles::OpenPath(setupDir, true);
    if (folder < 0) {
        gUtilMgr.logFormatReport("Failed to open file or preallocate space for %s.", path);
        throw new OpenFileException();
    }
    RemoveForeignEntries(folder, Platform::StripTrailingSlashes(setupDir));
    try {
        InitializeStreaming();
    } catch (...) {
        close(folder);
        throw;
    }
    if (m_setupArchiveFile) {
        SFileCloseFile(m_setupArchiveFile);
        m_setupArchiveFile = nullptr;
    }
    Corvenal::File::StreamRecord* streamed = NamePart(path) == k_setupArchiveName
                                                 ? Corvenal::Streaming::OpenStreamedFileAt(folder, path)
                                                 : nullptr;
    close(folder);
    HSFILERecord* file = nullptr;
    if (!streamed || !SFileOpenFileFromStream(streamed, path, &file) || !file) {
        gUtilMgr.logFormatReport("Failed to open file or preallocate space for %s.", path);
        throw new OpenFileException();
    }
    m_setupArchiveFile = file;
    long long size = static_cast<long long>(SFileGetFileSize(file));
    long long step = std::max(1, Corvenal::Streaming::GetStorageChunkSize());
    Corvenal::File::StreamRecord* stream = file->GetFileHandle();
    long long offset = 0;
    for (;;) {
        if (Quitting(m_ui) || offset >= size)
            return;
        long long length = std::min(step, size - offset);
        if (!Corvenal::Streaming::IsLocal(stream, offset, length) &&
            !Corvenal::Streaming::MakeLocalBlocking(stream, offset, length, nullptr, nullptr)) {
            gUtilMgr.logReport("Failed to download replacement Setup executable.");
            throw new DownloadFailedException();
        }
        offset += length;
        if (m_ui)
            m_ui->set_progress(m_ui->get_zone(), static_cast<float>(offset) / static_cast<float>(size));
    }
}

void UpdateHandler::ExtractNewBootstrapper()
{
    if (Quitting(m_ui))
        return;
    Progress(m_ui, UiController::k_zoneUnpackSetup, 0);
    const char* name = m_setupArchiveFile ? m_setupArchiveFile->GetFileName() : "";
    // The tables are loaded at once, from the same open file as the
    // signature check and the extraction.
    if (!m_newSetupArchive &&
        (!m_setupArchiveFile ||
         !SFileOpenArchive(m_setupArchiveFile, name, 0, Corvenal::Kalvo::k_archiveLoadTables, &m_newSetupArchive))) {
        m_newSetupArchive = nullptr;
        gUtilMgr.logFormatReport("Failed to open file as archive (%s).", name);
        throw new OpenFileException();
    }
    // Downloaded code runs only when the archive that brought it is signed.
    if (!SignatureChecks(m_newSetupArchive)) {
        gUtilMgr.logFormatReport("The downloaded setup archive (%s) has no valid signature.", name);
        SFileCloseArchive(m_newSetupArchive);
        m_newSetupArchive = nullptr;
        throw new DownloadFailedException();
    }
    Extractor extractor(m_newSetupArchive, m_ui);
    m_newSetupArchive = nullptr; // the extractor closes it
    extractor.m_targetFolder = gLocator.GetSetupDir().c_str();
    extractor.ExtractArchiveSubPath("");
    if (!Quitting(m_ui) && !extractor.VerifyArchiveSubPath("")) {
        gUtilMgr.logReport("Could not verify the unpacked setup program.");
        throw new ExtractionFailedException();
    }
    Progress(m_ui, UiController::k_zoneUnpackSetup, 1);
}

void UpdateHandler::ShutdownStreaming() { Corvenal::Streaming::ShutdownStreaming(); }

bool UpdateHandler::VerifyInstalledBootstrapper()
{
    const char* path = gLocator.GetSetupKLVFilePath().c_str();
    bool sound = false;
    HSARCHIVE archive = OpenArchiveAt(FolderPart(path), NamePart(path), 0, 0, sound);
    if (!archive) {
        gUtilMgr.logFormatReport("No setup archive at %s to verify the installed setup program.", path);
        return false;
    }
    // Checked and then read through one descriptor; as root, only a file no
    // other user could have rewritten since.
    if ((RunningAsRoot() && !sound) || !SignatureChecks(archive)) {
        gUtilMgr.logFormatReport("The setup archive %s has no valid signature.", path);
        SFileCloseArchive(archive);
        return false;
    }
    Extractor extractor(archive, nullptr);
    extractor.m_targetFolder = gLocator.GetSetupDir().c_str();
    try {
        if (extractor.VerifyArchiveSubPath(""))
            return true;
    } catch (BootstrapperException* e) {
        delete e;
    }
    gUtilMgr.logReport("The installed setup program does not match its setup archive.");
    return false;
}

// Agent and client extraction.

int UpdateHandler::GetVersionFromSwitcher(const char* path)
{
    if (!path || SafeFiles::KindOf(path) == SafeFiles::k_missing)
        return 0;
    Switcher switcher;
    switcher.FindBestOption(path);
    return std::max(0, switcher.GetVersion());
}

int UpdateHandler::GetLocalClientVersion() { return GetVersionFromSwitcher(gLocator.GetClientSwitcherPath().c_str()); }

bool UpdateHandler::HasLocalClientVersion() { return GetLocalClientVersion() > 0; }

bool UpdateHandler::AgentNeedsUpdate()
{
    return GetVersionFromSwitcher(gLocator.GetAgentSwitcherPath().c_str()) <
           GetVersionFromSetupKlv("Agent", "Agent.", m_ui);
}

bool UpdateHandler::ClientNeedsUpdate()
{
    return GetLocalClientVersion() < GetVersionFromSetupKlv("Client", "Corvenal Launcher.", m_ui);
}

HSARCHIVE UpdateHandler::GetSetupArchive() { return OpenSetupArchive(RunningAsRoot()); }

HSARCHIVE UpdateHandler::GetTrustedSetupArchive() { return OpenSetupArchive(true); }

HSARCHIVE UpdateHandler::OpenSetupArchive(bool trusted)
{
    char dir[2048] = {};
    gLocator.GetProcessDir(dir, sizeof dir);
    std::string beside = std::string(dir) + k_setupArchiveName;
    bool sound = false;
    if (SafeFiles::KindOf(beside) == SafeFiles::k_file) {
        HSARCHIVE archive = OpenArchiveAt(dir, k_setupArchiveName, 1, k_openOnDisk, sound);
        if (archive && !TrustedEnough(archive, sound, trusted, beside)) {
            SFileCloseArchive(archive);
            archive = nullptr;
        }
        return archive;
    }
    std::string installer = gLocator.GetInstallerTomeKLVFilePath() ? gLocator.GetInstallerTomeKLVFilePath() : "";
    if (installer.empty())
        return nullptr;
    HSARCHIVE archive = nullptr;
    if (SafeFiles::KindOf(installer) == SafeFiles::k_folder) {
        // A folder of loose files: only where nothing needs proving.
        if (trusted || !SFileOpenArchive(installer.c_str(), 1, k_openOuter, &archive))
            return nullptr;
    } else {
        archive = OpenArchiveAt(FolderPart(installer), NamePart(installer), 1, k_openOuter, sound);
    }
    if (!archive)
        return nullptr;
    // What no other user could have written, or what is signed, vouches for
    // the setup archive inside it.
    bool outerTrusted = !trusted || sound || SignatureChecks(archive);
    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(archive, k_setupArchiveName, 0, &file) == 0 || !file) {
        // the installer archive is the setup archive
        if (!TrustedEnough(archive, outerTrusted, trusted, installer)) {
            SFileCloseArchive(archive);
            return nullptr;
        }
        return archive;
    }
    HSARCHIVE inner = nullptr;
    if (!SFileOpenArchive(file, k_setupArchiveName, 1, k_openOuter, &inner))
        inner = nullptr;
    SFileCloseFile(file);
    SFileCloseArchive(archive);
    if (inner && !TrustedEnough(inner, outerTrusted, trusted, installer + "/" + k_setupArchiveName)) {
        SFileCloseArchive(inner);
        inner = nullptr;
    }
    return inner;
}

int UpdateHandler::GetVersionFromSetupKlv(const char* folder, const char* prefix, UiController* ui)
{
    HSARCHIVE archive = GetSetupArchive();
    if (!archive)
        return 0;
    int version = FindSearchDirInArchive(archive, folder, prefix, ui);
    SFileCloseArchive(archive);
    return version;
}

int UpdateHandler::FindSearchDirInArchive(HSARCHIVE archive, const char* folder, const char* prefix, UiController* ui)
{
    using namespace Corvenal::Kalvo;
    Enumerator* enumerator = nullptr;
    if (!SFileOpenArchiveEnumerator(archive, folder, k_enumRecursive | k_enumFolders, &enumerator) || !enumerator)
        return 0;
    size_t length = std::strlen(prefix);
    int version = 0;
    char name[1025];
    for (;;) {
        if (Quitting(ui))
            break;
        int result = SFileEnumerateArchive(enumerator, name, sizeof name);
        if (result == k_enumEnd)
            break;
        if (result != k_enumFolder) {
            version = -1;
            break;
        }
        // Only a numbered folder counts, so that the order of the names
        // (a bare "Agent.app" beside "Agent.7") does not matter.
        if (strncasecmp(name, prefix, length) == 0 && std::isdigit(static_cast<unsigned char>(name[length]))) {
            version = std::atoi(name + length);
            break;
        }
    }
    SFileCloseArchiveEnumerator(enumerator);
    return version;
}

void UpdateHandler::ExtractAgent()
{
    Progress(m_ui, UiController::k_zoneExtractAgent, 0);
    Extractor extractor(GetSetupArchive(), m_ui);
    extractor.m_targetFolder = gLocator.GetAgentDir().c_str();
    extractor.ExtractArchiveSubPath("Agent");
    Progress(m_ui, UiController::k_zoneExtractAgent, 1);
}

void UpdateHandler::ExtractClient()
{
    Progress(m_ui, UiController::k_zoneExtractClient, 0);
    {
        Extractor extractor(GetSetupArchive(), m_ui);
        extractor.m_targetFolder = gLocator.GetClientDir().c_str();
        extractor.ExtractArchiveSubPath("Client");
    }
    if (Quitting(m_ui))
        return;
    FormatClientDatabaseFile();
    Progress(m_ui, UiController::k_zoneExtractClient, 1);
}

bool UpdateHandler::VerifyExtractedAgent()
{
    Extractor extractor(GetSetupArchive(), m_ui);
    extractor.m_targetFolder = gLocator.GetAgentDir().c_str();
    return extractor.VerifyArchiveSubPath("Agent");
}

bool UpdateHandler::VerifyExtractedClient()
{
    Extractor extractor(GetSetupArchive(), m_ui);
    extractor.m_targetFolder = gLocator.GetClientDir().c_str();
    extractor.SetFilledInFile(k_clientDatabase, k_localeMark, gLocator.GetRegion().c_str());
    return extractor.VerifyArchiveSubPath("Client");
}

void UpdateHandler::FormatClientDatabaseFile()
{
    std::string path = std::string(gLocator.GetClientDir().c_str()) + "/" + k_clientDatabase;
    if (SafeFiles::KindOf(path) != SafeFiles::k_file)
        throw new ExtractionFailedException();
    std::string text = ReadInstallDataFile(path.c_str());
    if (text.empty())
        throw new ExtractionFailedException();
    text = ReplaceString(text, k_localeMark, gLocator.GetRegion().c_str());
    if (!ReplaceInstallDataFile(path.c_str(), text)) {
        gUtilMgr.logFormatReport("Failed to write %s.", path.c_str());
        throw new ExtractionFailedException();
    }
}

} // namespace Bootstrapper

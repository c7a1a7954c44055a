#include "BootstrapperLib/UpdateHandler.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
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

namespace Bootstrapper {

namespace {

constexpr char k_setupArchiveName[] = "SetupOSX.klv";
constexpr char k_clientDatabase[] = ".agent.db";
constexpr char k_localeMark[] = "<locale>";
constexpr unsigned k_openOuter = Corvenal::Kalvo::k_archiveLoadTables;
constexpr unsigned k_openOnDisk = Corvenal::Kalvo::k_archiveLoadTables | Corvenal::Kalvo::k_archiveNoSearch;
constexpr unsigned k_openDiskFile = Corvenal::Kalvo::k_findDiskPath | Corvenal::Kalvo::k_findDiskOnly;

// A good strong signature of the archive against the configured key.
bool SignatureChecks(HSARCHIVE archive)
{
    Corvenal::Kalvo::AuthResult result = Corvenal::Kalvo::k_authNotChecked;
    return SFileAuthenticateArchive(archive, &result) && result == Corvenal::Kalvo::k_authGood;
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
    // The setup folder (inside the shared one, streaming's work folder) holds the download.
    std::error_code ec;
    std::filesystem::create_directories(gLocator.GetSetupDir().c_str(), ec);
    InitializeStreaming();
    const char* path = gLocator.GetSetupKLVFilePath().c_str();
    if (m_setupArchiveFile) {
        SFileCloseFile(m_setupArchiveFile);
        m_setupArchiveFile = nullptr;
    }
    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(nullptr, path, k_openDiskFile, &file) != Corvenal::Kalvo::k_openedFromDisk || !file) {
        if (file)
            SFileCloseFile(file);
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
    if (!m_newSetupArchive &&
        (!m_setupArchiveFile || !SFileOpenArchive(m_setupArchiveFile, name, 0, 0, &m_newSetupArchive))) {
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
    HSARCHIVE archive = nullptr;
    const char* path = gLocator.GetSetupKLVFilePath().c_str();
    if (SafeFiles::KindOf(path) != SafeFiles::k_file || !SFileOpenArchive(path, 0, 0, &archive) || !archive) {
        gUtilMgr.logFormatReport("No setup archive at %s to verify the installed setup program.", path);
        return false;
    }
    if (!SignatureChecks(archive)) {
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

HSARCHIVE UpdateHandler::GetSetupArchive()
{
    char dir[2048] = {};
    gLocator.GetProcessDir(dir, sizeof dir);
    std::string beside = std::string(dir) + k_setupArchiveName;
    HSARCHIVE archive = nullptr;
    if (SafeFiles::KindOf(beside) == SafeFiles::k_file)
        return SFileOpenArchive(beside.c_str(), 1, k_openOnDisk, &archive) ? archive : nullptr;
    const char* installer = gLocator.GetInstallerTomeKLVFilePath();
    if (!installer || !*installer || !SFileOpenArchive(installer, 1, k_openOuter, &archive) || !archive)
        return nullptr;
    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(archive, k_setupArchiveName, 0, &file) == 0 || !file)
        return archive; // the installer archive is the setup archive
    HSARCHIVE inner = nullptr;
    if (!SFileOpenArchive(file, k_setupArchiveName, 1, k_openOuter, &inner))
        inner = nullptr;
    SFileCloseFile(file);
    SFileCloseArchive(archive);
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

#include "BootstrapperLib/ArchiveManager.h"

namespace Bootstrapper {

KalvoManager::~KalvoManager() = default;
bool KalvoManager::openKlv(const char*) { return false; }
bool KalvoManager::openKlv(const char*, const char*) { return false; }
bool KalvoManager::loadFile(const char*, std::string&) { return false; }
bool KalvoManager::closeKlv() { return false; }
bool KalvoManager::ExtractFile(const char*, const char*) { return false; }
bool KalvoManager::ExtractFiles(const char*, int&) { return false; }
bool KalvoManager::ExtractFilesFromSubPath(const char*, const char*, int&) { return false; }
bool ExtractFileFromArchive(HSARCHIVE, const char*, const char*) { return false; }
bool ExtractFilesFromArchive(HSARCHIVE, const char*, int&) { return false; }
bool SafeRelativePath(const char*, std::string&) { return false; }
bool LoadFileFromArchive(const char*, const char*, std::string&) { return false; }

} // namespace Bootstrapper

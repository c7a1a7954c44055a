// A holder of one open archive for the few things the setup program does on
// an archive outside the extractor: open it (also when stored inside
// another), load one file as text, unpack one file or a folder, close.
#pragma once

#include <string>

#include "Corvenal/Kalvo/ArchiveRec.h"

namespace Bootstrapper {

class KalvoManager {
public:
    KalvoManager() = default;
    ~KalvoManager();
    KalvoManager(const KalvoManager&) = delete;
    KalvoManager& operator=(const KalvoManager&) = delete;

    // Throw OpenFileException when the (outer) archive does not open. An
    // outer archive without innerName gives true and holds no archive.
    bool openKlv(const char* path);
    bool openKlv(const char* outerPath, const char* innerName);
    // Closes the archive whether the load worked or not.
    bool loadFile(const char* name, std::string& out);
    bool closeKlv();
    bool ExtractFile(const char* name, const char* destPath);
    bool ExtractFiles(const char* destDir, int& count);
    bool ExtractFilesFromSubPath(const char* subPath, const char* destDir, int& count);

    HSARCHIVE Handle() const { return m_archive; }

private:
    HSARCHIVE m_archive = nullptr;
};

// Archive names become paths below destDir only when safe (both separators,
// no empty, "." or ".." component, not absolute); others are refused with
// ExtractionFailedException.
bool ExtractFileFromArchive(HSARCHIVE archive, const char* name, const char* destDir);
bool ExtractFilesFromArchive(HSARCHIVE archive, const char* destDir, int& count);

// The name's components split at '\\' and '/', joined with '/'; false for an
// unsafe name.
bool SafeRelativePath(const char* name, std::string& out);

// A loader for the path resolver: the file name of the archive at archivePath.
bool LoadFileFromArchive(const char* archivePath, const char* name, std::string& content);

} // namespace Bootstrapper

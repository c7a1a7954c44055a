// Unpacks a folder of an archive into a target folder through temporary names
// (".temp" for new content, ".trash" for the old) and swaps each top-level
// entry into place only when everything was unpacked; verifies an unpacked
// folder file by file (size and MD5) against the archive.
#pragma once

#include <string>

#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Util/Digest.h"

class UiController;

namespace Bootstrapper {
class BootstrapperException;
}

namespace Corvenal::Kalvo {
class Enumerator;
}

namespace Bootstrapper {

class Extractor {
public:
    // Takes over the archive: the destructor closes it (or the view that
    // replaced it). The caller assigns the target folder.
    Extractor(HSARCHIVE archive, UiController* ui);
    ~Extractor();
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;

    std::string m_targetFolder;

    // Throws the setup program's exceptions (codes 8, 9, 10, 11, 14, 15, 16).
    // A quit request stops early and leaves the target as it was.
    void ExtractArchiveSubPath(const char* subPath);
    // False for a missing, changed or unreadable file; throws with no archive.
    bool VerifyArchiveSubPath(const char* subPath);
    // Verifies one file: target/name against the archive's size and MD5.
    bool VerifyFileFromArchive(const char* name);
    // Verifies an open file (read from its start) against the archive's file
    // name, by size and MD5.
    bool VerifyOpenFile(const char* name, int fd);

    // Verification compares this file (a name of the archive's folder) with
    // the archive's content after every `from` became `to`: the client's
    // database is filled in after unpacking.
    void SetFilledInFile(const char* name, const char* from, const char* to);

    HSARCHIVE Archive() const { return m_archive; }
    // Files that passed the last verification.
    unsigned VerifiedFileCount() const { return m_verified; }

    // The disk path of an archive name below the target, the first component
    // carrying ".temp"; throws ExtractionFailedException for a name that is
    // empty, absolute or holds an empty, "." or ".." component.
    std::string ConvertToTempLocation(const char* name) const;
    // target/name with the same checks.
    std::string ConvertToTargetLocation(const char* name) const;

private:
    bool OpenEnumeratorSubpath(const char* subPath, Corvenal::Kalvo::Enumerator** out);
    void ExtractFiles(Corvenal::Kalvo::Enumerator* enumerator);
    void ExtractFileFromArchive(const char* name);
    void CreateTemporaryDirectory(const char* name);
    void CreateParentFolder(const std::string& path);
    // Logs the folder and makes the disk-full error naming it.
    BootstrapperException* NotEnoughSpace() const;
    void RenameTemporaryFiles();
    bool VerifyFiles(Corvenal::Kalvo::Enumerator* enumerator);
    bool MatchesArchive(const char* name, const Corvenal::Util::Digest<16>& computed, unsigned long long diskSize);
    bool Quitting() const;

    HSARCHIVE m_archive = nullptr;
    UiController* m_ui = nullptr;
    unsigned m_verified = 0;
    std::string m_filledName;
    std::string m_filledFrom;
    std::string m_filledTo;
};

// The whole content of a file; empty when it is missing or unreadable.
std::string ReadInstallDataFile(const char* path);
// Rewrites an existing file through a temporary file in the same folder and
// a rename; false when the file is gone or the write fails.
bool ReplaceInstallDataFile(const char* path, const std::string& text);
// Every occurrence of from replaced by to, the search resuming after each
// inserted text.
std::string ReplaceString(const std::string& text, const std::string& from, const std::string& to);

// Removes the entries of folder whose extension is suffix; a link is removed
// itself, never what it points to.
bool CleanupTrashFilesAndFolders(const char* folder, const char* suffix);

} // namespace Bootstrapper

// Runs the "prepatch.lst" of a signed archive: extracts files of the archive
// next to it, starts programs and deletes files there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Glint {

// An open archive as the prepatch list needs it.
class PrepatchArchive {
public:
    virtual ~PrepatchArchive() = default;
    // The whole content of a stored file; false when it is not there.
    virtual bool LoadFile(const char* name, std::string& out) = 0;
};

// How archives are opened and their signatures checked: by the archive engine
// unless a caller installs its own.
class PrepatchArchiveAccess {
public:
    virtual ~PrepatchArchiveAccess() = default;
    virtual std::unique_ptr<PrepatchArchive> Open(const char* path) = 0;
};

// The public key that prepatch archives are signed with: a big-endian modulus
// and exponent.
struct PrepatchKey {
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    bool Empty() const { return modulus.empty() || exponent.empty(); }
};

// Checks an archive's signature against the key: the outcome codes of the
// archive signature check, 5 and above being good.
class PrepatchSignatureChecker {
public:
    virtual ~PrepatchSignatureChecker() = default;
    virtual int Authenticate(PrepatchArchive& archive, const PrepatchKey& key, const char* tag) = 0;
};

// Process-wide settings. A null access or checker puts the archive engine's
// back; with no key every archive fails its signature check.
void SetPrepatchArchiveAccess(PrepatchArchiveAccess* access);
void SetPrepatchSignatureChecker(PrepatchSignatureChecker* checker);
void SetPrepatchKey(const PrepatchKey& key);
PrepatchKey GetPrepatchKey();

class PrepatchParser {
public:
    enum Result : int32_t {
        RESULT_NONE = 0,
        RESULT_DONE = 1,
        RESULT_OPEN_FAILED = 3,
        RESULT_BAD_SIGNATURE = 4,
        RESULT_NO_LIST = 5,
        RESULT_EXECUTE_FAILED = 7,
        RESULT_EXTRACT_FAILED = 8,
        RESULT_DELETE_FAILED = 9,
    };
    enum Flags : uint32_t {
        SKIP_EXTRACT = 1,
        SKIP_DELETE = 2,
        SKIP_EXECUTE = 4,
    };

    // Does all the work.
    PrepatchParser(const std::string& archivePath, uint32_t flags);

    int32_t GetResult() const { return m_result; }
    const std::string& GetFailedItem() const { return m_failedItem; }
    const std::string& GetBaseFolder() const { return m_baseFolder; }

    // The tag the prepatch signature is made for.
    static constexpr const char* k_signatureTag = "ARCHIVE";

private:
    void Run();
    void RunList(PrepatchArchive& archive, const std::string& list);
    void Extract(PrepatchArchive& archive, const std::string& name);
    void Execute(const std::string& name);
    void Delete(const std::string& name);
    // The base folder joined with a name from the list; false for a name that
    // would leave the base folder.
    bool TargetPath(const std::string& name, std::string& out) const;
    // TargetPath, or the step's failure for an empty or unsafe name.
    bool Resolve(const std::string& name, Result failure, std::string& path);

    int32_t m_result = RESULT_NONE;
    std::string m_archivePath;
    std::string m_baseFolder;
    std::string m_failedItem;
    uint32_t m_flags;
    // Names whose extraction failed: an execute of one of them would run a
    // stale file.
    std::vector<std::string> m_failedExtractions;
};

} // namespace Glint

// The "prepatch.lst" of a signed archive: the input is the list, the archive
// holds a small file under every name, and the lines run in a private folder.
// Nothing may appear outside the archive's folder, and the result is one of
// the list's codes with the failed item the table gives.
#include "FuzzTemp.h"
#include "Shared/Glint/PrepatchParser.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace {

class Archive : public Glint::PrepatchArchive {
public:
    explicit Archive(std::string list) : m_list(std::move(list)) {}
    bool LoadFile(const char* name, std::string& out) override
    {
        if (std::string(name) == "prepatch.lst") {
            out = m_list;
            return true;
        }
        // Names that hold "missing" are not in the archive; files are never executable.
        if (std::string(name).find("missing") != std::string::npos)
            return false;
        out = name;
        return true;
    }

private:
    std::string m_list;
};

struct Access : Glint::PrepatchArchiveAccess {
    std::string list;
    std::unique_ptr<Glint::PrepatchArchive> Open(const char*) override { return std::make_unique<Archive>(list); }
};

struct Checker : Glint::PrepatchSignatureChecker {
    int Authenticate(Glint::PrepatchArchive&, const Glint::PrepatchKey&, const char*) override { return 5; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Access access;
    static Checker checker;
    static const bool once = [] {
        Glint::SetPrepatchArchiveAccess(&access);
        Glint::SetPrepatchSignatureChecker(&checker);
        Glint::SetPrepatchKey({{1, 2, 3}, {1, 0, 1}});
        return true;
    }();
    (void)once;
    // The archive lies three folders down; an escape shows in the folders above it.
    static const std::string top = FuzzTemp::Path("top");
    static const std::string base = top + "/a/b/c/";
    FuzzTemp::Reset(top);
    FuzzTemp::Reset(base);
    FuzzTemp::Write(base + "old.txt", "x", 1);

    if (size == 0)
        return 0;
    uint32_t flags = data[0] & 7;
    access.list.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    Glint::PrepatchParser parser(base + "setup.klv", flags);

    int32_t result = parser.GetResult();
    const std::string& item = parser.GetFailedItem();
    using P = Glint::PrepatchParser;
    if (parser.GetBaseFolder() != base)
        __builtin_trap();
    switch (result) {
    case P::RESULT_DONE:
        if (!item.empty())
            __builtin_trap();
        break;
    case P::RESULT_EXECUTE_FAILED:
    case P::RESULT_EXTRACT_FAILED:
    case P::RESULT_DELETE_FAILED:
        // Empty, the archive, a path in its folder, or the refused name itself.
        if (!item.empty() && item != base + "setup.klv" && item.compare(0, base.size(), base) != 0 &&
            access.list.find(item) == std::string::npos)
            __builtin_trap();
        break;
    default: __builtin_trap();
    }
    // Everything the list made lies inside the archive's folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
        std::string p = entry.path().string();
        if (p != top + "/a" && p != top + "/a/b" && p != top + "/a/b/c" && p.compare(0, base.size(), base) != 0)
            __builtin_trap();
    }
    return 0;
}

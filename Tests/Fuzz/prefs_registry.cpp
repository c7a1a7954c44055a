// A preferences-registry file from disk (the input after its first byte, which
// picks the root): the values read from it survive a write-back and a second
// read unchanged, and the escaping of the input's bytes reads back to them.
#include "FuzzTemp.h"
#include "Shared/Version/SReg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Values {
    std::vector<std::string> seen;
    bool operator==(const Values& o) const { return seen == o.seen; }
};

Values LoadAll(unsigned flags)
{
    static const char* const names[] = {"a", "b", "InstallPath", "A"};
    Values v;
    for (const char* name : names) {
        unsigned number = 0, count = 0;
        char text[64] = {};
        char bytes[300] = {};
        char path[1024] = {};
        std::string r;
        r += SRegLoadValue("K", name, flags, &number) ? "#" + std::to_string(number) : "-";
        r += SRegLoadString("K", name, flags, text, sizeof text) ? "$" + std::string(text) : "-";
        if (SRegLoadData("K", name, flags, bytes, sizeof bytes, &count))
            r += "@" + std::string(bytes, count > sizeof bytes ? sizeof bytes : count);
        else
            r += "-";
        r += SRegLoadPath("K", name, flags, path, sizeof path) ? "/" + std::string(path) : "-";
        v.seen.push_back(r);
    }
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string prefs = FuzzTemp::Path("prefs"), users = FuzzTemp::Path("users");
    static const bool once = [] {
        ::setenv("XDG_CONFIG_HOME", prefs.c_str(), 1);
        ::setenv("CVN_USERS_DIR", users.c_str(), 1);
        return true;
    }();
    (void)once;
    if (size == 0)
        return 0;

    // The escaping alone: any bytes read back as they were.
    Corvenal::string line = SReg::Escape(data, size);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
        __builtin_trap();
    Corvenal::string back = SReg::Unescape(line.data(), line.size());
    if (back.size() != size || std::memcmp(back.data(), data, size) != 0)
        __builtin_trap();

    static const unsigned k_flags[] = {0, k_sregLocalMachine, k_sregGatherhall};
    unsigned flags = k_flags[data[0] % 3];
    FuzzTemp::Reset(prefs);
    FuzzTemp::Reset(users + "/Shared/Corvenal");
    FuzzTemp::Reset(users + "/Shared/Gatherhall");
    std::string file = SReg::FileNameOf("K", flags).c_str();
    if (file.compare(0, FuzzTemp::Folder().size(), FuzzTemp::Folder()) != 0)
        __builtin_trap();
    FuzzTemp::Write(file, data + 1, size - 1);

    Values first = LoadAll(flags);
    SRegDestroy();
    Values second = LoadAll(flags);
    SRegDestroy();
    if (!(first == second))
        __builtin_trap();
    return 0;
}

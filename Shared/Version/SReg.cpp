/*
 * Keeps settings named root\key\name in one table in memory, backed by preference text files. The
 * first access that misses the table reads the file belonging to the key; after that, loads, saves
 * and deletions work on the table alone. Only SRegDestroy writes: it sorts the entries into files,
 * replaces or removes those files and empties the table, so changes are lost if it is not called.
 * A deleted value stays in the table without a type until then. The table has no lock of its own.
 */
#include "Shared/Version/SReg.h"

#include "Corvenal/String.h"
#include "Platform/Alias.h"
#include "Platform/Folders.h"
#include "Platform/PropertyList.h"

#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Spellings that differ only in case are one entry, and the spelling inserted first is the one
// written to the file.
struct CaseLess {
    bool operator()(const Corvenal::string& a, const Corvenal::string& b) const
    {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

enum Type { k_none = 0, k_integer = 1, k_string = 2, k_bytes = 3 };

// The type tells which of the other fields counts. k_none marks a deleted value or a record that
// could not be read.
struct Entry {
    Type type = k_none;
    uint32_t integer = 0;
    Corvenal::string bytes; // a string's copy holds its NUL
};

// The loaded set holds each file name that was tried, found or not, so a missing file is not
// looked for at every access.
struct Registry {
    std::map<Corvenal::string, Entry, CaseLess> entries;
    std::set<Corvenal::string, CaseLess> loaded;
};

Registry& Reg()
{
    static Registry r;
    return r;
}

// The user's preferences folder and the users folder's "Shared", looked up once.
const Corvenal::string& UserFolder()
{
    static const Corvenal::string s = [] {
        std::string path;
        if (!Platform::FindFolder(Platform::FourCC("pref"), true, path) || path.size() >= 1024)
            path.clear();
        return Corvenal::string(path.c_str());
    }();
    return s;
}

const Corvenal::string& GlobalFolder()
{
    static const Corvenal::string s = [] {
        std::string users;
        // "/Shared" has 7 characters: a users path of 1016 gives 1023 and passes, one of 1017 is
        // refused.
        if (!Platform::FindFolder(Platform::FourCC("usrs"), false, users) || users.size() + 7 >= 1024)
            return Corvenal::string();
        std::string shared = users + "/Shared";
        Platform::MakeFolders(shared, 0777);
        return Corvenal::string(shared.c_str());
    }();
    return s;
}

struct Root {
    const char* name;
    Corvenal::string folder; // with its subfolder
};

// The Gatherhall flag wins when both flags are set, and without either the root is the current
// user. SRegDestroy recognises a root by the first letter of these names, so each name needs a
// letter of its own.
Root RootOf(unsigned flags)
{
    // A folder that could not be found leaves the file name empty.
    const Corvenal::string& global = GlobalFolder();
    if (flags & k_sregGatherhall)
        return {"Gatherhall", global.empty() ? global : global + "/Gatherhall"};
    if (flags & k_sregLocalMachine)
        return {"Local Machine", global.empty() ? global : global + "/Corvenal"};
    return {"Current User", UserFolder()};
}

Corvenal::string PrefsFile(const Corvenal::string& folder, const Corvenal::string& keyRoot)
{
    return folder.empty() ? folder : folder + "/com.corvenal." + keyRoot + ".prefs";
}

// The key text (root\key\name) and the file that holds it.
void CreateKey(const char* key, const char* name, unsigned flags, Corvenal::string& keyText,
               Corvenal::string& fileName)
{
    Root root = RootOf(flags);
    // Key "Game\Video" with name "Width" and no flags gives "Current User\Game\Video\Width". The
    // file is named after "Game", the part before the first backslash, so all keys below it share
    // one file.
    keyText = Corvenal::string(root.name) + "\\" + key + "\\" + name;
    Corvenal::string keyRoot(key);
    keyRoot = keyRoot.substr(0, keyRoot.find('\\'));
    fileName = PrefsFile(root.folder, keyRoot);
}

// The number of a value line; false when the line holds none.
bool ParseInteger(const std::string& line, uint32_t& out)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    long long v = std::strtoll(line.c_str(), &end, 10);
    // Written as "%d"; values beyond it from other writers are refused.
    if (end == line.c_str() || errno == ERANGE || v < INT_MIN || v > UINT32_MAX)
        return false;
    // Negative numbers wrap: "-1" and "4294967295" both become 0xFFFFFFFF.
    out = static_cast<uint32_t>(v);
    return true;
}

// Key texts ignore case, so their files are found in any case too.
std::string ExistingSpelling(const Corvenal::string& fileName)
{
    std::string path(fileName.c_str());
    struct stat st {};
    // An exact match wins without a scan of the folder. When no spelling is found the given path
    // comes back, and a new file is then written under that name.
    if (path.empty() || ::stat(path.c_str(), &st) == 0)
        return path;
    std::size_t slash = path.rfind('/');
    std::string folder = path.substr(0, slash), name = path.substr(slash + 1);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return path;
    while (dirent* e = ::readdir(dir)) {
        if (strcasecmp(e->d_name, name.c_str()) == 0) {
            path = folder + "/" + e->d_name;
            break;
        }
    }
    ::closedir(dir);
    return path;
}

// A record is two lines: a type character followed by the key text, then the value. '#' marks an
// integer, '$' a string and '@' bytes, the last two escaped.
void ReadFile(const Corvenal::string& fileName)
{
    std::ifstream in(ExistingSpelling(fileName), std::ios::binary);
    if (!in)
        return;
    Registry& r = Reg();
    std::string keyText, value;
    for (;;) {
        int type = in.get();
        if (type == EOF || !std::getline(in, keyText))
            break;
        bool known = type == '#' || type == '$' || type == '@';
        Corvenal::string k(keyText.c_str());
        // An entry already in the table wins over the file, and of two records with the same key
        // the first one counts.
        bool fresh = r.entries.find(k) == r.entries.end();
        Entry* e = fresh ? &r.entries[k] : nullptr;
        if (!known)
            continue;
        // The value line belongs to its record even when the record is not taken.
        if (type == '#') {
            uint32_t v = 0;
            if (!std::getline(in, value))
                break;
            // A value that is no number leaves the entry at k_none, so loading it fails as if it
            // were absent.
            if (e && ParseInteger(value, v)) {
                e->type = k_integer;
                e->integer = v;
            }
            continue;
        }
        if (!std::getline(in, value) && !in.eof())
            break;
        if (e) {
            e->bytes = SReg::Unescape(value.data(), value.size());
            if (type == '$') {
                // Store keeps the terminator in the bytes too, and SRegDestroy takes it off again
                // before writing.
                e->bytes.push_back('\0');
                e->type = k_string;
            } else {
                e->type = k_bytes;
            }
        }
        if (in.eof())
            break;
    }
}

// The entry of the key text, reading its file first when neither is known.
Entry* FindEntry(const Corvenal::string& keyText, const Corvenal::string& fileName, bool create)
{
    Registry& r = Reg();
    auto it = r.entries.find(keyText);
    // The insertion succeeds only the first time a file name is seen, so each file is read at most
    // once until SRegDestroy. The returned pointer stays valid until then as well, because entries
    // are not erased before.
    if (it == r.entries.end() && r.loaded.insert(fileName).second) {
        ReadFile(fileName);
        it = r.entries.find(keyText);
    }
    if (it != r.entries.end())
        return &it->second;
    return create ? &r.entries[keyText] : nullptr;
}

const Entry* Lookup(const char* key, const char* name, unsigned flags, Type type)
{
    if (!key || !*key || !name || !*name)
        return nullptr;
    Corvenal::string keyText, fileName;
    CreateKey(key, name, flags, keyText, fileName);
    const Entry* e = FindEntry(keyText, fileName, false);
    // The type must match: a value saved as an integer is not found as a string, and a deleted one
    // is not found as either.
    return e && e->type == type ? e : nullptr;
}

bool Store(const char* key, const char* name, unsigned flags, Type type, uint32_t integer, const void* data,
           std::size_t size)
{
    if (!key || !*key || !name || !*name)
        return false;
    Corvenal::string keyText, fileName;
    CreateKey(key, name, flags, keyText, fileName);
    // Reads the file before adding the entry. Without that, SRegDestroy would write a file with
    // the new value alone and lose the others stored there.
    Entry* e = FindEntry(keyText, fileName, true);
    e->type = type;
    e->integer = integer;
    // A null pointer stores no bytes, whatever the size says.
    e->bytes.assign(static_cast<const char*>(data), data ? size : 0);
    return true;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// Bytes that can stand in a value line as they are. A line break must not, since it would end the
// line, and '%' opens an escape.
bool IsPlain(unsigned char b) { return b >= 0x20 && b <= 0x7F && b != '%'; }

} // namespace

namespace SReg {

// Plain bytes are copied, "%%" stands for one percent sign, and other bytes go as hex pairs in a
// run between two percent signs. The bytes 'a', 0x0A, 'b' become "a%0A%b" and the closing newline.
Corvenal::string Escape(const void* data, std::size_t size)
{
    static const char k_hex[] = "0123456789ABCDEF";
    const auto* p = static_cast<const unsigned char*>(data);
    Corvenal::string out;
    bool run = false;
    auto hex = [&](unsigned char b) {
        out.push_back(k_hex[b >> 4]);
        out.push_back(k_hex[b & 15]);
    };
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char b = p[i];
        if (!run) {
            if (IsPlain(b)) {
                out.push_back(static_cast<char>(b));
            } else if (b == '%') {
                out += "%%";
            } else {
                out.push_back('%');
                hex(b);
                run = true;
            }
        } else if (!IsPlain(b) || (i + 1 < size && !IsPlain(p[i + 1]))) {
            // A plain byte directly before one that needs hex stays in the run: 0x0A, 'a', 0x0A
            // give "%0A610A%", shorter than closing and opening the run again. A percent sign
            // inside a run is written as 25.
            hex(b);
        } else {
            out.push_back('%');
            out.push_back(static_cast<char>(b));
            run = false;
        }
    }
    if (run)
        out.push_back('%');
    out.push_back('\n');
    return out;
}

// Reverses Escape and stops at the newline, so a line can be passed with or without it. Characters
// that are not hex digits count as 0 within a run, and a last digit without a partner is dropped.
Corvenal::string Unescape(const char* line, std::size_t size)
{
    Corvenal::string out;
    enum { k_outside, k_opened, k_run } state = k_outside;
    int digits = 0, high = 0;
    for (std::size_t i = 0; i < size; ++i) {
        char c = line[i];
        if (c == '\n')
            break;
        switch (state) {
        case k_outside:
            if (c == '%')
                state = k_opened;
            else
                out.push_back(c);
            break;
        case k_opened:
            if (c == '%') {
                out.push_back('%');
                state = k_outside;
                break;
            }
            // This character is already the first hex digit, so control falls through to count it.
            state = k_run;
            digits = 0;
            [[fallthrough]];
        case k_run:
            if (c == '%' && digits > 0) {
                state = k_outside;
                break;
            }
            // Even digits are kept as the high half and odd ones complete the byte: "0A" gives 0
            // << 4 | 10.
            if (digits++ % 2 == 0) {
                high = HexValue(c);
            } else {
                out.push_back(static_cast<char>(high << 4 | HexValue(c)));
            }
            break;
        }
    }
    return out;
}

Corvenal::string FileNameOf(const char* key, unsigned flags)
{
    Corvenal::string keyText, fileName;
    CreateKey(key ? key : "", "", flags, keyText, fileName);
    return fileName;
}

} // namespace SReg

bool SRegLoadValue(const char* key, const char* name, unsigned flags, unsigned* value)
{
    const Entry* e = Lookup(key, name, flags, k_integer);
    if (!e)
        return false;
    // With a null pointer the call only tells whether the value exists.
    if (value)
        *value = e->integer;
    return true;
}

bool SRegLoadString(const char* key, const char* name, unsigned flags, char* buffer, unsigned size)
{
    const Entry* e = Lookup(key, name, flags, k_string);
    if (!e)
        return false;
    if (buffer && size)
        Corvenal::String::Copy(buffer, e->bytes.c_str(), size);
    return true;
}

bool SRegLoadData(const char* key, const char* name, unsigned flags, void* buffer, unsigned size, unsigned* count)
{
    const Entry* e = Lookup(key, name, flags, k_bytes);
    if (!e)
        return false;
    // Without a buffer count receives the full size, so a caller can ask for it first. With one it
    // receives the number copied: 10 stored bytes and a buffer of 4 give 4, and the call still
    // succeeds.
    unsigned n = static_cast<unsigned>(e->bytes.size());
    if (buffer && size) {
        n = std::min(n, size);
        std::memcpy(buffer, e->bytes.data(), n);
    }
    if (count)
        *count = n;
    return true;
}

bool SRegLoadPath(const char* key, const char* name, unsigned flags, char* buffer, unsigned size)
{
    const Entry* e = Lookup(key, name, flags, k_bytes);
    std::string path;
    // The value holds an alias and not the path text, so loading fails when the alias cannot be
    // resolved.
    if (!e || !Platform::ResolveAlias(e->bytes.data(), e->bytes.size(), path))
        return false;
    if (buffer && size)
        Corvenal::String::Copy(buffer, path.c_str(), size);
    return true;
}

bool SRegSaveValue(const char* key, const char* name, unsigned flags, unsigned value, unsigned)
{
    return Store(key, name, flags, k_integer, value, nullptr, 0);
}

bool SRegSaveString(const char* key, const char* name, unsigned flags, const char* text, unsigned)
{
    // Null is saved as an empty string. The length includes the terminator: "abc" is stored as 4
    // bytes.
    const char* t = text ? text : "";
    return Store(key, name, flags, k_string, 0, t, std::strlen(t) + 1);
}

bool SRegSaveData(const char* key, const char* name, unsigned flags, const void* data, unsigned count, unsigned)
{
    return Store(key, name, flags, k_bytes, 0, data, count);
}

bool SRegSavePath(const char* key, const char* name, unsigned flags, const char* path, unsigned flag)
{
    std::string alias;
    if (!path || !Platform::MakeAlias(path, alias))
        return false;
    return SRegSaveData(key, name, flags, alias.data(), static_cast<unsigned>(alias.size()), flag);
}

bool SRegDeleteValue(const char* key, const char* name, unsigned flags)
{
    if (!key || !*key || !name || !*name)
        return true;
    Corvenal::string keyText, fileName;
    CreateKey(key, name, flags, keyText, fileName);
    // Reading the file first, so a value never loaded is gone on disk too.
    if (Entry* e = FindEntry(keyText, fileName, false)) {
        // The entry is emptied but not erased. SRegDestroy finds the files to handle through the
        // entries, so erasing the last one of a file would leave that file on disk with the old
        // value.
        e->type = k_none;
        e->integer = 0;
        e->bytes.clear();
    }
    return true;
}

bool SRegDeleteKey(const char* key, unsigned flags)
{
    if (!key || !*key)
        return false;
    Corvenal::string prefix, fileName;
    // The empty name makes the prefix end in a backslash: "Current User\Game\" covers
    // "Game\Video\Width" but not "Game2\Width".
    CreateKey(key, "", flags, prefix, fileName);
    Registry& r = Reg();
    // The file is read first so that values present only on disk are marked as deleted too.
    if (r.loaded.insert(fileName).second)
        ReadFile(fileName);
    for (auto& [text, e] : r.entries) {
        if (strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0) {
            e.type = k_none;
            e.integer = 0;
            e.bytes.clear();
        }
    }
    return true;
}

void SRegDestroy()
{
    // Groups whose names differ in more than case may still share a file
    // (file names are found in any case): their records go into it together.
    struct Output {
        std::string content;
        unsigned fileMode = 0644;
    };
    std::map<Corvenal::string, Output, CaseLess> files;
    // The pointers lead into files, whose nodes stay in place as more are added.
    std::map<Corvenal::string, Output*, CaseLess> groups; // null: not written
    Registry& r = Reg();
    for (const auto& [text, e] : r.entries) {
        // In "Current User\Game\Video\Width" the backslashes are at 12 and 17, so the group is
        // "Current User\Game" and the file is named after the 4 characters from 13.
        std::size_t first = text.find('\\');
        std::size_t second = first == Corvenal::string::npos ? first : text.find('\\', first + 1);
        if (second == Corvenal::string::npos)
            continue;
        Corvenal::string groupName = text.substr(0, second);
        // The folder is prepared once per group. If that fails the pointer stays null and the
        // group's later entries are skipped without another try.
        auto [it, fresh] = groups.try_emplace(groupName, nullptr);
        if (fresh) {
            Corvenal::string folder;
            unsigned mode = 0;
            // Key texts ignore case, so the root's letter does too.
            switch (std::toupper(static_cast<unsigned char>(text[0]))) {
            case 'C':
                folder = UserFolder(), mode = 0775;
                break;
            case 'L':
                if (!GlobalFolder().empty())
                    folder = GlobalFolder() + "/Corvenal", mode = 0777;
                break;
            case 'G':
                if (!GlobalFolder().empty())
                    folder = GlobalFolder() + "/Gatherhall", mode = 0777;
                break;
            default:
                break;
            }
            // A mode of 0 means that no root matched or its folder is unknown. chmod sets the mode
            // on a folder that existed before as well.
            if (mode && !folder.empty() &&
                Platform::MakeFolders(folder.c_str(), mode) && ::chmod(folder.c_str(), mode) == 0) {
                Corvenal::string file =
                    ExistingSpelling(PrefsFile(folder, text.substr(first + 1, second - first - 1))).c_str();
                Output& out = files[file];
                out.fileMode = mode == 0777 ? 0666 : 0644;
                it->second = &out;
            }
        }
        Output* out = it->second;
        if (!out)
            continue;
        switch (e.type) {
        case k_integer: {
            char num[16];
            // Values above INT_MAX are written as negative numbers, 4294967295 as "-1", and
            // ParseInteger turns them back.
            std::snprintf(num, sizeof(num), "%d", static_cast<int>(e.integer));
            out->content += "#" + std::string(text.c_str()) + "\n" + num + "\n";
            break;
        }
        case k_string: {
            out->content += "$" + std::string(text.c_str()) + "\n";
            // Leaves out the terminator, which ReadFile adds again. Escape supplies the newline
            // that ends the value line.
            Corvenal::string esc = SReg::Escape(e.bytes.data(), e.bytes.empty() ? 0 : e.bytes.size() - 1);
            out->content.append(esc.data(), esc.size());
            break;
        }
        case k_bytes: {
            out->content += "@" + std::string(text.c_str()) + "\n";
            Corvenal::string esc = SReg::Escape(e.bytes.data(), e.bytes.size());
            out->content.append(esc.data(), esc.size());
            break;
        }
        case k_none:
            break;
        }
    }
    // A file whose entries are all deleted has no content and is removed.
    for (const auto& [file, out] : files) {
        if (out.content.empty())
            ::unlink(file.c_str());
        else
            Platform::WriteFileAtomic(file.c_str(), out.content, out.fileMode);
    }
    // With both sets empty, the next access reads the files again.
    r.entries.clear();
    r.loaded.clear();
}

/*
 * Turns XML property lists into a flat map and back, with the file reading and writing this needs.
 * ParsePlist runs expat over the whole buffer in one call; its callbacks share one ParseState,
 * where OnStart finds the top dictionary's depth, OnText gathers characters and OnEnd hands
 * finished entry elements to Store. A refusal sets the failed flag and stops the parser, and a
 * failed parse leaves the map empty. ReadPlistFile feeds the parser through ReadWholeFile, while
 * WriteFileAtomic passes its bytes to ReplaceAt.
 */
#include "Platform/PropertyList.h"

#include "Platform/PathText.h"
#include "Platform/TempFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

// Lives on ParsePlist's stack for one parse. entryDepth stays 0 until the top dictionary opens,
// which tells OnStart that no entries have begun.
struct ParseState {
    XML_Parser parser = nullptr;
    PlistDict* out = nullptr;
    int depth = 0;
    int entryDepth = 0; // depth of the top dictionary's <key> and value elements
    bool failed = false;
    bool collecting = false;
    bool haveKey = false;
    std::string key;
    std::string text;
};

void Fail(ParseState& s)
{
    s.failed = true;
    XML_StopParser(s.parser, XML_FALSE);
}

void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char**)
{
    auto& s = *static_cast<ParseState*>(user);
    ++s.depth;
    if (s.entryDepth == 0) {
        if (s.depth == 1 && std::strcmp(name, "plist") == 0)
            return;
        if (std::strcmp(name, "dict") != 0 || s.depth > 2) {
            Fail(s);
            return;
        }
        // Inside a plist element the dictionary is at depth 2 and its entries at 3; a bare dict
        // root gives 1 and 2.
        s.entryDepth = s.depth + 1;
        return;
    }
    if (s.depth == s.entryDepth) {
        s.collecting = true;
        s.text.clear();
    } else if (s.depth < s.entryDepth) {
        Fail(s); // a second top-level element
    } else {
        s.collecting = false; // inside a nested container: skipped
    }
}

// A key only waits in s.key; the value element after it makes the entry and uses the key up. A
// value with no key waiting is dropped, and a repeated key replaces the earlier value.
void Store(ParseState& s, const char* element)
{
    if (std::strcmp(element, "key") == 0) {
        s.key = s.text;
        s.haveKey = true;
        return;
    }
    if (!s.haveKey)
        return;
    PlistValue v;
    v.text = s.text;
    if (std::strcmp(element, "string") == 0) {
        v.kind = PlistValue::String;
    } else if (std::strcmp(element, "integer") == 0) {
        v.kind = PlistValue::Integer;
        // strtoll reports overflow through errno, so it is cleared first. Overflow and text
        // without a leading number give 0, "12x" gives 12, and v.text keeps the original
        // characters.
        errno = 0;
        char* end = nullptr;
        v.integer = std::strtoll(s.text.c_str(), &end, 10);
        if (errno != 0 || end == s.text.c_str())
            v.integer = 0;
    } else if (std::strcmp(element, "true") == 0 || std::strcmp(element, "false") == 0) {
        v.kind = PlistValue::Boolean;
        v.integer = element[0] == 't';
    } else if (std::strcmp(element, "real") == 0) {
        v.kind = PlistValue::Real;
    } else {
        v.kind = PlistValue::Other;
    }
    (*s.out)[s.key] = std::move(v);
    s.haveKey = false;
}

void XMLCALL OnEnd(void* user, const XML_Char* name)
{
    auto& s = *static_cast<ParseState*>(user);
    if (s.depth == s.entryDepth) {
        if (s.collecting)
            Store(s, name);
        s.collecting = false;
    } else if (s.depth == s.entryDepth + 1) {
        // The end of a nested container's child: the container itself ends at
        // entry depth and is stored as Other with no text.
        s.text.clear();
    }
    --s.depth;
}

void XMLCALL OnText(void* user, const XML_Char* data, int len)
{
    auto& s = *static_cast<ParseState*>(user);
    // Expat may deliver one element's text in several pieces, so each is appended.
    if (s.collecting && s.depth == s.entryDepth)
        s.text.append(data, static_cast<std::size_t>(len));
}

// Entity declarations are refused outright: a property list needs none, and
// they are the way into entity expansion attacks.
void XMLCALL OnEntityDecl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*)
{
    Fail(*static_cast<ParseState*>(user));
}

void AppendEscaped(std::string& out, const std::string& text)
{
    // One pass over the input, so the ampersands of the replacements are not escaped again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c; break;
        }
    }
}

} // namespace

bool ParsePlist(const char* data, std::size_t size, PlistDict& out)
{
    out.clear();
    if (!data || size == 0 || size > k_maxPlistBytes)
        return false;
    ParseState s;
    s.out = &out;
    s.parser = XML_ParserCreate(nullptr);
    if (!s.parser)
        return false;
    XML_SetUserData(s.parser, &s);
    XML_SetElementHandler(s.parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(s.parser, OnText);
    XML_SetEntityDeclHandler(s.parser, OnEntityDecl);
    // The int cast holds because size is at most k_maxPlistBytes. A well-formed document with an
    // empty plist root leaves entryDepth at 0 and is refused.
    bool ok = XML_Parse(s.parser, data, static_cast<int>(size), XML_TRUE) == XML_STATUS_OK && !s.failed &&
              s.entryDepth != 0;
    XML_ParserFree(s.parser);
    // Entries are stored while parsing goes on, so a late error would otherwise leave a partial
    // map.
    if (!ok)
        out.clear();
    return ok;
}

bool ReadPlistFile(const std::string& path, PlistDict& out)
{
    std::string content;
    if (!ReadWholeFile(path, content, k_maxPlistBytes)) {
        out.clear();
        return false;
    }
    return ParsePlist(content.data(), content.size(), out);
}

std::string FormatStringPlist(const StringDict& dict)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : dict) {
        out += "\t<key>";
        AppendEscaped(out, key);
        out += "</key>\n\t<string>";
        AppendEscaped(out, value);
        out += "</string>\n";
    }
    out += "</dict>\n</plist>\n";
    return out;
}

bool WriteFileAtomic(const std::string& path, const std::string& content, unsigned mode)
{
    std::string folder = FolderOf(path);
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    // For "/a/b.txt" the folder is "/a/" and the name passed on is "b.txt". For "/a/b/" the name
    // is "b/", which TempFile::Create refuses because of its slash.
    bool ok = ReplaceAt(dir, path.substr(folder.size()), content.data(), content.size(), mode);
    ::close(dir);
    return ok;
}

bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes, bool noFollow)
{
    out.clear();
    // Without blocking: a FIFO at the path would hang the open for good; the
    // type is then checked on the descriptor.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0)
        return false;
    struct stat st {};
    // The size is checked here to refuse big files early, and again as bytes arrive, because a
    // file may grow or, as under /proc, report size 0.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= maxBytes;
    if (int fl = fcntl(fd, F_GETFL); ok && fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    char buf[8192];
    while (ok) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > maxBytes)
            ok = false;
    }
    ::close(fd);
    if (!ok)
        out.clear();
    return ok;
}

} // namespace Platform

/*
 * Turns bundles, binaries and cache files into component lists. The readers differ in how they
 * fetch the bytes; those that find component XML pass it to ParseVersionXml, where expat drives
 * the handlers over one shared state and each closing component element appends an entry to out.
 * VersionMacAppWithoutCorvenalComponent instead builds a single entry from version numbers.
 * Entries carry the path the reader was given, not that of the XML file inside it.
 */
#include "Shared/Version/ComponentReaders.h"

#include "Corvenal/File.h"
#include "Shared/Version/ComponentLocator.h"
#include "Shared/Version/FileVersion.h"
#include "Shared/Version/MachSection.h"

#include <expat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace Version {

namespace {

// Lives on the stack of ParseVersionXml for one parse and reaches the handlers as expat's user
// data. The last of elements is the innermost open element, which decides where incoming text
// goes; product, component and version collect the fields of the current component.
struct ComponentVersionXMLState {
    ComponentList* out;
    Corvenal::string path;
    FourCC product{""};
    FourCC component{""};
    Corvenal::string version;
    std::vector<Corvenal::string> elements;
    // Lets OnEntityDecl stop the parse from inside a callback.
    XML_Parser parser;
};

void OnStart(void* user, const XML_Char* name, const XML_Char**)
{
    auto* s = static_cast<ComponentVersionXMLState*>(user);
    s->elements.emplace_back(name);
    // Resets the fields so that a component without, say, a version element does not inherit the
    // version of the one before it.
    if (std::strcmp(name, "component") == 0) {
        s->product = FourCC("");
        s->component = FourCC("");
        s->version.clear();
    }
}

void OnEnd(void* user, const XML_Char* name)
{
    auto* s = static_cast<ComponentVersionXMLState*>(user);
    if (std::strcmp(name, "component") == 0)
        s->out->emplace_back(s->product, s->component, s->path, s->version);
    if (!s->elements.empty())
        s->elements.pop_back();
    // Runs at the end of every element, so a product read as "ZQ5" is already "Z5" when its
    // product element closes, before the enclosing component element closes and stores it.
    if (s->product == FourCC("ZQ5"))
        s->product = FourCC("Z5");
}

// Each piece of text replaces what the element received before it.
void OnText(void* user, const XML_Char* text, int len)
{
    auto* s = static_cast<ComponentVersionXMLState*>(user);
    if (s->elements.empty())
        return;
    // Only the innermost element counts: line breaks between the fields belong to "component" and
    // match none of the names below.
    const Corvenal::string& inner = s->elements.back();
    // Expat's text is not zero-terminated, so the length must be passed.
    Corvenal::string piece(text, static_cast<std::size_t>(len));
    if (inner == "product")
        s->product = FourCC(piece);
    else if (inner == "name")
        s->component = FourCC(piece);
    else if (inner == "version")
        s->version = piece;
}

// No entity declarations: nothing from outside expands or is fetched.
void OnEntityDecl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                  const XML_Char*, const XML_Char*)
{
    // XML_FALSE makes the stop final: XML_Parse then reports an error and ParseVersionXml answers
    // false.
    XML_StopParser(static_cast<ComponentVersionXMLState*>(user)->parser, XML_FALSE);
}

// The file's bytes, when it is a regular, non-empty file within the cap.
bool LoadComponentFile(const Corvenal::string& path, Corvenal::string& text)
{
    namespace F = Corvenal::File;
    F::FileInfo info{};
    if (!F::GetFileInfo(path.c_str(), &info) || info.kind != F::k_kindFile || info.size <= 0 ||
        static_cast<uint64_t>(info.size) > k_maxComponentXmlBytes)
        return false;
    F::StreamRecord* rec = nullptr;
    // Read-only, so that a read-only installation is still found.
    if (!F::Open(path.c_str(), F::k_modeNoCreate | F::k_modeReadNoLock | F::k_modeRead, rec))
        return false;
    text.resize(static_cast<std::size_t>(info.size));
    // The cap of 16 MiB (16777216) checked above keeps this conversion within an int.
    int count = static_cast<int>(info.size);
    // A short read counts as failure, so a partly filled text is never parsed.
    bool ok = F::Read(rec, text.data(), &count) && count == static_cast<int>(info.size);
    F::Close(rec);
    return ok;
}

} // namespace

// Adds to out without clearing it, so components completed before an error stay there even when
// the answer is false. Empty input is refused before a parser is made.
bool ParseVersionXml(ComponentList& out, const Corvenal::string& path, const char* xml, std::size_t size)
{
    if (!xml || size == 0 || size > k_maxComponentXmlBytes)
        return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        return false;
    ComponentVersionXMLState state{&out, path, FourCC(""), FourCC(""), {}, {}, parser};
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser, OnText);
    XML_SetEntityDeclHandler(parser, OnEntityDecl);
    // The last argument marks this as the final piece, so a document cut off before its root
    // element closes is an error. The size check above keeps the cast within an int.
    bool ok = XML_Parse(parser, xml, static_cast<int>(size), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

bool ParseVersionXml(ComponentList& out, const Corvenal::string& path, const Corvenal::string& xml)
{
    return ParseVersionXml(out, path, xml.data(), xml.size());
}

bool ComponentsOfMacBundle(const Corvenal::string& bundlePath, ComponentList& out)
{
    out.clear();
    Corvenal::string file;
    JoinPath(file, bundlePath, "Contents");
    JoinPath(file, file, "Resources");
    JoinPath(file, file, k_componentFileName);
    Corvenal::string text;
    if (!LoadComponentFile(file, text))
        return false;
    return ParseVersionXml(out, bundlePath, text);
}

// Splits at the first '#': "a.klv#x#y" gives "a.klv" and "x#y". Without one, substr(0, npos)
// yields the whole path and inner is empty.
bool SplitArchivePath(const Corvenal::string& path, Corvenal::string& archive, Corvenal::string& inner)
{
    if (path.empty())
        return false;
    auto hash = path.find('#');
    archive = path.substr(0, hash);
    inner = hash == Corvenal::string::npos ? Corvenal::string() : path.substr(hash + 1);
    return true;
}

bool ComponentsOfGatherhallBundle(const Corvenal::string& path, ComponentList& out)
{
    out.clear();
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in)
        return false;
    std::string text;
    bool ok = ReadMachSection(text, in, "__TEXT", "CORVENALCOMPONENT");
    in.close();
    // The section's size is not checked here; ParseVersionXml refuses it when it is empty or above
    // the cap.
    return ok && ParseVersionXml(out, path, text.data(), text.size());
}

// Makes one "Game" component from four numbers: {1, 2, 3, 4567} gives product "Vex" with version
// "4567", and a first number of 0 gives "VexT" instead. The two middle numbers are not used.
bool VersionMacAppWithoutCorvenalComponent(const Corvenal::string& bundlePath, ComponentList& out)
{
    out.clear();
    int n[4];
    if (!GetVersionDataMacOS(bundlePath.c_str(), n))
        return false;
    char build[16];
    std::snprintf(build, sizeof(build), "%d", n[3]);
    out.emplace_back(FourCC(n[0] != 0 ? "Vex" : "VexT"), FourCC("Game"), bundlePath, Corvenal::string(build));
    return true;
}

// Answers false for every path, so a blueprint's search goes on to its next locator.
bool ComponentsOfWindowsBinary(const Corvenal::string&, ComponentList& out)
{
    out.clear();
    return false;
}

bool VersionWindowsBinaryWithoutCorvenalComponent(const Corvenal::string&, ComponentList& out)
{
    out.clear();
    return false;
}

bool ComponentsOfShaderCache(const Corvenal::string& path, ComponentList& out)
{
    namespace F = Corvenal::File;
    out.clear();
    F::StreamRecord* rec = nullptr;
    if (!F::Open(path.c_str(), F::k_modeNoCreate | F::k_modeReadNoLock, rec))
        return false;
    F::FileInfo info{};
    uint32_t offset = 0;
    int count = 4;
    Corvenal::string text;
    // The offset must lie before the end of the file, which leaves at least one byte to read: in a
    // file of 1000 bytes, 999 passes and 1000 fails.
    bool ok = F::GetFileInfo(rec, &info) && F::Read(rec, &offset, &count) && count == 4 &&
              static_cast<int64_t>(offset) < info.size;
    if (ok) {
        // The text runs to its first zero byte or the end of the file.
        int64_t available = info.size - static_cast<int64_t>(offset);
        // With 1000 bytes and offset 600 this asks for 400. A longer remainder is cut to the cap,
        // which also keeps count within an int.
        std::size_t want = static_cast<std::size_t>(std::min<int64_t>(available, k_maxComponentXmlBytes));
        text.resize(want);
        count = static_cast<int>(want);
        ok = F::Read(rec, text.data(), offset, &count, 0) && count > 0;
        // resize filled the buffer with zeros, so after a short read strlen stops at the end of
        // what arrived. If the data holds no zero byte, the string's own terminator ends it.
        text.resize(ok ? std::strlen(text.c_str()) : 0);
    }
    F::Close(rec);
    return ok && ParseVersionXml(out, path, text);
}

} // namespace Version

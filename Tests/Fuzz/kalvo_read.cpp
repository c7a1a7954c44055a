// Archives from outside: opened from memory, enumerated, and every file named
// read whole and in pieces. Nothing may read or write out of bounds.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/Enumerator.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Util/Buffer.h"

namespace {

void ReadInPieces(HSARCHIVE archive, char const* name)
{
    HSFILERecord* file = nullptr;
    if (!SFileOpenFileEx(archive, name, 0, &file))
        return;
    // Claimed sizes are read as they stand: what the input cannot back must
    // fail without sizing memory (the fuzzer's malloc limit catches it).
    std::vector<char> buffer(700);
    SFileSetFilePointer(file, 1, nullptr, 0);
    unsigned got = 0;
    for (unsigned total = 0;
         total < (4u << 20) && SFileReadFile(file, buffer.data(), static_cast<unsigned>(buffer.size()), &got) && got;
         total += got)
        ;
    SFileCloseFile(file);
    void* data = nullptr;
    unsigned loaded = 0;
    if (SFileLoadFile(archive, name, &data, &loaded, 1, 0))
        SFileUnloadFile(data);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    Corvenal::Util::Buffer<0> bytes(static_cast<unsigned>(size));
    std::memcpy(bytes.Ptr(), data, size);
    HSFILERecord* file = nullptr;
    if (!System_Kalvo::CreateMemoryFile(&file, &bytes))
        return 0;
    HSARCHIVE archive = nullptr;
    if (SFileOpenArchive(file, "fuzz.klv", 0, 0, &archive)) {
        Corvenal::Kalvo::Enumerator* e = nullptr;
        std::vector<std::string> names;
        if (SFileOpenArchiveEnumerator(archive, nullptr, 15, &e)) {
            char name[1024];
            for (int i = 0; i < 256; ++i) {
                int const r = SFileEnumerateArchive(e, name, sizeof name);
                if (r == Corvenal::Kalvo::k_enumFile)
                    names.emplace_back(name);
                else if (r != Corvenal::Kalvo::k_enumFolder && r != Corvenal::Kalvo::k_enumDeletedFile)
                    break;
            }
            SFileCloseArchiveEnumerator(e);
        }
        for (char const* special : {"(listfile)", "(attributes)", "a.txt"})
            names.emplace_back(special);
        for (auto const& name : names)
            ReadInPieces(archive, name.c_str());
        SFileCloseArchive(archive);
    }
    SFileCloseFile(file);
    return 0;
}

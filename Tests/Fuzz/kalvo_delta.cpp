// The delta layer from outside: a base archive and a patch archive of higher
// priority, both from the input (a 32-bit length, the base, then the patch).
// The delta file is loaded whole and read in pieces; nothing may read or
// write out of bounds, and no claimed size may size memory ahead of bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Util/Buffer.h"

namespace {

struct Memory {
    Corvenal::Util::Buffer<0> bytes;
    HSFILERecord* file = nullptr;
    HSARCHIVE archive = nullptr;

    Memory(uint8_t const* data, size_t size, char const* name, int priority) : bytes(static_cast<unsigned>(size))
    {
        if (size)
            std::memcpy(bytes.Ptr(), data, size);
        if (System_Kalvo::CreateMemoryFile(&file, &bytes))
            SFileOpenArchive(file, name, priority, 0, &archive);
    }
    ~Memory()
    {
        if (archive)
            SFileCloseArchive(archive);
        SFileCloseFile(file);
    }
};

void ReadInPieces(char const* name)
{
    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(nullptr, name, 0, &file) != 1)
        return;
    std::vector<char> buffer(777);
    unsigned got = 0;
    SFileSetFilePointer(file, 3, nullptr, 0);
    for (int i = 0; i < 64 && SFileReadFile(file, buffer.data(), static_cast<unsigned>(buffer.size()), &got) && got; ++i)
        ;
    SFileCloseFile(file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > (1u << 20))
        return 0;
    uint32_t baseSize;
    std::memcpy(&baseSize, data, 4);
    if (baseSize > size - 4)
        return 0;
    {
        Memory base(data + 4, baseSize, "base.klv", 1);
        Memory patch(data + 4 + baseSize, size - 4 - baseSize, "patch.klv", 2);
        void* loaded = nullptr;
        unsigned loadedSize = 0;
        if (SFileLoadFile(nullptr, "d.bin", &loaded, &loadedSize, 0, 0))
            SFileUnloadFile(loaded);
        ReadInPieces("d.bin");
        // The patch itself, as a raw delta.
        HSFILERecord* raw = nullptr;
        if (SFileOpenFileEx(patch.archive, "d.bin", 0x2000, &raw) == 1)
            SFileCloseFile(raw);
    }
    return 0;
}

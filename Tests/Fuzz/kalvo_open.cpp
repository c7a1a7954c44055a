// Opening an archive from outside bytes: the header search ends on any input,
// and whatever it accepts loads, checks, reads and closes without fault.
#include <cstdint>
#include <cstring>

#include "Corvenal/Kalvo/FileHandle.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 24))
        return 0;
    // The first byte picks the open flags.
    static unsigned const k_flags[] = {0, 0x8, 0x20, 0x28, 0x800, 0x820, 0xC00, 0x808};
    unsigned const flags = k_flags[data[0] & 7] | (data[0] & 0x40 ? 0x1000 | 0x200 | 0xC0 | 0x100 : 0);
    data += 1;
    size -= 1;

    Corvenal::Util::Buffer<0> buffer(static_cast<unsigned>(size));
    if (size)
        std::memcpy(buffer.Ptr(), data, size);
    HSFILERecord* file = nullptr;
    if (!System_Kalvo::CreateMemoryFile(&file, &buffer))
        return 0;
    HSARCHIVE archive = nullptr;
    if (SFileOpenArchive(file, "fuzz", 0, flags, &archive)) {
        SFileCheckArchiveTables(archive);
        HSFILERecord* user = nullptr;
        if (SFileOpenArchiveUserData(archive, &user)) {
            char bytes[64];
            uint32_t got = 0;
            user->Read(bytes, 0, sizeof bytes, &got);
            delete user;
        }
        SFileCloseArchive(archive);
    }
    delete file;
    return 0;
}

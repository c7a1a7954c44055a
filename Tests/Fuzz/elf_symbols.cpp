// The symbol reader over arbitrary image files: it must refuse or read them
// without reading outside the file.
#include "Corvenal/Symbolizer.h"

#include <elf.h>

#include <cstdint>
#include <initializer_list>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Mapped files start on a page; keep the same alignment.
    std::vector<uint64_t> copy((size + 7) / 8 + 1);
    std::memcpy(copy.data(), data, size);
    System_StackCrawl::CheckCreateCachedSymbolTable();
    const void* header = System_StackCrawl::GetMachHeader(copy.data(), size, EM_X86_64, ELFCLASS64);
    if (header) {
        for (const char* segment : {"PT_LOAD#0", "PT_LOAD#1", "PT_LOAD#2", "PT_LOAD#3"})
            System_StackCrawl::CacheSymbolsWithMachHeader(header, size, 0x10000, segment, EM_X86_64, ELFCLASS64);
    }
    System_StackCrawl::FreeCachedSymbolTable();
    return 0;
}

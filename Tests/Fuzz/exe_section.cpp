// Executables are read for their component section; any file may be named.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "Shared/Version/MachSection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The reader says why it refuses each input on the C library's stderr.
    // Point that stream elsewhere: descriptor 2 stays open for the sanitizer's
    // and the fuzzer's reports, which do not go through it.
    static const bool quiet = [] {
        if (FILE* null = std::fopen("/dev/null", "w"))
            stderr = null;
        return true;
    }();
    (void)quiet;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::string text;
    uint64_t offset = 0;
    uint32_t length = 0;
    if (FindMachSection(in, "__TEXT", "CORVENALCOMPONENT", offset, length) && offset + length <= size) {
        in.clear();
        ReadMachSection(text, in, "__TEXT", "CORVENALCOMPONENT");
        if (text.size() > length)
            __builtin_trap();
    }
    return 0;
}

// Feeds random units to the decompression dispatcher.
// Input: a mode byte (bit 0: the unit lies at the tail of its own output, as the
// sector reader lays it out), the capacity beyond the unit size (u16 LE), the unit.
#include "Corvenal/Kalvo/Compression.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > 1u << 20)
        return 0;
    const bool inPlace = data[0] & 1;
    const unsigned extra = data[1] | unsigned(data[2]) << 8;
    const unsigned unitSize = static_cast<unsigned>(size - 3);
    const unsigned capacity = unitSize + extra;

    constexpr unsigned guard = 16;
    std::vector<unsigned char> out(capacity + guard, 0xA5);
    std::vector<unsigned char> separate(data + 3, data + size);
    const unsigned char* unit = separate.data();
    if (inPlace) {
        std::memcpy(out.data() + extra, data + 3, unitSize);
        unit = out.data() + extra;
    }
    unsigned plain = capacity;
    if (System_SComp::Decompress(out.data(), &plain, unit, unitSize) && plain > capacity)
        std::abort();
    for (unsigned i = capacity; i < capacity + guard; ++i)
        if (out[i] != 0xA5)
            std::abort();
    return 0;
}

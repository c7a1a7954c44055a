// UTF-8 and UTF-16 conversion of arbitrary bytes, counted and terminated, into
// destinations of every small size: nothing may be read or written out of bounds.
#include "Corvenal/Unicode.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace U = Corvenal::Unicode;
    if (size > 4096)
        return 0;
    const int n = static_cast<int>(size);
    std::vector<char> counted(data, data + size);
    std::vector<char> terminated(data, data + size);
    terminated.push_back(0);

    unsigned written = 0, read = 0;
    for (unsigned room : {0u, 1u, 2u, 3u, 4096u + 1}) {
        std::vector<unsigned short> units(room);
        U::ConvertUTF8to16(units.data(), room, counted.data(), n, &written, &read);
        U::ConvertUTF8to16(units.data(), room, terminated.data(), -1, &written, &read);
    }
    U::ConvertUTF8to16Len(counted.data(), n, &read);
    U::ConvertUTF8to16Len(terminated.data(), -1, &read);
    const char* p = terminated.data();
    while (U::GetCodepointFromUTF8(&p) != 0) {
    }

    std::vector<unsigned short> wide(size / 2);
    if (!wide.empty())
        std::memcpy(wide.data(), data, wide.size() * 2);
    const int units = static_cast<int>(wide.size());
    std::vector<unsigned short> wideTerminated(wide);
    wideTerminated.push_back(0);
    for (unsigned room : {0u, 1u, 3u, 4u, 4096u * 3 + 1}) {
        std::vector<char> bytes(room);
        U::ConvertUTF16to8(bytes.data(), room, wide.data(), units, &written, &read);
        U::ConvertUTF16to8(bytes.data(), room, wideTerminated.data(), -1, &written, &read);
        Corvenal::StringConversion_UTF16ToUTF8::ConvertToApplication(bytes.data(), room, wideTerminated.data());
    }
    U::ConvertUTF16to8Len(wide.data(), units, &read);
    U::ConvertUTF16to8Len(wideTerminated.data(), -1, &read);
    Corvenal::StringConversion_UTF16ToUTF8::ToNative native(terminated.data());
    return 0;
}

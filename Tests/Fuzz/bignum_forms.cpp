// Reads the number forms from arbitrary bytes and checks that what is read
// survives a round trip through the written forms.
#include "Corvenal/Util/BigNumber.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    Corvenal::BigData* a = nullptr;
    Corvenal::BigData* b = nullptr;
    SBigNew(&a);
    SBigNew(&b);
    unsigned length = static_cast<unsigned>(size);

    unsigned used = 0;
    SBigFromStream(a, data, length, &used);
    if (used > length)
        std::abort();
    std::vector<unsigned char> form;
    SBigToStreamArray(*a, &form, false);
    SBigFromStream(b, form.data(), static_cast<unsigned>(form.size()), &used);
    if (used != form.size() || SBigCompare(*a, *b) != 0)
        std::abort();

    SBigFromBinary(a, data, length);
    const char* text = nullptr;
    SBigToStrPtr(a, &text);
    SBigFromStr(b, text);
    if (SBigCompare(*a, *b) != 0)
        std::abort();

    std::string str(reinterpret_cast<const char*>(data), size);
    SBigFromStr(a, str.c_str());

    SBigDel(a);
    SBigDel(b);
    return 0;
}

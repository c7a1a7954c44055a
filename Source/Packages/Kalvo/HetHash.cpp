/*
 * Turns a file name into one 64-bit hash, folding case and slashes first so that different
 * spellings of a path agree.
 */
#include <cstring>

#include "Corvenal/Kalvo/Tables.h"
#include "Corvenal/Util/Hash.h"

uint64_t HashEntryTable::CalculateHash(char const* name)
{
    // Lower case here, unlike the classic hashes; at most 259 bytes count.
    char folded[259];
    size_t n = 0;
    for (auto const* p = reinterpret_cast<unsigned char const*>(name); *p && n < sizeof folded; ++p) {
        unsigned char c = *p;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        else if (c == '/')
            c = '\\';
        folded[n++] = static_cast<char>(c);
    }
    // The start values are part of the result: other seeds would miss entries hashed with these.
    uint32_t primary = 2, secondary = 1;
    Corvenal::Util::hashlittle2(folded, n, &primary, &secondary);
    return (static_cast<uint64_t>(secondary) << 32) | primary;
}

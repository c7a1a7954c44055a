// Name hashes and the word cipher of the archive format. Kept inline: they run
// for every name looked up and every table word loaded or written.
#pragma once

#include <cstdint>
#include <cstring>

#include "Corvenal/Kalvo/FormatConstants.h"

namespace System_KLVEncrypt {

namespace HashType {
enum HashKind : unsigned {
    TableOffset = 0, // start slot in the classic hash table
    NameA = 1,       // name check A
    NameB = 2,       // name check B
    FileKey = 3,     // key of an enciphered stored file
};
}

// a-z to A-Z and '/' to '\\'; everything else unchanged.
struct FoldTable {
    uint8_t map[256];
    constexpr FoldTable() : map()
    {
        for (int i = 0; i < 256; ++i)
            map[i] = static_cast<uint8_t>(i);
        for (int c = 'a'; c <= 'z'; ++c)
            map[c] = static_cast<uint8_t>(c - 'a' + 'A');
        map['/'] = '\\';
    }
};
inline constexpr FoldTable k_fold{};

// Classic hash of the whole terminated name. Bytes are taken unsigned so names
// in UTF-8 index the tables correctly.
inline unsigned Hash(char const* name, HashType::HashKind kind)
{
    using namespace Corvenal::Kalvo::FormatConstants;
    uint32_t r = k_hashSeedA;
    uint32_t m = k_hashSeedB;
    uint32_t const* row = k_keyTable[kind & 3];
    for (auto const* p = reinterpret_cast<unsigned char const*>(name); *p; ++p) {
        uint32_t c = k_fold.map[*p];
        r = row[c] ^ (r + m);
        m = c + r + m + (m << 5) + 3;
    }
    return r;
}

inline uint32_t NextKey(uint32_t key)
{
    return ((~key << 21) + Corvenal::Kalvo::FormatConstants::k_keyScheduleAddend) | (key >> 11);
}

// In place over length / 4 little-endian words; a tail of length % 4 bytes
// stays as it is. The mixing register always takes the plain word.
template <bool Encipher>
inline void CipherWords(void* data, unsigned length, unsigned key)
{
    using namespace Corvenal::Kalvo::FormatConstants;
    auto* bytes = static_cast<unsigned char*>(data);
    uint32_t m = k_hashSeedB;
    for (unsigned i = 0; i < length / 4; ++i) {
        uint32_t in;
        std::memcpy(&in, bytes + 4 * i, 4);
        m += k_keyTable[4][key & 0xFF];
        uint32_t const out = in ^ (key + m);
        std::memcpy(bytes + 4 * i, &out, 4);
        key = NextKey(key);
        m = (Encipher ? in : out) + m + (m << 5) + 3;
    }
}

inline void Encrypt(void* data, unsigned length, unsigned key) { CipherWords<true>(data, length, key); }
inline void Decrypt(void* data, unsigned length, unsigned key) { CipherWords<false>(data, length, key); }

// Key of an enciphered stored file: the hash of its base name, adjusted by its
// position and plain size when the block flags ask for it (0x00020000).
inline unsigned FileKey(char const* name, uint64_t position, uint64_t fileSize, uint32_t blockFlags)
{
    char const* base = name;
    for (char const* p = name; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    unsigned key = Hash(base, HashType::FileKey);
    if (blockFlags & 0x00020000u)
        key = (key + static_cast<uint32_t>(position)) ^ static_cast<uint32_t>(fileSize);
    return key;
}

} // namespace System_KLVEncrypt

// The two name checks of a classic hash entry: check A low, check B high.
inline uint64_t ComputeHashCheck(char const* name)
{
    return static_cast<uint64_t>(System_KLVEncrypt::Hash(name, System_KLVEncrypt::HashType::NameA)) |
           (static_cast<uint64_t>(System_KLVEncrypt::Hash(name, System_KLVEncrypt::HashType::NameB)) << 32);
}

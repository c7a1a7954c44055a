/*
 * Computes non-cryptographic hashes and checksums over raw bytes, 32-bit words and C strings.
 * Apart from FNV1, which has its own loop, the hashes pick a starting state, and in some cases a
 * case fold, and then run one of the shared bodies HashWords, HashBytes, Lookup2 or Fnv1a. CRC-32
 * and Adler-32 are left to zlib. The text overloads treat a null pointer as an empty string.
 * Nothing is remembered between calls.
 */
#include "Corvenal/Util/Hash.h"

#include <cctype>
#include <cstring>

#include <zlib.h>

namespace Corvenal::Util {

namespace {

// k must stay between 1 and 31, since k = 0 would shift by 32, which is undefined. The calls below
// use 4 to 25.
inline uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Each subtract, xor and add can be undone from the other two words, so no two states merge into
// one. The steps can't be reordered, because each reads words the previous one changed.
inline void Mix3(uint32_t& a, uint32_t& b, uint32_t& c)
{
    a -= c; a ^= Rot(c, 4);  c += b;
    b -= a; b ^= Rot(a, 6);  a += c;
    c -= b; c ^= Rot(b, 8);  b += a;
    a -= c; a ^= Rot(c, 16); c += b;
    b -= a; b ^= Rot(a, 19); a += c;
    c -= b; c ^= Rot(b, 4);  b += a;
}

// c is written last and depends on the whole state, which is why the hashes return it. b is
// finished one step earlier and serves as the second result of hashword2 and hashlittle2.
inline void Final3(uint32_t& a, uint32_t& b, uint32_t& c)
{
    c ^= b; c -= Rot(b, 14);
    a ^= c; a -= Rot(c, 11);
    b ^= a; b -= Rot(a, 25);
    c ^= b; c -= Rot(b, 16);
    a ^= c; a -= Rot(c, 4);
    b ^= a; b -= Rot(a, 14);
    c ^= b; c -= Rot(b, 24);
}

// Building the word from bytes works at any alignment and on any host: 01 02 03 04 gives
// 0x04030201. The casts come before the shifts so that a high byte never lands in the sign bit of
// an int.
inline uint32_t LoadLE(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t LoadBE(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The word hashes share one body; returns false when the key was empty (no
// final mix, as the reference does).
bool HashWords(const uint32_t* k, unsigned long length, uint32_t& a, uint32_t& b, uint32_t& c)
{
    // Stops with 1 to 3 words left, so the last block goes to Final3 and not Mix3. Seven words
    // take two rounds and leave one.
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        Mix3(a, b, c);
        length -= 3;
        k += 3;
    }
    switch (length) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1: a += k[0]; Final3(a, b, c); return true;
    default: return false;
    }
}

// The byte hashes: full 12-byte blocks while more than 12 bytes remain, then a
// tail of 0 to 12 bytes read one byte at a time, so nothing past the key is read.
template <bool BigEndian>
void HashBytes(const void* key, unsigned long length, uint32_t& a, uint32_t& b, uint32_t& c)
{
    const uint8_t* k = static_cast<const uint8_t*>(key);
    while (length > 12) {
        a += BigEndian ? LoadBE(k) : LoadLE(k);
        b += BigEndian ? LoadBE(k + 4) : LoadLE(k + 4);
        c += BigEndian ? LoadBE(k + 8) : LoadLE(k + 8);
        Mix3(a, b, c);
        length -= 12;
        k += 12;
    }
    // An empty key skips the final mix and is never dereferenced, so hashlittle returns just
    // 0xDEADBEEF + initval.
    if (length == 0)
        return;
    uint32_t w[3] = {0, 0, 0};
    for (unsigned long i = 0; i < length; ++i) {
        // Byte 5 belongs to w[1]: its shift is 8 in little-endian order and 8 * (3 - 1) = 16 in
        // big-endian order.
        unsigned shift = BigEndian ? 8 * (3 - i % 4) : 8 * (i % 4);
        w[i / 4] += uint32_t(k[i]) << shift;
    }
    // Absent tail bytes count as zero, so a key and the same key with a zero byte added can feed
    // equal words. The length in the starting state tells them apart.
    a += w[0];
    b += w[1];
    c += w[2];
    Final3(a, b, c);
}

inline void Mix2(uint32_t& a, uint32_t& b, uint32_t& c)
{
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
}

inline uint8_t Same(uint8_t b) { return b; }
// Folds ASCII letters only, whatever the locale, whereas Upper follows the current C locale
// through std::toupper.
inline uint8_t LowerAZ(uint8_t b) { return (b >= 'A' && b <= 'Z') ? uint8_t(b + 0x20) : b; }
inline uint8_t Upper(uint8_t b) { return uint8_t(std::toupper(b)); }

// Fold is applied to each byte as it is read, so a case-insensitive hash needs no folded copy of
// the key.
template <uint8_t (*Fold)(uint8_t)>
uint32_t Lookup2(const void* data, unsigned length, uint32_t initval)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t a = 0x9E3779B9u, b = 0x9E3779B9u, c = initval;
    unsigned len = length;
    uint8_t k[12];
    // Unlike HashBytes, this also consumes a final full block: a 12-byte key is mixed here and
    // again below with an empty tail.
    while (len >= 12) {
        for (int i = 0; i < 12; ++i)
            k[i] = Fold(p[i]);
        a += LoadLE(k);
        b += LoadLE(k + 4);
        c += LoadLE(k + 8);
        Mix2(a, b, c);
        p += 12;
        len -= 12;
    }
    // Adds the full key length, not the remainder in len.
    c += length;
    // The lowest byte of c holds the length, so the tail's c bytes start one up.
    for (unsigned i = 0; i < len; ++i) {
        // In an 11-byte tail, bytes 8, 9 and 10 enter c at shifts 8, 16 and 24, which just fills
        // the word.
        uint32_t v = Fold(p[i]);
        if (i < 4)
            a += v << (8 * i);
        else if (i < 8)
            b += v << (8 * (i - 4));
        else
            c += v << (8 * (i - 7));
    }
    Mix2(a, b, c);
    return c;
}

// An empty range returns h unchanged, so hashing can be continued: "ab" gives the same value as
// "a" followed by "b" with the first result passed as h.
template <class Word, Word Prime, uint8_t (*Fold)(uint8_t)>
Word Fnv1a(const void* data, unsigned length, Word h)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (unsigned i = 0; i < length; ++i)
        h = (h ^ Fold(p[i])) * Prime;
    return h;
}

template <uint8_t (*Fold)(uint8_t)>
uint32_t Fnv1a32(const void* data, unsigned length, uint32_t h)
{
    return Fnv1a<uint32_t, 16777619u, Fold>(data, length, h);
}

template <uint8_t (*Fold)(uint8_t)>
uint64_t Fnv1a64(const void* data, unsigned length, uint64_t h)
{
    return Fnv1a<uint64_t, 0x100000001B3ull, Fold>(data, length, h);
}

inline unsigned TextLength(const char* text) { return text ? unsigned(std::strlen(text)) : 0u; }
inline const char* TextOrEmpty(const char* text) { return text ? text : ""; }

} // namespace

uint32_t hashword(const uint32_t* key, unsigned long length, uint32_t initval)
{
    uint32_t a, b, c;
    // length counts words and the shift turns it into bytes, so on a little-endian host the result
    // equals hashlittle over the same memory.
    a = b = c = 0xDEADBEEFu + uint32_t(length << 2) + initval;
    HashWords(key, length, a, b, c);
    return c;
}

void hashword2(const uint32_t* key, unsigned long length, uint32_t* pc, uint32_t* pb)
{
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + uint32_t(length << 2) + *pc;
    c += *pb;
    HashWords(key, length, a, b, c);
    *pc = c;
    *pb = b;
}

uint32_t hashlittle(const void* key, unsigned long length, uint32_t initval)
{
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + uint32_t(length) + initval;
    HashBytes<false>(key, length, a, b, c);
    return c;
}

// pc and pb are both seeds and results, so neither may be null. With *pb zero, *pc ends up as
// hashlittle would return for the seed in *pc.
void hashlittle2(const void* key, unsigned long length, uint32_t* pc, uint32_t* pb)
{
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + uint32_t(length) + *pc;
    c += *pb;
    HashBytes<false>(key, length, a, b, c);
    *pc = c;
    *pb = b;
}

uint32_t hashbig(const void* key, unsigned long length, uint32_t initval)
{
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + uint32_t(length) + initval;
    HashBytes<true>(key, length, a, b, c);
    return c;
}

uint32_t BurtleBob(const void* data, unsigned length, uint32_t initval)
{
    return Lookup2<Same>(data, length, initval);
}

uint32_t BurtleBob(const char* text, uint32_t initval)
{
    return Lookup2<Same>(TextOrEmpty(text), TextLength(text), initval);
}

uint32_t BurtleBobI(const void* data, unsigned length, uint32_t initval)
{
    return Lookup2<LowerAZ>(data, length, initval);
}

// Multiplies before the xor, the reverse of Fnv1a, so FNV1 and FNV1a values are not
// interchangeable.
uint32_t FNV1(const void* data, unsigned length, uint32_t basis)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (unsigned i = 0; i < length; ++i)
        basis = (basis * 16777619u) ^ p[i];
    return basis;
}

uint32_t FNV1(const char* text, uint32_t basis) { return FNV1(TextOrEmpty(text), TextLength(text), basis); }

uint32_t FNV1a(const void* data, unsigned length, uint32_t basis) { return Fnv1a32<Same>(data, length, basis); }

uint32_t FNV1a(const char* text, uint32_t basis) { return FNV1a(TextOrEmpty(text), TextLength(text), basis); }

uint64_t FNV1a_64(const void* data, unsigned length, uint64_t basis) { return Fnv1a64<Same>(data, length, basis); }

uint64_t FNV1a_64(const char* text, uint64_t basis)
{
    return FNV1a_64(TextOrEmpty(text), TextLength(text), basis);
}

uint32_t Hash32(const void* data, unsigned length) { return Fnv1a32<Same>(data, length, k_fnv32Basis); }
uint32_t Hash32(const char* text) { return Hash32(TextOrEmpty(text), TextLength(text)); }
uint64_t Hash64(const void* data, unsigned length) { return Fnv1a64<Same>(data, length, k_fnv64Basis); }
uint64_t Hash64(const char* text) { return Hash64(TextOrEmpty(text), TextLength(text)); }
// Folds to upper case while BurtleBobI folds to lower, so Hash32I("ab") equals Hash32("AB") and
// not Hash32("ab").
uint32_t Hash32I(const void* data, unsigned length) { return Fnv1a32<Upper>(data, length, k_fnv32Basis); }
uint32_t Hash32I(const char* text) { return Hash32I(TextOrEmpty(text), TextLength(text)); }
uint64_t Hash64I(const void* data, unsigned length) { return Fnv1a64<Upper>(data, length, k_fnv64Basis); }
uint64_t Hash64I(const char* text) { return Hash64I(TextOrEmpty(text), TextLength(text)); }

uint32_t CRC32(const void* data, unsigned size, uint32_t seed)
{
    return uint32_t(crc32(seed, static_cast<const Bytef*>(data), size));
}

uint32_t Adler32(const void* data, unsigned long size, uint32_t seed)
{
    // zlib takes a 32-bit length; feed larger ranges in pieces.
    const Bytef* p = static_cast<const Bytef*>(data);
    uLong sum = seed;
    // The loop below would skip zlib for an empty range. This call keeps zlib's answer: the seed
    // for a valid pointer, or the starting value 1 for a null one.
    if (size == 0)
        return uint32_t(adler32(sum, p, 0));
    while (size > 0) {
        uInt n = size > 0x40000000ul ? 0x40000000u : uInt(size);
        sum = adler32(sum, p, n);
        p += n;
        size -= n;
    }
    return uint32_t(sum);
}

// second must have been computed on its own from the starting value 1, and secondLength is the
// byte count it covers.
uint32_t Adler32Combine(uint32_t first, uint32_t second, uint32_t secondLength)
{
    return uint32_t(adler32_combine(first, second, z_off_t(secondLength)));
}

} // namespace Corvenal::Util

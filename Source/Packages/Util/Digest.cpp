#include "Corvenal/Util/Digest.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace Corvenal::Util {

const char s_itox[17] = "0123456789ABCDEF";

const uint8_t s_xtoi[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0,
    0, 10, 11, 12, 13, 14, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 10, 11, 12, 13, 14, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0x80 to 0xFF are no digits.
};

namespace {

inline uint32_t Rotl(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline uint32_t LoadLE(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

inline uint32_t LoadBE(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    return v;
}

inline void StoreLE(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

inline void StoreBE(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (24 - 8 * i));
}

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

#define STEP(f, a, b, c, d, x, s) \
    do {                          \
        a += f(b, c, d) + (x);    \
        a = Rotl(a, s) + b;       \
    } while (0)

// Whole blocks straight from the caller's memory, the state kept in registers.
void Md5Blocks(uint32_t state[4], const unsigned char* p, size_t blocks)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = LoadLE(p + 4 * i);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
        STEP(F, a, b, c, d, x[0] + 0xd76aa478u, 7);
        STEP(F, d, a, b, c, x[1] + 0xe8c7b756u, 12);
        STEP(F, c, d, a, b, x[2] + 0x242070dbu, 17);
        STEP(F, b, c, d, a, x[3] + 0xc1bdceeeu, 22);
        STEP(F, a, b, c, d, x[4] + 0xf57c0fafu, 7);
        STEP(F, d, a, b, c, x[5] + 0x4787c62au, 12);
        STEP(F, c, d, a, b, x[6] + 0xa8304613u, 17);
        STEP(F, b, c, d, a, x[7] + 0xfd469501u, 22);
        STEP(F, a, b, c, d, x[8] + 0x698098d8u, 7);
        STEP(F, d, a, b, c, x[9] + 0x8b44f7afu, 12);
        STEP(F, c, d, a, b, x[10] + 0xffff5bb1u, 17);
        STEP(F, b, c, d, a, x[11] + 0x895cd7beu, 22);
        STEP(F, a, b, c, d, x[12] + 0x6b901122u, 7);
        STEP(F, d, a, b, c, x[13] + 0xfd987193u, 12);
        STEP(F, c, d, a, b, x[14] + 0xa679438eu, 17);
        STEP(F, b, c, d, a, x[15] + 0x49b40821u, 22);
        STEP(G, a, b, c, d, x[1] + 0xf61e2562u, 5);
        STEP(G, d, a, b, c, x[6] + 0xc040b340u, 9);
        STEP(G, c, d, a, b, x[11] + 0x265e5a51u, 14);
        STEP(G, b, c, d, a, x[0] + 0xe9b6c7aau, 20);
        STEP(G, a, b, c, d, x[5] + 0xd62f105du, 5);
        STEP(G, d, a, b, c, x[10] + 0x02441453u, 9);
        STEP(G, c, d, a, b, x[15] + 0xd8a1e681u, 14);
        STEP(G, b, c, d, a, x[4] + 0xe7d3fbc8u, 20);
        STEP(G, a, b, c, d, x[9] + 0x21e1cde6u, 5);
        STEP(G, d, a, b, c, x[14] + 0xc33707d6u, 9);
        STEP(G, c, d, a, b, x[3] + 0xf4d50d87u, 14);
        STEP(G, b, c, d, a, x[8] + 0x455a14edu, 20);
        STEP(G, a, b, c, d, x[13] + 0xa9e3e905u, 5);
        STEP(G, d, a, b, c, x[2] + 0xfcefa3f8u, 9);
        STEP(G, c, d, a, b, x[7] + 0x676f02d9u, 14);
        STEP(G, b, c, d, a, x[12] + 0x8d2a4c8au, 20);
        STEP(H, a, b, c, d, x[5] + 0xfffa3942u, 4);
        STEP(H, d, a, b, c, x[8] + 0x8771f681u, 11);
        STEP(H, c, d, a, b, x[11] + 0x6d9d6122u, 16);
        STEP(H, b, c, d, a, x[14] + 0xfde5380cu, 23);
        STEP(H, a, b, c, d, x[1] + 0xa4beea44u, 4);
        STEP(H, d, a, b, c, x[4] + 0x4bdecfa9u, 11);
        STEP(H, c, d, a, b, x[7] + 0xf6bb4b60u, 16);
        STEP(H, b, c, d, a, x[10] + 0xbebfbc70u, 23);
        STEP(H, a, b, c, d, x[13] + 0x289b7ec6u, 4);
        STEP(H, d, a, b, c, x[0] + 0xeaa127fau, 11);
        STEP(H, c, d, a, b, x[3] + 0xd4ef3085u, 16);
        STEP(H, b, c, d, a, x[6] + 0x04881d05u, 23);
        STEP(H, a, b, c, d, x[9] + 0xd9d4d039u, 4);
        STEP(H, d, a, b, c, x[12] + 0xe6db99e5u, 11);
        STEP(H, c, d, a, b, x[15] + 0x1fa27cf8u, 16);
        STEP(H, b, c, d, a, x[2] + 0xc4ac5665u, 23);
        STEP(I, a, b, c, d, x[0] + 0xf4292244u, 6);
        STEP(I, d, a, b, c, x[7] + 0x432aff97u, 10);
        STEP(I, c, d, a, b, x[14] + 0xab9423a7u, 15);
        STEP(I, b, c, d, a, x[5] + 0xfc93a039u, 21);
        STEP(I, a, b, c, d, x[12] + 0x655b59c3u, 6);
        STEP(I, d, a, b, c, x[3] + 0x8f0ccc92u, 10);
        STEP(I, c, d, a, b, x[10] + 0xffeff47du, 15);
        STEP(I, b, c, d, a, x[1] + 0x85845dd1u, 21);
        STEP(I, a, b, c, d, x[8] + 0x6fa87e4fu, 6);
        STEP(I, d, a, b, c, x[15] + 0xfe2ce6e0u, 10);
        STEP(I, c, d, a, b, x[6] + 0xa3014314u, 15);
        STEP(I, b, c, d, a, x[13] + 0x4e0811a1u, 21);
        STEP(I, a, b, c, d, x[4] + 0xf7537e82u, 6);
        STEP(I, d, a, b, c, x[11] + 0xbd3af235u, 10);
        STEP(I, c, d, a, b, x[2] + 0x2ad7d2bbu, 15);
        STEP(I, b, c, d, a, x[9] + 0xeb86d391u, 21);
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef STEP

inline uint32_t Choose(uint32_t b, uint32_t c, uint32_t d) { return (b & (c ^ d)) ^ d; }
inline uint32_t Parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t Majority(uint32_t b, uint32_t c, uint32_t d) { return ((b | c) & d) | (b & c); }

// One SHA-1 step: e takes the step's sum, b turns by 30, and the schedule word
// is cleared once used.
template <uint32_t (*f)(uint32_t, uint32_t, uint32_t), uint32_t K>
inline void Step(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t& w)
{
    e += Rotl(a, 5) + f(b, c, d) + w + K;
    b = Rotl(b, 30);
    w = 0;
}

// The four step functions, one per group of 20 steps.
constexpr auto R1 = Step<Choose, 0x5A827999u>;
constexpr auto R2 = Step<Parity, 0x6ED9EBA1u>;
constexpr auto R3 = Step<Majority, 0x8F1BBCDCu>;
constexpr auto R4 = Step<Parity, 0xCA62C1D6u>;

template <void (*R)(uint32_t, uint32_t&, uint32_t, uint32_t, uint32_t&, uint32_t&)>
inline void FiveSteps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t* w)
{
    R(a, b, c, d, e, w[0]);
    R(e, a, b, c, d, w[1]);
    R(d, e, a, b, c, w[2]);
    R(c, d, e, a, b, w[3]);
    R(b, c, d, e, a, w[4]);
}

#if defined(__x86_64__)
// The same compression on the CPU's SHA extensions, four steps per
// instruction; the message schedule runs in the same registers.
#define CVN_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

template <int g>
CVN_SHA_TARGET __attribute__((always_inline)) inline void Sha1Group(__m128i& abcd, __m128i& e0, __m128i& e1,
                                                                     __m128i (&m)[4], const unsigned char* p,
                                                                     __m128i mask)
{
    constexpr int cur = g % 4;
    if constexpr (g < 4)
        m[cur] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), mask);
    __m128i& eNext = (g % 2 == 0) ? e0 : e1;
    __m128i& eSave = (g % 2 == 0) ? e1 : e0;
    if constexpr (g == 0)
        eNext = _mm_add_epi32(eNext, m[cur]);
    else
        eNext = _mm_sha1nexte_epu32(eNext, m[cur]);
    eSave = abcd;
    if constexpr (g >= 3 && g <= 18)
        m[(g + 1) % 4] = _mm_sha1msg2_epu32(m[(g + 1) % 4], m[cur]);
    abcd = _mm_sha1rnds4_epu32(abcd, eNext, g / 5);
    if constexpr (g >= 1 && g <= 16)
        m[(g + 3) % 4] = _mm_sha1msg1_epu32(m[(g + 3) % 4], m[cur]);
    if constexpr (g >= 2 && g <= 17)
        m[(g + 2) % 4] = _mm_xor_si128(m[(g + 2) % 4], m[cur]);
}

template <int... g>
CVN_SHA_TARGET __attribute__((always_inline)) inline void Sha1Groups(std::integer_sequence<int, g...>, __m128i& abcd,
                                                                      __m128i& e0, __m128i& e1, __m128i (&m)[4],
                                                                      const unsigned char* p, __m128i mask)
{
    (Sha1Group<g>(abcd, e0, e1, m, p, mask), ...);
}

CVN_SHA_TARGET void Sha1BlocksHardware(uint32_t state[5], const unsigned char* p, size_t blocks)
{
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ll, 0x08090A0B0C0D0E0Fll);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, p += 64) {
        const __m128i abcdSave = abcd, eSave = e0;
        __m128i e1, m[4];
        Sha1Groups(std::make_integer_sequence<int, 20>(), abcd, e0, e1, m, p, mask);
        e0 = _mm_sha1nexte_epu32(e0, eSave);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}
#undef CVN_SHA_TARGET

bool HasShaExtensions()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3))
        return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}
#endif

void Sha1Blocks(uint32_t state[5], const unsigned char* p, size_t blocks)
{
#if defined(__x86_64__)
    static const bool hardware = HasShaExtensions();
    if (hardware) {
        Sha1BlocksHardware(state, p, blocks);
        return;
    }
#endif
    for (; blocks > 0; --blocks, p += 64)
        CryptoSHA1::Process(state, p);
}

// Adds bytes to a running state: completes the partial block, transforms whole
// blocks in place, keeps the rest.
void AddBytes(uint8_t (&buffer)[64], unsigned index, uint32_t state[], const unsigned char* data, size_t size,
              void (*blocks)(uint32_t*, const unsigned char*, size_t))
{
    size_t i = 0;
    if (index) {
        size_t part = 64 - index;
        if (size < part) {
            std::memcpy(buffer + index, data, size);
            return;
        }
        std::memcpy(buffer + index, data, part);
        blocks(state, buffer, 1);
        i = part;
    }
    size_t whole = (size - i) / 64;
    blocks(state, data + i, whole);
    i += whole * 64;
    std::memcpy(buffer, data + i, size - i);
}

const unsigned char k_padding[64] = {0x80};

// MD5 starts from the first four of SHA-1's five start words.
const uint32_t k_startWords[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// Padding that brings the length to 56 modulo 64: at least one byte, at most 64.
inline uint32_t PadLength(unsigned index) { return index < 56 ? 56 - index : 120 - index; }

template <class Context, class Out>
void OneShot(Out& out, const void* data, uint32_t size)
{
    Context context;
    context.Prepare();
    context.Process(data, size);
    context.Finish(out);
}

template <class Context, class Out>
void OneShot(Out& out, const char* text)
{
    OneShot<Context>(out, text ? text : "", text ? uint32_t(std::strlen(text)) : 0);
}

} // namespace

void MD5::Prepare()
{
    m_count[0] = m_count[1] = 0;
    std::memcpy(m_state, k_startWords, sizeof m_state);
}

void MD5::Process(const void* data, uint32_t size)
{
    if (size == 0)
        return;
    unsigned index = (m_count[0] >> 3) & 63;
    uint32_t low = m_count[0] + (size << 3);
    if (low < m_count[0])
        ++m_count[1];
    m_count[0] = low;
    m_count[1] += size >> 29;
    AddBytes(m_buffer, index, m_state, static_cast<const unsigned char*>(data), size, Md5Blocks);
}

void MD5::Process(const char* text)
{
    if (text)
        Process(text, uint32_t(std::strlen(text)));
}

void MD5::Process(const unsigned char* block) { Md5Blocks(m_state, block, 1); }

void MD5::Finish(Digest<16>& out)
{
    unsigned char bits[8];
    StoreLE(bits, m_count[0]);
    StoreLE(bits + 4, m_count[1]);
    unsigned index = (m_count[0] >> 3) & 63;
    Process(k_padding, PadLength(index));
    Process(bits, 8);
    for (int i = 0; i < 4; ++i)
        StoreLE(out.m_data + 4 * i, m_state[i]);
}

void MD5::Hash(Digest<16>& out, const void* data, uint32_t size) { OneShot<MD5>(out, data, size); }
void MD5::Hash(Digest<16>& out, const char* text) { OneShot<MD5>(out, text); }

void CryptoSHA1::Process(uint32_t state[5], const unsigned char* block)
{
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = LoadBE(block + 4 * t);
    // Unrolled: a vectorised loop here stalls on store forwarding (each pair
    // of words reads the one stored just before).
#pragma GCC unroll 64
    for (int t = 16; t < 80; ++t)
        w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
#pragma GCC unroll 4
    for (int t = 0; t < 20; t += 5)
        FiveSteps<R1>(a, b, c, d, e, w + t);
#pragma GCC unroll 4
    for (int t = 20; t < 40; t += 5)
        FiveSteps<R2>(a, b, c, d, e, w + t);
#pragma GCC unroll 4
    for (int t = 40; t < 60; t += 5)
        FiveSteps<R3>(a, b, c, d, e, w + t);
#pragma GCC unroll 4
    for (int t = 60; t < 80; t += 5)
        FiveSteps<R4>(a, b, c, d, e, w + t);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void SHA1::Prepare()
{
    m_count = 0;
    std::memcpy(m_state, k_startWords, sizeof m_state);
}

void SHA1::Process(const void* data, uint32_t size)
{
    if (size == 0)
        return;
    unsigned index = unsigned(m_count >> 3) & 63;
    m_count += uint64_t(size) << 3;
    AddBytes(m_buffer, index, m_state, static_cast<const unsigned char*>(data), size, Sha1Blocks);
}

void SHA1::Process(const char* text)
{
    if (text)
        Process(text, uint32_t(std::strlen(text)));
}

void SHA1::Finish(Digest<20>& out)
{
    unsigned char bits[8];
    StoreBE(bits, uint32_t(m_count >> 32));
    StoreBE(bits + 4, uint32_t(m_count));
    unsigned index = unsigned(m_count >> 3) & 63;
    Process(k_padding, PadLength(index));
    Process(bits, 8);
    for (int i = 0; i < 5; ++i)
        StoreBE(out.m_data + 4 * i, m_state[i]);
}

void SHA1::Hash(Digest<20>& out, const void* data, uint32_t size) { OneShot<SHA1>(out, data, size); }
void SHA1::Hash(Digest<20>& out, const char* text) { OneShot<SHA1>(out, text); }

Digest<16> Hash128(const void* data, uint32_t size)
{
    Digest<16> out;
    MD5::Hash(out, data, size);
    return out;
}

Digest<16> Hash128(const char* text)
{
    Digest<16> out;
    MD5::Hash(out, text);
    return out;
}

void ARC4::Prepare(const void* key, unsigned size)
{
    const uint8_t* k = static_cast<const uint8_t*>(key);
    for (int i = 0; i < 256; ++i)
        m_s[i] = uint8_t(i);
    uint8_t j = 0;
    for (unsigned i = 0; i < 256; ++i) {
        j = uint8_t(j + m_s[i] + k[i % size]);
        uint8_t t = m_s[i];
        m_s[i] = m_s[j];
        m_s[j] = t;
    }
    m_i = m_j = 0;
}

void ARC4::Process(void* data, unsigned size)
{
    uint8_t* p = static_cast<uint8_t*>(data);
    uint8_t i = m_i, j = m_j;
    for (unsigned n = 0; n < size; ++n) {
        i = uint8_t(i + 1);
        uint8_t si = m_s[i];
        j = uint8_t(j + si);
        uint8_t sj = m_s[j];
        m_s[i] = sj;
        m_s[j] = si;
        p[n] ^= m_s[uint8_t(si + sj)];
    }
    m_i = i;
    m_j = j;
}

bool CheckPatchSourceMD5(const unsigned char* source, unsigned long sourceSize, const Digest<16>& expected,
                         std::string& message)
{
    // Sources above 4 GiB go in pieces, since Process takes a 32-bit size.
    MD5 md5;
    md5.Prepare();
    for (unsigned long done = 0; done < sourceSize;) {
        uint32_t n = uint32_t(sourceSize - done > 0x40000000ul ? 0x40000000ul : sourceSize - done);
        md5.Process(source + done, n);
        done += n;
    }
    Digest<16> actual;
    md5.Finish(actual);
    if (actual == expected)
        return true;
    char want[33] = "", got[33] = "", text[128];
    expected.ToAscii(want, sizeof want);
    actual.ToAscii(got, sizeof got);
    std::snprintf(text, sizeof text, "(MD5 mismatch: expected 0x%s, actual 0x%s.)", want, got);
    message = text;
    return false;
}

} // namespace Corvenal::Util

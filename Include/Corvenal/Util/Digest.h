// MD5 and SHA-1 digests, the digest value with its text form, hexadecimal
// digit helpers and the RC4 stream cipher. Digests are stored in archives and
// compared with other programs' results, so all of it is bit-exact.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace Corvenal::Util {

// Upper-case digits, and each byte's value as a hexadecimal digit (0 for non-digits).
extern const char s_itox[17];
extern const uint8_t s_xtoi[256];

inline int xtoi(char ch) { return s_xtoi[static_cast<unsigned char>(ch)]; }
inline char itox(uint8_t value) { return s_itox[value & 0xF]; }

// N raw bytes in the order the algorithm's standard prints them. All zero
// (k_invalid) means no digest is known.
template <unsigned N>
struct Digest {
    uint8_t m_data[N];

    static const Digest k_invalid;

    // 2N upper-case hex digits and a NUL; false, writing nothing, when size is too small.
    bool ToAscii(char* buffer, unsigned size) const
        requires(N == 16)
    {
        if (!buffer || size < 2 * N + 1)
            return false;
        for (unsigned i = 0; i < N; ++i) {
            buffer[2 * i] = itox(uint8_t(m_data[i] >> 4));
            buffer[2 * i + 1] = itox(m_data[i]);
        }
        buffer[2 * N] = '\0';
        return true;
    }

    // Reads 2N hex digits without validation (a non-digit counts as 0); null
    // leaves the digest unchanged. The text must hold at least 2N characters.
    Digest& operator=(const char* text)
        requires(N == 16)
    {
        if (text)
            for (unsigned i = 0; i < N; ++i)
                m_data[i] = uint8_t(xtoi(text[2 * i]) << 4 | xtoi(text[2 * i + 1]));
        return *this;
    }

    friend bool operator==(const Digest&, const Digest&) = default;
    friend auto operator<=>(const Digest&, const Digest&) = default;
};

template <unsigned N>
const Digest<N> Digest<N>::k_invalid = {};

// The running state of one MD5 computation (RFC 1321).
struct MD5 {
    uint32_t m_count[2]; // bit count, low word first
    uint32_t m_state[4];
    uint8_t m_buffer[64];

    void Prepare();
    void Process(const void* data, uint32_t size);
    void Process(const char* text); // null adds nothing
    // The compression function over exactly one 64-byte block.
    void Process(const unsigned char* block);
    // Appends padding and length and writes the digest; the state is not reset.
    void Finish(Digest<16>& out);

    static void Hash(Digest<16>& out, const void* data, uint32_t size);
    static void Hash(Digest<16>& out, const char* text);
};

// The running state of one SHA-1 computation (FIPS 180-1).
struct SHA1 {
    uint64_t m_count; // bits
    uint32_t m_state[5];
    uint8_t m_buffer[64];

    void Prepare();
    void Process(const void* data, uint32_t size);
    void Process(const char* text); // null adds nothing
    void Finish(Digest<20>& out);

    static void Hash(Digest<20>& out, const void* data, uint32_t size);
    static void Hash(Digest<20>& out, const char* text);
};

namespace CryptoSHA1 {
// The compression function over one 64-byte block of big-endian words.
void Process(uint32_t state[5], const unsigned char* block);
} // namespace CryptoSHA1

// MD5 of bytes or of a terminated text (null hashes as empty).
Digest<16> Hash128(const void* data, uint32_t size);
Digest<16> Hash128(const char* text);

// RC4. The key must hold at least one byte.
struct ARC4 {
    uint8_t m_s[256];
    uint8_t m_i;
    uint8_t m_j;

    void Prepare(const void* key, unsigned size);
    // XORs the bytes in place with the key stream; continues where the last call ended.
    void Process(void* data, unsigned size);
};

// The source check of a chunked patch: the MD5 of the whole source against the
// digest that the patch's MD5 chunk holds first. On a mismatch sets message and
// returns false.
bool CheckPatchSourceMD5(const unsigned char* source, unsigned long sourceSize, const Digest<16>& expected,
                         std::string& message);

} // namespace Corvenal::Util

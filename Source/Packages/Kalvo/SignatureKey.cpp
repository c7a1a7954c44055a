// The signature public key: reading PEM and DER RSA public keys, and the
// setting that names the key archives are checked against.
#include "Corvenal/Kalvo/Signature.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "Corvenal/Kalvo/Globals.h"

namespace Corvenal::Kalvo {

namespace {

// Reads an RSA public key from PEM or DER into little-endian modulus and exponent bytes, and
// decides which key archives are checked against. ParseSignatureKey picks the format, the DER
// readers walk nested elements within strict bounds, and a modulus too small for the signature
// block is refused. A key set by the program wins over the file named in the environment. A failed
// parse or load leaves the output key empty.
constexpr size_t k_maxKeyFileSize = 65536;

// One DER element: its tag and the bounds of its contents.
struct Element {
    uint8_t tag = 0;
    uint8_t const* data = nullptr;
    size_t size = 0;
};

// Reads the element at p (advancing p past it); definite lengths only.
bool ReadElement(uint8_t const*& p, uint8_t const* end, Element& out)
{
    if (end - p < 2)
        return false;
    out.tag = *p++;
    size_t length = *p++;
    // A set high bit means the low seven bits count the length bytes that follow: 82 01 0A gives
    // 266. A count of zero would be the indefinite form and is refused.
    if (length & 0x80) {
        unsigned digits = length & 0x7F;
        if (digits == 0 || digits > 4 || static_cast<size_t>(end - p) < digits)
            return false;
        length = 0;
        for (unsigned i = 0; i < digits; ++i)
            length = length << 8 | *p++;
    }
    // Comparing with the bytes left, not with p + length, avoids forming a pointer beyond the
    // buffer.
    if (length > static_cast<size_t>(end - p))
        return false;
    out.data = p;
    out.size = length;
    p += length;
    return true;
}

// Reads the next element within outer and moves the cursor past it even when the tag is wrong, so
// callers give up on false.
bool ReadInside(Element const& outer, uint8_t tag, Element& out, uint8_t const*& cursor)
{
    return ReadElement(cursor, outer.data + outer.size, out) && out.tag == tag;
}

// A positive INTEGER as little-endian bytes without leading zeros.
bool TakeInteger(Element const& e, std::vector<uint8_t>& out)
{
    // In DER a set top bit in the first byte means a negative number, so a positive one with that
    // bit set carries a leading zero byte.
    if (e.tag != 0x02 || e.size == 0 || (e.data[0] & 0x80))
        return false;
    size_t skip = 0;
    while (skip < e.size && e.data[skip] == 0)
        ++skip;
    if (skip == e.size)
        return false;
    // DER stores the highest byte first while the RSA code takes the lowest first: 00 C3 5F
    // becomes 5F C3.
    out.assign(std::make_reverse_iterator(e.data + e.size), std::make_reverse_iterator(e.data + skip));
    return true;
}

// SEQUENCE { INTEGER modulus, INTEGER exponent }
bool ParsePkcs1(uint8_t const* p, uint8_t const* end, SignatureKey& out)
{
    Element seq, n, e;
    // The sequence must span the whole input; trailing bytes make the key unusable.
    if (!ReadElement(p, end, seq) || seq.tag != 0x30 || p != end)
        return false;
    uint8_t const* c = seq.data;
    if (!ReadInside(seq, 0x02, n, c) || !ReadInside(seq, 0x02, e, c) || c != seq.data + seq.size)
        return false;
    // The sizes are compared after leading zeros are dropped. On failure out may be partly filled,
    // and ParseSignatureKey clears it.
    return TakeInteger(n, out.modulus) && TakeInteger(e, out.exponent) &&
           out.modulus.size() <= k_signatureMaxModulusLength && out.exponent.size() <= out.modulus.size();
}

// SEQUENCE { SEQUENCE { OID rsaEncryption, NULL }, BIT STRING { PKCS#1 } }
bool ParseSpki(uint8_t const* p, uint8_t const* end, SignatureKey& out)
{
    static uint8_t const k_rsaOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    Element seq, algorithm, oid, bits;
    if (!ReadElement(p, end, seq) || seq.tag != 0x30 || p != end)
        return false;
    uint8_t const* c = seq.data;
    if (!ReadInside(seq, 0x30, algorithm, c) || !ReadInside(seq, 0x03, bits, c) || c != seq.data + seq.size)
        return false;
    uint8_t const* a = algorithm.data;
    if (!ReadInside(algorithm, 0x06, oid, a) || oid.size != sizeof k_rsaOid ||
        std::memcmp(oid.data, k_rsaOid, sizeof k_rsaOid) != 0)
        return false;
    // The first byte of a BIT STRING counts the unused bits at its end. It must be 0 because the
    // rest is read as whole DER bytes.
    if (bits.size < 1 || bits.data[0] != 0)
        return false;
    return ParsePkcs1(bits.data + 1, bits.data + bits.size, out);
}

int Base64Value(char ch)
{
    if (ch >= 'A' && ch <= 'Z')
        return ch - 'A';
    if (ch >= 'a' && ch <= 'z')
        return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9')
        return ch - '0' + 52;
    if (ch == '+')
        return 62;
    if (ch == '/')
        return 63;
    return -1;
}

// The base64 body between the BEGIN and END lines of the given label.
bool DecodePem(std::string const& text, char const* label, std::vector<uint8_t>& out)
{
    std::string const begin = std::string("-----BEGIN ") + label + "-----";
    std::string const end = std::string("-----END ") + label + "-----";
    size_t const b = text.find(begin);
    if (b == std::string::npos)
        return false;
    // The search starts behind the BEGIN line, so an END line earlier in the text is not matched.
    size_t const e = text.find(end, b + begin.size());
    if (e == std::string::npos)
        return false;
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    bool padded = false;
    for (size_t i = b + begin.size(); i < e; ++i) {
        char const ch = text[i];
        if (ch == '\n' || ch == '\r' || ch == ' ' || ch == '\t')
            continue;
        if (ch == '=') {
            padded = true;
            continue;
        }
        int const v = Base64Value(ch);
        // Once padding has been seen only whitespace and further '=' may follow.
        if (v < 0 || padded)
            return false;
        // Each character adds 6 bits and a byte is taken once 8 are waiting. "MIIB" has the values
        // 12, 8, 8, 1 and yields 30 82 01. The mask drops bits already written out; at most 6 are
        // still pending when a character arrives.
        acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return !out.empty();
}

// Guards s_key, which is read and replaced only while this is held.
std::mutex s_keyMutex;
std::optional<SignatureKey> s_key; // set by SetArchiveSignatureKey

} // namespace

bool ParseSignatureKey(void const* data, size_t size, SignatureKey& out)
{
    out = {};
    if (!data || size == 0 || size > k_maxKeyFileSize)
        return false;
    auto const* bytes = static_cast<uint8_t const*>(data);
    bool ok = false;
    // 0x30 is the SEQUENCE tag that opens both DER forms. The parsers take the start by value, so
    // the second begins again at the first byte if the first one fails.
    if (bytes[0] == 0x30) {
        ok = ParseSpki(bytes, bytes + size, out) || ParsePkcs1(bytes, bytes + size, out);
    } else {
        std::string const text(reinterpret_cast<char const*>(bytes), size);
        std::vector<uint8_t> der;
        if (DecodePem(text, "PUBLIC KEY", der))
            ok = ParseSpki(der.data(), der.data() + der.size(), out);
        else if (DecodePem(text, "RSA PUBLIC KEY", der))
            ok = ParsePkcs1(der.data(), der.data() + der.size(), out);
    }
    if (ok && !SignatureBlockFitsModulus(out.modulus.data(), out.modulus.size())) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "ParseSignatureKey - a modulus of %zu bytes is smaller than the signature block; "
                      "the key cannot check signatures",
                      out.modulus.size());
        ReportError(0, text);
        std::fprintf(stderr, "%s\n", text);
        ok = false;
    }
    if (!ok)
        out = {};
    return ok;
}

bool LoadSignatureKeyFile(char const* path, SignatureKey& out)
{
    out = {};
    if (!path || !*path)
        return false;
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    // One byte more than the limit is requested, so a file that is too large shows up as n above
    // the limit instead of being cut off unnoticed.
    std::vector<uint8_t> data(k_maxKeyFileSize + 1);
    size_t const n = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    return n <= k_maxKeyFileSize && ParseSignatureKey(data.data(), n, out);
}

// Stores a copy of the key. Null removes it, and the environment setting applies again.
void SetArchiveSignatureKey(SignatureKey const* key)
{
    std::lock_guard<std::mutex> lock(s_keyMutex);
    if (key)
        s_key = *key;
    else
        s_key.reset();
}

SignatureKey GetArchiveSignatureKey()
{
    {
        std::lock_guard<std::mutex> lock(s_keyMutex);
        // A key that was set wins even if it is empty; the environment is then not consulted. The
        // copy is made under the lock.
        if (s_key)
            return *s_key;
    }
    SignatureKey key;
    // The file is read again on each call that gets here, outside the lock. An unset or empty
    // variable gives an empty key without an error, while an unusable file is reported and also
    // gives an empty key.
    char const* path = std::getenv(k_signatureKeyVariable);
    if (path && *path && !LoadSignatureKeyFile(path, key)) {
        char text[1200];
        std::snprintf(text, sizeof text, "GetArchiveSignatureKey - unusable public key file - %s", path);
        ReportError(0, text);
    }
    return key;
}

} // namespace Corvenal::Kalvo

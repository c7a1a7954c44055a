// Archive signatures: the "NGIS" trailer after an archive's end holds an RSA
// block over the SHA-1 of the archive's bytes followed by a tag. The engine
// checks trailers; it never writes one. Also the process-wide table of the MD5
// digests expected per file name.
//
// The public key is a setting (see the README): with none configured every
// check answers "no valid signature". Key byte forms are little-endian, the
// least significant byte first. The expected block is the digest, fill bytes
// and a fixed last byte at the top, so a key's modulus must be
// larger than that block (its most significant byte above the last byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Lock.h"
#include "Corvenal/Memory.h"
#include "Corvenal/Util/Buffer.h"
#include "Corvenal/Util/Digest.h"

namespace Corvenal::Kalvo {

enum AuthResult : int {
    k_authNotChecked = 0, // no valid signature found, or not checked
    k_authBad = 1,        // a signature is there but does not match
    k_authGood = 5,
};

constexpr char k_signatureMagic[4] = {'N', 'G', 'I', 'S'};
constexpr unsigned k_signatureMaxModulusLength = 1024; // 8192-bit keys
constexpr char k_signatureKeyVariable[] = "CVN_ARCHIVE_SIGNATURE_KEY";

// An RSA public key in little-endian byte forms.
struct SignatureKey {
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    bool Empty() const { return modulus.empty() || exponent.empty(); }
};

// True when every signature block of the modulus's length lies below the
// modulus (little-endian), so that the key can sign and check signatures.
bool SignatureBlockFitsModulus(uint8_t const* modulus, size_t modulusLength);

// Reads an RSA public key from PEM ("PUBLIC KEY" or "RSA PUBLIC KEY") or DER
// (SubjectPublicKeyInfo or PKCS#1). False, with out emptied, for anything
// else, and for a key whose modulus is too small for the signature block
// (with a message on the error stack and standard error).
bool ParseSignatureKey(void const* data, size_t size, SignatureKey& out);
bool LoadSignatureKeyFile(char const* path, SignatureKey& out);

// The key archives are checked against: the one given here, else the file
// named by CVN_ARCHIVE_SIGNATURE_KEY (read at each check), else none. A null
// key goes back to the environment; an empty one means no key.
void SetArchiveSignatureKey(SignatureKey const* key);
SignatureKey GetArchiveSignatureKey();

} // namespace Corvenal::Kalvo

// The state of a verifying stream. The newest trailer-size bytes are held back
// from the digest, so that whatever ends the stream can be the trailer.
struct SSignatureData {
    uint32_t modulusLength;
    uint32_t exponentLength;
    uint32_t held;
    uint32_t trailerSize; // modulus length + 4
    Corvenal::Util::Buffer<0> heldBytes;
    Corvenal::Util::SHA1 sha;
};

// False, with *out null, for a modulus length of 0 or beyond the limit.
bool SSignatureVerifyStream_Begin(SSignatureData** out, unsigned int modulusLen, unsigned int exponentLen);
void SSignatureVerifyStream_ProvideData(SSignatureData* data, unsigned char const* bytes, unsigned int size);
// True when the held bytes are a trailer whose block matches the digest. Frees the state.
bool SSignatureVerifyStream_Finish(SSignatureData* data, unsigned char const* modulus, unsigned char const* exponent);
void SSignatureNoVerifyStream_Finish(SSignatureData* data);
unsigned int SSignatureVerifyStream_GetSignatureLength(SSignatureData* data);

// The three stream steps over one buffer that ends with its trailer.
bool SSignatureVerify(unsigned char const* data, unsigned int size, unsigned char const* modulus,
                      unsigned int modulusLen, unsigned char const* exponent, unsigned int exponentLen);

// A trailer for the digest: "NGIS" and the expected block raised to the key.
bool SSignatureGenerate(Corvenal::Util::Digest<20> const& digest, unsigned char const* modulus, unsigned int modulusLen,
                        unsigned char const* key, unsigned int keyLen, Corvenal::Util::Buffer<0>& out);

// Checks the trailer after the archive's end against the key (the configured
// one when neither modulus nor exponent is given) and the tag. A view is
// checked as the archive it shows. True only for a good signature; result may
// be null.
bool SFileAuthenticateArchiveEx(HSARCHIVE archive, Corvenal::Kalvo::AuthResult* result, unsigned char const* modulus,
                                unsigned int modulusLen, unsigned char const* exponent, unsigned int exponentLen,
                                char const* tag);
// The configured key and an empty tag; the result is good or not checked.
bool SFileAuthenticateArchive(HSARCHIVE archive, Corvenal::Kalvo::AuthResult* result);
// No other signature kind is known: always fails, not checked.
bool SFileAuthenticateArchiveCrypto(HSARCHIVE archive, Corvenal::Kalvo::AuthResult* result);

// Key material attached to an archive. Its bytes are wiped when it goes.
struct DigitalSignatureKey {
    DigitalSignatureKey(unsigned char const* first, unsigned int firstLen, unsigned char const* second,
                        unsigned int secondLen, unsigned char const* third, unsigned int thirdLen, char const* tag);
    ~DigitalSignatureKey();
    DigitalSignatureKey(DigitalSignatureKey const&) = delete;
    DigitalSignatureKey& operator=(DigitalSignatureKey const&) = delete;

    Corvenal::Util::Buffer<0> first;
    Corvenal::Util::Buffer<256> second;
    Corvenal::Util::Buffer<256> third;
    Corvenal::string tag;
};

// Attaches the key material to the archive. Nothing is signed: the archive's
// final release drops the key and reports failure.
bool SFileSignArchive(HSARCHIVE archive, unsigned char const* first, unsigned int firstLen, unsigned char const* second,
                      unsigned int secondLen, unsigned char const* third, unsigned int thirdLen, char const* tag);

namespace System_KLVSignature {
bool SignFileRSA(ARCHIVEREC* rec);
bool SignFileCryptoAPI(ARCHIVEREC* rec);
} // namespace System_KLVSignature

// Expected MD5 digests by file name (lower-cased, cut to 259 characters).
class SignatureHashTable {
public:
    // False when the name is already there.
    bool AddEntry(char const* name, Corvenal::Util::Digest<16> const& md5);
    bool DelEntry(char const* name);
    bool GetEntry(char const* name, Corvenal::Util::Digest<16>* md5) const;

private:
    static Corvenal::string Key(char const* name);
    mutable Corvenal::Lock::Mutex m_mutex;
    std::map<Corvenal::string, Corvenal::Util::Digest<16>> m_entries;
};

// The process-wide table.
SignatureHashTable& GetSignatureHashTable();

// Records the MD5 a file stored in an open archive must have, and marks its
// block for the check.
bool SetFileSignature(char const* name, Corvenal::Util::Digest<16> const& md5);

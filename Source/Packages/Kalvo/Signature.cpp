// Checking archive signatures, the streaming digest that keeps the trailer
// out, attached signing keys and the table of expected file digests.
#include "Corvenal/Kalvo/Signature.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string.h>
#include <vector>

#include "Corvenal/Kalvo/FileHandle.h"
#include "Corvenal/Kalvo/FormatConstants.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Util/RSA.h"

using namespace Corvenal::Kalvo;
using Corvenal::Util::Digest;

namespace {

// Checks an archive against an RSA signature stored right behind its bytes, and keeps a
// process-wide table of expected MD5 digests by file name. Data passes through a stream that holds
// back the latest bytes, as many as a trailer takes, and hashes what came before them. A stream
// goes from Begin through ProvideData calls to one of two Finish functions, which free it. One
// helper builds the padded block for generating, for checking and for testing a modulus. Signing
// keys are only attached to an archive record here and are destroyed through a record hook.
constexpr unsigned k_digestSize = 20;
constexpr unsigned k_readPiece = 65536;

// Digest first, fill bytes, the fixed last byte at the top.
bool BuildExpectedBlock(Digest<20> const& digest, unsigned size, unsigned char* out)
{
    // At least one digest and the last byte must fit. This also keeps the unsigned subtraction for
    // the fill length from wrapping: size 21 gives no fill bytes, size 256 gives 235.
    if (size < k_digestSize + 1)
        return false;
    std::memcpy(out, digest.m_data, k_digestSize);
    std::memset(out + k_digestSize, FormatConstants::k_signatureFillByte, size - k_digestSize - 1);
    out[size - 1] = FormatConstants::k_signatureLastByte;
    return true;
}

// a < b for little-endian numbers of n bytes.
bool LessThan(unsigned char const* a, unsigned char const* b, size_t n)
{
    // The most significant byte is the last one, so the scan runs from the top down and the first
    // difference decides. {01, 02} is 513 and {FF, 01} is 511, so the first is not less than the
    // second. Equal numbers give false.
    for (size_t i = n; i-- > 0;)
        if (a[i] != b[i])
            return a[i] < b[i];
    return false;
}

void Wipe(void* data, size_t size)
{
    // explicit_bzero is not optimized away, as a plain memset just before the memory is freed
    // could be.
    if (data && size)
        explicit_bzero(data, size);
}

void DestroySigningKey(DigitalSignatureKey* key)
{
    delete key;
}

void InstallHook()
{
    GetRecordHooks().destroySigningKey = DestroySigningKey;
}

// The initializer runs during start-up, perhaps before the globals of other source files, so
// GetRecordHooks must already work at that point. Nothing reads the flag; it exists for the call.
[[maybe_unused]] bool const g_hooked = [] {
    InstallHook();
    return true;
}();

void SetResult(AuthResult* result, AuthResult value)
{
    if (result)
        *result = value;
}

bool ReadAt(HSFILERecord& file, uint64_t position, unsigned char* buffer, uint32_t size)
{
    // A short read counts as a failure, so callers either get the full piece or must ignore the
    // buffer.
    uint32_t got = 0;
    return file.Read(buffer, static_cast<int64_t>(position), size, &got) && got == size;
}

} // namespace

// The digest fills the low bytes and everything above it is fixed, so a digest of all 0xFF gives
// the largest possible block. If that block is below the modulus, the block of any other digest is
// too.
bool Corvenal::Kalvo::SignatureBlockFitsModulus(uint8_t const* modulus, size_t modulusLength)
{
    if (!modulus || modulusLength < k_digestSize + 1 || modulusLength > k_signatureMaxModulusLength)
        return false;
    Digest<20> largest;
    std::memset(largest.m_data, 0xFF, k_digestSize);
    std::vector<unsigned char> block(modulusLength);
    return BuildExpectedBlock(largest, static_cast<unsigned>(modulusLength), block.data()) &&
           LessThan(block.data(), modulus, modulusLength);
}

bool SSignatureVerifyStream_Begin(SSignatureData** out, unsigned int modulusLen, unsigned int exponentLen)
{
    if (!out)
        return false;
    *out = nullptr;
    // A zero exponentLen is let through here and refused in Finish.
    if (modulusLen == 0 || modulusLen > k_signatureMaxModulusLength)
        return false;
    // The trailer is the 4 bytes of k_signatureMagic followed by a block as long as the modulus,
    // so a 256-byte modulus holds back 260 bytes. The 4 must stay equal to sizeof
    // k_signatureMagic, here and where Finish and SSignatureGenerate skip over it.
    auto* data = new SSignatureData{modulusLen, exponentLen, 0, modulusLen + 4, {}, {}};
    data->heldBytes.Resize(data->trailerSize);
    data->sha.Prepare();
    *out = data;
    return true;
}

// Keeps the last trailerSize bytes seen in heldBytes and hashes whatever is pushed out, so the
// split between calls does not affect the result.
void SSignatureVerifyStream_ProvideData(SSignatureData* data, unsigned char const* bytes, unsigned int size)
{
    if (!data || !bytes || size == 0)
        return;
    unsigned char* held = data->heldBytes.Ptr();
    // The sum is taken in 64 bits because held plus a large size could wrap in 32.
    uint64_t const total = uint64_t(data->held) + size;
    if (total <= data->trailerSize) {
        std::memcpy(held + data->held, bytes, size);
        data->held += size;
        return;
    }
    // What falls out of the window is hashed in order: the oldest held bytes
    // first, then the front of the new ones.
    uint64_t const leaving = total - data->trailerSize;
    // With a window of 260, 200 bytes held and 100 new ones, 40 bytes leave, all from the held
    // part, and the window is full again. With 260 held and 65536 new, all 260 held bytes are
    // hashed, then the first 65276 new ones, and the last 260 are kept.
    uint32_t const fromHeld = leaving < data->held ? uint32_t(leaving) : data->held;
    data->sha.Process(held, fromHeld);
    // The two ranges can overlap, so this must be memmove.
    std::memmove(held, held + fromHeld, data->held - fromHeld);
    data->held -= fromHeld;
    uint32_t const fromBytes = uint32_t(leaving - fromHeld);
    data->sha.Process(bytes, fromBytes);
    std::memcpy(held + data->held, bytes + fromBytes, size - fromBytes);
    data->held += size - fromBytes;
}

// Consumes the stream whatever the outcome: data is deleted and must not be used again. The
// modulus and exponent must have the lengths given to Begin.
bool SSignatureVerifyStream_Finish(SSignatureData* data, unsigned char const* modulus, unsigned char const* exponent)
{
    if (!data)
        return false;
    bool good = false;
    unsigned char const* held = data->heldBytes.Ptr();
    // A window that is not full means the input was shorter than one trailer, so there is no
    // complete signature to check.
    if (modulus && exponent && data->exponentLength > 0 && data->held == data->trailerSize &&
        std::memcmp(held, k_signatureMagic, sizeof k_signatureMagic) == 0) {
        Digest<20> digest;
        data->sha.Finish(digest);
        unsigned const n = data->modulusLength;
        // The RSA step works in place, so the signature is copied out of the window first.
        std::vector<unsigned char> expected(n), block(held + 4, held + 4 + n);
        // A signature is a number below the modulus: one plus a multiple of
        // the modulus would check the same and is refused.
        if (BuildExpectedBlock(digest, n, expected.data()) && LessThan(block.data(), modulus, n)) {
            Corvenal::Crypt::RSA rsa;
            rsa.Prepare(modulus, n, exponent, data->exponentLength);
            good = rsa.Process(block.data(), n) && std::memcmp(block.data(), expected.data(), n) == 0;
        }
    }
    delete data;
    return good;
}

// Ends a stream without a verdict, for callers that could not supply all the data.
void SSignatureNoVerifyStream_Finish(SSignatureData* data)
{
    delete data;
}

unsigned int SSignatureVerifyStream_GetSignatureLength(SSignatureData* data)
{
    return data ? data->trailerSize : 0;
}

// The trailer must be the last part of data. Null or too short input leaves the window unfilled,
// and Finish then returns false.
bool SSignatureVerify(unsigned char const* data, unsigned int size, unsigned char const* modulus,
                      unsigned int modulusLen, unsigned char const* exponent, unsigned int exponentLen)
{
    SSignatureData* stream = nullptr;
    if (!SSignatureVerifyStream_Begin(&stream, modulusLen, exponentLen))
        return false;
    SSignatureVerifyStream_ProvideData(stream, data, size);
    return SSignatureVerifyStream_Finish(stream, modulus, exponent);
}

bool SSignatureGenerate(Digest<20> const& digest, unsigned char const* modulus, unsigned int modulusLen,
                        unsigned char const* key, unsigned int keyLen, Corvenal::Util::Buffer<0>& out)
{
    if (!modulus || !key || keyLen == 0 || modulusLen > k_signatureMaxModulusLength)
        return false;
    // The output is laid out as the trailer that Finish expects, and the block is turned into the
    // signature in place. When the function returns false, out has already been resized and may
    // hold an unsigned block, so its contents must not be used.
    out.Resize(modulusLen + 4);
    std::memcpy(out.Ptr(), k_signatureMagic, sizeof k_signatureMagic);
    unsigned char* block = out.Ptr() + 4;
    if (!BuildExpectedBlock(digest, modulusLen, block) || !LessThan(block, modulus, modulusLen))
        return false;
    Corvenal::Crypt::RSA rsa;
    rsa.Prepare(modulus, modulusLen, key, keyLen);
    return rsa.Process(block, modulusLen);
}

bool SFileAuthenticateArchiveEx(HSARCHIVE archive, AuthResult* result, unsigned char const* modulus,
                                unsigned int modulusLen, unsigned char const* exponent, unsigned int exponentLen,
                                char const* tag)
{
    // Early exits leave this value in place. k_authBad is set only after the trailer was read and
    // the check failed.
    SetResult(result, k_authNotChecked);
    // Declared outside the branch because modulus and exponent may point into its vectors until
    // the end of the function.
    SignatureKey configured;
    if (!modulus && !exponent) {
        configured = GetArchiveSignatureKey();
        if (configured.Empty()) {
            ReportError(0, "SFileAuthenticateArchiveEx - no signature key configured");
            return false;
        }
        modulus = configured.modulus.data();
        modulusLen = static_cast<unsigned>(configured.modulus.size());
        exponent = configured.exponent.data();
        exponentLen = static_cast<unsigned>(configured.exponent.size());
    }
    // Passing only one of modulus and exponent ends here; the configured key is used only when
    // both are null.
    if (!modulus || !exponent || modulusLen == 0 || exponentLen == 0)
        return false;

    ArchivePtrLocked rec(archive);
    if (!rec)
        return false;
    // A view has no bytes of its own: its signature is its archive's.
    if (rec->IsView() && !rec.Set(rec->parent))
        return false;
    if (!rec->file || rec->pendingChanges)
        return false;

    SSignatureData* stream = nullptr;
    if (!SSignatureVerifyStream_Begin(&stream, modulusLen, exponentLen))
        return false;
    uint64_t const size = rec->archiveEnd - rec->archiveStart;
    std::vector<unsigned char> buffer(k_readPiece);
    for (uint64_t position = 0; position < size;) {
        // The last piece is cut to what remains: 150000 bytes are read as 65536, 65536 and 18928.
        uint32_t const piece = size - position < k_readPiece ? uint32_t(size - position) : k_readPiece;
        if (!ReadAt(*rec->file, position, buffer.data(), piece))
            break;
        SSignatureVerifyStream_ProvideData(stream, buffer.data(), piece);
        position += piece;
    }
    // The tag goes in after the archive and before the trailer. The trailer then fills the window
    // exactly and pushes the tag into the digest. An empty tag adds nothing.
    if (tag)
        SSignatureVerifyStream_ProvideData(stream, reinterpret_cast<unsigned char const*>(tag),
                                           static_cast<unsigned>(std::strlen(tag)));
    uint32_t const trailerSize = SSignatureVerifyStream_GetSignatureLength(stream);
    // The trailer is read from just past the archive into the same buffer, so
    // k_signatureMaxModulusLength plus 4 must not exceed k_readPiece.
    if (!ReadAt(*rec->file, size, buffer.data(), trailerSize)) {
        SSignatureNoVerifyStream_Finish(stream);
        return false;
    }
    SSignatureVerifyStream_ProvideData(stream, buffer.data(), trailerSize);
    if (SSignatureVerifyStream_Finish(stream, modulus, exponent)) {
        SetResult(result, k_authGood);
        return true;
    }
    SetResult(result, k_authBad);
    ReportError(k_errorNotAuthenticated, "SFileAuthenticateArchiveEx", nullptr);
    return false;
}

bool SFileAuthenticateArchiveCrypto(HSARCHIVE, AuthResult* result)
{
    SetResult(result, k_authNotChecked);
    ReportError(k_errorNotAuthenticated, "SFileAuthenticateArchiveCrypto", nullptr);
    return false;
}

bool SFileAuthenticateArchive(HSARCHIVE archive, AuthResult* result)
{
    if (SFileAuthenticateArchiveEx(archive, result, nullptr, 0, nullptr, 0, ""))
        return true;
    return SFileAuthenticateArchiveCrypto(archive, result);
}

// Copies the three byte ranges and the tag, so the caller's memory may go away afterwards. A null
// pointer gives an empty buffer whatever its length says, and a null tag becomes an empty one.
DigitalSignatureKey::DigitalSignatureKey(unsigned char const* firstBytes, unsigned int firstLen,
                                         unsigned char const* secondBytes, unsigned int secondLen,
                                         unsigned char const* thirdBytes, unsigned int thirdLen, char const* tagText)
    : first(firstBytes ? firstLen : 0), second(secondBytes ? secondLen : 0), third(thirdBytes ? thirdLen : 0),
      tag(tagText ? tagText : "")
{
    if (first.Count())
        std::memcpy(first.Ptr(), firstBytes, first.Count());
    if (second.Count())
        std::memcpy(second.Ptr(), secondBytes, second.Count());
    if (third.Count())
        std::memcpy(third.Ptr(), thirdBytes, third.Count());
}

DigitalSignatureKey::~DigitalSignatureKey()
{
    Wipe(first.Ptr(), first.Count());
    Wipe(second.Ptr(), second.Count());
    Wipe(third.Ptr(), third.Count());
}

// Attaches a copy of the key to the record, which owns it from then on, and replaces an earlier
// one. Nothing is hashed or signed at this point.
bool SFileSignArchive(HSARCHIVE archive, unsigned char const* first, unsigned int firstLen, unsigned char const* second,
                      unsigned int secondLen, unsigned char const* third, unsigned int thirdLen, char const* tag)
{
    ArchivePtrLocked rec(archive);
    if (!rec)
        return false;
    InstallHook(); // a test may have swapped the hooks since start-up
    delete rec->signingKey;
    rec->signingKey = new DigitalSignatureKey(first, firstLen, second, secondLen, third, thirdLen, tag);
    return true;
}

namespace System_KLVSignature {

bool SignFileRSA(ARCHIVEREC*)
{
    return false;
}

bool SignFileCryptoAPI(ARCHIVEREC*)
{
    return false;
}

} // namespace System_KLVSignature

// Lookups ignore case because names are lowered here, and only the first 259 characters count. A
// null name gives the empty key.
Corvenal::string SignatureHashTable::Key(char const* name)
{
    Corvenal::string key;
    // tolower is undefined for negative values, hence the cast to unsigned char before the call.
    for (char const* p = name; p && *p && key.size() < 259; ++p)
        key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
    return key;
}

bool SignatureHashTable::AddEntry(char const* name, Digest<16> const& md5)
{
    Corvenal::Lock::ScopedMutex lock(m_mutex);
    // emplace leaves an existing entry untouched and reports false; SetFileSignature relies on
    // that to notice a duplicate.
    return m_entries.emplace(Key(name), md5).second;
}

bool SignatureHashTable::DelEntry(char const* name)
{
    Corvenal::Lock::ScopedMutex lock(m_mutex);
    return m_entries.erase(Key(name)) > 0;
}

bool SignatureHashTable::GetEntry(char const* name, Digest<16>* md5) const
{
    Corvenal::Lock::ScopedMutex lock(m_mutex);
    auto it = m_entries.find(Key(name));
    if (it == m_entries.end())
        return false;
    // A null md5 just asks whether the name has an entry.
    if (md5)
        *md5 = it->second;
    return true;
}

// The table is built on first use and shared by the whole process. Its key is the name alone, so
// an entry is not tied to one archive.
SignatureHashTable& GetSignatureHashTable()
{
    static SignatureHashTable s_table;
    return s_table;
}

bool SetFileSignature(char const* name, Digest<16> const& md5)
{
    ARCHIVEREC* rec = nullptr;
    unsigned block = 0xFFFFFFFFu;
    int const found = GetFileBlockEntry(nullptr, name, Digest<16>{}, 0, nullptr, &rec, &block, nullptr);
    if (found != k_lookupInArchive || !rec) {
        // The reference from the lookup has to be given back on this path as well as at the end.
        if (rec)
            RemoveInternalArchiveRef(rec);
        char text[128];
        std::snprintf(text, sizeof text, "SetFileSignature - GetFileBlockEntry returns %d", found);
        ReportError(0, text);
        return false;
    }
    bool stored;
    {
        Corvenal::Lock::ScopedMutex lock(rec->recordMutex);
        auto& table = GetSignatureHashTable();
        stored = table.AddEntry(name, md5);
        // A refused add means the name already has a digest, so the old entry is removed and the
        // new one is added.
        if (!stored) {
            if (!table.DelEntry(name))
                ReportError(0, "SetFileSignature - DelEntry fails");
            stored = table.AddEntry(name, md5);
            if (!stored)
                ReportError(0, "SetFileSignature - AddEntry fails");
        }
        // The block is marked for checking only once its digest is in the table.
        if (stored)
            rec->SetMD5Check(block, true);
    }
    // The mutex is a member of the record, so the inner scope releases it before the reference is
    // dropped.
    RemoveInternalArchiveRef(rec);
    return stored;
}

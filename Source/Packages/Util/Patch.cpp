// Binary patches. Every number taken from a patch is checked in 64-bit
// arithmetic against the patch and buffer sizes before it is used.
#include "Corvenal/Util/Patch.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "Corvenal/File.h"
#include "Corvenal/Util/Hash.h"

namespace Corvenal::Patch {

namespace {

// An 8-byte magic followed by three 8-byte fields, at offsets 8, 16 and 24.
constexpr unsigned k_bsdiffHeaderSize = 32;
constexpr char k_bsdiffMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};

// A source of size 0 that always fails.
class NullStream : public IStream {
public:
    unsigned long GetSize() const override { return 0; }
    bool ReadP(unsigned long, unsigned char*, unsigned long) const override { return false; }
};

// Util::CRC32 takes an unsigned length, so a larger range is fed in pieces. Passing the running
// value back as the seed gives the same result as one pass, and an empty range gives 0.
uint32_t Crc32(const unsigned char* data, unsigned long size)
{
    uint32_t crc = 0;
    while (size > 0) {
        const unsigned step = unsigned(std::min<unsigned long>(size, 0x40000000ul));
        crc = Util::CRC32(data, step, crc);
        data += step;
        size -= step;
    }
    return crc;
}

// Zero means an unknown flag, and Create rejects the patch on it.
uint32_t LegacyTransformTag(uint8_t flag)
{
    switch (flag) {
    case BSDiff::k_flagCopy: return k_tagCOPY;
    case BSDiff::k_flagBSDP: return k_tagBSDP;
    case BSDiff::k_flagBSD0: return k_tagBSD0;
    case BSDiff::k_flagCPOG: return k_tagCPOG;
    case BSDiff::k_flagCOUP: return k_tagCOUP;
    default: return 0;
    }
}

// A patch with one fixed header followed directly by its payload. The header fields are copied out
// on creation, while the payload stays in the buffer this object owns.
class LegacyPatch : public Patch {
public:
    // The buffer is moved from only on success, so after a failure the caller still has it.
    static std::unique_ptr<Patch> Create(std::unique_ptr<PatchBuffer>& buffer, Error& error)
    {
        const unsigned char* head = buffer->GetData(0, BSDiff::k_headerSize);
        if (!head) {
            error.message = "Failed to read old-style header - too short?";
            return nullptr;
        }
        BSDiff::_PATCHHDR hdr;
        BSDiff::ByteSwapHeader(hdr, head);
        if (hdr.headerSize != BSDiff::k_headerSize) {
            error.message = "Old style patch - header size mismatch";
            return nullptr;
        }
        if (hdr.version != BSDiff::k_version) {
            error.message = "Old style patch - version mismatch";
            return nullptr;
        }
        const uint32_t tag = LegacyTransformTag(hdr.flag);
        if (!tag) {
            error.message = "Old style patch - Invalid flag for transform type";
            return nullptr;
        }
        return std::unique_ptr<Patch>(new LegacyPatch(tag, hdr, std::move(buffer)));
    }

    unsigned long GetSourceSize() override { return m_sourceSize; }
    unsigned long GetDestSize() override { return m_targetSize; }
    uint32_t GetTransformType() override { return m_transform; }
    const char* GetPatchClass() override { return "legacy"; }
    unsigned long GetPatchDataOffset() const override { return BSDiff::k_headerSize; }
    // The subtraction can't wrap, because Create has already read a full header from this buffer.
    // The result is null if the payload can't be loaded.
    const unsigned char* GetPatchData(unsigned long& size) override
    {
        size = m_buffer->GetSize() - BSDiff::k_headerSize;
        return m_buffer->GetData(BSDiff::k_headerSize, size);
    }

    // The destination may be larger than the target, but the source must match exactly. The sizes
    // are compared first, so the CRC is computed only when they fit.
    bool ValidatePatchParams(unsigned long dstCapacity, unsigned long srcSize, const unsigned char* src)
    {
        return dstCapacity >= m_targetSize && srcSize == m_sourceSize && Crc32(src, srcSize) == m_crc;
    }

    bool ApplyPatch(const unsigned char* src, unsigned srcSize, unsigned char* dst, unsigned dstSize) override
    {
        if (!ValidatePatchParams(dstSize, srcSize, src))
            return false;
        const unsigned char* whole = m_buffer->GetData();
        if (!whole)
            return false;
        const unsigned long patchSize = m_buffer->GetSize();
        switch (m_transform) {
        case k_tagBSDP:
        case k_tagBSD0:
            // The whole patch is passed, header included, because PTCApply_BSDiff reads the flag
            // byte at offset 3 itself. This path also needs dstSize to equal the size stated in
            // the bsdiff data, so a larger buffer that passed the check above fails here.
            return BSDiff::PTCApply_BSDiff(whole, patchSize, dst, dstSize, src, srcSize);
        // In this format a copy patch carries the new content as its payload, and the source
        // matters only for the check above. In ApplyTransform, k_tagCOPY copies the source
        // instead.
        case k_tagCOPY:
        case k_tagCPOG: {
            const unsigned long payload = patchSize - BSDiff::k_headerSize;
            if (payload > dstSize)
                return false;
            if (payload)
                std::memcpy(dst, whole + BSDiff::k_headerSize, payload);
            return true;
        }
        default:
            return false;
        }
    }

    bool ValidateSource(const unsigned char* src, unsigned long srcSize, std::string& message) override
    {
        const uint32_t actual = Crc32(src, srcSize);
        if (actual == m_crc)
            return true;
        // The finished text is 55 characters long, so it fits with its terminator.
        char text[64];
        std::snprintf(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", m_crc, actual);
        message = text;
        return false;
    }

private:
    LegacyPatch(uint32_t tag, const BSDiff::_PATCHHDR& hdr, std::unique_ptr<PatchBuffer> buffer)
        : m_transform(tag), m_crc(hdr.sourceCRC), m_sourceSize(hdr.sourceSize), m_targetSize(hdr.targetSize),
          m_buffer(std::move(buffer))
    {
    }

    uint32_t m_transform;
    uint32_t m_crc;
    uint32_t m_sourceSize;
    uint32_t m_targetSize;
    std::unique_ptr<PatchBuffer> m_buffer;
};

// A patch made of tagged chunks, three of which are required: the sizes, the MD5 digests and the
// transform. Create locates and checks them, and the constructor relies on those checks.
class V2Patch : public Patch {
public:
    // Null without a message when there is no "PTCH" chunk; a broken chunked
    // patch sets a message, so it is never retried as the older format.
    static std::unique_ptr<Patch> Create(std::unique_ptr<PatchBuffer>& buffer, Error& error)
    {
        PatchStream<PatchBuffer> stream(*buffer);
        uint64_t ptch, md5, xfrm;
        if (!stream.FindChunk(k_tagPTCH, ptch))
            return nullptr;
        const unsigned char* head = buffer->GetData((unsigned long)ptch, k_patchChunkSize);
        if (!head) {
            error.message = "New style patch - patch chunk too short";
            return nullptr;
        }
        if (!stream.FindChunk(k_tagMD5, md5) || !buffer->GetData((unsigned long)md5, k_md5ChunkSize)) {
            error.message = "New style patch - couldn't find MD5 chunk";
            return nullptr;
        }
        if (!stream.FindChunk(k_tagXFRM, xfrm) || !buffer->GetData((unsigned long)xfrm, k_xfrmHeaderSize)) {
            error.message = "New style patch - couldn't find transform chunk";
            return nullptr;
        }
        // The same range was loaded just above, so this copy can't fail.
        unsigned char xfrmHead[k_xfrmHeaderSize];
        buffer->ReadP((unsigned long)xfrm, xfrmHead, sizeof xfrmHead);
        const uint32_t xfrmSize = ReadLE32(xfrmHead + 4);
        // The stated size includes the chunk header, so the lower bound keeps the payload size
        // from wrapping below zero. xfrm is 64-bit, so the sum can't wrap either: offset 100 with
        // size 0xFFFFFFFF gives 4294967395 and is refused, where 32 bits would give 99.
        if (xfrmSize < k_xfrmHeaderSize || xfrm + xfrmSize > buffer->GetSize()) {
            error.message = "New style patch - transform chunk size out of range";
            return nullptr;
        }
        return std::unique_ptr<Patch>(new V2Patch(ptch, md5, xfrm, xfrmSize, ReadLE32(xfrmHead + 8), std::move(buffer)));
    }

    unsigned long GetSourceSize() override { return m_sizes.sourceSize; }
    unsigned long GetDestSize() override { return m_sizes.targetSize; }
    uint32_t GetTransformType() override { return m_transform; }
    const char* GetPatchClass() override { return "v2patch"; }
    unsigned long GetPatchDataOffset() const override { return (unsigned long)(m_xfrm + k_xfrmHeaderSize); }
    const unsigned char* GetPatchData(unsigned long& size) override
    {
        size = m_xfrmSize - k_xfrmHeaderSize;
        return m_buffer->GetData(GetPatchDataOffset(), size);
    }

    // src isn't compared with the stored digest here; ValidateSource does that as a separate call.
    bool ApplyPatch(const unsigned char* src, unsigned srcSize, unsigned char* dst, unsigned dstSize) override
    {
        unsigned long size;
        const unsigned char* data = GetPatchData(size);
        if (!data)
            return false;
        // The chunk gets the full size, header included, because ApplyTransform subtracts the
        // header again.
        const TransformChunk chunk{m_xfrmSize, m_transform, data};
        return ApplyTransform(&chunk, dst, dstSize, src, srcSize);
    }

    bool ValidateSource(const unsigned char* src, unsigned long srcSize, std::string& message) override
    {
        return Util::CheckPatchSourceMD5(src, srcSize, m_digests.source, message);
    }

private:
    V2Patch(uint64_t ptch, uint64_t md5, uint64_t xfrm, uint32_t xfrmSize, uint32_t transform,
            std::unique_ptr<PatchBuffer> buffer)
        : m_xfrm(xfrm), m_xfrmSize(xfrmSize), m_transform(transform), m_buffer(std::move(buffer))
    {
        // Both chunks were loaded whole by Create.
        const unsigned char* p = m_buffer->GetData((unsigned long)ptch, k_patchChunkSize);
        // Both chunk bodies start 8 bytes in. The two 16-byte digests lie back to back, at 8 and
        // 24, so the MD5 chunk has to span at least 40 bytes.
        m_sizes = {ReadLE32(p + 8), ReadLE32(p + 12)};
        p = m_buffer->GetData((unsigned long)md5, k_md5ChunkSize);
        std::memcpy(m_digests.source.m_data, p + 8, 16);
        std::memcpy(m_digests.target.m_data, p + 24, 16);
    }

    PatchChunk m_sizes;
    MD5Chunk m_digests;
    // Offset of the transform chunk's header in the buffer; the payload starts k_xfrmHeaderSize
    // bytes later.
    uint64_t m_xfrm;
    uint32_t m_xfrmSize;
    uint32_t m_transform;
    std::unique_ptr<PatchBuffer> m_buffer;
};

} // namespace

// --- byte sources ----------------------------------------------------------------

bool MemoryStream::ReadP(unsigned long offset, unsigned char* dst, unsigned long length) const
{
    // Subtracting avoids a sum that could wrap. With size 100 and offset 40, a length of 60 passes
    // and 61 is refused.
    if (offset > m_size || length > m_size - offset)
        return false;
    if (length)
        std::memcpy(dst, m_data + offset, length);
    return true;
}

// Borrows the caller's bytes, which must outlive this object. m_loaded starts at the full size, so
// PageIn returns before it would use the null source or write through the const_cast pointer.
PatchBuffer::PatchBuffer(const unsigned char* data, unsigned long size)
    : m_loaded(size), m_data(const_cast<unsigned char*>(data)), m_size(size), m_owned(false), m_source(nullptr)
{
}

// Owns its block but only borrows source, which must stay alive for as long as data may still be
// loaded.
PatchBuffer::PatchBuffer(const IStream* source)
    : m_loaded(0), m_data(nullptr), m_size(0), m_owned(true), m_source(source)
{
    static const NullStream s_null;
    if (!m_source)
        m_source = &s_null;
    const unsigned long size = m_source->GetSize();
    // If the allocation fails, m_size stays 0, so later non-empty requests are refused and never
    // reach the null block.
    m_data = size ? new (std::nothrow) unsigned char[size] : nullptr;
    if (m_data)
        m_size = size;
}

PatchBuffer::~PatchBuffer()
{
    if (m_owned)
        delete[] m_data;
}

// The bytes below m_loaded are valid and those above are not, so a read starts at that mark and
// fills any gap. With 32 bytes loaded, a request for 50 at offset 100 reads the 118 bytes from 32
// to 150. A failed read leaves the mark where it was.
bool PatchBuffer::PageIn(unsigned long offset, unsigned long length)
{
    const unsigned long end = (unsigned long)std::min<uint64_t>(uint64_t(offset) + length, m_size);
    if (end <= m_loaded)
        return true;
    if (!m_source->ReadP(m_loaded, m_data + m_loaded, end - m_loaded))
        return false;
    m_loaded = end;
    return true;
}

// The block is allocated once at full size, so pointers returned earlier stay valid while more is
// loaded. They end with the buffer, unless the bytes are borrowed.
const unsigned char* PatchBuffer::GetData(unsigned long offset, unsigned long length)
{
    if (offset > m_size || length > m_size - offset || !PageIn(offset, length))
        return nullptr;
    // A zero-length range still needs a valid pointer.
    static const unsigned char s_empty = 0;
    return m_data ? m_data + offset : &s_empty;
}

const unsigned char* PatchBuffer::GetData() { return GetData(0, m_size); }

bool PatchBuffer::ReadP(unsigned long offset, unsigned char* dst, unsigned long length)
{
    const unsigned char* p = GetData(offset, length);
    if (!p)
        return false;
    if (length)
        std::memcpy(dst, p, length);
    return true;
}

// --- patch objects ----------------------------------------------------------------

std::unique_ptr<Patch> Patch::CreatePatch(std::unique_ptr<PatchBuffer> buffer, Error& error)
{
    if (!buffer)
        return nullptr;
    std::unique_ptr<Patch> patch = V2Patch::Create(buffer, error);
    // V2Patch::Create left the buffer in place when it returned null, so it can be tried again.
    // error.message must be empty on entry, as leftover text would look like a broken chunked
    // patch and rule out the older format.
    if (!patch && error.message.empty())
        patch = LegacyPatch::Create(buffer, error);
    if (!patch && error.message.empty())
        error.message = "Unknown patch type!";
    return patch;
}

// The returned object borrows the patch bytes, so they must outlive it. The reason for a failure
// is dropped, and the caller sees only null.
std::unique_ptr<Patch> Patch::GetPatch(const unsigned char* patch, unsigned long size)
{
    Error error;
    return CreatePatch(std::make_unique<PatchBuffer>(patch, size), error);
}

bool Apply(const unsigned char* patch, unsigned patchSize, unsigned char* dst, unsigned dstSize,
           const unsigned char* src, unsigned srcSize, unsigned)
{
    if (!patch)
        return false;
    std::unique_ptr<Patch> p = Patch::GetPatch(patch, patchSize);
    return p && p->ApplyPatch(src, srcSize, dst, dstSize);
}

// --- transforms -------------------------------------------------------------------

bool ApplyBSDiffPatch(const unsigned char* data, unsigned long size, unsigned char* dst, unsigned long dstSize,
                      const unsigned char* src, unsigned long srcSize)
{
    if (size < k_bsdiffHeaderSize || std::memcmp(data, k_bsdiffMagic, sizeof k_bsdiffMagic) != 0)
        return false;
    // Each length has an 8-byte slot, but offtin reads only its first four bytes.
    const int64_t ctrlLen = BSDiff::offtin(data + 8);
    const int64_t diffLen = BSDiff::offtin(data + 16);
    const int64_t newSize = BSDiff::offtin(data + 24);
    if (ctrlLen < 0 || diffLen < 0 || newSize < 0 || uint64_t(newSize) != dstSize)
        return false;
    // Both lengths are below 2^31, so the sum cannot wrap.
    if (k_bsdiffHeaderSize + uint64_t(ctrlLen) + uint64_t(diffLen) > size)
        return false;
    // The blocks follow the header back to back, and the extra block takes what is left: size 100
    // with 12 control and 30 difference bytes leaves 100 - 32 - 12 - 30 = 26.
    const unsigned char* ctrl = data + k_bsdiffHeaderSize;
    const unsigned char* diff = ctrl + ctrlLen;
    const unsigned char* extra = diff + diffLen;
    const uint64_t extraLen = size - k_bsdiffHeaderSize - ctrlLen - diffLen;

    uint64_t ctrlPos = 0, diffPos = 0, extraPos = 0, newPos = 0;
    int64_t oldPos = 0;
    while (newPos < dstSize) {
        if (ctrlPos + 12 > uint64_t(ctrlLen))
            return false;
        // A control triple says: take x bytes from the difference block, then y from the extra
        // block, then move the source position by z. Only z may be negative.
        const int64_t x = BSDiff::offtin(ctrl + ctrlPos);
        const int64_t y = BSDiff::offtin(ctrl + ctrlPos + 4);
        const int64_t z = BSDiff::offtin(ctrl + ctrlPos + 8);
        // This advances even when x and y are both zero, so such triples use up the control block
        // and the loop still ends.
        ctrlPos += 12;
        if (x < 0 || y < 0)
            return false;

        // newPos never exceeds dstSize and x is below 2^31, so the sum can't wrap. diffPos never
        // exceeds diffLen, so neither can the difference.
        if (newPos + x > dstSize || uint64_t(diffLen) - diffPos < uint64_t(x))
            return false;
        unsigned char* out = dst + newPos;
        const unsigned char* d = diff + diffPos;
        if (x)
            std::memcpy(out, d, size_t(x));
        // Add the source bytes only where oldPos + i lies inside the source.
        const int64_t lo = std::max<int64_t>(0, -oldPos);
        // With oldPos -3, x 10 and srcSize 5, i runs from 3 to 7 and reads src[0] to src[4]. The
        // other output bytes keep their plain difference value.
        const int64_t hi = std::min<int64_t>(x, int64_t(srcSize) - oldPos);
        for (int64_t i = lo; i < hi; ++i)
            out[i] = uint8_t(out[i] + src[oldPos + i]);
        newPos += x;
        oldPos += x;
        diffPos += x;

        if (newPos + y > dstSize || extraLen - extraPos < uint64_t(y))
            return false;
        if (y)
            std::memcpy(dst + newPos, extra + extraPos, size_t(y));
        newPos += y;
        extraPos += y;
        oldPos += z;
    }
    // All three blocks must be used up exactly. A false result, here or from inside the loop, can
    // leave dst partly written.
    return ctrlPos == uint64_t(ctrlLen) && diffPos == uint64_t(diffLen) && extraPos == extraLen;
}

bool ApplyRLEBSDiffPatch(const unsigned char* data, unsigned long size, unsigned char* dst, unsigned long dstSize,
                         const unsigned char* src, unsigned long srcSize)
{
    // DecodeRLE takes and returns its size as an unsigned, so a longer input must be refused
    // before the cast.
    if (size > 0xFFFFFFFFul)
        return false;
    // Goes in as the packed length and comes back as the unpacked one.
    unsigned unpacked = unsigned(size);
    std::unique_ptr<unsigned char[]> block =
        BSDiff::DecodeRLE(data, &unpacked, 0, BSDiff::UsableUnpackedSize(size, dstSize));
    return block && ApplyBSDiffPatch(block.get(), unpacked, dst, dstSize, src, srcSize);
}

bool ApplyCopyPatch(const unsigned char* data, unsigned long size, unsigned char* dst, unsigned long dstSize,
                    const unsigned char*, unsigned long)
{
    if (size != dstSize)
        return false;
    if (size)
        std::memcpy(dst, data, size);
    return true;
}

bool ApplyCourgettePatch(const unsigned char*, unsigned long, unsigned char*, unsigned long, const unsigned char*,
                         unsigned long)
{
    return false;
}

bool ApplyTransform(const TransformChunk* chunk, unsigned char* dst, unsigned long dstSize, const unsigned char* src,
                    unsigned long srcSize)
{
    // chunk->size counts the header, so this bound keeps dataLen from wrapping.
    if (!chunk || chunk->size < k_xfrmHeaderSize)
        return false;
    const unsigned long dataLen = chunk->size - k_xfrmHeaderSize;
    switch (chunk->type) {
    case k_tagBSDP:
        return ApplyBSDiffPatch(chunk->data, dataLen, dst, dstSize, src, srcSize);
    case k_tagBSD0:
        return ApplyRLEBSDiffPatch(chunk->data, dataLen, dst, dstSize, src, srcSize);
    case k_tagCOUP:
        return ApplyCourgettePatch(chunk->data, dataLen, dst, dstSize, src, srcSize);
    case k_tagCOPY:
        // The chunked copy keeps the source as it is.
        if (dstSize == srcSize) {
            if (srcSize)
                std::memcpy(dst, src, srcSize);
            return true;
        }
        break;
    default:
        break;
    }
    // Reached only for an unknown type or a copy whose sizes differ. Failures in the other
    // transforms return false without adding to the error stack.
    char text[128];
    std::snprintf(text, sizeof text, "%s - apply patch error %u %u %u %u", "ApplyTransform", chunk->type,
                  unsigned(dataLen), unsigned(dstSize), unsigned(srcSize));
    File::AddToLastErrorStack(k_errorApplyPatch, text, 4);
    return false;
}

// --- the older format -------------------------------------------------------------

namespace BSDiff {

// Reads each field from a fixed little-endian offset, so neither struct padding nor host byte
// order matters. p must point to at least 24 bytes.
void ByteSwapHeader(_PATCHHDR& out, const unsigned char* p)
{
    out.headerSize = uint16_t(p[0] | p[1] << 8);
    out.version = p[2];
    out.flag = p[3];
    out.sourceCRC = ReadLE32(p + 4);
    out.sourceSize = ReadLE32(p + 8);
    out.targetSize = ReadLE32(p + 12);
    out.reserved1 = ReadLE32(p + 16);
    out.reserved2 = ReadLE32(p + 20);
}

bool PTCApply_BSDiff(const unsigned char* patch, unsigned long patchSize, unsigned char* dst, unsigned long dstSize,
                     const unsigned char* src, unsigned long srcSize)
{
    if (patchSize < k_bsdiffHeaderSize || patchSize > 0xFFFFFFFFul)
        return false;
    const uint8_t flag = patch[3];
    const unsigned char* data = patch + k_headerSize;
    const unsigned long dataLen = patchSize - k_headerSize;
    if (flag == k_flagBSD0) {
        unsigned unpacked = unsigned(dataLen);
        // In this format the stated unpacked size includes the patch header, which is not part of
        // the packed data, so k_headerSize is taken off.
        std::unique_ptr<unsigned char[]> block =
            DecodeRLE(data, &unpacked, k_headerSize, UsableUnpackedSize(dataLen, dstSize));
        return block && ApplyBSDiffPatch(block.get(), unpacked, dst, dstSize, src, srcSize);
    }
    if (flag == k_flagBSDP)
        return ApplyBSDiffPatch(data, dataLen, dst, dstSize, src, srcSize);
    return false;
}

// The input is a 4-byte little-endian size followed by runs. On entry *size is the packed length,
// and on success it becomes the unpacked length; on failure it is left alone and the result is
// null.
std::unique_ptr<unsigned char[]> DecodeRLE(const unsigned char* data, unsigned* size, unsigned skip, uint64_t limit)
{
    if (!data || !size || *size < 4)
        return nullptr;
    const uint32_t stated = ReadLE32(data);
    if (stated < skip)
        return nullptr;
    const uint64_t unpacked = stated - skip;
    // The stated size sizes the block: it is bounded before anything is allocated.
    if (unpacked > limit)
        return nullptr;
    const uint64_t inLen = *size;
    // The trailing () zeroes the block, and zero runs depend on that because they write nothing.
    // At least one byte is allocated, so an empty result still differs from the null that means
    // failure.
    std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[unpacked ? unpacked : 1]());
    if (!out)
        return nullptr;
    // Bytes that no run reaches stay zero: a literal run cut by the end of the
    // input and runs that stop short of the stated size are both zero-filled.
    uint64_t in = 4, at = 0;
    while (at < unpacked && in < inLen) {
        const uint8_t c = data[in++];
        // The low seven bits hold the run length less one, and the top bit marks literals: 0x82
        // copies three bytes and 0x04 leaves five zeros.
        const uint64_t run = std::min<uint64_t>((c & 0x7F) + 1, unpacked - at);
        if (c & 0x80) {
            const uint64_t literal = std::min<uint64_t>(run, inLen - in);
            std::memcpy(out.get() + at, data + in, size_t(literal));
            in += literal;
        }
        // Moves by the whole run even when the literal was cut short, so the missing bytes stay
        // zero.
        at += run;
    }
    *size = unsigned(unpacked);
    return out;
}

uint64_t UsableUnpackedSize(unsigned long packedSize, unsigned long dstSize)
{
    // Runs write at most 128 bytes per input byte; zero-fill past them can only
    // cover the end of the last control triple (whose counts are not all zero)
    // and the difference and extra blocks, which together hold dstSize bytes.
    const uint64_t runs = packedSize > 4 ? (uint64_t(packedSize) - 4) * 128 : 0;
    // A packed size of 104 with dstSize 500 gives 100 * 128 + 12 + 500 = 13312.
    return runs + 12 + uint64_t(dstSize);
}

// The top bit is a sign and the rest a magnitude, not two's complement: 0x80000005 is -5 and
// 0x80000000 is 0. The widest value is 2^31 - 1 either way, so the negation can't overflow.
int64_t offtin(const unsigned char* p)
{
    const uint32_t v = ReadLE32(p);
    const int64_t magnitude = v & 0x7FFFFFFFu;
    return (v & 0x80000000u) ? -magnitude : magnitude;
}

} // namespace BSDiff

} // namespace Corvenal::Patch

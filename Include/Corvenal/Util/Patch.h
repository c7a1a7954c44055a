// Binary patches: turn a source file and a patch into the target, in caller
// buffers. Two formats: the older one with a fixed 24-byte header, and the
// chunked one ("PTCH", "MD5_", "XFRM"). Both carry a plain copy, an uncompressed
// bsdiff-style difference ("BSDP") or the same difference run-length packed ("BSD0").
//
// Patches are outside input: every length and offset is checked against the
// patch and buffer sizes before it is used, and a bad patch simply fails.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Corvenal/Util/Digest.h"

namespace Corvenal::Patch {

// A chunk tag as the little-endian number of its four characters in file order.
constexpr uint32_t MakeTag(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}

constexpr uint32_t k_tagPTCH = MakeTag("PTCH");
constexpr uint32_t k_tagMD5 = MakeTag("MD5_");
constexpr uint32_t k_tagXFRM = MakeTag("XFRM");
constexpr uint32_t k_tagBSDP = MakeTag("BSDP");
constexpr uint32_t k_tagBSD0 = MakeTag("BSD0");
constexpr uint32_t k_tagCOPY = MakeTag("COPY");
constexpr uint32_t k_tagCPOG = MakeTag("CPOG");
constexpr uint32_t k_tagCOUP = MakeTag("COUP");

constexpr uint32_t k_patchChunkSize = 16; // tag, whole-patch size, source size, target size
constexpr uint32_t k_md5ChunkSize = 40;   // tag, size, source MD5, target MD5
constexpr uint32_t k_xfrmHeaderSize = 12; // tag, size, transform type

constexpr int k_errorApplyPatch = 1006;

inline uint32_t ReadLE32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A byte source.
class IStream {
public:
    virtual ~IStream() = default;
    virtual unsigned long GetSize() const = 0;
    virtual bool ReadP(unsigned long offset, unsigned char* dst, unsigned long length) const = 0;
};

class MemoryStream : public IStream {
public:
    MemoryStream(const unsigned char* data, unsigned long size) : m_data(data), m_size(size) {}
    unsigned long GetSize() const override { return m_size; }
    bool ReadP(unsigned long offset, unsigned char* dst, unsigned long length) const override;

private:
    const unsigned char* m_data;
    unsigned long m_size;
};

// The patch bytes, loaded from a stream only as far as a step needs them.
class PatchBuffer {
public:
    PatchBuffer(const unsigned char* data, unsigned long size); // all loaded, not owned
    explicit PatchBuffer(const IStream* source);                // owned, nothing loaded yet
    ~PatchBuffer();
    PatchBuffer(const PatchBuffer&) = delete;
    PatchBuffer& operator=(const PatchBuffer&) = delete;

    unsigned long GetSize() const { return m_size; }
    // Loads up to offset + length (never past the size); false when the stream fails.
    bool PageIn(unsigned long offset, unsigned long length);
    // A pointer into the data, or null when the range passes the size or cannot be loaded.
    const unsigned char* GetData(unsigned long offset, unsigned long length);
    const unsigned char* GetData();
    bool ReadP(unsigned long offset, unsigned char* dst, unsigned long length);

private:
    unsigned long m_loaded;
    unsigned char* m_data;
    unsigned long m_size;
    bool m_owned;
    const IStream* m_source;
};

struct Error {
    std::string message;
};

// The two size words after the "PTCH" head, and the digests of an "MD5_" chunk.
struct PatchChunk {
    uint32_t sourceSize;
    uint32_t targetSize;
};
struct MD5Chunk {
    Util::Digest<16> source;
    Util::Digest<16> target;
};
// An "XFRM" chunk inside loaded patch bytes: size counts the 12 header bytes.
struct TransformChunk {
    uint32_t size;
    uint32_t type;
    const unsigned char* data; // size - 12 bytes
};

// Chunk readers over any byte source with GetSize() and ReadP(offset, dst, length).
template <class Source>
class PatchStream {
public:
    explicit PatchStream(Source& source) : m_source(source) {}

    // The chunk walk from start. Offsets are 64-bit and every step moves forward,
    // so a hostile size can neither wrap nor loop.
    bool Search(uint32_t tag, uint64_t start, uint64_t& offset)
    {
        const uint64_t total = m_source.GetSize();
        uint64_t at = start;
        unsigned char head[8];
        while (at + 8 <= total) {
            if (!m_source.ReadP((unsigned long)at, head, 8))
                return false;
            const uint32_t chunkTag = ReadLE32(head);
            const uint32_t chunkSize = ReadLE32(head + 4);
            if (chunkTag == tag) {
                offset = at;
                return true;
            }
            if (chunkTag == k_tagPTCH)
                at += k_patchChunkSize;
            else if (chunkSize == 0)
                return false;
            else
                at += chunkSize;
        }
        return false;
    }
    bool FindChunk(uint32_t tag, uint64_t& offset) { return Search(tag, 0, offset); }

    bool ReadChunk(MD5Chunk& out)
    {
        unsigned char body[32];
        if (!ReadBody(k_tagMD5, k_md5ChunkSize, body, sizeof body))
            return false;
        std::memcpy(out.source.m_data, body, 16);
        std::memcpy(out.target.m_data, body + 16, 16);
        return true;
    }
    bool ReadChunk(PatchChunk& out)
    {
        unsigned char body[8];
        if (!ReadBody(k_tagPTCH, k_patchChunkSize, body, sizeof body))
            return false;
        out.sourceSize = ReadLE32(body);
        out.targetSize = ReadLE32(body + 4);
        return true;
    }

private:
    // The bytes after a chunk's tag and size, when the whole chunk lies inside the source.
    bool ReadBody(uint32_t tag, uint32_t chunkSize, unsigned char* body, unsigned long length)
    {
        uint64_t at;
        return FindChunk(tag, at) && at + chunkSize <= m_source.GetSize() &&
               m_source.ReadP((unsigned long)(at + 8), body, length);
    }

    Source& m_source;
};

class Patch {
public:
    virtual ~Patch() = default;
    virtual unsigned long GetSourceSize() = 0;
    virtual unsigned long GetDestSize() = 0;
    virtual uint32_t GetTransformType() = 0;
    virtual const char* GetPatchClass() = 0;
    virtual const unsigned char* GetPatchData(unsigned long& size) = 0;
    virtual unsigned long GetPatchDataOffset() const = 0;
    virtual bool ApplyPatch(const unsigned char* src, unsigned srcSize, unsigned char* dst, unsigned dstSize) = 0;
    virtual bool ValidateSource(const unsigned char* src, unsigned long srcSize, std::string& message) = 0;

    // The chunked format first, then (when that left no message) the older one.
    // Takes the buffer; null with error.message set when the bytes are no known patch.
    static std::unique_ptr<Patch> CreatePatch(std::unique_ptr<PatchBuffer> buffer, Error& error);
    static std::unique_ptr<Patch> GetPatch(const unsigned char* patch, unsigned long size);
};

// Applies a patch in one call; false when the bytes are no known patch or applying fails.
// The chunked format checks no digest here: a caller validates the source first.
bool Apply(const unsigned char* patch, unsigned patchSize, unsigned char* dst, unsigned dstSize,
           const unsigned char* src, unsigned srcSize, unsigned unused = 0);

bool ApplyBSDiffPatch(const unsigned char* data, unsigned long size, unsigned char* dst, unsigned long dstSize,
                      const unsigned char* src, unsigned long srcSize);
bool ApplyRLEBSDiffPatch(const unsigned char* data, unsigned long size, unsigned char* dst, unsigned long dstSize,
                         const unsigned char* src, unsigned long srcSize);
bool ApplyCopyPatch(const unsigned char* data, unsigned long size, unsigned char* dst, unsigned long dstSize,
                    const unsigned char* src, unsigned long srcSize);
bool ApplyCourgettePatch(const unsigned char* data, unsigned long size, unsigned char* dst, unsigned long dstSize,
                         const unsigned char* src, unsigned long srcSize);
// Pushes error 1006 (category 4) on the calling thread's error stack for an unknown transform.
bool ApplyTransform(const TransformChunk* chunk, unsigned char* dst, unsigned long dstSize, const unsigned char* src,
                    unsigned long srcSize);

namespace BSDiff {

constexpr unsigned k_headerSize = 24;
constexpr uint8_t k_version = 4;
enum : uint8_t { k_flagCopy = 1, k_flagBSDP = 2, k_flagBSD0 = 4, k_flagCPOG = 16, k_flagCOUP = 32 };

// The older format's header, as stored.
struct _PATCHHDR {
    uint16_t headerSize;
    uint8_t version;
    uint8_t flag;
    uint32_t sourceCRC;
    uint32_t sourceSize;
    uint32_t targetSize;
    uint32_t reserved1;
    uint32_t reserved2;
};
// Reads a stored header field by field (little-endian).
void ByteSwapHeader(_PATCHHDR& out, const unsigned char* stored);

// The older format with its header: "BSDP" and "BSD0" only.
bool PTCApply_BSDiff(const unsigned char* patch, unsigned long patchSize, unsigned char* dst, unsigned long dstSize,
                     const unsigned char* src, unsigned long srcSize);
// The largest unpacked size for which the run-length data is worth decoding by
// default; the appliers pass the bound of their target instead.
constexpr uint64_t k_unpackedLimit = uint64_t(256) << 20;
// Unpacks run-length data of *size bytes; *size becomes the unpacked size.
// Bytes that no run reaches are zero. Null on bad data or when the stated size,
// less skip, exceeds limit.
std::unique_ptr<unsigned char[]> DecodeRLE(const unsigned char* data, unsigned* size, unsigned skip,
                                           uint64_t limit = k_unpackedLimit);
// The largest unpacked size of packedSize bytes of run-length data that can
// still apply to a target of dstSize bytes: a larger stated size fails anyway.
uint64_t UsableUnpackedSize(unsigned long packedSize, unsigned long dstSize);
// A 32-bit sign-magnitude number.
int64_t offtin(const unsigned char* p);

} // namespace BSDiff

} // namespace Corvenal::Patch

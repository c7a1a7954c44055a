// The LZMA memory format over the SDK's C encoder and whole-buffer decoder.
#include "Corvenal/Kalvo/Compression.h"

#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace System_SComp {
namespace {

// Process-wide allocation and move hooks of the encoder; each is set once.
class CompressHelper {
public:
    // The function-local static is built on the first call, and the language makes that
    // construction thread-safe. Every encode shares this one instance.
    static CompressHelper& Instance()
    {
        static CompressHelper helper;
        return helper;
    }

    // A null argument leaves its slot open for a later call, and a non-null one is ignored if the
    // slot is already filled. Later encodes therefore keep running on the functions registered
    // first.
    void Register(AllocFunction allocFn, FreeFunction freeFn, MoveFunction moveFn)
    {
        SetOnce(m_alloc, allocFn);
        SetOnce(m_free, freeFn);
        SetOnce(m_move, moveFn);
    }

    // With no function registered this returns null, which makes LzmaEnc_Create fail and
    // LzmaMemEncode return SZ_ERROR_MEM.
    void* Alloc(std::size_t size) const
    {
        AllocFunction fn = m_alloc.load(std::memory_order_acquire);
        return fn ? fn(size) : nullptr;
    }
    void Free(void* p) const
    {
        if (FreeFunction fn = m_free.load(std::memory_order_acquire))
            fn(p);
    }
    void Move(void* dest, const void* source, std::size_t size) const
    {
        MoveFunction fn = m_move.load(std::memory_order_acquire);
        fn ? (void)fn(dest, source, size) : (void)std::memmove(dest, source, size);
    }

private:
    template <class F>
    static void SetOnce(std::atomic<F>& slot, F fn)
    {
        // The exchange succeeds only while the slot is still null, so of two racing registrations
        // one wins and the other changes nothing.
        F expected = nullptr;
        if (fn)
            slot.compare_exchange_strong(expected, fn, std::memory_order_acq_rel);
    }

    std::atomic<AllocFunction> m_alloc{nullptr};
    std::atomic<FreeFunction> m_free{nullptr};
    std::atomic<MoveFunction> m_move{nullptr};
};

void* HelperAlloc(void*, size_t size) { return CompressHelper::Instance().Alloc(size); }
void HelperFree(void*, void* p) { CompressHelper::Instance().Free(p); }
ISzAlloc g_helperAlloc = {HelperAlloc, HelperFree};

// An ISzAlloc over a caller's pair of functions.
struct FunctionAlloc {
    // This must stay the first member: the SDK hands back the address of the ISzAlloc, and the
    // static functions cast it to the enclosing struct.
    ISzAlloc base;
    AllocFunction allocFn;
    FreeFunction freeFn;

    static void* Alloc(void* p, size_t size) { return static_cast<FunctionAlloc*>(p)->allocFn(size); }
    static void Free(void* p, void* address) { static_cast<FunctionAlloc*>(p)->freeFn(address); }
};

// Input stream over a memory block.
struct CInStreamMemory {
    // First member for the same reason as in FunctionAlloc: Read casts the interface pointer back
    // to the whole stream.
    ISeqInStream base;
    const unsigned char* data;
    uint64_t size;
    uint64_t position;

    CInStreamMemory(const void* d, uint64_t n) : base{Read}, data(static_cast<const unsigned char*>(d)), size(n), position(0) {}

    // On entry asked holds the most bytes wanted, on return the bytes delivered. Zero bytes with
    // SZ_OK tells the encoder that the input has ended.
    static SRes Read(void* p, void* buffer, size_t* asked)
    {
        auto* self = static_cast<CInStreamMemory*>(p);
        uint64_t n = std::min<uint64_t>(*asked, self->size - self->position);
        std::memcpy(buffer, self->data + self->position, static_cast<size_t>(n));
        self->position += n;
        *asked = static_cast<size_t>(n);
        return SZ_OK;
    }
};

// Output stream into a memory block; a write that does not fit is refused.
struct COutStreamMemory {
    ISeqOutStream base;
    unsigned char* data;
    uint64_t capacity;
    uint64_t position;
    // Stays set once a write was refused, so LzmaMemEncode can tell a full buffer from other
    // encoder errors.
    bool overflow;

    COutStreamMemory(void* d, uint64_t n)
        : base{Write}, data(static_cast<unsigned char*>(d)), capacity(n), position(0), overflow(false)
    {
    }

    bool Fits(uint64_t n)
    {
        // Comparing with the room left avoids the wrap that position + n could suffer; position
        // never exceeds capacity.
        if (n > capacity - position) {
            overflow = true;
            return false;
        }
        return true;
    }

    // Writes all of the bytes or none. The encoder treats the returned 0 as a write error and
    // stops.
    static size_t Write(void* p, const void* buffer, size_t size)
    {
        auto* self = static_cast<COutStreamMemory*>(p);
        if (!self->Fits(size))
            return 0;
        CompressHelper::Instance().Move(self->data + self->position, buffer, size);
        self->position += size;
        return size;
    }

    bool WriteBytes(const void* buffer, size_t size) { return Write(this, buffer, size) == size; }

    bool WriteByte(unsigned char byte, size_t count)
    {
        if (!Fits(count))
            return false;
        std::memset(data + position, byte, count);
        position += count;
        return true;
    }
};

// Gives 0 for 0, 10 for 1000 and 11 for 1024, so one shifted left by the result is greater than
// the value.
unsigned BitLength(uint64_t v)
{
    unsigned n = 0;
    for (; v; v >>= 1)
        ++n;
    return n;
}

} // namespace

// The output is a zero byte, the encoder's property bytes, the plain size in eight bytes and then
// the LZMA stream. On failure outSize is 0, or all ones if the buffer was too small.
int LzmaMemEncode(const void* source, uint64_t sourceSize, void* dest, uint64_t capacity, uint64_t* outSize,
                  AllocFunction allocFn, FreeFunction freeFn, MoveFunction moveFn)
{
    CompressHelper::Instance().Register(allocFn, freeFn, moveFn);
    *outSize = 0;

    CLzmaEncHandle encoder = LzmaEnc_Create(&g_helperAlloc);
    if (!encoder)
        return SZ_ERROR_MEM;

    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.algo = 1; // the normal (optimising) coder
    // The dictionary is the first power of two above the input size, capped at 64 MiB: 1000 bytes
    // give 1024, 4096 bytes give 8192.
    props.dictSize = 1u << std::min(BitLength(sourceSize), 26u);
    props.fb = 64;

    COutStreamMemory out(dest, capacity);
    CInStreamMemory in(source, sourceSize);
    unsigned char properties[LZMA_PROPS_SIZE];
    SizeT propertiesSize = sizeof properties;
    unsigned char plainSize[8];
    // Shifting stores the size low byte first, whatever the byte order of the host.
    for (int i = 0; i < 8; ++i)
        plainSize[i] = static_cast<unsigned char>(sourceSize >> (8 * i));

    // The properties must be set before they are written out, because the decoder rebuilds its
    // settings from those bytes.
    SRes res = LzmaEnc_SetProps(encoder, &props);
    if (res == SZ_OK)
        res = LzmaEnc_WriteProperties(encoder, properties, &propertiesSize);
    if (res == SZ_OK && !(out.WriteByte(0, 1) && out.WriteBytes(properties, propertiesSize) &&
                          out.WriteBytes(plainSize, sizeof plainSize)))
        res = SZ_ERROR_OUTPUT_EOF;
    if (res == SZ_OK)
        res = LzmaEnc_Encode(encoder, &out.base, &in.base, nullptr, &g_helperAlloc, &g_helperAlloc);
    LzmaEnc_Destroy(encoder, &g_helperAlloc, &g_helperAlloc);

    if (out.overflow) {
        *outSize = ~uint64_t{0};
        return res == SZ_OK ? SZ_ERROR_OUTPUT_EOF : res;
    }
    if (res == SZ_OK)
        *outSize = out.position;
    return res;
}

bool LzmaMemDecode(const void* source, uint64_t sourceSize, void* dest, uint64_t capacity, uint64_t* outSize,
                   AllocFunction allocFn, FreeFunction freeFn)
{
    auto* src = static_cast<const unsigned char*>(source);
    *outSize = 0;
    // The length test comes first, as it guards the byte reads and the subtraction below. The
    // first property byte packs (pb * 5 + lp) * 9 + lc, whose maximum is (4 * 5 + 4) * 9 + 8 =
    // 224.
    if (sourceSize < k_lzmaHeaderSize || src[0] != 0 || src[1] > 224)
        return false;

    // The decoder allocates its probability state, (1536 << (lc + lp)) + 3692
    // bytes, through these functions and frees it before returning.
    FunctionAlloc alloc{{FunctionAlloc::Alloc, FunctionAlloc::Free}, allocFn, freeFn};
    SizeT destLen = static_cast<SizeT>(capacity);
    SizeT srcLen = static_cast<SizeT>(sourceSize - k_lzmaHeaderSize);
    ELzmaStatus status;
    // destLen goes in as the capacity and comes out as the bytes produced. LZMA_FINISH_ANY accepts
    // stopping at a full buffer, so capacity sets the limit; the size stored in the header is not
    // consulted.
    SRes res = LzmaDecode(static_cast<Byte*>(dest), &destLen, src + k_lzmaHeaderSize, &srcLen, src + 1,
                          LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &alloc.base);
    *outSize = destLen;
    return res == SZ_OK;
}

} // namespace System_SComp

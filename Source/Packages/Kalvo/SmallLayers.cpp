// Small IO stack layers: memory files, the per-handle lock, the user-data
// offset and the verify layer that reads every write back.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Corvenal/Kalvo/Layers.h"

namespace System_Kalvo {

using namespace Corvenal::Kalvo;

namespace {

// Exclusive upper bound for the size of a memory file. Any size below it fits the 32-bit unsigned
// that Grow takes, so the casts in memory_write and memory_setfilesize lose nothing: the largest
// size let through is 4,294,967,295.
constexpr int64_t k_memoryLimit = int64_t(1) << 32;

// Resizes, zero-filling what is new: a gap left by a write past the end
// reads as zeros, never as stale memory.
void Grow(Corvenal::Util::Buffer<0>& buffer, unsigned size)
{
    // The old count has to be taken before Resize, as it marks where the new bytes begin. Growing
    // from 10 to 16 clears bytes 10 to 15; a smaller size just cuts the buffer.
    unsigned const old = buffer.Count();
    buffer.Resize(size);
    if (size > old)
        std::memset(buffer.Ptr() + old, 0, size - old);
}

// Null once memory_close has run, so the operations below test the result before they use it.
MemoryData* Memory(KlvParams* p)
{
    return static_cast<MemoryData*>(p->handle->memoryData);
}

} // namespace

// ---- memory layer ------------------------------------------------------------

bool memory_open(Klvsystem*, KlvParams* p)
{
    // A buffer handed in through p->buffer is borrowed: owned stays false and memory_close leaves
    // it alone. Writes through the handle grow that same buffer.
    auto* data = new MemoryData{static_cast<Corvenal::Util::Buffer<0>*>(p->buffer), false};
    if (!data->buffer) {
        // A file of its own starts empty: its size is what was written.
        data->buffer = new Corvenal::Util::Buffer<0>(0);
        data->owned = true;
    }
    p->handle->memoryData = data;
    p->handle->cursor = 0;
    return true;
}

bool memory_close(Klvsystem*, KlvParams* p)
{
    // The byte buffer goes only if memory_open made it; the record around it goes either way.
    MemoryData* data = Memory(p);
    if (data && data->owned)
        delete data->buffer;
    delete data;
    p->handle->memoryData = nullptr;
    return true;
}

bool memory_read(Klvsystem*, KlvParams* p)
{
    MemoryData* data = Memory(p);
    int64_t const size = data ? data->buffer->Count() : 0;
    // A position equal to the size is still valid and gives a successful read of 0 bytes; one
    // beyond it fails.
    if (!data || p->position < 0 || p->position > size || p->amount < 0) {
        p->amount = 0;
        return false;
    }
    // A read is cut at the end of the file and still succeeds, with the real count in p->amount:
    // 100 bytes asked for at position 950 of a 1000-byte file give 50.
    int64_t const n = std::min<int64_t>(p->amount, size - p->position);
    if (n > 0)
        std::memcpy(p->buffer, data->buffer->Ptr() + p->position, static_cast<size_t>(n));
    p->amount = static_cast<int32_t>(n);
    return true;
}

bool memory_write(Klvsystem*, KlvParams* p)
{
    MemoryData* data = Memory(p);
    if (!data || p->position < 0 || p->amount < 0)
        return false;
    // The end is checked before anything grows, so a refused write leaves the buffer as it was.
    int64_t const end = p->position + p->amount;
    if (end >= k_memoryLimit)
        return false;
    // Overwriting never shortens the file. Five bytes at position 20 of a 10-byte file make it 25
    // long, with bytes 10 to 19 zero. A write of 0 bytes past the end extends it too.
    if (end > data->buffer->Count())
        Grow(*data->buffer, static_cast<unsigned>(end));
    if (p->amount > 0)
        std::memcpy(data->buffer->Ptr() + p->position, p->buffer, static_cast<size_t>(p->amount));
    return true;
}

// The buffer is the storage itself, so there is nothing to push further down.
bool memory_flush(Klvsystem*, KlvParams*)
{
    return true;
}

bool memory_getfilesize(Klvsystem*, KlvParams* p)
{
    MemoryData* data = Memory(p);
    if (!data)
        return false;
    p->position = data->buffer->Count();
    return true;
}

bool memory_setfilesize(Klvsystem*, KlvParams* p)
{
    MemoryData* data = Memory(p);
    if (!data || p->position < 0 || p->position >= k_memoryLimit)
        return false;
    // Grow also shrinks, so this call both truncates and extends.
    Grow(*data->buffer, static_cast<unsigned>(p->position));
    return true;
}

// ---- lock layer ------------------------------------------------------------------

bool lock_open(Klvsystem* self, KlvParams* p)
{
    // The layers below open first: if they fail, no mutex has been made and nothing needs undoing.
    if (!PassDown(self, p))
        return false;
    // A stack rebuilt under an open handle keeps the mutex it already has.
    if (p->handle->lock)
        return true;
    auto* mutex = new Corvenal::Lock::Mutex;
    Corvenal::Lock::MutexCreate(*mutex);
    p->handle->lock = mutex;
    return true;
}

bool lock_close(Klvsystem* self, KlvParams* p)
{
    // The mutex outlives the close of the lower layers and is destroyed even when they fail. It is
    // not held here, so no other operation on the handle may still be running.
    bool const ok = PassDown(self, p);
    if (Corvenal::Lock::Mutex* mutex = p->handle->lock) {
        Corvenal::Lock::MutexDestroy(*mutex);
        delete mutex;
        p->handle->lock = nullptr;
    }
    return ok;
}

// Holds the handle's mutex until the whole stack below has returned, so operations routed here run
// one at a time per handle. A handle without a mutex passes straight through.
bool lock_operation(Klvsystem* self, KlvParams* p)
{
    Corvenal::Lock::Mutex* mutex = p->handle->lock;
    if (!mutex)
        return PassDown(self, p);
    Corvenal::Lock::ScopedMutex hold(*mutex);
    return PassDown(self, p);
}

// ---- user-data layer -----------------------------------------------------------------

namespace {

// Adds the offset for the layer below and restores the position even on failure, so the caller
// never sees the shift. With an offset of 512, position 100 goes down as 612.
bool Shifted(Klvsystem* self, KlvParams* p)
{
    int64_t const original = p->position;
    p->position += p->handle->userDataOffset;
    bool const ok = PassDown(self, p);
    p->position = original;
    return ok;
}

} // namespace

bool userdata_read(Klvsystem* self, KlvParams* p)
{
    return Shifted(self, p);
}

bool userdata_write(Klvsystem* self, KlvParams* p)
{
    return Shifted(self, p);
}

// Here the position carries a size; the same addition turns the caller's size into one that
// includes the leading user data.
bool userdata_setfilesize(Klvsystem* self, KlvParams* p)
{
    return Shifted(self, p);
}

// The size is corrected on the way back up, since the layer below counts the user data as well:
// with an offset of 512, 2000 bytes are reported as 1488.
bool userdata_getfilesize(Klvsystem* self, KlvParams* p)
{
    if (!PassDown(self, p))
        return false;
    p->position -= p->handle->userDataOffset;
    return true;
}

// ---- verify layer ------------------------------------------------------------------------

// Checksums of blocks written but not yet read back, 32 blocks a group.
class ChecksumTable {
public:
    void SetChecksum(uint64_t block, uint32_t value)
    {
        uint64_t const g = block / 32;
        // Doubling keeps growth cheap when blocks arrive in order; g + 1 wins for an empty table
        // or a far jump. Block 70 is bit 6 of group 2 and needs three groups.
        if (g >= m_groups.size())
            m_groups.resize(std::max<uint64_t>(g + 1, m_groups.size() * 2));
        m_groups[g].mask |= 1u << (block % 32);
        m_groups[g].sums[block % 32] = value;
    }
    bool GetChecksum(uint64_t block, uint32_t& value) const
    {
        // The mask alone decides whether a sum counts, so a forgotten block may keep its old sum.
        // For an unknown block value is left untouched.
        uint64_t const g = block / 32;
        if (g >= m_groups.size() || !(m_groups[g].mask & (1u << (block % 32))))
            return false;
        value = m_groups[g].sums[block % 32];
        return true;
    }
    void ForgetChecksum(uint64_t block)
    {
        uint64_t const g = block / 32;
        if (g < m_groups.size())
            m_groups[g].mask &= ~(1u << (block % 32));
    }
    void ForgetAllChecksumsAtOrBeyond(uint64_t block)
    {
        for (uint64_t g = block / 32; g < m_groups.size(); ++g) {
            // The first group keeps the blocks below the limit: from block 35 on, group 1 is
            // masked with 0b111, which leaves blocks 32 to 34.
            if (g == block / 32)
                m_groups[g].mask &= (1u << (block % 32)) - 1;
            else
                m_groups[g].mask = 0;
        }
    }
    // The search includes the block passed in, and block changes only when one is found.
    bool FindKnownChecksum(uint64_t& block) const
    {
        for (uint64_t b = block; b / 32 < m_groups.size(); ++b) {
            if (m_groups[b / 32].mask & (1u << (b % 32))) {
                block = b;
                return true;
            }
        }
        return false;
    }

private:
    struct Group {
        uint32_t mask = 0;
        uint32_t sums[32] = {};
    };
    std::vector<Group> m_groups;
};

// State of one open file, made by verify_open and deleted by verify_close. fileSize is tracked
// here, so verify_getfilesize answers without asking the layers below.
struct VerifyData {
    ChecksumTable table;
    int64_t base = 0;
    uint32_t blockSize = k_verifyBlockSize;
    int64_t fileSize = 0;
};

namespace {

VerifyData* Verify(KlvParams* p)
{
    return static_cast<VerifyData*>(p->handle->verifyData);
}

// Sends a fresh request to the layers below this one. Only the amount is copied back, and for
// op_getfilesize the position, which then holds the size.
bool Lower(int operation, KlvParams* p, void* buffer, int64_t position, int32_t amount)
{
    KlvParams q{};
    q.operation = operation;
    q.handle = p->handle;
    q.buffer = buffer;
    q.position = position;
    q.amount = amount;
    bool const ok = CallBelow(Template::Verify, operation, &q);
    p->amount = q.amount;
    if (operation == op_getfilesize)
        p->position = q.position;
    return ok;
}

// Starts from 0, not from zlib's usual 1. Sums can be compared only if both sides use the same
// start.
uint32_t Adler0(void const* data, size_t size)
{
    return static_cast<uint32_t>(adler32(0, static_cast<Bytef const*>(data), static_cast<uInt>(size)));
}

} // namespace

bool verify_open(Klvsystem* self, KlvParams* p)
{
    if (!PassDown(self, p))
        return false;
    KlvParams size{};
    size.handle = p->handle;
    // The lower layers are open by now, so without a usable size they must be closed again before
    // the failure is returned.
    if (!Lower(op_getfilesize, &size, nullptr, 0, 0) || size.position < 0) {
        KlvParams close{};
        close.operation = op_close;
        close.handle = p->handle;
        CallBelow(Template::Verify, op_close, &close);
        return false;
    }
    auto* data = new VerifyData();
    data->fileSize = size.position;
    p->handle->verifyData = data;
    return true;
}

bool verify_close(Klvsystem* self, KlvParams* p)
{
    delete Verify(p);
    p->handle->verifyData = nullptr;
    return PassDown(self, p);
}

bool verify_write(Klvsystem* self, KlvParams* p)
{
    VerifyData* v = Verify(p);
    if (!v || p->position < v->base || p->amount < 0)
        return false;
    int64_t const offset = p->position - v->base;
    int64_t const end = p->position + p->amount;
    // A sum covers a block from its first byte, so a write must start on a block edge.
    if (offset % v->blockSize != 0)
        return false;
    // A partial last block is allowed only where the file ends, or its sum would miss the rest of
    // the block. If blocks were 4096 bytes, 5000 bytes at 0 would pass for a 5000-byte file and
    // fail for one of 9000.
    if (end < v->fileSize && p->amount % v->blockSize != 0)
        return false;
    if (end >= v->fileSize)
        v->fileSize = end;
    if (!PassDown(self, p))
        return false;
    // Read every written block back; buffers aligned for uncached files.
    void* scratch = std::aligned_alloc(4096, v->blockSize);
    if (!scratch)
        return false;
    bool ok = true;
    auto const* src = static_cast<uint8_t const*>(p->buffer);
    for (int64_t done = 0; done < p->amount && ok; done += v->blockSize) {
        uint64_t const block = static_cast<uint64_t>((offset + done) / v->blockSize);
        int64_t const written = std::min<int64_t>(v->blockSize, p->amount - done);
        uint32_t const sum = Adler0(src + done, static_cast<size_t>(written));
        // Recorded before the read-back and dropped after a match, so the sum of a block that
        // fails stays in the table.
        v->table.SetChecksum(block, sum);
        // The checks above make this equal to written, so both sums cover the same bytes.
        int64_t const length = std::min<int64_t>(v->blockSize, v->fileSize - (p->position + done));
        KlvParams back{};
        back.handle = p->handle;
        if (!Lower(op_read, &back, scratch, p->position + done, static_cast<int32_t>(length)) ||
            back.amount != length || Adler0(scratch, static_cast<size_t>(length)) != sum) {
            ok = false;
            break;
        }
        v->table.ForgetChecksum(block);
    }
    std::free(scratch);
    return ok;
}

bool verify_flush(Klvsystem* self, KlvParams* p)
{
    return PassDown(self, p);
}

bool verify_getfilesize(Klvsystem*, KlvParams* p)
{
    VerifyData* v = Verify(p);
    if (!v)
        return false;
    p->position = v->fileSize;
    return true;
}

bool verify_setfilesize(Klvsystem* self, KlvParams* p)
{
    VerifyData* v = Verify(p);
    if (v && p->position != v->fileSize && p->position >= v->base) {
        // The block that holds the new end is forgotten too, because its content changes length.
        v->table.ForgetAllChecksumsAtOrBeyond(static_cast<uint64_t>((p->position - v->base) / v->blockSize));
        v->fileSize = p->position;
    }
    return PassDown(self, p);
}

} // namespace System_Kalvo

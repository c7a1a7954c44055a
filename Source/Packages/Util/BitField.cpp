#include "Corvenal/Util/BitField.h"

#include "Corvenal/Memory.h"

#include <cstring>
#include <new>

namespace Corvenal::Util {

namespace {

int ByteCountOf(int bitCount) { return bitCount > 0 ? static_cast<int>((static_cast<int64_t>(bitCount) + 7) / 8) : 0; }

void ReleaseOwned(void* owner) { Memory::Free(owner); }

unsigned char* NewBytes(int byteCount)
{
    void* p = Memory::Allocate(static_cast<unsigned>(byteCount), Memory::k_zerofill, "", 0, "Util::BitField");
    if (!p)
        throw std::bad_alloc();
    return static_cast<unsigned char*>(p);
}

// Set bits per byte value.
struct BitCounts {
    unsigned char table[256];
    constexpr BitCounts() : table()
    {
        for (int v = 0; v < 256; ++v)
            table[v] = static_cast<unsigned char>((v & 1) + table[v / 2]);
    }
};
constexpr BitCounts k_bitCounts;

} // namespace

BitField::BitField(int bitCount)
    : m_bits(NewBytes(ByteCountOf(bitCount))), m_bitCount(bitCount > 0 ? bitCount : 0),
      m_byteCount(ByteCountOf(bitCount)), m_owner(m_bits), m_delete(ReleaseOwned)
{
}

BitField::BitField(const unsigned char* source, int bitCount) : BitField(bitCount)
{
    if (source && m_byteCount)
        std::memcpy(m_bits, source, static_cast<std::size_t>(m_byteCount));
}

BitField::BitField(unsigned char* bits, int bitCount, void* owner, DeleteFunction deleteFunction)
    : m_bits(bits), m_bitCount(bitCount > 0 ? bitCount : 0), m_byteCount(ByteCountOf(bitCount)), m_owner(owner),
      m_delete(deleteFunction)
{
}

BitField::~BitField()
{
    if (m_delete)
        m_delete(m_owner);
}

bool BitField::IsAllSet(uint64_t n) const
{
    if (n > static_cast<uint64_t>(m_byteCount) * 8)
        return false;
    const unsigned char* p = m_bits;
    for (; n >= 64; n -= 64, p += 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (word != ~uint64_t{0})
            return false;
    }
    for (; n >= 8; n -= 8, ++p) {
        if (*p != 0xFF)
            return false;
    }
    if (n) {
        unsigned mask = (1u << n) - 1;
        return (*p & mask) == mask;
    }
    return true;
}

uint64_t BitField::GetCountOfBitsSet() const
{
    uint64_t count = 0;
    for (int i = 0; i < m_byteCount; ++i)
        count += k_bitCounts.table[m_bits[i]];
    return count;
}

void BitField::ClearAll()
{
    if (m_byteCount)
        std::memset(m_bits, 0, static_cast<std::size_t>(m_byteCount));
}

unsigned char* BitField::Ptr(uint64_t first, uint64_t last, uint64_t& byteOffset, unsigned& byteCount)
{
    byteOffset = first / 8;
    byteCount = static_cast<unsigned>(last / 8 - first / 8 + 1);
    return m_bits + byteOffset;
}

} // namespace Corvenal::Util

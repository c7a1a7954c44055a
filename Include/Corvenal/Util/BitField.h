// A bit array over bytes that it owns or borrows. Bit i is bit (i mod 8),
// counted from the least significant, of byte i / 8.
#pragma once

#include <cstdint>

namespace Corvenal::Util {

class BitField {
public:
    using DeleteFunction = void (*)(void* owner);

    // Owns a zero-filled array.
    explicit BitField(int bitCount);
    // Owns a copy of the bytes that hold bitCount bits of source.
    BitField(const unsigned char* source, int bitCount);
    // Borrows bits; destruction calls deleteFunction(owner) when one is given.
    BitField(unsigned char* bits, int bitCount, void* owner, DeleteFunction deleteFunction);
    ~BitField();

    // A copy would release the same bytes twice.
    BitField(const BitField&) = delete;
    BitField& operator=(const BitField&) = delete;

    // One bit; i is not checked against the bit count.
    void Set(uint64_t i) { m_bits[i >> 3] |= static_cast<unsigned char>(1u << (i & 7)); }
    void Clear(uint64_t i) { m_bits[i >> 3] &= static_cast<unsigned char>(~(1u << (i & 7))); }
    bool IsSet(uint64_t i) const { return (m_bits[i >> 3] >> (i & 7)) & 1u; }

    // Bits 0 to n-1 all set; false when n reaches past the field's bytes.
    bool IsAllSet(uint64_t n) const;
    uint64_t GetCountOfBitsSet() const;
    void ClearAll();

    // The bytes that hold bits first to last.
    unsigned char* Ptr(uint64_t first, uint64_t last, uint64_t& byteOffset, unsigned& byteCount);

    unsigned char* Bits() { return m_bits; }
    const unsigned char* Bits() const { return m_bits; }
    int BitCount() const { return m_bitCount; }
    int ByteCount() const { return m_byteCount; }

private:
    unsigned char* m_bits;
    int m_bitCount;
    int m_byteCount;
    void* m_owner;
    DeleteFunction m_delete;
};

} // namespace Corvenal::Util

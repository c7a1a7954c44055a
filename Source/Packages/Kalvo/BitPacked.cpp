/*
 * Packs values of up to 64 bits back to back in a byte array, lowest bit first, so that a field
 * may start at any bit and cross byte borders. Init sets the length in bits, and the other methods
 * check their range against it. Get and Set work through a field one byte at a time; ReadBits and
 * WriteBits cut longer fields into bytes and pass each to them.
 */
#include <algorithm>
#include <cstring>

#include "Corvenal/Kalvo/Tables.h"

void BitPacked::Init(uint64_t bitLength, uint8_t fill)
{
    m_bits = bitLength;
    m_bytes.assign((bitLength + 7) / 8, fill);
}

uint64_t BitPacked::Get(uint64_t bitOffset, uint32_t bitCount) const
{
    // Testing bitOffset first keeps the subtraction from wrapping. A refused read returns 0, which
    // the caller cannot tell from a stored 0.
    if (bitCount == 0 || bitCount > 64 || bitOffset > m_bits || bitCount > m_bits - bitOffset)
        return 0;
    uint64_t value = 0;
    uint32_t done = 0;
    while (done < bitCount) {
        uint64_t const bit = bitOffset + done;
        uint32_t const shift = bit & 7;
        uint32_t const take = std::min<uint32_t>(8 - shift, bitCount - done);
        // For offset 6 and count 5, the first round takes 2 bits from byte 0 and the second takes
        // 3 from byte 1, placed above them.
        uint64_t const part = (m_bytes[bit >> 3] >> shift) & ((1u << take) - 1);
        value |= part << done;
        done += take;
    }
    return value;
}

bool BitPacked::Set(uint64_t bitOffset, uint32_t bitCount, uint64_t value)
{
    if (bitCount > 64 || bitOffset > m_bits || bitCount > m_bits - bitOffset)
        return false;
    uint32_t done = 0;
    while (done < bitCount) {
        uint64_t const bit = bitOffset + done;
        uint32_t const shift = bit & 7;
        uint32_t const take = std::min<uint32_t>(8 - shift, bitCount - done);
        uint8_t const mask = static_cast<uint8_t>(((1u << take) - 1) << shift);
        // The mask protects neighbouring fields and also drops bits of value beyond bitCount, so
        // callers must check the width themselves.
        uint8_t const part = static_cast<uint8_t>(((value >> done) << shift) & mask);
        m_bytes[bit >> 3] = static_cast<uint8_t>((m_bytes[bit >> 3] & ~mask) | part);
        done += take;
    }
    return true;
}

bool BitPacked::ReadBits(uint64_t bitOffset, uint32_t bitCount, void* out, uint32_t outSize) const
{
    if (bitOffset > m_bits || bitCount > m_bits - bitOffset || (uint64_t(bitCount) + 7) / 8 > outSize)
        return false;
    auto* dst = static_cast<uint8_t*>(out);
    std::memset(dst, 0, outSize);
    for (uint32_t done = 0; done < bitCount; done += 8) {
        uint32_t const take = std::min<uint32_t>(8, bitCount - done);
        dst[done / 8] = static_cast<uint8_t>(Get(bitOffset + done, take));
    }
    return true;
}

bool BitPacked::WriteBits(uint64_t bitOffset, uint32_t bitCount, void const* in, uint32_t inSize)
{
    if (bitOffset > m_bits || bitCount > m_bits - bitOffset || (uint64_t(bitCount) + 7) / 8 > inSize)
        return false;
    auto const* src = static_cast<uint8_t const*>(in);
    for (uint32_t done = 0; done < bitCount; done += 8)
        Set(bitOffset + done, std::min<uint32_t>(8, bitCount - done), src[done / 8]);
    return true;
}

/*
 * Computes an MD5 digest over a buffer of 64-bit length by feeding the digest class pieces of at
 * most 1 GiB, so that each length fits 32 bits.
 */
#include "Md5.h"

#include <cstring>

#include "Corvenal/Util/Digest.h"

namespace System_Kalvo {

void Md5(void const* data, uint64_t size, uint8_t out[16])
{
    Corvenal::Util::MD5 md5;
    md5.Prepare();
    auto const* p = static_cast<uint8_t const*>(data);
    while (size > 0) {
        uint32_t const part = size > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(size);
        md5.Process(p, part);
        p += part;
        size -= part;
    }
    Corvenal::Util::Digest<16> digest;
    md5.Finish(digest);
    std::memcpy(out, digest.m_data, 16);
}

} // namespace System_Kalvo

#include "Corvenal/Util/BigNumber.h"

#include <bit>
#include <cstdlib>

namespace Corvenal {

void BigBuffer::Assign(const BigBuffer& other)
{
    if (&other == this) {
        Trim();
        return;
    }
    unsigned n = other.Significant();
    SetCount(n);
    if (n)
        std::memcpy(Data(), other.Data(), n * sizeof(uint32_t));
}

void BigBuffer::FromUnsigned(uint64_t value)
{
    SetCount(2);
    Data()[0] = static_cast<uint32_t>(value);
    Data()[1] = static_cast<uint32_t>(value >> 32);
    Trim();
}

BigBuffer& BigStack::Alloc()
{
    // The operations nest to a fixed depth well below the stack's size, so
    // running out is a fault in this library, not in its input.
    if (m_used >= k_size)
        std::abort();
    BigBuffer& buffer = m_buffers[m_used++];
    buffer.SetBase(0);
    buffer.Clear();
    return buffer;
}

void BigStack::Free(unsigned count)
{
    if (count > m_used)
        std::abort();
    m_used -= count;
}

BigBuffer& BigStack::MakeDistinct(BigBuffer& result, unsigned* taken, const BigBuffer& a, const BigBuffer& b)
{
    if (&result != &a && &result != &b)
        return result;
    ++*taken;
    return Alloc();
}

void BigStack::UnmakeDistinct(BigBuffer& result, BigBuffer& computed)
{
    if (&result != &computed)
        result.Assign(computed);
}

unsigned log2i_ceiling(unsigned long long value)
{
    return static_cast<unsigned>(std::bit_width(value));
}

} // namespace Corvenal

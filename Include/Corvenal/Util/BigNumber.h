// Arbitrary-precision unsigned integers: little-endian vectors of 32-bit limbs
// with a per-number scratch stack, and the flat "SBig" functions over them.
#pragma once

#include "Corvenal/Memory.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace Corvenal {

// An allocator that clears every block before giving it back, so that key
// material and the values derived from it do not linger in freed memory.
template <class T>
struct BigWipeAlloc {
    using value_type = T;
    BigWipeAlloc() noexcept = default;
    template <class U>
    BigWipeAlloc(const BigWipeAlloc<U>&) noexcept {}
    T* allocate(std::size_t n) { return Memory::AllocSTL<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        explicit_bzero(p, n * sizeof(T));
        Memory::AllocSTL<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const BigWipeAlloc<U>&) const noexcept { return true; }
};

using BigLimbs = std::vector<uint32_t, BigWipeAlloc<uint32_t>>;
using BigBytes = std::vector<unsigned char, BigWipeAlloc<unsigned char>>;

// A number: limb i is element base + i, least significant first. Limbs past
// the end read as 0; zero is a number without limbs.
class BigBuffer {
public:
    uint32_t operator[](unsigned i) const { return i < Count() ? m_data[m_base + i] : 0; }
    // Writable limb i; the vector grows with zero limbs as needed.
    uint32_t& operator[](unsigned i)
    {
        if (i >= Count())
            SetCount(i + 1);
        return m_data[m_base + i];
    }

    unsigned Count() const { return static_cast<unsigned>(m_data.size()) - m_base; }
    // Sets the limb count; new limbs are zero.
    void SetCount(unsigned count) { m_data.resize(m_base + static_cast<std::size_t>(count), 0); }
    void Clear() { SetCount(0); }
    // Drops high zero limbs, down to the base.
    void Trim()
    {
        std::size_t n = m_data.size();
        while (n > m_base && m_data[n - 1] == 0)
            --n;
        m_data.resize(n);
    }
    // Limb count without high zero limbs.
    unsigned Significant() const
    {
        unsigned n = Count();
        while (n && m_data[m_base + n - 1] == 0)
            --n;
        return n;
    }
    bool IsZero() const { return Significant() == 0; }

    uint32_t* Data() { return m_data.data() + m_base; }
    const uint32_t* Data() const { return m_data.data() + m_base; }
    uint32_t Base() const { return m_base; }
    void SetBase(uint32_t base)
    {
        if (base > m_data.size())
            m_data.resize(base, 0);
        m_base = base;
    }

    // Copies the value (trimmed) of another number; safe when other is this.
    void Assign(const BigBuffer& other);
    void FromUnsigned(uint64_t value);

private:
    BigLimbs m_data;
    uint32_t m_base = 0;
};

// Scratch numbers of one number object: an operation takes buffers by raising
// the count and returns them by lowering it, so their memory is reused.
class BigStack {
public:
    static constexpr unsigned k_size = 16;

    // Takes one scratch buffer, emptied.
    BigBuffer& Alloc();
    // Returns the count most recently taken buffers.
    void Free(unsigned count);
    unsigned Used() const { return m_used; }

    // When result is the same object as a or b, hands out a scratch buffer to
    // compute into (and counts it in *taken); otherwise result itself.
    BigBuffer& MakeDistinct(BigBuffer& result, unsigned* taken, const BigBuffer& a, const BigBuffer& b);
    // Moves a result computed by MakeDistinct into place.
    static void UnmakeDistinct(BigBuffer& result, BigBuffer& computed);

private:
    BigBuffer m_buffers[k_size];
    unsigned m_used = 0;
};

// The object behind the SBig functions: the value, its scratch, and the last
// text or byte form handed out by the ...Ptr functions.
struct BigData {
    BigBuffer m_primary;
    mutable BigStack m_stack; // scratch, also for operations that only read the value
    BigBytes m_output;
};

// Number of significant bits of a 64-bit value: 0 for 0, k + 1 for 2^k.
unsigned log2i_ceiling(unsigned long long value);

} // namespace Corvenal

// Results come first, then operands; a result may be the same object as an
// operand. Functions that divide answer false, leaving the result untouched,
// when the divisor (or modulus, or range) is zero.
void SBigNew(Corvenal::BigData** num);
void SBigDel(Corvenal::BigData* num);

void SBigSetZero(Corvenal::BigData* num);
void SBigSetOne(Corvenal::BigData* num);
void SBigSet2Exp(Corvenal::BigData* num, unsigned exponent);
void SBigFromUnsigned(Corvenal::BigData* num, unsigned value);
void SBigFromBinary(Corvenal::BigData* num, const void* data, unsigned length);
// Reads the stream form; *used gets the number of bytes taken in all.
void SBigFromStream(Corvenal::BigData* num, const void* data, unsigned length, unsigned* used);
// Decimal text, most significant digit first; each character counts as its
// value minus '0'.
void SBigFromStr(Corvenal::BigData* num, const char* text);

void SBigCopy(Corvenal::BigData* result, const Corvenal::BigData& a);
void SBigToUnsigned(const Corvenal::BigData& a, unsigned* value);

void SBigToBinaryPtr(Corvenal::BigData* num, const unsigned char** data, unsigned* size);
void SBigToStreamPtr(Corvenal::BigData* num, const unsigned char** data, unsigned* size);
void SBigToStrPtr(Corvenal::BigData* num, const char** text);
void SBigToBinaryBuffer(const Corvenal::BigData& a, unsigned char* buffer, unsigned size, unsigned* written);
void SBigToStreamBuffer(const Corvenal::BigData& a, unsigned char* buffer, unsigned size, unsigned* written);
// At most size bytes including the terminator.
void SBigToStrBuffer(const Corvenal::BigData& a, char* buffer, unsigned size);
void SBigToBinaryArray(const Corvenal::BigData& a, std::vector<unsigned char>* out, bool append);
void SBigToStreamArray(const Corvenal::BigData& a, std::vector<unsigned char>* out, bool append);
// The digits and their terminator.
void SBigToStrArray(const Corvenal::BigData& a, std::vector<char>* out, bool append);

void SBigAdd(Corvenal::BigData* result, const Corvenal::BigData& a, const Corvenal::BigData& b);
// Below zero wraps modulo 2^(32 x the longer operand's limb count).
void SBigSub(Corvenal::BigData* result, const Corvenal::BigData& a, const Corvenal::BigData& b);
void SBigMul(Corvenal::BigData* result, const Corvenal::BigData& a, const Corvenal::BigData& b);
void SBigSquare(Corvenal::BigData* result, const Corvenal::BigData& a);
void SBigInc(Corvenal::BigData* result, const Corvenal::BigData& a);
void SBigDec(Corvenal::BigData* result, const Corvenal::BigData& a);
bool SBigDiv(Corvenal::BigData* quotient, const Corvenal::BigData& a, const Corvenal::BigData& b);
bool SBigMod(Corvenal::BigData* remainder, const Corvenal::BigData& a, const Corvenal::BigData& b);

void SBigShl(Corvenal::BigData* result, const Corvenal::BigData& a, unsigned bits);
void SBigShr(Corvenal::BigData* result, const Corvenal::BigData& a, unsigned bits);
void SBigAnd(Corvenal::BigData* result, const Corvenal::BigData& a, const Corvenal::BigData& b);
void SBigOr(Corvenal::BigData* result, const Corvenal::BigData& a, const Corvenal::BigData& b);
void SBigXor(Corvenal::BigData* result, const Corvenal::BigData& a, const Corvenal::BigData& b);
// Complements the limbs that a has.
void SBigNot(Corvenal::BigData* result, const Corvenal::BigData& a);

int SBigCompare(const Corvenal::BigData& a, const Corvenal::BigData& b);
bool SBigIsZero(const Corvenal::BigData& a);
bool SBigIsOne(const Corvenal::BigData& a);
bool SBigIsEven(const Corvenal::BigData& a);
bool SBigIsOdd(const Corvenal::BigData& a);
void SBigBitLen(const Corvenal::BigData& a, unsigned* bits);

void SBigPow(Corvenal::BigData* result, const Corvenal::BigData& a, unsigned exponent);
bool SBigPowMod(Corvenal::BigData* result, const Corvenal::BigData& base, const Corvenal::BigData& exponent, const Corvenal::BigData& modulus);
bool SBigMulMod(Corvenal::BigData* result, const Corvenal::BigData& a, const Corvenal::BigData& b, const Corvenal::BigData& modulus);
// False when a has no inverse modulo m.
bool SBigInvMod(Corvenal::BigData* result, const Corvenal::BigData& a, const Corvenal::BigData& modulus);
void SBigGcd(Corvenal::BigData* result, const Corvenal::BigData& a, const Corvenal::BigData& b);

// A pseudo-random number below range; seed holds the generator state.
bool SBigRand(Corvenal::BigData* result, const Corvenal::BigData& range, Corvenal::BigData* seed);
bool SBigIsPrime(const Corvenal::BigData& a);
// A prime of exactly bits bits (top two set) with gcd(p - 1, e) = 1 unless e
// is 1; false when bits < 3 or no candidate in range qualifies.
bool SBigFindPrime(Corvenal::BigData* result, unsigned bits, const Corvenal::BigData& seed, const Corvenal::BigData& e);

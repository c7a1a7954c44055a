// The flat SBig functions over number objects. Each works in the result's
// scratch stack (or, for functions without a result, the operand's).
#include "BigArith.h"

#include <algorithm>
#include <new>

using namespace Corvenal;

namespace {

// Stream form: the byte count as base-255 digits, least significant first,
// then 0xFF, then the byte form.
constexpr unsigned char k_streamMark = 0xFF;

// Appends to out without touching what it already holds. A zero value has no count digits and no
// bytes, so its form is the mark alone.
template <class Out>
void AppendStream(const BigBuffer& a, Out& out)
{
    std::size_t count = Big::ByteLength(a);
    // Digits run from 0 to 254, so none can be mistaken for the mark. A count of 300 is written as
    // 45, then 1, since 45 + 1 x 255 = 300.
    for (std::size_t n = count; n; n /= 255)
        out.push_back(static_cast<unsigned char>(n % 255));
    out.push_back(k_streamMark);
    std::size_t start = out.size();
    out.resize(start + count);
    Big::CopyBytes(a, reinterpret_cast<unsigned char*>(out.data()) + start, count);
}

// Appends the bare bytes with no length, so a reader must know the size by other means. Zero
// appends nothing.
template <class Out>
void AppendBinary(const BigBuffer& a, Out& out)
{
    std::size_t start = out.size();
    std::size_t count = Big::ByteLength(a);
    out.resize(start + count);
    Big::CopyBytes(a, reinterpret_cast<unsigned char*>(out.data()) + start, count);
}

// Copies a produced form into a caller buffer, at most size bytes.
unsigned CopyOut(const BigBytes& form, unsigned char* buffer, unsigned size)
{
    // The minimum is taken in size_t, so a form longer than an unsigned can count is limited to
    // size before the cast.
    unsigned n = static_cast<unsigned>(std::min<std::size_t>(size, form.size()));
    if (n)
        std::memcpy(buffer, form.data(), n);
    return n;
}

} // namespace

// Builds the object in memory from Memory::Allocate, so it must be released with SBigDel and not
// with delete. If the allocation fails, *num is null.
void SBigNew(BigData** num)
{
    void* block = Memory::Allocate(sizeof(BigData));
    *num = block ? new (block) BigData() : nullptr;
}

// Accepts null. The destructor has to run before the block is freed, since the object's members
// live in that block.
void SBigDel(BigData* num)
{
    if (!num)
        return;
    // The vectors' allocator clears their blocks as they are released.
    num->~BigData();
    Memory::Free(num);
}

void SBigSetZero(BigData* num) { num->m_primary.Clear(); }
void SBigSetOne(BigData* num) { num->m_primary.FromUnsigned(1); }

// Shifts 1 in place. For exponent 40 that is one whole limb and 8 bits, so limb 1 becomes 256.
void SBigSet2Exp(BigData* num, unsigned exponent)
{
    num->m_primary.FromUnsigned(1);
    Big::Shl(num->m_primary, num->m_primary, exponent);
}

void SBigFromUnsigned(BigData* num, unsigned value) { num->m_primary.FromUnsigned(value); }

void SBigFromBinary(BigData* num, const void* data, unsigned length)
{
    Big::FromBytes(num->m_primary, static_cast<const unsigned char*>(data), length);
}

// Reads what AppendStream writes and reports in *used how many bytes were consumed, so that a
// caller can continue behind them. The digits 45, 1 before the mark give 45 x 1 + 1 x 255 = 300
// bytes.
void SBigFromStream(BigData* num, const void* data, unsigned length, unsigned* used)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    unsigned pos = 0;
    uint64_t count = 0;
    uint64_t weight = 1;
    while (pos < length && bytes[pos] != k_streamMark) {
        // Past the input's length the exact count no longer matters.
        if (bytes[pos])
            count += weight > length ? uint64_t(length) + 1 : bytes[pos] * weight;
        // weight stops growing once it passes length, so it stays below 2^40 and the products fit
        // 64 bits. A nonzero digit at such a weight already means more bytes than the input has.
        if (weight <= length)
            weight *= 255;
        // Capping at length + 1 keeps the sum from overflowing over a long prefix, yet still marks
        // it as too large.
        count = std::min<uint64_t>(count, uint64_t(length) + 1);
        ++pos;
    }
    if (pos == length) {
        // No mark: nothing but a length prefix.
        num->m_primary.Clear();
        *used = length;
        return;
    }
    ++pos;
    // A count beyond the remaining input is cut to what is there, so FromBytes doesn't read past
    // the end.
    unsigned take = static_cast<unsigned>(std::min<uint64_t>(count, length - pos));
    Big::FromBytes(num->m_primary, bytes + pos, take);
    *used = pos + take;
}

void SBigFromStr(BigData* num, const char* text) { Big::FromDecimal(num->m_primary, text); }

void SBigCopy(BigData* result, const BigData& a) { result->m_primary.Assign(a.m_primary); }
// Gives the low 32 bits only; a value of 2^32 + 7 yields 7.
void SBigToUnsigned(const BigData& a, unsigned* value) { *value = a.m_primary[0]; }

// The pointer leads into num's own output buffer, which the stream and string variants share. It
// holds until the next of these calls on num or until num is deleted.
void SBigToBinaryPtr(BigData* num, const unsigned char** data, unsigned* size)
{
    num->m_output.clear();
    num->m_output.reserve(1); // a valid pointer even for the empty form
    AppendBinary(num->m_primary, num->m_output);
    *data = num->m_output.data();
    *size = static_cast<unsigned>(num->m_output.size());
}

// Needs no reserve, as the form has at least the mark.
void SBigToStreamPtr(BigData* num, const unsigned char** data, unsigned* size)
{
    num->m_output.clear();
    AppendStream(num->m_primary, num->m_output);
    *data = num->m_output.data();
    *size = static_cast<unsigned>(num->m_output.size());
}

void SBigToStrPtr(BigData* num, const char** text)
{
    num->m_output.clear();
    Big::AppendDecimal(num->m_primary, num->m_stack, num->m_output);
    num->m_output.push_back('\0');
    *text = reinterpret_cast<const char*>(num->m_output.data());
}

// If size is too small, the low bytes are written and the high ones left out. written may be null.
void SBigToBinaryBuffer(const BigData& a, unsigned char* buffer, unsigned size, unsigned* written)
{
    unsigned n = static_cast<unsigned>(Big::CopyBytes(a.m_primary, buffer, size));
    if (written)
        *written = n;
}

// The form is built in full and then cut at size. *written is the number of bytes copied, so it
// doesn't tell how many were needed.
void SBigToStreamBuffer(const BigData& a, unsigned char* buffer, unsigned size, unsigned* written)
{
    BigBytes form;
    AppendStream(a.m_primary, form);
    unsigned n = CopyOut(form, buffer, size);
    if (written)
        *written = n;
}

// size includes the terminator. Text that doesn't fit loses its last digits: 12345 with size 4
// gives "123". A size of 0 writes nothing.
void SBigToStrBuffer(const BigData& a, char* buffer, unsigned size)
{
    if (!size)
        return;
    BigBytes digits;
    // The scratch belongs to a even though a is const, so two threads must not do this on the same
    // number at once.
    Big::AppendDecimal(a.m_primary, a.m_stack, digits);
    unsigned n = CopyOut(digits, reinterpret_cast<unsigned char*>(buffer), size - 1);
    buffer[n] = '\0';
}

void SBigToBinaryArray(const BigData& a, std::vector<unsigned char>* out, bool append)
{
    if (!append)
        out->clear();
    AppendBinary(a.m_primary, *out);
}

void SBigToStreamArray(const BigData& a, std::vector<unsigned char>* out, bool append)
{
    if (!append)
        out->clear();
    AppendStream(a.m_primary, *out);
}

void SBigToStrArray(const BigData& a, std::vector<char>* out, bool append)
{
    if (!append)
        out->clear();
    // AppendDecimal writes to a BigBytes, so the digits are made there and then copied into the
    // char vector.
    BigBytes digits;
    Big::AppendDecimal(a.m_primary, a.m_stack, digits);
    out->insert(out->end(), digits.begin(), digits.end());
    // The terminator counts in out's size, and appending again puts new text after it.
    out->push_back('\0');
}

void SBigAdd(BigData* result, const BigData& a, const BigData& b) { Big::Add(result->m_primary, a.m_primary, b.m_primary); }
void SBigSub(BigData* result, const BigData& a, const BigData& b) { Big::Sub(result->m_primary, a.m_primary, b.m_primary); }

void SBigMul(BigData* result, const BigData& a, const BigData& b)
{
    Big::Mul(result->m_primary, a.m_primary, b.m_primary, result->m_stack);
}

// Passing the same buffer twice makes Mul take its squaring path, which computes each cross
// product once.
void SBigSquare(BigData* result, const BigData& a)
{
    Big::Mul(result->m_primary, a.m_primary, a.m_primary, result->m_stack);
}

// Computes a x 1 + 1; MulSmall's extra limb takes the carry when all limbs are full.
void SBigInc(BigData* result, const BigData& a) { Big::MulSmall(result->m_primary, a.m_primary, 1, 1); }

void SBigDec(BigData* result, const BigData& a)
{
    Big::Scratch scratch(result->m_stack);
    BigBuffer& one = scratch.Get();
    one.FromUnsigned(1);
    Big::Sub(result->m_primary, a.m_primary, one);
}

// Returns false and leaves quotient as it was when b is zero.
bool SBigDiv(BigData* quotient, const BigData& a, const BigData& b)
{
    return Big::Div(&quotient->m_primary, nullptr, a.m_primary, b.m_primary, quotient->m_stack);
}

bool SBigMod(BigData* remainder, const BigData& a, const BigData& b)
{
    return Big::Div(nullptr, &remainder->m_primary, a.m_primary, b.m_primary, remainder->m_stack);
}

void SBigShl(BigData* result, const BigData& a, unsigned bits) { Big::Shl(result->m_primary, a.m_primary, bits); }
void SBigShr(BigData* result, const BigData& a, unsigned bits) { Big::Shr(result->m_primary, a.m_primary, bits); }

void SBigAnd(BigData* result, const BigData& a, const BigData& b)
{
    Big::Bitwise(result->m_primary, a.m_primary, b.m_primary, Big::Logic::And);
}

void SBigOr(BigData* result, const BigData& a, const BigData& b)
{
    Big::Bitwise(result->m_primary, a.m_primary, b.m_primary, Big::Logic::Or);
}

void SBigXor(BigData* result, const BigData& a, const BigData& b)
{
    Big::Bitwise(result->m_primary, a.m_primary, b.m_primary, Big::Logic::Xor);
}

void SBigNot(BigData* result, const BigData& a) { Big::Not(result->m_primary, a.m_primary); }

int SBigCompare(const BigData& a, const BigData& b) { return Big::Compare(a.m_primary, b.m_primary); }
bool SBigIsZero(const BigData& a) { return a.m_primary.IsZero(); }
// The length is checked first, since a low limb of 1 also occurs in larger numbers such as 2^32 +
// 1.
bool SBigIsOne(const BigData& a) { return a.m_primary.Significant() == 1 && a.m_primary[0] == 1; }
bool SBigIsEven(const BigData& a) { return !(a.m_primary[0] & 1); }
bool SBigIsOdd(const BigData& a) { return a.m_primary[0] & 1; }
void SBigBitLen(const BigData& a, unsigned* bits) { *bits = Big::BitLength(a.m_primary); }

void SBigPow(BigData* result, const BigData& a, unsigned exponent)
{
    Big::Pow(result->m_primary, a.m_primary, exponent, result->m_stack);
}

// Returns false only for a zero modulus, and result is then unchanged. With modulus 1 the result
// is 0, even for exponent 0.
bool SBigPowMod(BigData* result, const BigData& base, const BigData& exponent, const BigData& modulus)
{
    return Big::PowMod(result->m_primary, base.m_primary, exponent.m_primary, modulus.m_primary, result->m_stack);
}

bool SBigMulMod(BigData* result, const BigData& a, const BigData& b, const BigData& modulus)
{
    return Big::MulMod(result->m_primary, a.m_primary, b.m_primary, modulus.m_primary, result->m_stack);
}

bool SBigInvMod(BigData* result, const BigData& a, const BigData& modulus)
{
    return Big::InvMod(result->m_primary, a.m_primary, modulus.m_primary, result->m_stack);
}

void SBigGcd(BigData* result, const BigData& a, const BigData& b)
{
    Big::Gcd(result->m_primary, a.m_primary, b.m_primary, result->m_stack);
}

// seed is handed on as writable, unlike the seed of SBigFindPrime, so callers should not count on
// it staying the same.
bool SBigRand(BigData* result, const BigData& range, BigData* seed)
{
    return Big::Rand(result->m_primary, range.m_primary, seed->m_primary, result->m_stack);
}

bool SBigIsPrime(const BigData& a) { return Big::IsPrime(a.m_primary, a.m_stack); }

bool SBigFindPrime(BigData* result, unsigned bits, const BigData& seed, const BigData& e)
{
    return Big::FindPrime(result->m_primary, bits, seed.m_primary, e.m_primary, result->m_stack);
}

/*
 * Does unsigned arithmetic on numbers stored as 32-bit limbs, lowest limb first, and converts them
 * to and from bytes and decimal text. Lengths are measured in significant limbs on entry and
 * results are trimmed, so high zero limbs don't change a value. Modular powers go through MulMod,
 * which chains Mul into Div, while decimal text uses the single-limb routines. Since results may
 * be operands, routines either read each limb before overwriting it or compute in a BigStack
 * buffer and copy at the end.
 */
#include "BigArith.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace Corvenal::Big {

namespace {

using u128 = unsigned __int128;

inline uint32_t Lo(uint64_t v) { return static_cast<uint32_t>(v); }

// Multiplication and division run on pairs of limbs: on our little-endian
// target, limbs 2i and 2i+1 in memory are the 64-bit unit i.
static_assert(std::endian::native == std::endian::little);

// Rounds up, so an odd top limb still gets a unit: 3 limbs make 2 units.
inline unsigned Units(unsigned limbs) { return (limbs + 1) / 2; }
inline uint64_t Load(const uint32_t* p, unsigned unit)
{
    uint64_t v;
    // A limb pointer may be only 4-byte aligned, so the unit is copied rather than read through a
    // uint64_t pointer.
    std::memcpy(&v, p + 2 * unit, sizeof v);
    return v;
}
inline void Store(uint32_t* p, unsigned unit, uint64_t v) { std::memcpy(p + 2 * unit, &v, sizeof v); }
// Unit i of an n-limb number whose odd top limb stands alone in memory.
inline uint64_t Unit(const uint32_t* p, unsigned n, unsigned unit)
{
    // With n = 3, unit 1 would need limbs 2 and 3, but limb 3 is outside the number, so limb 2 is
    // widened with zeros.
    return 2 * unit + 1 < n ? Load(p, unit) : p[2 * unit];
}
inline uint64_t SubBorrow(uint64_t x, uint64_t y, uint64_t* borrow)
{
    uint64_t d = x - y;
    // At most one of the two subtractions wraps: if x < y, d is at least 1 and can absorb the old
    // borrow. With x = y = 5 and a borrow of 1, d is 0, out is 2^64 - 1 and the new borrow is 1.
    uint64_t out = d - *borrow;
    *borrow = (x < y) | (d < *borrow);
    return out;
}

} // namespace

int Compare(const BigBuffer& a, const BigBuffer& b)
{
    unsigned na = a.Significant();
    unsigned nb = b.Significant();
    if (na != nb)
        return na < nb ? -1 : 1;
    for (unsigned i = na; i-- > 0;) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

unsigned BitLength(const BigBuffer& a)
{
    unsigned n = a.Significant();
    return n ? (n - 1) * 32 + static_cast<unsigned>(std::bit_width(a[n - 1])) : 0;
}

namespace {

// Combines a and b limb by limb (0 past their ends) into r, which may be
// either of them; r gets the longer operand's limb count plus extra (zero).
template <class Step>
unsigned Limbwise(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, unsigned extra, Step step)
{
    // Lengths are taken before SetCount, which changes r and so perhaps an operand; the data
    // pointers are taken after it, in case growing moves the storage.
    unsigned na = a.Significant();
    unsigned nb = b.Significant();
    unsigned n = std::max(na, nb);
    // Growing r keeps its low limbs.
    r.SetCount(n + extra);
    const uint32_t* pa = a.Data();
    const uint32_t* pb = b.Data();
    uint32_t* pr = r.Data();
    for (unsigned i = 0; i < n; ++i)
        pr[i] = step(i < na ? pa[i] : 0, i < nb ? pb[i] : 0);
    return n;
}

} // namespace

// The extra limb takes the last carry: 0xFFFFFFFF + 1 leaves 0 in limb 0 and puts 1 in limb 1.
void Add(BigBuffer& r, const BigBuffer& a, const BigBuffer& b)
{
    uint64_t carry = 0;
    unsigned n = Limbwise(r, a, b, 1, [&](uint32_t x, uint32_t y) {
        uint64_t sum = carry + x + y;
        carry = sum >> 32;
        return Lo(sum);
    });
    r.Data()[n] = Lo(carry);
    r.Trim();
}

// The borrow out of the top limb is dropped, so a true difference needs a >= b; otherwise the
// result is taken modulo 2^(32n), n being the longer operand's limb count.
void Sub(BigBuffer& r, const BigBuffer& a, const BigBuffer& b)
{
    uint64_t borrow = 0;
    Limbwise(r, a, b, 0, [&](uint32_t x, uint32_t y) {
        uint64_t diff = uint64_t(x) - y - borrow;
        // A negative difference wraps and sets bit 63: 0 - 1 gives 2^64 - 1, so the limb is
        // 0xFFFFFFFF and the borrow 1.
        borrow = diff >> 63;
        return Lo(diff);
    });
    r.Trim();
}

namespace {

// Units t[i+from .. i+n) += ai x b[from .. n), with the carry stored into the
// still empty unit t[i+n]. The top unit of b comes apart, as it may be an odd
// limb alone in memory.
inline void MulAddRow(uint32_t* __restrict pt, unsigned i, uint64_t ai, const uint32_t* __restrict pb, unsigned from,
                      unsigned n, uint64_t top)
{
    uint64_t carry = 0;
    for (unsigned j = from; j + 1 < n; ++j) {
        // The sum can't overflow: (2^64 - 1)^2 + 2 x (2^64 - 1) is exactly 2^128 - 1.
        u128 p = u128(ai) * Load(pb, j) + Load(pt, i + j) + carry;
        Store(pt, i + j, uint64_t(p));
        carry = uint64_t(p >> 64);
    }
    u128 p = u128(ai) * top + Load(pt, i + n - 1) + carry;
    Store(pt, i + n - 1, uint64_t(p));
    Store(pt, i + n, uint64_t(p >> 64));
}

// a^2 with each cross product computed once: the products a_i a_j (i < j)
// are summed and doubled, then the squares a_i^2 are added.
void Square(BigBuffer& r, const BigBuffer& a, BigStack& stack)
{
    unsigned na = a.Significant();
    if (!na) {
        r.Clear();
        return;
    }
    unsigned taken = 0;
    BigBuffer& t = stack.MakeDistinct(r, &taken, a, a);
    unsigned ua = Units(na);
    t.Clear();
    t.SetCount(4 * ua);
    const uint32_t* __restrict pa = a.Data();
    uint32_t* __restrict pt = t.Data();
    uint64_t aTop = Unit(pa, na, ua - 1);
    for (unsigned i = 0; i + 1 < ua; ++i)
        MulAddRow(pt, i, Load(pa, i), pa, i + 1, ua, aTop);
    // Doubles the sum by a one-bit shift, handing each unit's top bit to the next. Nothing is lost
    // at the end, since twice the cross products is at most a^2, which fits 2 x ua units.
    uint64_t out = 0;
    for (unsigned k = 0; k < 2 * ua; ++k) {
        uint64_t v = Load(pt, k);
        Store(pt, k, (v << 1) | out);
        out = v >> 63;
    }
    uint64_t carry = 0;
    for (unsigned i = 0; i < ua; ++i) {
        uint64_t ai = i + 1 < ua ? Load(pa, i) : aTop;
        u128 sq = u128(ai) * ai;
        u128 lo = u128(Load(pt, 2 * i)) + uint64_t(sq) + carry;
        Store(pt, 2 * i, uint64_t(lo));
        u128 hi = u128(Load(pt, 2 * i + 1)) + uint64_t(sq >> 64) + uint64_t(lo >> 64);
        Store(pt, 2 * i + 1, uint64_t(hi));
        carry = uint64_t(hi >> 64);
    }
    t.Trim();
    BigStack::UnmakeDistinct(r, t);
    stack.Free(taken);
}

} // namespace

void Mul(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack)
{
    if (&a == &b) {
        Square(r, a, stack);
        return;
    }
    unsigned na = a.Significant();
    unsigned nb = b.Significant();
    if (!na || !nb) {
        r.Clear();
        return;
    }
    unsigned taken = 0;
    BigBuffer& t = stack.MakeDistinct(r, &taken, a, b);
    unsigned ua = Units(na);
    unsigned ub = Units(nb);
    // MulAddRow accumulates, so t must start at zero; ua + ub units hold the longest possible
    // product.
    t.Clear();
    t.SetCount(2 * (ua + ub));
    // t is distinct from both operands.
    const uint32_t* __restrict pa = a.Data();
    const uint32_t* __restrict pb = b.Data();
    uint32_t* __restrict pt = t.Data();
    uint64_t bTop = Unit(pb, nb, ub - 1);
    for (unsigned i = 0; i < ua; ++i)
        MulAddRow(pt, i, Unit(pa, na, i), pb, 0, ub, bTop);
    t.Trim();
    BigStack::UnmakeDistinct(r, t);
    stack.Free(taken);
}

void MulSmall(BigBuffer& r, const BigBuffer& a, uint32_t b, uint32_t add)
{
    unsigned na = a.Significant();
    r.SetCount(na + 1);
    const uint32_t* pa = a.Data();
    uint32_t* pr = r.Data();
    uint64_t carry = add;
    for (unsigned i = 0; i < na; ++i) {
        uint64_t p = uint64_t(pa[i]) * b + carry;
        pr[i] = Lo(p);
        carry = p >> 32;
    }
    pr[na] = Lo(carry);
    r.Trim();
}

uint32_t DivSmall(BigBuffer* q, const BigBuffer& a, uint32_t b)
{
    unsigned na = a.Significant();
    // q is not shortened yet: when q is a, its limbs are still to be read. The final length is set
    // after the loop.
    if (q)
        q->SetCount(std::max(q->Count(), na));
    const uint32_t* pa = a.Data();
    uint64_t rem = 0;
    // Top down: limb i of a is read before limb i of q is written.
    for (unsigned i = na; i-- > 0;) {
        // rem is below b, so the quotient fits one limb. For a = 2^32 + 5 and b = 10, the top limb
        // gives 0 remainder 1, then 4294967301 gives 429496730 remainder 1.
        uint64_t cur = (rem << 32) | pa[i];
        rem = cur % b;
        if (q)
            q->Data()[i] = Lo(cur / b);
    }
    if (q) {
        q->SetCount(na);
        q->Trim();
    }
    return static_cast<uint32_t>(rem);
}

// Chooses a path by size: a < b needs no division, divisors of one limb or one unit take a simple
// loop, and longer ones take long division. The last three build the quotient in scratch, so q may
// be a or b.
bool Div(BigBuffer* q, BigBuffer* r, const BigBuffer& a, const BigBuffer& b, BigStack& stack)
{
    unsigned nb = b.Significant();
    if (!nb)
        return false;
    unsigned na = a.Significant();
    if (Compare(a, b) < 0) {
        // The remainder first: q may be a.
        if (r)
            r->Assign(a);
        if (q)
            q->Clear();
        return true;
    }
    Scratch scratch(stack);
    BigBuffer& qs = scratch.Get();
    unsigned ua = Units(na);
    unsigned ub = Units(nb);
    if (nb == 1) {
        uint32_t rem = DivSmall(&qs, a, b[0]);
        if (q)
            q->Assign(qs);
        if (r)
            r->FromUnsigned(rem);
        return true;
    }
    if (ub == 1) {
        uint64_t d = Load(b.Data(), 0);
        const uint32_t* pa = a.Data();
        qs.SetCount(2 * ua);
        uint64_t rem = 0;
        for (unsigned i = ua; i-- > 0;) {
            u128 num = (u128(rem) << 64) | Unit(pa, na, i);
            Store(qs.Data(), i, uint64_t(num / d));
            rem = uint64_t(num % d);
        }
        qs.Trim();
        if (q)
            q->Assign(qs);
        if (r)
            r->FromUnsigned(rem);
        return true;
    }

    // Long division in 64-bit units on operands normalized so that the
    // divisor's top bit is set.
    unsigned shift = static_cast<unsigned>(std::countl_zero(Unit(b.Data(), nb, ub - 1)));
    BigBuffer& vn = scratch.Get();
    BigBuffer& un = scratch.Get();
    Shl(vn, b, shift);
    // Shl trims, so both copies are brought back to fixed unit counts. un has one unit more than
    // a, for bits shifted out of the top and for u[j + ub] in the first pass.
    vn.SetCount(2 * ub);
    Shl(un, a, shift);
    un.SetCount(2 * (ua + 1));
    qs.SetCount(2 * (ua - ub + 1));
    const uint32_t* __restrict v = vn.Data();
    uint32_t* __restrict u = un.Data();
    uint64_t vTop = Load(v, ub - 1);
    uint64_t vNext = Load(v, ub - 2);
    for (unsigned j = ua - ub + 1; j-- > 0;) {
        // Guesses a quotient unit from the top two units of u and the top unit of v. Because v is
        // normalized, the guess is never too small and at most 2 too large.
        u128 num = (u128(Load(u, j + ub)) << 64) | Load(u, j + ub - 1);
        u128 qhat = num / vTop;
        u128 rhat = num % vTop;
        // Lowers the guess while it exceeds 64 bits or fails a check against one more unit. Once
        // rhat reaches 2^64 the check would always pass, and shifting rhat would lose its top bit,
        // hence the break.
        while ((qhat >> 64) || u128(uint64_t(qhat)) * vNext > ((rhat << 64) | Load(u, j + ub - 2))) {
            --qhat;
            rhat += vTop;
            if (rhat >> 64)
                break;
        }
        // u[j .. j+ub] -= qhat * v
        uint64_t qd = uint64_t(qhat);
        uint64_t carry = 0;
        uint64_t borrow = 0;
        for (unsigned i = 0; i < ub; ++i) {
            u128 p = u128(qd) * Load(v, i) + carry;
            carry = uint64_t(p >> 64);
            Store(u, i + j, SubBorrow(Load(u, i + j), uint64_t(p), &borrow));
        }
        Store(u, j + ub, SubBorrow(Load(u, j + ub), carry, &borrow));
        if (borrow) {
            // qhat was one too large: add the divisor back.
            --qd;
            uint64_t c = 0;
            for (unsigned i = 0; i < ub; ++i) {
                u128 sum = u128(Load(u, i + j)) + Load(v, i) + c;
                Store(u, i + j, uint64_t(sum));
                c = uint64_t(sum >> 64);
            }
            // The carry out of this unit cancels the earlier borrow, so it is left to wrap.
            Store(u, j + ub, Load(u, j + ub) + c);
        }
        Store(qs.Data(), j, qd);
    }
    if (r) {
        // The low ub units now hold the remainder times 2^shift, and the units above are zero.
        un.SetCount(2 * ub);
        Shr(*r, un, shift);
    }
    if (q) {
        qs.Trim();
        q->Assign(qs);
    }
    return true;
}

void Shl(BigBuffer& r, const BigBuffer& a, unsigned bits)
{
    unsigned na = a.Significant();
    if (!na) {
        r.Clear();
        return;
    }
    unsigned limbs = bits / 32;
    unsigned shift = bits % 32;
    r.SetCount(na + limbs + 1);
    const uint32_t* src = a.Data();
    uint32_t* dst = r.Data();
    // Top down: when r is a, every source limb is read before it is overwritten.
    for (unsigned k = na + limbs + 1; k-- > limbs;) {
        unsigned i = k - limbs;
        uint32_t hi = i < na ? src[i] : 0;
        uint32_t lo = i > 0 ? src[i - 1] : 0;
        // With shift 0 the first form would shift a 32-bit value by 32, which is undefined.
        dst[k] = shift ? (hi << shift) | (lo >> (32 - shift)) : hi;
    }
    std::fill(dst, dst + limbs, 0u);
    r.Trim();
}

void Shr(BigBuffer& r, const BigBuffer& a, unsigned bits)
{
    unsigned na = a.Significant();
    unsigned limbs = bits / 32;
    unsigned shift = bits % 32;
    if (limbs >= na) {
        r.Clear();
        return;
    }
    unsigned n = na - limbs;
    // In place, shrinking has to wait until the upper limbs have been read.
    if (&r != &a)
        r.SetCount(n);
    const uint32_t* src = a.Data();
    uint32_t* dst = r.Data();
    // Bottom up: when r is a, every source limb is read before it is overwritten.
    for (unsigned k = 0; k < n; ++k) {
        uint32_t lo = src[k + limbs];
        uint32_t hi = k + limbs + 1 < na ? src[k + limbs + 1] : 0;
        dst[k] = shift ? (lo >> shift) | (hi << (32 - shift)) : lo;
    }
    r.SetCount(n);
    r.Trim();
}

void Bitwise(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, Logic op)
{
    Limbwise(r, a, b, 0, [op](uint32_t x, uint32_t y) {
        return op == Logic::And ? (x & y) : op == Logic::Or ? (x | y) : (x ^ y);
    });
    r.Trim();
}

// Inverts only the significant limbs, so the width follows the value: 5 becomes 0xFFFFFFFA, while
// zero stays zero.
void Not(BigBuffer& r, const BigBuffer& a)
{
    unsigned n = a.Significant();
    r.SetCount(n);
    const uint32_t* pa = a.Data();
    uint32_t* pr = r.Data();
    for (unsigned i = 0; i < n; ++i)
        pr[i] = ~pa[i];
    r.Trim();
}

// Squares and multiplies from the top bit of e down. For e = 5, acc goes 1, a, a^2, a^4, a^5; e =
// 0 skips the loop and gives 1.
void Pow(BigBuffer& r, const BigBuffer& a, unsigned e, BigStack& stack)
{
    Scratch scratch(stack);
    BigBuffer& acc = scratch.Get();
    acc.FromUnsigned(1);
    for (unsigned bit = static_cast<unsigned>(std::bit_width(e)); bit-- > 0;) {
        Mul(acc, acc, acc, stack);
        if ((e >> bit) & 1)
            Mul(acc, acc, a, stack);
    }
    r.Assign(acc);
}

bool MulMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, const BigBuffer& m, BigStack& stack)
{
    if (m.IsZero())
        return false;
    Scratch scratch(stack);
    BigBuffer& product = scratch.Get();
    Mul(product, a, b, stack);
    return Div(nullptr, &r, product, m, stack);
}

// Takes e in 2-bit digits from the top: two squarings each, then a table multiplication unless the
// digit is 0. For e = 27, digits 1, 2, 3, acc goes x, x^6, x^27. Working in acc lets r be base, e
// or m.
bool PowMod(BigBuffer& r, const BigBuffer& base, const BigBuffer& e, const BigBuffer& m, BigStack& stack)
{
    if (m.IsZero())
        return false;
    Scratch scratch(stack);
    BigBuffer& acc = scratch.Get();
    acc.FromUnsigned(1);
    unsigned ne = e.Significant();
    if (!ne) {
        // 1 reduced: x^0 mod 1 is 0.
        Div(nullptr, &r, acc, m, stack);
        return true;
    }
    // Digits 1, 2, 3 of the exponent's 2-bit windows.
    BigBuffer* table[4] = {nullptr, &scratch.Get(), &scratch.Get(), &scratch.Get()};
    Div(nullptr, table[1], base, m, stack);
    MulMod(*table[2], *table[1], *table[1], m, stack);
    MulMod(*table[3], *table[2], *table[1], m, stack);

    bool leading = true;
    for (unsigned limb = ne; limb-- > 0;) {
        uint32_t word = e[limb];
        for (int shift = 30; shift >= 0; shift -= 2) {
            unsigned digit = (word >> shift) & 3;
            if (leading) {
                // Squaring 1 is a no-op: start from the first nonzero digit.
                if (digit)
                    acc.Assign(*table[digit]);
                leading = !digit;
                continue;
            }
            MulMod(acc, acc, acc, m, stack);
            MulMod(acc, acc, acc, m, stack);
            if (digit)
                MulMod(acc, acc, *table[digit], m, stack);
        }
    }
    r.Assign(acc);
    return true;
}

void FromBytes(BigBuffer& r, const unsigned char* data, std::size_t length)
{
    // The bytes are or-ed in, so the limbs must start at zero. Five bytes make (5 + 3) / 4 = 2
    // limbs.
    r.Clear();
    r.SetCount(static_cast<unsigned>((length + 3) / 4));
    uint32_t* p = r.Data();
    for (std::size_t i = 0; i < length; ++i)
        p[i / 4] |= uint32_t(data[i]) << (8 * (i % 4));
    r.Trim();
}

std::size_t ByteLength(const BigBuffer& a) { return (BitLength(a) + 7) / 8; }

std::size_t CopyBytes(const BigBuffer& a, unsigned char* out, std::size_t size)
{
    std::size_t n = std::min(size, ByteLength(a));
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(a[static_cast<unsigned>(i / 4)] >> (8 * (i % 4)));
    return n;
}

// Multiplies by 10 and adds each digit, so "12" gives 1, then 12, and empty text gives zero.
// Characters are not checked; the caller must pass digits only.
void FromDecimal(BigBuffer& r, const char* text)
{
    r.Clear();
    for (; *text; ++text) {
        uint32_t digit = static_cast<uint32_t>(static_cast<unsigned char>(*text) - '0');
        MulSmall(r, r, 10, digit);
    }
}

void AppendDecimal(const BigBuffer& a, BigStack& stack, BigBytes& out)
{
    std::size_t start = out.size();
    Scratch scratch(stack);
    BigBuffer& t = scratch.Get();
    t.Assign(a);
    do {
        // Nine digits at a time, least significant group first.
        uint32_t group = DivSmall(&t, t, 1000000000u);
        for (int i = 0; i < 9; ++i) {
            out.push_back(static_cast<unsigned char>('0' + group % 10));
            group /= 10;
            // Ends the top group without leading zeros, yet only after a push, so zero prints as
            // "0". For 12000000005 the groups are 5, padded to nine digits, and 12, which stops
            // after two.
            if (t.IsZero() && !group)
                break;
        }
    } while (!t.IsZero());
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
}

} // namespace Corvenal::Big

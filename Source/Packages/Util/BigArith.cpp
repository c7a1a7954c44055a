#include "BigArith.h"

#include <algorithm>
#include <bit>

namespace Corvenal::Big {

namespace {

constexpr uint64_t k_limbBase = 1ull << 32;

inline uint32_t Lo(uint64_t v) { return static_cast<uint32_t>(v); }
inline uint32_t Hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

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

void Add(BigBuffer& r, const BigBuffer& a, const BigBuffer& b)
{
    unsigned na = a.Significant();
    unsigned nb = b.Significant();
    unsigned n = std::max(na, nb);
    // Growing r keeps its low limbs, so r may be a or b.
    r.SetCount(n + 1);
    const uint32_t* pa = a.Data();
    const uint32_t* pb = b.Data();
    uint32_t* pr = r.Data();
    uint64_t carry = 0;
    for (unsigned i = 0; i < n; ++i) {
        uint64_t sum = carry + (i < na ? pa[i] : 0) + (i < nb ? pb[i] : 0);
        pr[i] = Lo(sum);
        carry = sum >> 32;
    }
    pr[n] = Lo(carry);
    r.Trim();
}

void Sub(BigBuffer& r, const BigBuffer& a, const BigBuffer& b)
{
    unsigned na = a.Significant();
    unsigned nb = b.Significant();
    unsigned n = std::max(na, nb);
    r.SetCount(n);
    const uint32_t* pa = a.Data();
    const uint32_t* pb = b.Data();
    uint32_t* pr = r.Data();
    uint32_t borrow = 0;
    for (unsigned i = 0; i < n; ++i) {
        uint64_t diff = uint64_t(i < na ? pa[i] : 0) - (i < nb ? pb[i] : 0) - borrow;
        pr[i] = Lo(diff);
        borrow = static_cast<uint32_t>(diff >> 63);
    }
    r.Trim();
}

void Mul(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack)
{
    unsigned na = a.Significant();
    unsigned nb = b.Significant();
    if (!na || !nb) {
        r.Clear();
        return;
    }
    unsigned taken = 0;
    BigBuffer& t = stack.MakeDistinct(r, &taken, a, b);
    t.Clear();
    t.SetCount(na + nb);
    const uint32_t* pa = a.Data();
    const uint32_t* pb = b.Data();
    uint32_t* pt = t.Data();
    for (unsigned i = 0; i < na; ++i) {
        uint64_t carry = 0;
        uint64_t ai = pa[i];
        for (unsigned j = 0; j < nb; ++j) {
            uint64_t p = ai * pb[j] + pt[i + j] + carry;
            pt[i + j] = Lo(p);
            carry = p >> 32;
        }
        pt[i + nb] = Lo(carry);
    }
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
    if (q)
        q->SetCount(std::max(q->Count(), na));
    const uint32_t* pa = a.Data();
    uint64_t rem = 0;
    // Top down: limb i of a is read before limb i of q is written.
    for (unsigned i = na; i-- > 0;) {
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
    if (nb == 1) {
        BigBuffer& qs = scratch.Get();
        uint32_t rem = DivSmall(&qs, a, b[0]);
        if (q)
            q->Assign(qs);
        if (r)
            r->FromUnsigned(rem);
        return true;
    }

    // Long division on operands normalized so that the divisor's top bit is set.
    unsigned shift = static_cast<unsigned>(std::countl_zero(b[nb - 1]));
    BigBuffer& vn = scratch.Get();
    BigBuffer& un = scratch.Get();
    BigBuffer& qs = scratch.Get();
    Shl(vn, b, shift);
    Shl(un, a, shift);
    un.SetCount(na + 1);
    qs.SetCount(na - nb + 1);
    const uint32_t* v = vn.Data();
    uint32_t* u = un.Data();
    uint64_t vTop = v[nb - 1];
    uint64_t vNext = v[nb - 2];
    for (unsigned j = na - nb + 1; j-- > 0;) {
        uint64_t num = (uint64_t(u[j + nb]) << 32) | u[j + nb - 1];
        uint64_t qhat = num / vTop;
        uint64_t rhat = num % vTop;
        while (qhat >= k_limbBase || qhat * vNext > ((rhat << 32) | u[j + nb - 2])) {
            --qhat;
            rhat += vTop;
            if (rhat >= k_limbBase)
                break;
        }
        // u[j .. j+nb] -= qhat * v
        uint64_t carry = 0;
        uint32_t borrow = 0;
        for (unsigned i = 0; i < nb; ++i) {
            uint64_t p = qhat * v[i] + carry;
            carry = p >> 32;
            uint64_t diff = uint64_t(u[i + j]) - Lo(p) - borrow;
            u[i + j] = Lo(diff);
            borrow = static_cast<uint32_t>(diff >> 63);
        }
        uint64_t diff = uint64_t(u[j + nb]) - carry - borrow;
        u[j + nb] = Lo(diff);
        if (diff >> 63) {
            // qhat was one too large: add the divisor back.
            --qhat;
            uint64_t c = 0;
            for (unsigned i = 0; i < nb; ++i) {
                uint64_t sum = uint64_t(u[i + j]) + v[i] + c;
                u[i + j] = Lo(sum);
                c = sum >> 32;
            }
            u[j + nb] = Lo(u[j + nb] + c);
        }
        qs.Data()[j] = Lo(qhat);
    }
    if (r) {
        un.SetCount(nb);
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
    unsigned na = a.Significant();
    unsigned nb = b.Significant();
    unsigned n = std::max(na, nb);
    r.SetCount(n);
    const uint32_t* pa = a.Data();
    const uint32_t* pb = b.Data();
    uint32_t* pr = r.Data();
    for (unsigned i = 0; i < n; ++i) {
        uint32_t x = i < na ? pa[i] : 0;
        uint32_t y = i < nb ? pb[i] : 0;
        pr[i] = op == Logic::And ? (x & y) : op == Logic::Or ? (x | y) : (x ^ y);
    }
    r.Trim();
}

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
            if (leading && !digit)
                continue;
            leading = false;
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
            if (t.IsZero() && !group)
                break;
        }
    } while (!t.IsZero());
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
}

} // namespace Corvenal::Big

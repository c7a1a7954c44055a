// Number theory over the limb layer: gcd, inverses, the seeded generator and
// primes.
#include "BigArith.h"

#include <utility>

namespace Corvenal::Big {

namespace {

// Generator constants: the initial state is the fractional part of pi in hex,
// the multiplier an odd 64-bit value with good spectral properties for
// multiplicative congruential steps.
constexpr uint64_t k_randInitialState = 0x243F6A8885A308D3ull;
constexpr uint64_t k_randMultiplier = 0x5851F42D4C957F2Dull;

// All odd primes below 1024.
constexpr uint16_t k_smallPrimes[] = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,  71,  73,
    79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157, 163, 167, 173, 179,
    181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251, 257, 263, 269, 271, 277, 281, 283,
    293, 307, 311, 313, 317, 331, 337, 347, 349, 353, 359, 367, 373, 379, 383, 389, 397, 401, 409, 419,
    421, 431, 433, 439, 443, 449, 457, 461, 463, 467, 479, 487, 491, 499, 503, 509, 521, 523, 541, 547,
    557, 563, 569, 571, 577, 587, 593, 599, 601, 607, 613, 617, 619, 631, 641, 643, 647, 653, 659, 661,
    673, 677, 683, 691, 701, 709, 719, 727, 733, 739, 743, 751, 757, 761, 769, 773, 787, 797, 809, 811,
    821, 823, 827, 829, 839, 853, 857, 859, 863, 877, 881, 883, 887, 907, 911, 919, 929, 937, 941, 947,
    953, 967, 971, 977, 983, 991, 997, 1009, 1013, 1019, 1021,
};
static_assert(sizeof(k_smallPrimes) / sizeof(k_smallPrimes[0]) == 171);

constexpr uint32_t k_witnesses[] = {3, 5, 7, 11, 13, 17};

bool IsOne(const BigBuffer& a) { return a.Significant() == 1 && a[0] == 1; }

} // namespace

void Gcd(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack)
{
    Scratch scratch(stack);
    BigBuffer* x = &scratch.Get();
    BigBuffer* y = &scratch.Get();
    BigBuffer* t = &scratch.Get();
    x->Assign(a);
    y->Assign(b);
    while (!y->IsZero()) {
        Div(nullptr, t, *x, *y, stack);
        BigBuffer* old = x;
        x = y;
        y = t;
        t = old;
    }
    r.Assign(*x);
}

bool InvMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& m, BigStack& stack)
{
    if (m.IsZero())
        return false;
    // Extended Euclid on (a, m), keeping a's coefficients reduced modulo m so
    // that they stay unsigned.
    Scratch scratch(stack);
    BigBuffer* oldR = &scratch.Get();
    BigBuffer* curR = &scratch.Get();
    BigBuffer* oldS = &scratch.Get();
    BigBuffer* curS = &scratch.Get();
    BigBuffer* spare = &scratch.Get();
    BigBuffer& q = scratch.Get();
    BigBuffer& qs = scratch.Get();
    Div(nullptr, oldR, a, m, stack);
    curR->Assign(m);
    oldS->FromUnsigned(1);
    Div(nullptr, oldS, *oldS, m, stack);
    curS->Clear();
    while (!curR->IsZero()) {
        Div(&q, spare, *oldR, *curR, stack);
        std::swap(oldR, curR);
        std::swap(curR, spare);
        // s' = oldS - q * curS (mod m)
        MulMod(qs, q, *curS, m, stack);
        if (Compare(*oldS, qs) >= 0) {
            Sub(*spare, *oldS, qs);
        } else {
            Sub(*spare, m, qs);
            Add(*spare, *spare, *oldS);
        }
        std::swap(oldS, curS);
        std::swap(curS, spare);
    }
    if (!IsOne(*oldR))
        return false;
    r.Assign(*oldS);
    return true;
}

bool Rand(BigBuffer& r, const BigBuffer& range, BigBuffer& seed, BigStack& stack)
{
    if (range.IsZero())
        return false;
    uint64_t state = seed.Count() < 2 ? k_randInitialState : (uint64_t(seed[1]) << 32) | seed[0];
    Scratch scratch(stack);
    BigBuffer& acc = scratch.Get();
    BigBuffer& step = scratch.Get();
    unsigned limbs = range.Significant();
    for (unsigned i = 0; i < limbs; ++i) {
        state *= k_randMultiplier;
        state += state >> 16;
        Shl(acc, acc, 32);
        step.FromUnsigned(state);
        Add(acc, acc, step);
    }
    Div(nullptr, &acc, acc, range, stack);
    // The state keeps both limbs, even when the high one is zero.
    seed.SetCount(2);
    seed[0] = static_cast<uint32_t>(state);
    seed[1] = static_cast<uint32_t>(state >> 32);
    r.Assign(acc);
    return true;
}

bool IsPrime(const BigBuffer& n, BigStack& stack)
{
    unsigned limbs = n.Significant();
    if (!limbs || !(n[0] & 1) || IsOne(n))
        return false;
    for (uint32_t p : k_smallPrimes) {
        if (DivSmall(nullptr, n, p) == 0)
            return limbs == 1 && n[0] == p;
    }

    Scratch scratch(stack);
    BigBuffer& nm1 = scratch.Get();
    BigBuffer& d = scratch.Get();
    BigBuffer& x = scratch.Get();
    BigBuffer& base = scratch.Get();
    nm1.Assign(n);
    nm1[0] &= ~1u; // n is odd: n - 1 without a borrow
    unsigned s = 0;
    const BigBuffer& even = nm1;
    while (!((even[s / 32] >> (s % 32)) & 1))
        ++s;
    Shr(d, nm1, s);

    for (uint32_t witness : k_witnesses) {
        base.FromUnsigned(witness);
        if (Compare(base, n) >= 0)
            return true;
        PowMod(x, base, d, n, stack);
        if (IsOne(x) || Compare(x, nm1) == 0)
            continue;
        bool reached = false;
        for (unsigned i = 1; i < s && !reached; ++i) {
            MulMod(x, x, x, n, stack);
            reached = Compare(x, nm1) == 0;
        }
        if (!reached)
            return false;
    }

    base.FromUnsigned(2);
    PowMod(x, base, n, n, stack);
    return x.Significant() == 1 && x[0] == 2;
}

bool FindPrime(BigBuffer& r, unsigned bits, const BigBuffer& seed, const BigBuffer& e, BigStack& stack)
{
    // Below 3 bits the candidate range is empty; an even e (or zero) shares the
    // factor 2 with every p - 1.
    if (bits < 3 || !(e[0] & 1))
        return false;
    Scratch scratch(stack);
    BigBuffer& low = scratch.Get(); // L = 2^(bits-2)
    BigBuffer& end = scratch.Get(); // H + L = 2^bits
    BigBuffer& candidate = scratch.Get();
    low.FromUnsigned(1);
    Shl(low, low, bits - 2);
    end.FromUnsigned(1);
    Shl(end, end, bits);
    // H = 2^(bits-1) + L = end - L
    Div(nullptr, &candidate, seed, low, stack);
    Add(candidate, candidate, end);
    Sub(candidate, candidate, low);
    candidate[0] |= 1;

    // The odd numbers of [H, H + L) form one cycle of 2^(bits-3) candidates.
    uint64_t tries = bits - 3 < 64 ? uint64_t(1) << (bits - 3) : ~uint64_t(0);
    bool anyE = IsOne(e);
    for (; tries; --tries) {
        if (IsPrime(candidate, stack)) {
            if (anyE)
                break;
            Scratch inner(stack);
            BigBuffer& pm1 = inner.Get();
            BigBuffer& g = inner.Get();
            pm1.Assign(candidate);
            pm1[0] &= ~1u;
            Gcd(g, pm1, e, stack);
            if (IsOne(g))
                break;
        }
        MulSmall(candidate, candidate, 1, 2);
        if (Compare(candidate, end) >= 0)
            Sub(candidate, candidate, low);
    }
    if (!tries)
        return false;
    r.Assign(candidate);
    return true;
}

} // namespace Corvenal::Big

// Helpers shared by the big-number and RSA tests: OpenSSL numbers as the
// reference, and numbers owned by a scope.
#pragma once

#include "Corvenal/Util/BigNumber.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using Corvenal::BigData;

namespace BigTest {

struct BigDel {
    void operator()(BigData* p) const { SBigDel(p); }
};
using Big = std::unique_ptr<BigData, BigDel>;

struct BnDel {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;

inline Big New()
{
    BigData* p = nullptr;
    SBigNew(&p);
    return Big(p);
}

inline std::vector<unsigned char> Bytes(const BigData& a)
{
    std::vector<unsigned char> out;
    SBigToBinaryArray(a, &out, false);
    return out;
}

inline Bn ToBn(const BigData& a)
{
    std::vector<unsigned char> le = Bytes(a);
    return Bn(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}

inline Big FromBn(const BIGNUM* bn)
{
    std::vector<unsigned char> le(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2lebinpad(bn, le.data(), static_cast<int>(le.size()));
    Big r = New();
    SBigFromBinary(r.get(), le.data(), static_cast<unsigned>(le.size()));
    return r;
}

inline Big FromHex(const char* hex)
{
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, hex);
    Big r = FromBn(bn);
    BN_free(bn);
    return r;
}

inline std::string Hex(const BIGNUM* bn)
{
    char* s = BN_bn2hex(bn);
    std::string out(s);
    OPENSSL_free(s);
    return out;
}

inline std::string Hex(const BigData& a) { return Hex(ToBn(a).get()); }

// Limb patterns that exercise carries and the corrections of long division.
enum class Shape { Uniform, AllOnes, Sparse, TopHalf };

// A number of exactly the given bit length (0 gives zero), from a local generator.
inline Big Random(std::mt19937_64& rng, unsigned bits, Shape shape = Shape::Uniform)
{
    unsigned limbs = (bits + 31) / 32;
    std::vector<unsigned char> le(limbs * 4u);
    for (unsigned i = 0; i < limbs; ++i) {
        uint32_t limb = static_cast<uint32_t>(rng());
        switch (shape) {
        case Shape::Uniform: break;
        case Shape::AllOnes: limb = (rng() % 8) ? 0xFFFFFFFFu : limb; break;
        case Shape::Sparse: limb = (rng() % 8) ? 0 : limb; break;
        case Shape::TopHalf: limb = (rng() % 2) ? 0x80000000u : limb; break;
        }
        for (unsigned k = 0; k < 4; ++k)
            le[i * 4 + k] = static_cast<unsigned char>(limb >> (8 * k));
    }
    Big r = New();
    SBigFromBinary(r.get(), le.data(), static_cast<unsigned>(le.size()));
    if (bits) {
        // Cut to the bit length, then set the top bit.
        Big mask = New(), one = New();
        SBigSet2Exp(mask.get(), bits);
        SBigSetOne(one.get());
        SBigDec(mask.get(), *mask);
        SBigAnd(r.get(), *r, *mask);
        SBigSet2Exp(one.get(), bits - 1);
        SBigOr(r.get(), *r, *one);
    }
    return r;
}

} // namespace BigTest

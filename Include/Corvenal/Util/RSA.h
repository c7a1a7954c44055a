// Raw RSA: x^exponent mod modulus over little-endian byte strings, without
// padding. The key values belong to the caller.
#pragma once

#include "Corvenal/Util/BigNumber.h"

namespace Corvenal::Crypt {

class RSA {
public:
    RSA();
    // Releases both numbers; their limbs are cleared as they go, since the
    // exponent may be a private one.
    ~RSA();
    RSA(const RSA&) = delete;
    RSA& operator=(const RSA&) = delete;

    // Loads both values from their byte forms, least significant byte first.
    void Prepare(const void* modulus, unsigned modulusLength, const void* exponent, unsigned exponentLength);
    // Replaces data[0..length) by the byte form of data^exponent mod modulus,
    // padded with zero bytes at the high end (or cut to length). False, with
    // data untouched, when no modulus has been loaded.
    bool Process(unsigned char* data, unsigned length);

private:
    BigData* m_modulus = nullptr;
    BigData* m_exponent = nullptr;
};

} // namespace Corvenal::Crypt

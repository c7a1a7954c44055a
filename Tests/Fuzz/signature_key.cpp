// Reads public keys from arbitrary bytes, and checks arbitrary bytes as a
// signed buffer with the key when one was read.
#include "Corvenal/Kalvo/Signature.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Corvenal::Kalvo::SignatureKey key;
    if (!Corvenal::Kalvo::ParseSignatureKey(data, size, key)) {
        if (!key.Empty())
            std::abort();
        return 0;
    }
    if (key.Empty() || key.modulus.size() > Corvenal::Kalvo::k_signatureMaxModulusLength || key.modulus.back() == 0 ||
        key.exponent.back() == 0)
        std::abort();
    unsigned const n = static_cast<unsigned>(key.modulus.size());
    unsigned const e = static_cast<unsigned>(key.exponent.size());
    SSignatureVerify(data, static_cast<unsigned>(size), key.modulus.data(), n, key.exponent.data(), e);
    return 0;
}

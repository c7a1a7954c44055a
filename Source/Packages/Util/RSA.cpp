/*
 * Raises a byte buffer to a power modulo a number, in place: Prepare loads modulus and exponent
 * into numbers the constructor allocated, and must come before Process.
 */
#include "Corvenal/Util/RSA.h"

#include <cstring>
#include <new>

namespace Corvenal::Crypt {

RSA::RSA()
{
    SBigNew(&m_modulus);
    SBigNew(&m_exponent);
    if (!m_modulus || !m_exponent)
        throw std::bad_alloc();
}

RSA::~RSA()
{
    SBigDel(m_modulus);
    SBigDel(m_exponent);
}

void RSA::Prepare(const void* modulus, unsigned modulusLength, const void* exponent, unsigned exponentLength)
{
    SBigFromBinary(m_modulus, modulus, modulusLength);
    SBigFromBinary(m_exponent, exponent, exponentLength);
}

bool RSA::Process(unsigned char* data, unsigned length)
{
    BigData* value = nullptr;
    SBigNew(&value);
    if (!value)
        return false;
    SBigFromBinary(value, data, length);
    bool ok = SBigPowMod(value, *value, *m_exponent, *m_modulus);
    if (ok) {
        unsigned written = 0;
        SBigToBinaryBuffer(*value, data, length, &written);
        // A result shorter than length is followed by zeros, so none of the input stays behind it.
        if (written < length)
            std::memset(data + written, 0, length - written);
    }
    SBigDel(value);
    return ok;
}

} // namespace Corvenal::Crypt

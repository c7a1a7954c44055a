// The limb-level layer under the SBig functions. Results are trimmed; a result
// may be the same buffer as an operand. Scratch comes from the given stack.
#pragma once

#include "Corvenal/Util/BigNumber.h"

namespace Corvenal::Big {

// Takes scratch buffers from a stack and gives them all back on scope exit.
class Scratch {
public:
    explicit Scratch(BigStack& stack) : m_stack(stack) {}
    ~Scratch() { m_stack.Free(m_taken); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    BigBuffer& Get()
    {
        ++m_taken;
        return m_stack.Alloc();
    }
    BigStack& Stack() { return m_stack; }

private:
    BigStack& m_stack;
    unsigned m_taken = 0;
};

int Compare(const BigBuffer& a, const BigBuffer& b);
unsigned BitLength(const BigBuffer& a);

void Add(BigBuffer& r, const BigBuffer& a, const BigBuffer& b);
void Sub(BigBuffer& r, const BigBuffer& a, const BigBuffer& b);
void Mul(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack);
// r = a x b + add, for single limbs b and add.
void MulSmall(BigBuffer& r, const BigBuffer& a, uint32_t b, uint32_t add);
// q and r may be null; false when b is zero (outputs untouched).
bool Div(BigBuffer* q, BigBuffer* r, const BigBuffer& a, const BigBuffer& b, BigStack& stack);
// a divided by a single nonzero limb; returns the remainder (q may be null).
uint32_t DivSmall(BigBuffer* q, const BigBuffer& a, uint32_t b);

void Shl(BigBuffer& r, const BigBuffer& a, unsigned bits);
void Shr(BigBuffer& r, const BigBuffer& a, unsigned bits);
enum class Logic { And, Or, Xor };
void Bitwise(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, Logic op);
void Not(BigBuffer& r, const BigBuffer& a);

void Pow(BigBuffer& r, const BigBuffer& a, unsigned e, BigStack& stack);
bool MulMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, const BigBuffer& m, BigStack& stack);
bool PowMod(BigBuffer& r, const BigBuffer& base, const BigBuffer& e, const BigBuffer& m, BigStack& stack);
void Gcd(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack);
bool InvMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& m, BigStack& stack);

bool Rand(BigBuffer& r, const BigBuffer& range, BigBuffer& seed, BigStack& stack);
bool IsPrime(const BigBuffer& n, BigStack& stack);
bool FindPrime(BigBuffer& r, unsigned bits, const BigBuffer& seed, const BigBuffer& e, BigStack& stack);

// Byte form: least significant byte first, no high zero bytes.
void FromBytes(BigBuffer& r, const unsigned char* data, std::size_t length);
std::size_t ByteLength(const BigBuffer& a);
// Writes the low min(size, ByteLength) bytes; returns the number written.
std::size_t CopyBytes(const BigBuffer& a, unsigned char* out, std::size_t size);

// Decimal text without terminator.
void FromDecimal(BigBuffer& r, const char* text);
void AppendDecimal(const BigBuffer& a, BigStack& stack, BigBytes& out);

} // namespace Corvenal::Big

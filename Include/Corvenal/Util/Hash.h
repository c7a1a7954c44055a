// Non-cryptographic hashes and checksums. Results are stored in archives and
// compared with other programs' results, so every function is bit-exact with
// its published reference.
#pragma once

#include <cstdint>

namespace Corvenal::Util {

// lookup3 (2006). Lengths: hashword/hashword2 in 32-bit words, the rest in bytes.
uint32_t hashword(const uint32_t* key, unsigned long length, uint32_t initval);
// *pc and *pb are seeds on entry and the two hashes on return, the primary in *pc.
void hashword2(const uint32_t* key, unsigned long length, uint32_t* pc, uint32_t* pb);
uint32_t hashlittle(const void* key, unsigned long length, uint32_t initval);
void hashlittle2(const void* key, unsigned long length, uint32_t* pc, uint32_t* pb);
uint32_t hashbig(const void* key, unsigned long length, uint32_t initval);

// lookup2. The I form folds A-Z to a-z first.
uint32_t BurtleBob(const void* data, unsigned length, uint32_t initval);
uint32_t BurtleBob(const char* text, uint32_t initval);
uint32_t BurtleBobI(const void* data, unsigned length, uint32_t initval);

// Fowler-Noll-Vo with a caller-given basis. Text forms treat null as empty.
uint32_t FNV1(const void* data, unsigned length, uint32_t basis);
uint32_t FNV1(const char* text, uint32_t basis);
uint32_t FNV1a(const void* data, unsigned length, uint32_t basis);
uint32_t FNV1a(const char* text, uint32_t basis);
uint64_t FNV1a_64(const void* data, unsigned length, uint64_t basis);
uint64_t FNV1a_64(const char* text, uint64_t basis);

constexpr uint32_t k_fnv32Basis = 0x811C9DC5u;
constexpr uint64_t k_fnv64Basis = 0xCBF29CE484222325ull;

// FNV-1a with the standard offset basis; the I forms upper-case each byte first.
uint32_t Hash32(const void* data, unsigned length);
uint32_t Hash32(const char* text);
uint64_t Hash64(const void* data, unsigned length);
uint64_t Hash64(const char* text);
uint32_t Hash32I(const void* data, unsigned length);
uint32_t Hash32I(const char* text);
uint64_t Hash64I(const void* data, unsigned length);
uint64_t Hash64I(const char* text);

// zlib's checksums. CRC32 seed 0 starts a new CRC; Adler32 seed 1 starts anew.
uint32_t CRC32(const void* data, unsigned size, uint32_t seed);
uint32_t Adler32(const void* data, unsigned long size, uint32_t seed);
uint32_t Adler32Combine(uint32_t first, uint32_t second, uint32_t secondLength);

} // namespace Corvenal::Util

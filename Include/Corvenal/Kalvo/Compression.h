// The archive engine's compression dispatcher and the methods behind it.
//
// A compressed unit is one method byte followed by the method's output; a unit
// whose size equals its plain size is stored plain and has no method byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Corvenal/Kalvo/CompressionAlgorithm.h"

namespace System_SComp {

// Method bytes.
constexpr uint8_t k_methodZlib = 0x02;
constexpr uint8_t k_methodPkware = 0x08;
constexpr uint8_t k_methodBzip2 = 0x10;
constexpr uint8_t k_methodLzma = 0x12;
constexpr uint8_t k_methodRLEZero = 0x20;
constexpr uint8_t k_methodRLEZeroZlib = 0x22;
constexpr uint8_t k_methodRLEZeroBzip2 = 0x30;

// Handed to every compressor; each sets it to 0 and nobody reads it.
struct CompressHint {
    uint32_t value = 0;
};

// Compressor: on entry *size is the capacity; a result below the capacity is
// the output size, anything else (the capacity or the source size) means no gain.
using Compressor = void (*)(void* dest, unsigned* size, const void* source, unsigned sourceSize, CompressHint* hint,
                            int parameter);
// Decompressor: on entry *size is the capacity, on success the plain size.
// Source and destination must not overlap; the dispatcher sees to that.
using Decompressor = bool (*)(void* dest, unsigned* size, const void* source, unsigned sourceSize);

// Tries every list entry on the source and keeps the smallest unit (a later
// entry wins a tie). On entry *size is the destination capacity, on success the
// unit's size. *needsChecksum is false when zlib, bzip2 or LZMA won (they check
// their own data). Answers false for an unknown type, or when the plain data
// does not fit the destination. Source and destination may overlap.
bool Compress(void* dest, unsigned* size, bool* needsChecksum, const void* source, unsigned sourceSize,
              unsigned count, const CompressionAlgorithm* list);

// Decodes one unit. On entry *size is the capacity, on success the plain size.
// Equal capacity and source size mean a plain unit, which is copied. The output
// never exceeds the capacity and the source may lie inside the destination.
bool Decompress(void* dest, unsigned* size, const void* source, unsigned sourceSize);

void RLEZeroCompress(void* dest, unsigned* size, const void* source, unsigned sourceSize, CompressHint* hint,
                     int parameter);
bool RLEZeroDecompress(void* dest, unsigned* size, const void* source, unsigned sourceSize);
void ZlibCompress(void* dest, unsigned* size, const void* source, unsigned sourceSize, CompressHint* hint,
                  int parameter);
bool ZlibDecompress(void* dest, unsigned* size, const void* source, unsigned sourceSize);
void Bzip2Compress(void* dest, unsigned* size, const void* source, unsigned sourceSize, CompressHint* hint,
                   int parameter);
bool Bzip2Decompress(void* dest, unsigned* size, const void* source, unsigned sourceSize);
void LzmaCompress(void* dest, unsigned* size, const void* source, unsigned sourceSize, CompressHint* hint,
                  int parameter);
bool LzmaDecompress(void* dest, unsigned* size, const void* source, unsigned sourceSize);
// Implode is decode-only: the compressor never gains.
void PkwareCompress(void* dest, unsigned* size, const void* source, unsigned sourceSize, CompressHint* hint,
                    int parameter);
// Unlike the other decompressors this one accepts a source inside its output.
bool PkwareDecompress(void* dest, unsigned* size, const void* source, unsigned sourceSize);

// --- The per-thread arena behind zlib and LZMA ---------------------------------

constexpr std::size_t k_zlibAllocBufferSize = 300000;

struct ZlibAllocBuffer {
    ZlibAllocBuffer() : next(space) {} // the space is not cleared
    alignas(std::max_align_t) unsigned char space[k_zlibAllocBufferSize];
    unsigned char* next; // first free byte of space
};

// The calling thread's arena, made on first use; null only when out of memory.
ZlibAllocBuffer* GetThreadSafeZlibAllocBuffer();
// Frees the calling thread's arena (a later call makes a new one).
void DeleteZlibAllocBuffer();
// Every zlib or LZMA call starts from an empty arena.
void ResetZlibAllocBuffer();

// Arena allocation: blocks aligned for any type, from the arena when they fit,
// else from the heap. free_wrap ignores arena blocks.
void* alloc_wrap(std::size_t size);
void free_wrap(void* p);
void* memmove_wrap(void* dest, const void* source, std::size_t size);
// zlib's allocation hooks over the same arena.
void* ZlibAlloc(void* opaque, unsigned items, unsigned size);
void ZlibFree(void* opaque, void* p);

// --- The LZMA memory format ---------------------------------------------------
// 0x00, the coder properties (5 bytes), the plain size (u64 LE), then the raw
// stream without end marker: the ".lzma" layout behind one zero byte.

using AllocFunction = void* (*)(std::size_t size);
using FreeFunction = void (*)(void* p);
using MoveFunction = void* (*)(void* dest, const void* source, std::size_t size);

constexpr unsigned k_lzmaHeaderSize = 14;

// Answers 0 on success with *outSize the written size; on failure non-zero and
// *outSize all bits set when the output did not fit.
int LzmaMemEncode(const void* source, uint64_t sourceSize, void* dest, uint64_t capacity, uint64_t* outSize,
                  AllocFunction allocFn, FreeFunction freeFn, MoveFunction moveFn);
bool LzmaMemDecode(const void* source, uint64_t sourceSize, void* dest, uint64_t capacity, uint64_t* outSize,
                   AllocFunction allocFn, FreeFunction freeFn);

// --- PKWare implode (DCL) decoder ----------------------------------------------

// Hands out the next block of input in *buffer and answers its length; 0 ends the input.
using BlastInput = unsigned (*)(void* descriptor, const unsigned char** buffer);
// Takes decoded bytes; non-zero refuses them and ends the decoding.
using BlastOutput = int (*)(void* descriptor, unsigned char* buffer, unsigned length);

// Results of blast.
constexpr int k_blastOk = 0;
constexpr int k_blastOutputRefused = 1;
constexpr int k_blastInputEnded = 2;
constexpr int k_blastBadLiteralMode = -1;
constexpr int k_blastBadDictionary = -2;
constexpr int k_blastDistanceTooFar = -3;

int blast(BlastInput input, void* inputDescriptor, BlastOutput output, void* outputDescriptor);

// Memory input and output for blast.
struct PkwareBuffer {
    unsigned char* data;
    unsigned size;     // input: bytes; output: capacity
    unsigned position; // bytes handed out or written
};
unsigned PkwareBufferRead(void* descriptor, const unsigned char** buffer);
int PkwareBufferWrite(void* descriptor, unsigned char* buffer, unsigned length);

// --- Error reporting ------------------------------------------------------------

// The dispatcher's failures (code and text) go to this sink; the engine routes
// them to its last error and the calling thread's error stack.
using ErrorSink = void (*)(int code, const char* text);
void SetErrorSink(ErrorSink sink);

} // namespace System_SComp

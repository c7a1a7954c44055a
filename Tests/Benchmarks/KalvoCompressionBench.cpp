// Decoding sectors through the dispatcher beside the same library called directly.
#include "Corvenal/Kalvo/Compression.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzma/LzmaDec.h>
#include <zlib.h>

#include <cstdlib>
#include <map>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The fixed seed makes the data the same on every run. Repeated words keep it compressible, and a
// random byte after about one word in eight keeps it from being trivially so.
Bytes SectorData(std::size_t n)
{
    static const char* words[] = {"archive ", "sector ", "table ", "hash ", "block ", "file ", "the ", "of ",
                                  "stored ", "plain ", "unit ", "\n", "\x01\x02\x03\x04", "0123456789"};
    std::mt19937 rng(42);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % std::size(words)];
        while (*w)
            b.push_back(static_cast<unsigned char>(*w++));
        if (rng() % 8 == 0)
            b.push_back(static_cast<unsigned char>(rng()));
    }
    // The last word may overshoot n, so the excess is trimmed.
    b.resize(n);
    return b;
}

// Compresses once for each method and size and caches the result, so the dispatcher and the direct
// decoder work on identical bytes. References into a std::map survive later insertions.
const Bytes& Unit(uint8_t method, std::size_t n)
{
    static std::map<std::pair<uint8_t, std::size_t>, Bytes> units;
    auto& unit = units[{method, n}];
    if (unit.empty()) {
        Bytes plain = SectorData(n);
        unit.resize(n);
        unsigned size = static_cast<unsigned>(n);
        bool checksum;
        CompressionAlgorithm list[] = {{method, 0}};
        // size goes in as the capacity and comes back as the compressed length. The first byte
        // must name the requested method, since the direct decoders skip it without looking.
        if (!System_SComp::Compress(unit.data(), &size, &checksum, plain.data(), size, 1, list) || unit[0] != method)
            std::abort();
        unit.resize(size);
    }
    return unit;
}

void Dispatcher(benchmark::State& state, uint8_t method)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    // Fetched before the loop, so compression on first use is not timed.
    const Bytes& unit = Unit(method, n);
    Bytes out(n);
    for (auto _ : state) {
        // Passed as the output capacity and writable by the call, so it starts afresh each time.
        unsigned size = static_cast<unsigned>(n);
        if (!System_SComp::Decompress(out.data(), &size, unit.data(), static_cast<unsigned>(unit.size())))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput is counted in plain bytes, which makes methods with different ratios comparable.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void DirectZlib(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Bytes& unit = Unit(System_SComp::k_methodZlib, n);
    Bytes out(n);
    for (auto _ : state) {
        // Zeroed allocator fields select zlib's default allocation. Setup and teardown are inside
        // the loop, so their cost is part of every decode.
        z_stream z{};
        // The first byte is the method and not part of the zlib stream.
        z.next_in = const_cast<Bytef*>(unit.data() + 1);
        z.avail_in = static_cast<uInt>(unit.size() - 1);
        inflateInit2(&z, 15);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(n);
        // Z_FINISH decodes in a single call, which works because the output buffer holds the whole
        // sector. Anything but Z_STREAM_END means it did not complete.
        if (inflate(&z, Z_FINISH) != Z_STREAM_END)
            state.SkipWithError("decode failed");
        inflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void DirectBzip2(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Bytes& unit = Unit(System_SComp::k_methodBzip2, n);
    Bytes out(n);
    for (auto _ : state) {
        unsigned size = static_cast<unsigned>(n);
        // size carries the capacity in and the decoded length out. The two zeros choose the faster
        // decoder, which uses more memory, and no diagnostics.
        if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &size,
                                       const_cast<char*>(reinterpret_cast<const char*>(unit.data() + 1)),
                                       static_cast<unsigned>(unit.size() - 1), 0, 0) != BZ_OK)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// LZMA passes its allocator object as the first argument. It is unused, as malloc keeps its own
// state.
void* HeapAlloc(void*, size_t size) { return std::malloc(size); }
void HeapFree(void*, void* p) { std::free(p); }

void DirectLzma(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Bytes& unit = Unit(System_SComp::k_methodLzma, n);
    Bytes out(n);
    ISzAlloc alloc = {HeapAlloc, HeapFree};
    for (auto _ : state) {
        // The stream starts at offset 15. The five property bytes are at offsets 2 to 6, and bytes
        // 7 to 14 are skipped because the output size is passed in directly. LzmaDecode updates
        // both sizes, so they are set on each round.
        SizeT outSize = n, inSize = unit.size() - 15;
        ELzmaStatus status;
        if (LzmaDecode(out.data(), &outSize, unit.data() + 15, &inSize, unit.data() + 2, LZMA_PROPS_SIZE,
                       LZMA_FINISH_ANY, &status, &alloc) != SZ_OK)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Each dispatcher run is paired with a direct one at the same two sizes, so the difference between
// them is the cost of the dispatcher.
BENCHMARK_CAPTURE(Dispatcher, zlib, System_SComp::k_methodZlib)->Arg(4096)->Arg(65536);
BENCHMARK(DirectZlib)->Arg(4096)->Arg(65536);
BENCHMARK_CAPTURE(Dispatcher, bzip2, System_SComp::k_methodBzip2)->Arg(4096)->Arg(65536);
BENCHMARK(DirectBzip2)->Arg(4096)->Arg(65536);
BENCHMARK_CAPTURE(Dispatcher, lzma, System_SComp::k_methodLzma)->Arg(4096)->Arg(65536);
BENCHMARK(DirectLzma)->Arg(4096)->Arg(65536);

} // namespace

BENCHMARK_MAIN();

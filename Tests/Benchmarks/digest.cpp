// MD5 and SHA-1 throughput on 1 MiB and 4 KiB buffers, ours beside OpenSSL's.
#include "Corvenal/Util/Digest.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

using namespace Corvenal::Util;

namespace {

// The fixed seed gives the same 1 MiB in each run, and our code and OpenSSL hash the same bytes.
const std::vector<uint8_t>& Data()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(1 << 20);
        std::mt19937 rng(1);
        for (auto& b : v)
            b = uint8_t(rng());
        return v;
    }();
    return data;
}

// N must be the digest length of Context in bytes: 16 for MD5, 20 for SHA1.
template <class Context, unsigned N>
void Ours(benchmark::State& state)
{
    const auto& data = Data();
    // Must not exceed the 1 << 20 bytes that Data() holds, or the hash would read past the buffer.
    uint32_t size = uint32_t(state.range(0));
    Digest<N> out;
    for (auto _ : state) {
        Context::Hash(out, data.data(), size);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void Ours_MD5(benchmark::State& state) { Ours<MD5, 16>(state); }
void Ours_SHA1(benchmark::State& state) { Ours<SHA1, 20>(state); }

void OpenSSL_Digest(benchmark::State& state, const EVP_MD* md)
{
    const auto& data = Data();
    size_t size = size_t(state.range(0));
    // Sized for the largest digest EVP can give, so one buffer serves both algorithms.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), size, out, &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void OpenSSL_MD5(benchmark::State& state) { OpenSSL_Digest(state, EVP_md5()); }
void OpenSSL_SHA1(benchmark::State& state) { OpenSSL_Digest(state, EVP_sha1()); }

} // namespace

// The 4096-byte runs show the fixed cost of a call, which the 1 MiB runs spread thin.
BENCHMARK(Ours_MD5)->Arg(1 << 20)->Arg(4096);
BENCHMARK(OpenSSL_MD5)->Arg(1 << 20)->Arg(4096);
BENCHMARK(Ours_SHA1)->Arg(1 << 20)->Arg(4096);
BENCHMARK(OpenSSL_SHA1)->Arg(1 << 20)->Arg(4096);

BENCHMARK_MAIN();

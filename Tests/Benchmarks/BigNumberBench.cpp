// One 2048-bit public-key operation (e = 65537, no padding), ours beside
// OpenSSL's raw public decryption on the same key and value.
#include "Corvenal/Util/RSA.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

// One key and one input shared by both benchmarks, held for the life of the process. The byte
// arrays are little-endian, while OpenSSL's call takes big-endian input.
struct Key {
    EVP_PKEY* pkey = nullptr;
    std::vector<unsigned char> modulus; // little-endian
    std::vector<unsigned char> exponent;
    std::vector<unsigned char> value; // little-endian, below the modulus

    Key()
    {
        pkey = EVP_RSA_gen(2048);
        if (!pkey)
            std::abort();
        modulus = Le(OSSL_PKEY_PARAM_RSA_N);
        exponent = Le(OSSL_PKEY_PARAM_RSA_E);
        value.resize(modulus.size());
        // A fixed pattern, 7, 138, 13 and so on modulo 256, gives the same input on every run
        // although the key is new.
        for (std::size_t i = 0; i < value.size(); ++i)
            value[i] = static_cast<unsigned char>(i * 131 + 7);
        // This is the most significant byte. A 2048-bit modulus has its top bit set, so its top
        // byte is at least 0x80 and the value stays below it.
        value.back() = 0x01;
    }
    std::vector<unsigned char> Le(const char* name)
    {
        // A null pointer asks OpenSSL to allocate the number, which is then ours to free.
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(pkey, name, &bn);
        std::vector<unsigned char> out(static_cast<std::size_t>(BN_num_bytes(bn)));
        BN_bn2lebinpad(bn, out.data(), static_cast<int>(out.size()));
        BN_free(bn);
        return out;
    }
};

Key& TheKey()
{
    static Key key;
    return key;
}

void BM_Verify2048_Ours(benchmark::State& state)
{
    Key& key = TheKey();
    Corvenal::Crypt::RSA rsa;
    // Key setup stays outside the timed loop, so only the operation itself is measured.
    rsa.Prepare(key.modulus.data(), static_cast<unsigned>(key.modulus.size()), key.exponent.data(),
                static_cast<unsigned>(key.exponent.size()));
    std::vector<unsigned char> data(key.value.size());
    for (auto _ : state) {
        // Process works in place, so the input is restored each time. The sizes match, so the copy
        // allocates nothing.
        data = key.value;
        rsa.Process(data.data(), static_cast<unsigned>(data.size()));
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(BM_Verify2048_Ours);

void BM_Verify2048_OpenSsl(benchmark::State& state)
{
    Key& key = TheKey();
    // Reversed into the big-endian order OpenSSL expects.
    std::vector<unsigned char> in(key.value.rbegin(), key.value.rend());
    std::vector<unsigned char> out(in.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
    EVP_PKEY_verify_recover_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    for (auto _ : state) {
        // The call reads size as the capacity and overwrites it with the result's length, so it is
        // set again each time.
        std::size_t size = out.size();
        if (EVP_PKEY_verify_recover(ctx, out.data(), &size, in.data(), in.size()) != 1)
            state.SkipWithError("verify_recover failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_Verify2048_OpenSsl);

} // namespace

BENCHMARK_MAIN();

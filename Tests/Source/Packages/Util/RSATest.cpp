/*
 * Checks raw modular exponentiation, x^e mod n, on little-endian buffers with no padding scheme.
 * Small moduli that can be worked by hand come first, then a fixed 512-bit key with known results,
 * then freshly generated keys compared with OpenSSL. Process gives each calculation its own RSA
 * object, calling Prepare before the in-place operation. OpenSSL takes big-endian bytes, so its
 * inputs and the results compared with it go through Reversed.
 */
#include "BigNumberTestUtil.h"

#include "Corvenal/Util/RSA.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>

using RawRSA = Corvenal::Crypt::RSA;
using namespace BigTest;

namespace {

using ByteVec = std::vector<unsigned char>;

// Little-endian bytes of a big-endian hexadecimal number, padded to length.
ByteVec LeFromHex(const char* hex, std::size_t length = 0)
{
    // With a null pointer BN_hex2bn allocates the number itself, which is why it is freed below.
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, hex);
    // length can only add high zero bytes, not cut any: "10001" needs three bytes, so a length of
    // 0 gives {01, 00, 01} and a length of 4 would add one zero at the end.
    ByteVec out(std::max<std::size_t>(length, static_cast<std::size_t>(BN_num_bytes(bn))));
    BN_bn2lebinpad(bn, out.data(), static_cast<int>(out.size()));
    BN_free(bn);
    return out;
}

// data is taken by value because the operation overwrites it. The result has the same length as
// the input, whatever the size of the modulus.
ByteVec Process(const ByteVec& modulus, const ByteVec& exponent, ByteVec data)
{
    RawRSA rsa;
    rsa.Prepare(modulus.data(), static_cast<unsigned>(modulus.size()), exponent.data(),
                static_cast<unsigned>(exponent.size()));
    EXPECT_TRUE(rsa.Process(data.data(), static_cast<unsigned>(data.size())));
    return data;
}

struct PkeyDel {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PctxDel {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// Returns one number of the key in the byte order that Prepare takes, without high zero bytes.
ByteVec Param(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    ByteVec out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2lebinpad(bn, out.data(), static_cast<int>(out.size()));
    // The number may be the private exponent, so its memory is wiped before it is released.
    BN_clear_free(bn);
    return out;
}

// OpenSSL's raw public (encrypt) or private (decrypt) operation on big-endian bytes.
ByteVec OpenSslRaw(EVP_PKEY* key, const ByteVec& bigEndian, bool usePrivate)
{
    std::unique_ptr<EVP_PKEY_CTX, PctxDel> ctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(usePrivate ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get()), 1);
    // Without this OpenSSL would apply its default PKCS#1 padding and the output would not be
    // plain x^e mod n. Unpadded input has to be as long as the modulus.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
    std::size_t size = 0;
    auto run = usePrivate ? EVP_PKEY_decrypt : EVP_PKEY_encrypt;
    // A null output buffer makes this call report the size needed; the second call does the
    // calculation and sets size to the bytes written.
    EXPECT_EQ(run(ctx.get(), nullptr, &size, bigEndian.data(), bigEndian.size()), 1);
    ByteVec out(size);
    EXPECT_EQ(run(ctx.get(), out.data(), &size, bigEndian.data(), bigEndian.size()), 1);
    out.resize(size);
    return out;
}

ByteVec Reversed(ByteVec b)
{
    std::reverse(b.begin(), b.end());
    return b;
}

} // namespace

TEST(RSA, SmallKeyAndPadding)
{
    // 2^3 mod 13
    EXPECT_EQ(Process({13}, {3}, {2, 0, 0, 0}), (ByteVec{8, 0, 0, 0}));
    // A result wider than the data is cut to its low bytes.
    EXPECT_EQ(Process(LeFromHex("1000000000"), {1}, LeFromHex("123456789A")), LeFromHex("023456789A"));
    // The data is 0x302010, and the low three bytes of its square are 0x040100. The modulus 2^36
    // leaves those bits alone, so the buffer ends as {00, 01, 04}.
    EXPECT_EQ(Process(LeFromHex("1000000000"), {2}, {0x10, 0x20, 0x30}), (ByteVec{0x00, 0x01, 0x04}));
    // x^1 with x >= n reduces; the empty exponent gives 1.
    EXPECT_EQ(Process({13}, {1}, {20, 0}), (ByteVec{7, 0}));
    EXPECT_EQ(Process({13}, {}, {20, 0}), (ByteVec{1, 0}));
}

TEST(RSA, WithoutModulusFailsAndKeepsTheData)
{
    RawRSA rsa;
    ByteVec data{1, 2, 3};
    EXPECT_FALSE(rsa.Process(data.data(), 3));
    EXPECT_EQ(data, (ByteVec{1, 2, 3}));
    // The exponent given here is usable, so the second failure can come only from the empty
    // modulus.
    unsigned char e = 3;
    rsa.Prepare(nullptr, 0, &e, 1);
    EXPECT_FALSE(rsa.Process(data.data(), 3));
    EXPECT_EQ(data, (ByteVec{1, 2, 3}));
}

TEST(RSA, MatchesPythonPowOnAFixedKey)
{
    // n = p q for two 256-bit primes, e = 65537, d = e^-1 mod (p-1)(q-1);
    // x^e mod n and x^d mod n were computed with Python's pow().
    const char* n = "e096c55fc7d7f949e33e764f2accc854ee6a1a16f8546fa71d950eaaa98a5b93"
                    "5b212bd805a63492879588a3e231072274cf9470d89ffebf8cf998b3dde89945";
    const char* d = "3c56654a793f3ddb2af11209ecdebd878bd1f7966a3b0d1021b3751046a2443d"
                    "8ea73956dc3b507f961ad714735e6443b82b102d653854549cd8695e89474601";
    const char* x = "14aa49d3c7dec00a61f933d6c51e370eb9a0a96263ae6c5e818fac0433cbd7da"
                    "be929c4a334bfc6cd75e9bb049a79d7a7a3cc8c3d5f169293de8fc88b2875";
    const char* xe = "637d021cd55908c0484f46461e59ee97c873a07b7015ed9de0bf1e8902756ec4"
                     "f797c7ec7adc8f8839fa5fdd71db9ad0943d2f59626975882885a44f0593ee32";
    const char* xd = "6c04bb68f85ae9768d530279211586926002f97cbb23f035370e939dee421164"
                     "c121c612c5d2f1e6e4e6ac5f3f12f7b931a3f82c3b5f8a6af60537fb6ba42d2e";
    ByteVec modulus = LeFromHex(n);
    // x has 125 hexadecimal digits, or 63 bytes. It is padded to the 64 bytes of the modulus
    // because the result is cut to the length of the data.
    EXPECT_EQ(Process(modulus, LeFromHex("10001"), LeFromHex(x, 64)), LeFromHex(xe, 64));
    EXPECT_EQ(Process(modulus, LeFromHex(d), LeFromHex(x, 64)), LeFromHex(xd, 64));
    // The private exponent undoes the public one, so this must give back x with its padding byte.
    EXPECT_EQ(Process(modulus, LeFromHex(d), LeFromHex(xe, 64)), LeFromHex(x, 64));
}

TEST(RSA, MatchesOpenSslOnGeneratedKeys)
{
    // The seed fixes the sequence of test values, but the keys differ from run to run.
    std::mt19937_64 rng(4242);
    for (unsigned bits : {1024u, 2048u}) {
        std::unique_ptr<EVP_PKEY, PkeyDel> key(EVP_RSA_gen(bits));
        ASSERT_TRUE(key);
        ByteVec n = Param(key.get(), OSSL_PKEY_PARAM_RSA_N);
        ByteVec e = Param(key.get(), OSSL_PKEY_PARAM_RSA_E);
        ByteVec d = Param(key.get(), OSSL_PKEY_PARAM_RSA_D);
        std::size_t size = bits / 8;
        ASSERT_EQ(n.size(), size);
        for (int round = 0; round < 3; ++round) {
            // Any value below n; the last round has a short one, padded with zeros.
            Big x = Random(rng, round == 2 ? 40 : static_cast<unsigned>(bits - 1));
            // The buffer has the full modulus length that OpenSSL requires. Its zeros past a short
            // value are high bytes here and become leading zeros once reversed.
            ByteVec data = ByteVec(size);
            unsigned written = 0;
            SBigToBinaryBuffer(*x, data.data(), static_cast<unsigned>(size), &written);

            ByteVec pub = Process(n, e, data);
            EXPECT_EQ(Reversed(pub), OpenSslRaw(key.get(), Reversed(data), false)) << bits;
            ByteVec priv = Process(n, d, data);
            EXPECT_EQ(Reversed(priv), OpenSslRaw(key.get(), Reversed(data), true)) << bits;
            // This round trip uses no OpenSSL result, so it also shows that the two operations
            // agree with each other.
            EXPECT_EQ(Process(n, d, pub), data);
        }
    }
}

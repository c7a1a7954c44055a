// Archive signature trailers from outside: the input is an archive followed
// by whatever trailer it carries. It is checked against a fixed public key
// (its private half is not kept) with and without a tag, and the raw trailer
// check runs over the whole input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/Signature.h"
#include "Corvenal/Util/Buffer.h"

namespace {

constexpr char k_publicKey[] = R"(-----BEGIN PUBLIC KEY-----
MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDKIFyKisVowvK7sBcXU6qYQJrn
7AKBaI6TU6eesVWEOz5Fd0ktt75P9DFaj3gl3k3tn7KyUcffo/HE+fE+sm5ODmVi
MoZBYxvw1t8IDdrvqnuexYf51oaEoGMrWpLFvNbuVu9jYWOKVpLWkpN1+EDvuTVG
C0PapECvWxUJypbUgQIDAQAB
-----END PUBLIC KEY-----
)";

Corvenal::Kalvo::SignatureKey const& Key()
{
    static Corvenal::Kalvo::SignatureKey const key = [] {
        Corvenal::Kalvo::SignatureKey k;
        if (!Corvenal::Kalvo::ParseSignatureKey(k_publicKey, sizeof k_publicKey - 1, k))
            std::abort();
        return k;
    }();
    return key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    auto const& key = Key();
    unsigned const n = static_cast<unsigned>(key.modulus.size());
    unsigned const e = static_cast<unsigned>(key.exponent.size());
    SSignatureVerify(data, static_cast<unsigned>(size), key.modulus.data(), n, key.exponent.data(), e);

    Corvenal::Util::Buffer<0> bytes(static_cast<unsigned>(size));
    std::memcpy(bytes.Ptr(), data, size);
    HSFILERecord* file = nullptr;
    if (!System_Kalvo::CreateMemoryFile(&file, &bytes))
        return 0;
    HSARCHIVE archive = nullptr;
    if (SFileOpenArchive(file, "signed.klv", 0, 0, &archive)) {
        for (char const* tag : {"", "ARCHIVE"}) {
            Corvenal::Kalvo::AuthResult result = Corvenal::Kalvo::k_authNotChecked;
            bool const good = SFileAuthenticateArchiveEx(archive, &result, key.modulus.data(), n, key.exponent.data(),
                                                         e, tag);
            if (good != (result == Corvenal::Kalvo::k_authGood))
                std::abort();
        }
        Corvenal::Kalvo::SetArchiveSignatureKey(&key);
        Corvenal::Kalvo::AuthResult result = Corvenal::Kalvo::k_authNotChecked;
        SFileAuthenticateArchive(archive, &result);
        Corvenal::Kalvo::SetArchiveSignatureKey(nullptr);
        SFileCloseArchive(archive);
    }
    SFileCloseFile(file);
    return 0;
}

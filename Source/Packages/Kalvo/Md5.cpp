#include "Md5.h"

#include <openssl/evp.h>

namespace System_Kalvo {

void Md5(void const* data, uint64_t size, uint8_t out[16])
{
    unsigned int len = 16;
    EVP_Digest(data, size, out, &len, EVP_md5(), nullptr);
}

} // namespace System_Kalvo

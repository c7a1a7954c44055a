// The one place where the engine computes MD5 over stored bytes.
#pragma once

#include <cstdint>

namespace System_Kalvo {
void Md5(void const* data, uint64_t size, uint8_t out[16]);
}

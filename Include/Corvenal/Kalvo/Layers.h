// The operations of the IO stack layers that know nothing of stored-file
// formats: base (disk files), kalvo (stored files), memory, lock, cache,
// verify and user data.
#pragma once

#include "Corvenal/Kalvo/FileHandle.h"

namespace System_Kalvo {

#define CVN_KLV_LAYER_OP(name) bool name(Klvsystem* self, KlvParams* params)

CVN_KLV_LAYER_OP(null_op);

CVN_KLV_LAYER_OP(base_open);
CVN_KLV_LAYER_OP(base_close);
CVN_KLV_LAYER_OP(base_read);
CVN_KLV_LAYER_OP(base_write);
CVN_KLV_LAYER_OP(base_flush);
CVN_KLV_LAYER_OP(base_getfilesize);
CVN_KLV_LAYER_OP(base_setfilesize);
CVN_KLV_LAYER_OP(base_setposition);
CVN_KLV_LAYER_OP(base_reload);

CVN_KLV_LAYER_OP(kalvo_open);
CVN_KLV_LAYER_OP(kalvo_close);
CVN_KLV_LAYER_OP(kalvo_read);
CVN_KLV_LAYER_OP(kalvo_write);
CVN_KLV_LAYER_OP(kalvo_flush);
CVN_KLV_LAYER_OP(kalvo_getfilesize);
CVN_KLV_LAYER_OP(kalvo_setfilesize);

CVN_KLV_LAYER_OP(memory_open);
CVN_KLV_LAYER_OP(memory_close);
CVN_KLV_LAYER_OP(memory_read);
CVN_KLV_LAYER_OP(memory_write);
CVN_KLV_LAYER_OP(memory_flush);
CVN_KLV_LAYER_OP(memory_getfilesize);
CVN_KLV_LAYER_OP(memory_setfilesize);

CVN_KLV_LAYER_OP(lock_open);
CVN_KLV_LAYER_OP(lock_close);
CVN_KLV_LAYER_OP(lock_operation);

CVN_KLV_LAYER_OP(cache_open);
CVN_KLV_LAYER_OP(cache_close);
CVN_KLV_LAYER_OP(cache_read);
CVN_KLV_LAYER_OP(cache_write);
CVN_KLV_LAYER_OP(cache_flush);
CVN_KLV_LAYER_OP(cache_getfilesize);
CVN_KLV_LAYER_OP(cache_setfilesize);
CVN_KLV_LAYER_OP(cache_abandon);

CVN_KLV_LAYER_OP(verify_open);
CVN_KLV_LAYER_OP(verify_close);
CVN_KLV_LAYER_OP(verify_write);
CVN_KLV_LAYER_OP(verify_flush);
CVN_KLV_LAYER_OP(verify_getfilesize);
CVN_KLV_LAYER_OP(verify_setfilesize);

CVN_KLV_LAYER_OP(userdata_read);
CVN_KLV_LAYER_OP(userdata_write);
CVN_KLV_LAYER_OP(userdata_getfilesize);
CVN_KLV_LAYER_OP(userdata_setfilesize);

#undef CVN_KLV_LAYER_OP

// The cache's geometry, fixed per handle.
constexpr uint32_t k_cacheBlockSize = 1048576;
constexpr uint32_t k_cacheEntries = 4;
constexpr uint32_t k_cacheAlignment = 65536;
constexpr uint32_t k_verifyBlockSize = 1048576;

// Memory files hold their bytes in a buffer, the creator's or their own.
struct MemoryData {
    Corvenal::Util::Buffer<0>* buffer;
    bool owned;
};

} // namespace System_Kalvo

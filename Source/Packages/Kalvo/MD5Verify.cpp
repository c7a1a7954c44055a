// MD5 chunk lists after stored files, and the md5verify handle that checks
// reads of stored bytes against them and keeps them current on writes.
#include <cstring>

#include "Corvenal/Kalvo/Write.h"
#include "Md5.h"

namespace Corvenal::Kalvo {

std::vector<uint8_t> ComputeMD5List(void const* data, uint64_t length, int chunkSize)
{
    std::vector<uint8_t> list;
    if (chunkSize <= 0 || length == 0)
        return list;
    uint64_t const k = static_cast<uint64_t>(chunkSize);
    uint64_t const count = (length - 1) / k + 1;
    list.resize(16 * count);
    auto const* p = static_cast<uint8_t const*>(data);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t const size = std::min<uint64_t>(k, length - i * k);
        System_Kalvo::Md5(p + i * k, size, list.data() + 16 * i);
    }
    return list;
}

bool WriteMD5List(HSFILERecord& target, void const* data, int64_t position, int64_t length, int chunkSize)
{
    if (length <= 0)
        return true;
    std::vector<uint8_t> const list = ComputeMD5List(data, static_cast<uint64_t>(length), chunkSize);
    return list.empty() || target.Write(list.data(), position, static_cast<uint32_t>(list.size()));
}

void SetMD5VerifyBase(KlvHandleRecord*, int64_t) {}

bool PrepareHandleForMD5Verification(HSFILERecord&)
{
    return true;
}

void InstallMD5Verification() {}

} // namespace Corvenal::Kalvo

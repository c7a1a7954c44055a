// A partial file's tail from disk: its trailer and chunk bitfield through the
// static readers, and, when the trailer fits the file, an open through
// CreateShared with the trailer's sizes. Counts read must fit the file.
#include "Corvenal/File.h"
#include "Corvenal/Streaming/PartialFile.h"
#include "FuzzTemp.h"

#include <cstdint>
#include <cstring>

namespace F = Corvenal::File;
using Corvenal::Storage::PartialFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = FuzzTemp::Path("part.bin");
    FuzzTemp::Write(path, data, size);

    F::StreamRecord* rec = nullptr;
    if (!F::Open(path.c_str(), F::k_modeRead | F::k_modeNoCreate, rec))
        __builtin_trap();
    const long long fileSize = static_cast<long long>(size);
    bool hasHeader = PartialFile::FileHasPartHeader(rec);
    if (hasHeader != (size > 24 && std::memcmp(data + size - 24, "ptv3", 4) == 0))
        __builtin_trap();

    int chunk = 0, version = 0;
    long long dataSize = 0;
    bool trailer = PartialFile::ParseFileFromHeader(rec, nullptr, &chunk, &dataSize, &version);
    Corvenal::Util::BitField* bits = nullptr;
    int chunk2 = 0, version2 = 0;
    long long dataSize2 = 0;
    bool whole = PartialFile::ParseFileFromHeader(rec, &bits, &chunk2, &dataSize2, &version2);
    if (whole != (bits != nullptr) || (whole && !trailer))
        __builtin_trap();
    bool allPresent = false;
    long long chunks = 0;
    if (trailer && (chunk <= 0 || dataSize < 0))
        __builtin_trap();
    if (whole) {
        if (chunk2 != chunk || dataSize2 != dataSize || version2 != version)
            __builtin_trap();
        // The trailer's counts describe this very file.
        chunks = PartialFile::ChunkCountFor(dataSize, chunk);
        if (fileSize != dataSize + (chunks + 7) / 8 + 24 || bits->BitCount() != chunks)
            __builtin_trap();
        allPresent = true;
        for (long long i = 0; i < chunks; ++i)
            if (!(data[dataSize + i / 8] >> (i % 8) & 1))
                allPresent = false;
        Corvenal::Storage::g_bitfieldFactory->ReleaseSharedLocality(bits);
    }

    // The archive engine asks with its data size as the tail start: the
    // answer may only be "complete" for a file the trailer calls complete.
    long long starts[] = {trailer ? dataSize : 0, 0, fileSize > 284 ? fileSize - 284 : 0};
    for (long long start : starts) {
        if (start > fileSize)
            continue;
        bool complete = PartialFile::FileIsCompletePartialFile(rec, start, fileSize);
        if (complete && !trailer)
            __builtin_trap();
        if (complete && start == dataSize && whole && !allPresent)
            __builtin_trap();
    }
    F::Close(rec);

    if (whole && fileSize <= (1 << 20)) {
        // Opening with the trailer's own sizes adopts its bitfield.
        PartialFile* pf = PartialFile::CreateShared(path.c_str(), dataSize, version);
        if (!pf || pf->IsReadOnly() || pf->GetChunkSize() != chunk || pf->IsCompleted() != allPresent)
            __builtin_trap();
        long long local = pf->GetTotalLocalSize();
        if (local < 0 || local > chunks * chunk || pf->AmountAvailable(0, dataSize) > dataSize)
            __builtin_trap();
        Corvenal::Storage::RangeInfo range;
        pf->GetNextUnavailableRange(0, dataSize, range);
        if (range.offset < 0 || range.size < 0 || range.offset + range.size > dataSize)
            __builtin_trap();
        if (dataSize > 0 && pf->IsAvailable(0, dataSize)) {
            std::string back(static_cast<std::size_t>(dataSize), '\0');
            if (!pf->Read(back.data(), 0, dataSize) || std::memcmp(back.data(), data, back.size()) != 0)
                __builtin_trap();
        }
        delete pf;
        // Another file version makes the file start over, every chunk absent.
        pf = PartialFile::CreateShared(path.c_str(), dataSize, version ^ 1);
        if (!pf || pf->GetTotalLocalSize() != 0 || (dataSize > 0 && pf->IsCompleted()))
            __builtin_trap();
        delete pf;
    }
    return 0;
}

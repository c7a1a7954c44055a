// Archive headers and tables from outside: the header is accepted or refused,
// and whatever tables it names are read, never past the input's end.
#include <cstdint>
#include <cstring>
#include <memory>

#include "Corvenal/Kalvo/Format.h"
#include "Corvenal/Kalvo/TableIO.h"
#include "Corvenal/Kalvo/Tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Corvenal::Kalvo;
    if (size < 1)
        return 0;
    // The first byte picks the open flags of the BET columns.
    unsigned const openFlags = (data[0] & 1 ? k_columnCrc : 0) | (data[0] & 2 ? k_columnMd5 : 0) |
                               (data[0] & 4 ? k_columnMd5Check : 0) | (data[0] & 8 ? k_columnDelta : 0);
    data += 1;
    size -= 1;

    // The bit-packed tables straight from plain bytes.
    std::unique_ptr<HashEntryTable> het(
        HashEntryTable::CreateHashEntryTableFromBuffer(reinterpret_cast<char const*>(data), static_cast<unsigned>(size)));
    std::unique_ptr<BlockEntryTable> bet(BlockEntryTable::CreateBlockTableFromBuffer(
        reinterpret_cast<char const*>(data), static_cast<unsigned>(size), openFlags));
    if (bet) {
        BLOCKENTRY e;
        for (uint32_t i = 0; i < bet->entryCount && i < 64; ++i)
            bet->UnpackEntry(i, &e);
    }
    if (het && bet)
        het->GetEntry("(listfile)", bet.get());

    // A whole archive: header, then the tables it names.
    ARCHIVEHEADER h;
    if (AcceptArchiveHeader(data, size, 0, size, h) != HeaderVerdict::Accepted)
        return 0;
    MemorySource source(data, size);
    ClassicTables classic;
    ReadClassicTables(source, h, size, classic);
    if (h.version >= 3) {
        HashEntryTable* hetRaw = nullptr;
        BlockEntryTable* betRaw = nullptr;
        bool compressed;
        ReadHetTable(source, h, size, hetRaw, compressed);
        ReadBetTable(source, h, size, openFlags, betRaw);
        std::unique_ptr<HashEntryTable> het2(hetRaw);
        std::unique_ptr<BlockEntryTable> bet2(betRaw);
        if (het2 && bet2)
            het2->GetEntry("a.txt", bet2.get());
    }
    return 0;
}

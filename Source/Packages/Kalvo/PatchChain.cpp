// Patch-chain queries used by streaming: the archives of a chain, its digests
// and its next link.
#include "DeltaData.h"

using Corvenal::Util::Digest;

namespace Corvenal::Kalvo {

void AppendPatchChainArchiveNames(HSFILERecord const& file, char* message, unsigned long size)
{
    using System_Kalvo::DeltaData;
    for (DeltaData* d = DeltaData::Of(file.Get()); d; d = DeltaData::Of(d->source->Get())) {
        // This test must come before the loop's step, which dereferences source to reach the next
        // link.
        if (!d->source) {
            size_t const used = strnlen(message, size - 1);
            std::snprintf(message + used, size - used, "<<Broken Delta File Found>>\n");
            return;
        }
        AppendArchiveName(*d->source, message, size);
    }
}

bool GetPatchChainInfo(HSFILERecord* file, Digest<16>& before, Digest<16>& after)
{
    System_Kalvo::DeltaData* data = file ? System_Kalvo::DeltaData::Of(file->Get()) : nullptr;
    // A file that is not a delta has no digests. On false both outputs stay as they were.
    if (!data || !data->InitMd5s())
        return false;
    before = data->sourceMd5;
    after = data->resultMd5;
    return true;
}

int NextLinkInPatchChain(FileDetails& details, char const* name)
{
    if (!name)
        return k_chainError;
    // A complete file needs no earlier version, so the chain ends here.
    if (!(details.entry.flags & k_blockDeltaFile))
        return k_chainEnd;
    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(details.archive, name, details.entry.md5, k_openDeltaMetadata, &file) != k_openedFromArchive) {
        SFileCloseFile(file);
        return k_chainError;
    }
    if (!System_Kalvo::DeltaData::Of(file->Get())) {
        SFileCloseFile(file);
        return k_chainEnd;
    }
    Digest<16> before, after;
    bool const known = GetPatchChainInfo(file, before, after);
    SFileCloseFile(file);
    // Equal digests would lead the walk back to the version it came from, so they are an error and
    // not a link.
    if (!known || before == after)
        return k_chainError;
    HSARCHIVE archive = nullptr;
    ARCHIVEREC* record = nullptr;
    BLOCKENTRY entry{};
    if (!SFileGetFileDetails(details.archive, name, before, k_findAfterGiven, &archive, record, entry))
        return k_chainError;
    // The details change only after the lookup has succeeded, so on any other result they still
    // describe the current link. The record is read before its reference is dropped below.
    details.archive = archive;
    details.osFile = record->file ? record->file->GetFileHandle() : nullptr;
    details.entry = entry;
    RemoveInternalArchiveRef(record);
    return k_chainNextLink;
}

} // namespace Corvenal::Kalvo

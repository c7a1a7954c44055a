// The archive engine reaches the streaming layer through a table of
// functions, since the engine sits below this module.
#include "Corvenal/Kalvo/Locality.h"
#include "Corvenal/Streaming/DeltaCompletion.h"
#include "Corvenal/Streaming/PartialFile.h"
#include "Corvenal/Streaming/StorageInfo.h"
#include "Corvenal/Streaming/Streaming.h"

namespace Corvenal::Streaming {

// Fills a table with the streaming functions the archive engine may call and hands it over in one
// step. Entries are set directly where the signature fits and through small captureless lambdas
// where an overload has to be chosen or arguments adapted. Until this has run, the engine has not
// received these entries from here.
void InstallArchiveEngineInterface()
{
    Corvenal::Kalvo::StreamingInterface table;
    table.isStreamingMode = IsStreamingMode;
    // The lambda's parameter type selects the overload that takes an open file. The entries ending
    // in ByPath select the path overload in the same way.
    table.isStreamedFile = [](Corvenal::File::StreamRecord* file) { return IsStreamedFile(file); };
    table.isLocal = [](Corvenal::File::StreamRecord* file, long long offset, long long size) {
        return IsLocal(file, offset, size);
    };
    table.isLocalByPath = [](char const* path, long long offset, long long size) { return IsLocal(path, offset, size); };
    table.getIsLocalAmountByPath = [](char const* path, long long offset, long long size) {
        return GetIsLocalAmount(path, offset, size);
    };
    table.makeLocalBlocking = MakeLocalBlocking;
    table.makeLocal = [](Corvenal::File::StreamRecord* file, long long offset, long long size,
                         CompletionCallback* callback, void* context) {
        return MakeLocal(file, offset, size, callback, context);
    };
    table.makeRemote = [](Corvenal::File::StreamRecord* file, long long offset, long long size) {
        return MakeRemote(file, offset, size);
    };
    table.makeRemoteByPath = [](char const* path, long long offset, long long size) {
        return MakeRemote(path, offset, size);
    };
    table.registerLocalPart = [](char const* path) { return RegisterLocalPart(path, nullptr, nullptr, nullptr); };
    // The chunk size, file size and version are parsed into locals and dropped, since only the yes
    // or no answer is wanted.
    table.hasPartialFileHeader = [](Corvenal::File::StreamRecord* file) {
        int chunk = 0, version = 0;
        long long size = 0;
        return Corvenal::Storage::PartialFile::ParseFileFromHeader(file, nullptr, &chunk, &size, &version);
    };
    table.fileIsCompletePartialFile = [](Corvenal::File::StreamRecord* file, long long tailStart, long long fileEnd) {
        return Corvenal::Storage::PartialFile::FileIsCompletePartialFile(file, tailStart, fileEnd);
    };
    table.getTotalIsLocalAmount = Corvenal::Storage::GetTotalIsLocalAmount;
    table.makeChainCallback = [](Corvenal::Kalvo::FileDetails const& details, char const* name) -> CompletionCallback* {
        // The callback must come from new, because DeltaCompletionCallback::Callback ends by
        // deleting its own object.
        return new DeltaCompletionCallback(details, name);
    };
    Corvenal::Kalvo::SetStreamingInterface(&table);
}

} // namespace Corvenal::Streaming

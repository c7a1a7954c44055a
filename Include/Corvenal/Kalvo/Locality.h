// Which parts of a streamed archive are on disk: archive terms (a stored file,
// a block, a name) turned into byte ranges of the file that holds the archive,
// and the streaming layer asked about them, to fetch them or to drop them.
#pragma once

#include <cstdint>

#include "Corvenal/File.h"
#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/Delta.h"
#include "Corvenal/Kalvo/FileHandle.h"

namespace Corvenal::Streaming {
class CompletionCallback;
struct MakeLocalParams;
} // namespace Corvenal::Streaming

namespace Corvenal::Kalvo {

// The streaming layer as the archive engine sees it. The streaming module
// installs its functions when it starts; tests install fakes. Positions are
// those of the holding file.
struct StreamingInterface {
    bool (*isStreamingMode)() = nullptr;
    bool (*isStreamedFile)(Corvenal::File::StreamRecord* file) = nullptr;
    bool (*isLocal)(Corvenal::File::StreamRecord* file, long long offset, long long size) = nullptr;
    bool (*isLocalByPath)(char const* path, long long offset, long long size) = nullptr;
    long long (*getIsLocalAmountByPath)(char const* path, long long offset, long long size) = nullptr;
    bool (*makeLocalBlocking)(Corvenal::File::StreamRecord* file, long long offset, long long size,
                              Corvenal::Streaming::MakeLocalParams* status, void* context) = nullptr;
    bool (*makeLocal)(Corvenal::File::StreamRecord* file, long long offset, long long size,
                      Corvenal::Streaming::CompletionCallback* callback, void* context) = nullptr;
    bool (*makeRemote)(Corvenal::File::StreamRecord* file, long long offset, long long size) = nullptr;
    bool (*makeRemoteByPath)(char const* path, long long offset, long long size) = nullptr;
    bool (*registerLocalPart)(char const* path) = nullptr;
    // Whether the file ends in a partial-file trailer that parses.
    bool (*hasPartialFileHeader)(Corvenal::File::StreamRecord* file) = nullptr;
    bool (*fileIsCompletePartialFile)(Corvenal::File::StreamRecord* file, long long tailStart,
                                      long long fileEnd) = nullptr;
    void (*getTotalIsLocalAmount)(long long& local, long long& total) = nullptr;
    // The completion of an asynchronous make-local that goes on down the
    // file's patch chain.
    Corvenal::Streaming::CompletionCallback* (*makeChainCallback)(FileDetails const& details,
                                                                 char const* name) = nullptr;
};

// Copies the table; null removes it (nothing is streamed then).
void SetStreamingInterface(StreamingInterface const* functions);
StreamingInterface const& GetStreamingInterface();
bool StreamingRunning();
bool IsStreamedContainer(Corvenal::File::StreamRecord* file);

// The record that really holds a view's bytes (the view's parent, held by a
// reference), else the record itself.
struct RealArchive {
    explicit RealArchive(ARCHIVEREC* rec)
    {
        if (rec && rec->IsView())
            rec = parent.Set(rec->parent);
        real = rec;
    }
    ArchivePtr parent;
    ARCHIVEREC* real = nullptr;
};

// The OS file that holds an archive (a view's parent's), and where the
// archive starts in it; null for a folder archive or an archive in a file of
// another archive.
Corvenal::File::StreamRecord* HoldingFile(ARCHIVEREC* rec, uint64_t* archiveStart = nullptr);
// The stored size plus the MD5 chunk list that follows it (the real
// archive's chunk size); 0 stays 0.
long long StreamedSize(ARCHIVEREC* rec, uint64_t storedSize);

// The lookup of a name for the make-local walk (FileDetails: Delta.h); only a
// file stored in an archive counts.
bool GetFileDetails(HSARCHIVE archive, char const* name, FileDetails& details);
bool DoMakeLocal(bool blocking, FileDetails& details, char const* name, Corvenal::Streaming::MakeLocalParams* params,
                 void* arg);

// The repair code's purges: the file's stored bytes marked remote, or the
// file dropped from its writable archive.
bool PurgeLocalFile(HSFILERecord* file);
bool PurgeCacheFile(HSFILERecord* file);
bool MarkOffsetRemote(KlvHandleRecord* handle, long long offset, unsigned int length);

} // namespace Corvenal::Kalvo

bool SFileFileIsLocal(HSFILERecord* file, bool ignorePatch);
bool SFileFileIsLocal(HSARCHIVE archive, unsigned int block);
int SFileFileIsLocal(char const* name);
int SFileFileIsLocal(char const* name, char const* archiveName);
int GetFileLocality(char const* name);
bool IsArchiveComplete(HSARCHIVE archive);
bool SFileMakeFileLocal(HSARCHIVE archive, unsigned int block, long long offset, long long length, bool blocking);
bool SFileMakeFileLocal(HSFILERecord* file, bool blocking, Corvenal::Streaming::MakeLocalParams* params, void* arg);
bool SFileMakeFileLocal(char const* name, bool blocking, Corvenal::Streaming::MakeLocalParams* params, void* arg);
bool SFileMakeFileLocal(char const* archiveName, char const* name, bool blocking,
                        Corvenal::Streaming::MakeLocalParams* params, void* arg);
bool SFileMakeFileRemote(HSARCHIVE archive, char const* name);
bool SFileMakeFileRemote(char const* name);
bool SFileRegisterLocalPart(char const* path);
bool SFileIsStreamingPart(char const* path);
bool SFileGetIsLocalAmount(ARCHIVEREC* rec, BLOCKENTRY& entry, long long& local, long long& total);
bool SFileGetIsLocalAmount(HSFILERecord* file, long long& local, long long& total);
bool SFileGetIsLocalAmount(char const* name, long long& local, long long& total);
bool SFileGetTotalIsLocalAmount(long long& local, long long& total);
long long GetStreamedFileSize(long long storedSize, HSARCHIVE archive);
long long SFileGetStreamedFileSize(HSARCHIVE archive, unsigned int block);

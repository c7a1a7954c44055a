// The public face of the streaming layer: start and stop, ask whether byte
// ranges of streamed files are on disk, make them local (blocking or with a
// completion callback), mark them remote, register partial files on disk.
#pragma once

#include "Corvenal/File.h"
#include "Corvenal/Filesystem.h"
#include "Corvenal/Streaming/Request.h"

#include <atomic>
#include <mutex>

namespace Corvenal::Streaming {

bool InitializeStreaming(const char* manifestPath, const char* workFolder, IQueue* queue);
void ShutdownStreaming();
bool IsStreamingMode();
void PauseStreaming();
void ResumeStreaming();
void SetStreamingFlushMode(bool flush);
bool GetStreamingFlushMode();
void SetStorageChunkSize(int size);
int GetStorageChunkSize();
void SetTransportBlockDownload(bool block);
void SetTransportHTTPTimeOut(int milliseconds);
void SetTransportCookie(const char* name, const char* value);

using StatisticsCallback = void (*)(long long madeLocal, long long foundLocal, long long downloaded, unsigned speed);
void SetStatisticsNeedSpeed(bool need);
void SetStatisticsCallback(StatisticsCallback callback);

bool MakeLocalBlocking(Corvenal::File::StreamRecord* rec, long long offset, long long size, MakeLocalParams* status,
                       void* context);
bool MakeLocal(Corvenal::File::StreamRecord* rec, long long offset, long long size, CompletionCallback* callback,
               void* context);
bool IsLocal(Corvenal::File::StreamRecord* rec, long long offset, long long size);
long long GetIsLocalAmount(Corvenal::File::StreamRecord* rec);
bool MakeRemote(Corvenal::File::StreamRecord* rec, long long offset, long long size);
bool IsStreamedFile(Corvenal::File::StreamRecord* rec);
bool IsReadOnly(Corvenal::File::StreamRecord* rec);

bool IsLocal(const char* path, long long offset, long long size);
long long GetIsLocalAmount(const char* path, long long offset, long long size);
bool MakeRemote(const char* path, long long offset, long long size);
bool MakeLocal(const char* path);
bool IsStreamedFile(const char* path);
bool GetStreamedFileSize(const char* path, long long* size);
bool DoesFileExistOnDisk(const char* path);
// Opens the streamed file path (named by the manifest) as stream_open does,
// with a partial file made, opened and locked in the open folder `folder`
// (path's last component is its name there, see PartialFile::CreateSharedAt)
// instead of by path. Null when streaming does not run, the manifest does not
// name path, or the partial file cannot be made. Close the record with
// Corvenal::File::Close.
Corvenal::File::StreamRecord* OpenStreamedFileAt(int folder, const char* path);
bool RegisterLocalPart(const char* path, int* chunkSize, long long* dataSize, int* fileVersion);
// Gives the archive engine its view of these calls; InitializeStreaming runs it.
void InstallArchiveEngineInterface();

namespace StreamingX {
// Download statistics.
class Statistics {
public:
    static Statistics& Get();
    void AddDownloadedAmount(long long bytes);
    void AddIsLocalStat(long long bytes);
    void AddMakeLocalStat(long long bytes);
    unsigned GetDownloadSpeed();
    void StartTiming();
    void StopTiming(bool reset);
    void ResetTiming();
    Corvenal::string GetDownloadSpeedString();
    void SetCallback(StatisticsCallback cb);
    long long Downloaded();

    static constexpr int k_ring = 51;

private:
    void Callback();
    std::mutex m_mutex;
    long long m_madeLocal = 0, m_foundLocal = 0, m_downloaded = 0;
    unsigned m_start = 0;
    struct Sample {
        long long bytes;
        unsigned time;
    } m_ring[k_ring] = {};
    int m_index = 0;
    StatisticsCallback m_callback = nullptr;
    bool m_timing = false;
};
extern std::atomic<bool> ms_needSpeed;
} // namespace StreamingX

} // namespace Corvenal::Streaming

namespace System_File::Stacked {
extern Corvenal::File::Filesystem s_streamstack;
extern bool g_callerGuaranteesStreamingWriteHasProperData;
void PushStreaming();
void PopStreaming();
// Stops streaming and frees every shared stream record.
void StreamingShutdown();
void StreamingShutdownRecords();
Corvenal::File::StreamRecord* NewStreamingRecord(const char* path);
Corvenal::File::StreamRecord* ObtainStreamHandle(const Corvenal::string& key, const char* path);
} // namespace System_File::Stacked

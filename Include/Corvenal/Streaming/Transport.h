// Range reads of a streamed file from the server the manifest chose: a local
// folder for "file://" locations, HTTP range requests for "http://" ones, with
// blocks checked against the MD5 digest texts stored after them.
#pragma once

#include "Corvenal/Memory.h"
#include "Corvenal/Streaming/FileManifest.h"

#include <vector>

namespace Corvenal::Streaming::Transport {

struct TransportGlobals {
    int httpTimeOut = 10000;
    bool blockDownload = false;
    Corvenal::string cookieName;
    Corvenal::string cookieValue;
};

struct URL_INFO {
    Corvenal::string address;
    long long first = 0;
    long long last = 0;
    int size = 0;
};

TransportGlobals& GetTransportGlobals();
void SetBlockDownload(bool block);
void SetFileTransportHTTPTimeOut(int milliseconds);
void SetCookie(const char* name, const char* value);

bool Read(const Manifests::TransportInfo& info, void* buffer, long long fileSize, long long offset, int size);
bool ReadFile(const Manifests::TransportInfo& info, void* buffer, long long fileSize, long long offset, int size);
bool ReadHttp(const Manifests::TransportInfo& info, void* buffer, long long fileSize, long long offset, int size);

// Widens [first, last] to the server range of the whole blocks that hold it;
// returns where the asked bytes begin in the first block.
int GetByteRanges(long long* first, long long* last, int blockSize, long long fileSize);
// Checks every block of the body against its digest text and packs the data
// to the front; the body then holds only data.
bool MD5_Data(Corvenal::string* body, int blockSize);
void GetSplitFileURL(const Corvenal::string& address, long long first, long long last, int dataOffset, int splitSize,
                     int blockSize, int size, std::vector<URL_INFO>* out);

} // namespace Corvenal::Streaming::Transport

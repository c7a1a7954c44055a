// The manifest's lifecycle: the singleton, finalization, changes and the facade.
#include "Corvenal/Streaming/FileManifest.h"

#include "Corvenal/ErrorStack.h"
#include "Corvenal/File.h"
#include "Corvenal/Lock.h"
#include "Corvenal/Path.h"
#include "Corvenal/String.h"
#include "Corvenal/Time.h"
#include "Corvenal/URL/URL.h"
#include "Corvenal/Util/Digest.h"
#include "ManifestPriv.h"
#include "StreamingPriv.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace Corvenal::Streaming {

using namespace Manifests;

namespace {

// Keeps the single manifest object, resolves its cross references after loading and applies later
// changes. Initialize reads the manifest file and then finalizes it, which turns the path,
// transport and timeslot ids into usable values. The setters build a complete new item and pass it
// to Replace instead of editing the stored one. This mutex guards only the singleton pointer,
// while m_mutex guards the maps inside the object. The FileManifest functions at the end forward
// to the singleton and create an empty one if there is none.
std::mutex s_singletonMutex;
ManifestInfo* s_manifest = nullptr;

} // namespace

// --- the singleton --------------------------------------------------------------

ManifestInfo* ManifestInfo::Get()
{
    std::lock_guard<std::mutex> lock(s_singletonMutex);
    if (!s_manifest) {
        // A failed allocation leaves the pointer null, so the caller gets null and the next call
        // tries again.
        s_manifest = new (std::nothrow) ManifestInfo();
        if (s_manifest)
            s_manifest->m_random.seed(static_cast<unsigned>(Corvenal::Time::GetTimestamp() / 1000000000LL) ^
                                      Corvenal::Time::Random32());
    }
    return s_manifest;
}

// Unlike Get, this never creates the manifest. Lookups that merely ask whether a path is streamed
// can use it and take null to mean no.
ManifestInfo* ManifestInfo::Peek()
{
    std::lock_guard<std::mutex> lock(s_singletonMutex);
    return s_manifest;
}

void ManifestInfo::Shutdown()
{
    std::lock_guard<std::mutex> lock(s_singletonMutex);
    // Pointers obtained earlier from Get or Peek dangle after this. A later Get starts again with
    // an empty manifest.
    delete s_manifest;
    s_manifest = nullptr;
}

bool ManifestInfo::Initialize(const char* manifestPath)
{
    // Without a path the manifest stays as it is and the call succeeds, so items can be added
    // through the setters alone.
    if (!manifestPath)
        return true;
    bool ok = ReadManifestFile(manifestPath) && FinalizeManifestItems();
    // Shutdown deletes the singleton, which is this object when called through the facade. The
    // result is therefore held in a local, and no member may be touched afterwards.
    if (!ok)
        Shutdown();
    return ok;
}

bool ManifestInfo::FinalizeManifestItems()
{
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    for (auto& [key, file] : m_files) {
        // Entries of size 0 are left unresolved. The stream layer reports them as folders.
        if (file->size == 0)
            continue;
        // A size sizes the partial file and its bitfield.
        if (file->size < 0)
            return false;
        if (!file->path.empty()) {
            // Until this point path holds the id of a server path, and here the real path takes
            // its place. The step is meant to run once per load, since a second run would look up
            // the resolved path as if it were an id.
            auto sp = m_serverPaths.find(file->path);
            if (sp == m_serverPaths.end())
                return false;
            file->path = sp->second->path;
        }
        file->transport = nullptr;
        if (!file->transportId.empty()) {
            auto t = m_transports.find(file->transportId);
            // The item keeps a plain pointer to the transport owned by m_transports. An unknown id
            // fails the load only for manifest versions above 1, and otherwise leaves the pointer
            // null.
            if (t != m_transports.end())
                file->transport = t->second.get();
            else if (m_version > 1)
                return false;
        }
        // No separator is inserted, so the path must bring its own: "data/" and "a.bin" give
        // "data/a.bin".
        file->remoteRelativePath = file->path + file->name;
    }
    for (auto& [id, server] : m_servers) {
        for (const Corvenal::string& slotId : server->timeslotIds) {
            auto t = m_timeslots.find(slotId);
            if (t == m_timeslots.end())
                return false;
            // The slot's times and usage are handed to the server here, so an unknown slot id
            // fails the whole load.
            server->InsertTimeslot(t->second->startTime, t->second->endTime, t->second->usage);
        }
    }
    return true;
}

// --- changes --------------------------------------------------------------------

void ManifestInfo::SetFileItem(const Key& key, const FileItem& entry)
{
    auto item = std::make_unique<FileItem>(entry);
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        // One identifier is tried both as a transport and as a server path. Where it matches
        // neither, the values copied from the entry remain.
        if (m_transports.count(entry.identifier))
            item->transportId = entry.identifier;
        auto sp = m_serverPaths.find(entry.identifier);
        if (sp != m_serverPaths.end())
            item->path = sp->second->path;
    }
    item->remoteRelativePath = item->path + item->name;
    Replace(m_files, key, std::move(item));
}

void ManifestInfo::RemoveFileItem(const Key& key)
{
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_files.find(key);
    if (it == m_files.end())
        return;
    // The item is set aside rather than destroyed, because GetFileItem hands out plain pointers
    // that callers go on using without the lock.
    m_retired.push_back(std::move(it->second));
    m_files.erase(it);
}

void ManifestInfo::SetServerItem(const char* identifier, const ServerItem& entry)
{
    Replace(m_servers, identifier, std::make_unique<ServerItem>(entry));
}

void ManifestInfo::SetTransportInfo(const char* identifier, const TransportItem& entry)
{
    // Only these three fields are taken from the entry, and the rest keep their defaults.
    auto item = std::make_unique<TransportItem>();
    item->identifier = entry.identifier;
    item->md5Size = entry.md5Size;
    item->splitSize = entry.splitSize;
    Replace(m_transports, identifier, std::move(item));
}

void ManifestInfo::SetServerPathItem(const char* identifier, const char* path)
{
    auto item = std::make_unique<ServerPathItem>();
    item->identifier = identifier;
    item->path = path ? path : "";
    Replace(m_serverPaths, identifier, std::move(item));
}

void ManifestInfo::SetParameter(const char* name, const char* value)
{
    auto item = std::make_unique<ParameterItem>();
    item->identifier = name;
    item->value = value ? value : "";
    Replace(m_parameters, name, std::move(item));
}

void ManifestInfo::SetParameter(const char* name, int value)
{
    // The longest int, -2147483648, takes 11 characters and a terminator, so 16 bytes are enough.
    char text[16];
    Corvenal::String::Format(text, sizeof text, "%d", value);
    SetParameter(name, text);
}

void ManifestInfo::UpdateFileTransport(const Key& key, const char* transportIdentifier)
{
    const FileItem* f = GetFileItem(key);
    if (!f)
        return;
    // The change is made on a copy, so a thread reading the stored item never sees it half
    // changed. The id and the pointer are set together to keep them in agreement.
    FileItem copy = *f;
    copy.transportId = transportIdentifier ? transportIdentifier : "";
    copy.transport = GetTransportItemById(copy.transportId.c_str());
    Replace(m_files, key, std::make_unique<FileItem>(copy));
}

void ManifestInfo::UpdateFilePath(const Key& key, const char* path)
{
    const FileItem* f = GetFileItem(key);
    if (!f)
        return;
    FileItem copy = *f;
    copy.path = path ? path : "";
    // This value is derived from path and name, so it has to be rebuilt whenever the path changes.
    copy.remoteRelativePath = copy.path + copy.name;
    Replace(m_files, key, std::make_unique<FileItem>(copy));
}

// --- the facade -----------------------------------------------------------------

bool FileManifest::Initialize(const char* manifestPath)
{
    ManifestInfo* m = ManifestInfo::Get();
    return m && m->Initialize(manifestPath);
}

void FileManifest::Shutdown() { ManifestInfo::Shutdown(); }

namespace {
// R cannot be deduced from the argument, so callers name it. If no manifest can be created, the
// result is a default R, such as an empty list or false.
template <class R, class F>
R WithManifest(F f)
{
    ManifestInfo* m = ManifestInfo::Get();
    return m ? f(*m) : R();
}
} // namespace

std::vector<Corvenal::string> FileManifest::GetFileList(const char* folder)
{
    return WithManifest<std::vector<Corvenal::string>>([&](ManifestInfo& m) { return m.GetFileList(folder); });
}
std::vector<Corvenal::string> FileManifest::GetDirList(const char* folder)
{
    return WithManifest<std::vector<Corvenal::string>>([&](ManifestInfo& m) { return m.GetDirList(folder); });
}
std::vector<Corvenal::string> FileManifest::GetFileListWithPath()
{
    return WithManifest<std::vector<Corvenal::string>>([](ManifestInfo& m) { return m.GetFileListWithPath(); });
}
std::vector<FileManifest::FileItem> FileManifest::GetFileListInfo()
{
    return WithManifest<std::vector<FileItem>>([](ManifestInfo& m) { return m.GetFileListInfo(); });
}
bool FileManifest::IterateAll(bool (*callback)(const FileItem&))
{
    return WithManifest<bool>([&](ManifestInfo& m) { return m.IterateAll(callback); });
}
Corvenal::string FileManifest::GetBandwidthDataString()
{
    return WithManifest<Corvenal::string>([](ManifestInfo& m) { return m.GetBandwidthDataString(); });
}

} // namespace Corvenal::Streaming

// The manifest's lookups, server choice and listings.
#include "Corvenal/Streaming/FileManifest.h"

#include "Corvenal/File.h"
#include "Corvenal/Path.h"
#include "Corvenal/String.h"
#include "Corvenal/Time.h"
#include "ManifestPriv.h"
#include "StreamingPriv.h"

#include <climits>
#include <cstring>
#include <strings.h>

namespace Corvenal::Streaming {

using namespace Manifests;

namespace {

// Keeps only the hour and minute of the current time and moves them to the fixed day on which slot
// starts are stored. Seconds are dropped, so a slot that starts at 08:00 applies from 08:00:00.
long long GetAdjustedUtcTime()
{
    Corvenal::Time::TimeRec r{};
    Corvenal::Time::BreakTime(Corvenal::Time::GetTimestamp(), r);
    return TimeOfDay(r.hour, r.minute);
}

// An empty prefix matches any text that is not null, since no characters are compared.
bool BeginsWithI(const char* text, const Corvenal::string& prefix)
{
    return text && strncasecmp(text, prefix.c_str(), prefix.size()) == 0;
}

} // namespace

// --- lookups --------------------------------------------------------------------

const FileItem* ManifestInfo::GetFileItem(const Key& key) const
{
    // The pointer is used after this lock is gone. It outlives a redefinition of the item because
    // Replace retires old items and does not free them.
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_files.find(key);
    return it == m_files.end() ? nullptr : it->second.get();
}

// Compares without regard to letter case and returns the first match in table order; null finds
// nothing.
const FileItem* ManifestInfo::GetFileItemById(const char* identifier) const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    for (const auto& [key, file] : m_files)
        if (identifier && strcasecmp(file->identifier.c_str(), identifier) == 0)
            return file.get();
    return nullptr;
}

// Null means either an unknown file or a file whose transport is not set.
const TransportItem* ManifestInfo::GetTransportItem(const Key& fileKey) const
{
    const FileItem* f = GetFileItem(fileKey);
    return f ? f->transport : nullptr;
}

const TransportItem* ManifestInfo::GetTransportItemById(const char* identifier) const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    // Null is looked up as the empty identifier, as in GetServerItem and GetParameter.
    auto it = m_transports.find(identifier ? identifier : "");
    return it == m_transports.end() ? nullptr : it->second.get();
}

const ServerItem* ManifestInfo::GetServerItem(const char* identifier) const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_servers.find(identifier ? identifier : "");
    return it == m_servers.end() ? nullptr : it->second.get();
}

// The value is copied while the lock is held. An unknown parameter and one with an empty value
// look the same to the caller.
Corvenal::string ManifestInfo::GetParameter(const char* name) const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_parameters.find(name ? name : "");
    return it == m_parameters.end() ? Corvenal::string() : it->second->value;
}

// Recognises the server by its location being a prefix of url; with several matches the first in
// table order decides. An unknown file or server gives 2.
int ManifestInfo::GetServerItemMaxRetry(const char* url, const Key& fileKey) const
{
    if (!GetFileItem(fileKey))
        return 2;
    // Taken only after GetFileItem has released its own shared lock, because a thread must not
    // lock a std::shared_mutex that it already holds.
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    for (const auto& [id, server] : m_servers)
        if (BeginsWithI(url, server->location))
            return server->maxRetry;
    return 2;
}

// Gives 0 to n - 1, and 0 when n is 0, which avoids a division by zero. The generator has its own
// mutex because GetRandomServerLocation holds m_mutex only shared, so several threads may draw at
// once.
unsigned ManifestInfo::RandomGenerator(unsigned n)
{
    std::lock_guard<std::mutex> lock(m_randomMutex);
    return n ? static_cast<unsigned>(m_random() % n) : 0;
}

// A draw weighted by current usage. Usages 30 and 70 give running sums 30 and 100 and an r from 0
// to 99: r = 29 picks the first server, r = 30 the second. An empty validServers lets all servers
// take part; unknown identifiers are skipped, and one listed twice counts twice. Without any usage
// the result is empty.
Corvenal::string ManifestInfo::GetRandomServerLocation(const std::vector<Corvenal::string>& validServers,
                                                       bool* allowFileLocation)
{
    if (allowFileLocation)
        *allowFileLocation = false;
    long long now = GetAdjustedUtcTime();
    struct Candidate {
        ServerItem* server;
        long long runningSum;
    };
    std::vector<Candidate> candidates;
    long long sum = 0;
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    auto consider = [&](ServerItem* s) {
        int usage = s->GetUsage(now);
        if (usage > 0) {
            sum += usage;
            candidates.push_back({s, sum});
        }
    };
    if (validServers.empty()) {
        for (auto& [id, server] : m_servers)
            consider(server.get());
    } else {
        for (const Corvenal::string& id : validServers) {
            auto it = m_servers.find(id);
            if (it != m_servers.end())
                consider(it->second.get());
        }
    }
    if (sum <= 0)
        return {};
    unsigned bound = sum > UINT_MAX ? UINT_MAX : static_cast<unsigned>(sum);
    long long r = RandomGenerator(bound);
    for (const Candidate& c : candidates) {
        if (c.runningSum > r) {
            // Added atomically, since other threads may be drawing under the same shared lock.
            // GetBandwidthDataString reports this count.
            c.server->chosenCount.value.fetch_add(1);
            if (allowFileLocation)
                *allowFileLocation = !c.server->fromRemote;
            return c.server->location;
        }
    }
    return {};
}

// The parts are joined without separators, so location and path must bring their own. Each call
// draws anew, so two calls for one file may name different servers.
Corvenal::string ManifestInfo::GetRemotePath(const Key& fileKey, bool* allowFileLocation)
{
    if (allowFileLocation)
        *allowFileLocation = false;
    const FileItem* f = GetFileItem(fileKey);
    if (!f)
        return {};
    return GetRandomServerLocation(f->validServers, allowFileLocation) + f->path + f->name;
}

// Switches off each server whose location begins url and that permits it. GetUsage then returns 0
// for them, which takes them out of later draws.
void ManifestInfo::DeactivateServer(const char* url, const Key& fileKey)
{
    if (!GetFileItem(fileKey))
        return;
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    for (auto& [id, server] : m_servers)
        if (server->canDeactivate > 0 && BeginsWithI(url, server->location))
            server->active = false;
}

// --- lists ----------------------------------------------------------------------

std::vector<Corvenal::string> ManifestInfo::ListNames(const char* folder, bool folders) const
{
    std::vector<Corvenal::string> out;
    char abs[1024];
    if (!folder || !Corvenal::File::MakeAbsolutePath(folder, abs, sizeof abs, false))
        return out;
    // With the separator at the end, a folder "data" cannot match a path in "data2".
    Corvenal::String::ForceTrailingSeparator(abs, sizeof abs, '/');
    char native[1024];
    Corvenal::String::MakeNativePath(abs, native, sizeof native);
    std::size_t n = std::strlen(native);
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    for (const auto& [key, file] : m_files) {
        // Size 0 marks a folder, and entries of negative size appear in neither list.
        bool isFolder = file->size == 0;
        if (isFolder != folders || (!folders && file->size < 0))
            continue;
        const char* local = file->localPath.c_str();
        const char* name = Corvenal::String::FindFilename(local);
        // The folder part must have exactly the length of native, so only direct children match:
        // for /a/b/ the path /a/b/x is listed, but /a/b/c/x is not.
        if (static_cast<std::size_t>(name - local) == n && strncasecmp(local, native, n) == 0)
            out.emplace_back(name);
    }
    return out;
}

std::vector<Corvenal::string> ManifestInfo::GetFileList(const char* folder) const { return ListNames(folder, false); }
std::vector<Corvenal::string> ManifestInfo::GetDirList(const char* folder) const { return ListNames(folder, true); }

std::vector<Corvenal::string> ManifestInfo::GetFileListWithPath() const
{
    std::vector<Corvenal::string> out;
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    for (const auto& [key, file] : m_files)
        if (file->size > 0)
            out.push_back(file->localPath);
    return out;
}

// Drops only folders; unlike GetFileListWithPath it keeps entries of negative size.
std::vector<FileManifest::FileItem> ManifestInfo::GetFileListInfo() const
{
    std::vector<FileManifest::FileItem> out;
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    for (const auto& [key, file] : m_files)
        if (file->size != 0)
            out.push_back({file->localPath.c_str(), file->remoteRelativePath.c_str(), file->flags, file->size});
    return out;
}

// The list is complete before the first call, so no lock is held while the callback runs and it
// may query the manifest. The first false ends the walk and is passed on.
bool ManifestInfo::IterateAll(bool (*callback)(const FileManifest::FileItem&)) const
{
    for (const FileManifest::FileItem& item : GetFileListInfo())
        if (!callback(item))
            return false;
    return true;
}

// Servers that were never drawn are left out. A speed of 500 and one active server A drawn three
// times give "b,500,A,3,1".
Corvenal::string ManifestInfo::GetBandwidthDataString() const
{
    char text[256];
    Corvenal::String::Format(text, sizeof text, "b,%d", static_cast<int>(System_Streaming::CurrentDownloadSpeed()));
    Corvenal::string out = text;
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    for (const auto& [id, server] : m_servers) {
        int chosen = server->chosenCount;
        if (chosen <= 0)
            continue;
        Corvenal::String::Format(text, sizeof text, ",%s,%d,%d", id.c_str(), chosen, server->active ? 1 : 0);
        out += text;
    }
    return out;
}

} // namespace Corvenal::Streaming

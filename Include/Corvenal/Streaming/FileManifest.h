// The manifest of streamed files: which files exist remotely, their sizes and
// versions, the download servers with their weights by time of day, server
// paths, transports and free parameters. Read once by InitializeStreaming and
// held until streaming shuts down.
#pragma once

#include "Corvenal/Memory.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <shared_mutex>
#include <vector>

namespace Corvenal::Streaming {

// A copyable atomic, for fields of manifest records that threads share.
template <class T>
struct Shared {
    std::atomic<T> value;
    Shared(T v = T()) : value(v) {}
    Shared(const Shared& o) : value(o.value.load()) {}
    Shared& operator=(const Shared& o)
    {
        value.store(o.value.load());
        return *this;
    }
    Shared& operator=(T v)
    {
        value.store(v);
        return *this;
    }
    operator T() const { return value.load(); }
};

namespace Manifests {

struct ManifestItem {
    Corvenal::string identifier;
    virtual bool HandleTag(const char* key, const char* value);
    virtual ~ManifestItem() = default;
};

struct TransportItem : ManifestItem {
    int32_t md5Size = 0;   // data bytes before each 32-character digest text
    int32_t splitSize = 0; // bytes per piece file; 0 or less: not split
    bool HandleTag(const char* key, const char* value) override;
};

struct FileItem : ManifestItem {
    Corvenal::string name;
    Corvenal::string path;
    Corvenal::string localPath;
    Corvenal::string remoteRelativePath;
    Corvenal::string transportId;
    int64_t size = 0; // 0: a folder
    const TransportItem* transport = nullptr;
    int32_t flags = 0;
    Corvenal::string fileVersion;
    std::vector<Corvenal::string> validServers;

    int GetItemVersion() const;
    bool HandleTag(const char* key, const char* value) override;
};

struct UsageSlot {
    long long start; // timestamp on 2000-01-01
    int usage;
};

struct ServerItem : ManifestItem {
    Corvenal::string location;
    std::vector<Corvenal::string> timeslotIds;
    std::vector<UsageSlot> usageSlots{{0, 100}};
    Shared<int32_t> chosenCount{0};
    int32_t canDeactivate = 0;
    int32_t maxRetry = 5;
    Shared<bool> active{true};
    // Read from text that came over the network: its "file://" location is not honoured.
    bool fromRemote = false;

    int GetUsage(long long time) const;
    void InsertTimeslot(long long start, long long end, int usage);
    void InsertUsageSlot(UsageSlot slot, long long end);
    bool HandleTag(const char* key, const char* value) override;
};

struct ServerPathItem : ManifestItem {
    Corvenal::string path;
    bool HandleTag(const char* key, const char* value) override;
};

struct ParameterItem : ManifestItem {
    Corvenal::string value;
    bool HandleTag(const char* key, const char* value) override;
};

struct TimeslotItem : ManifestItem {
    long long startTime = 0;
    long long endTime = 0;
    int32_t usage = 0;
    bool HandleTag(const char* key, const char* value) override;
};

// One read of a file: its transport, its remote address and the server's tries.
struct TransportInfo {
    const TransportItem* transport = nullptr;
    Corvenal::string address;
    int32_t maxTries = 2;
    bool allowFileLocation = false;
};

// "hh:mm" on 2000-01-01 UTC.
long long ParseTimeOfDay(const char* text);
// Decimal: white space, a sign, digits; 0 when there are none; clamped.
long long ParseDecimal(const char* text);

} // namespace Manifests

class FileManifest {
public:
    struct FileItem {
        const char* localPath;
        const char* remoteRelativePath;
        int32_t flags;
        int64_t size;
    };

    static bool Initialize(const char* manifestPath);
    static void Shutdown();
    static std::vector<Corvenal::string> GetFileList(const char* folder);
    static std::vector<Corvenal::string> GetDirList(const char* folder);
    static std::vector<Corvenal::string> GetFileListWithPath();
    static std::vector<FileItem> GetFileListInfo();
    static bool IterateAll(bool (*callback)(const FileItem&));
    static Corvenal::string GetBandwidthDataString();
};

class ManifestInfo {
public:
    using Key = Corvenal::string;

    // The singleton, created when absent; null only after a failed allocation.
    static ManifestInfo* Get();
    // Only when one exists (no creation).
    static ManifestInfo* Peek();
    static void Shutdown();

    bool Initialize(const char* manifestPath);
    bool ReadManifestFile(const char* path);
    bool ReadDirectFile(const char* path);
    bool ReadIndirectFile(const char* url);
    bool ReadDirectFileFromBuffer(const char* text, int length);
    static bool ValidateMD5(const char* url, const void* data, int length);
    bool FinalizeManifestItems();

    // Pointers stay valid until the manifest shuts down.
    const Manifests::FileItem* GetFileItem(const Key& key) const;
    const Manifests::FileItem* GetFileItemById(const char* identifier) const;
    const Manifests::TransportItem* GetTransportItem(const Key& fileKey) const;
    const Manifests::TransportItem* GetTransportItemById(const char* identifier) const;
    Corvenal::string GetParameter(const char* name) const;
    int GetServerItemMaxRetry(const char* url, const Key& fileKey) const;
    Corvenal::string GetRemotePath(const Key& fileKey, bool* allowFileLocation = nullptr);
    Corvenal::string GetRandomServerLocation(const std::vector<Corvenal::string>& validServers,
                                             bool* allowFileLocation = nullptr);
    void DeactivateServer(const char* url, const Key& fileKey);
    const Manifests::ServerItem* GetServerItem(const char* identifier) const;
    int GetVersion() const { return m_version; }

    void SetFileItem(const Key& key, const Manifests::FileItem& entry);
    void RemoveFileItem(const Key& key);
    void SetServerItem(const char* identifier, const Manifests::ServerItem& entry);
    void SetTransportInfo(const char* identifier, const Manifests::TransportItem& entry);
    void SetServerPathItem(const char* identifier, const char* path);
    void SetParameter(const char* name, const char* value);
    void SetParameter(const char* name, int value);
    void UpdateFileTransport(const Key& key, const char* transportIdentifier);
    void UpdateFilePath(const Key& key, const char* path);

    std::vector<Corvenal::string> GetFileList(const char* folder) const;
    std::vector<Corvenal::string> GetDirList(const char* folder) const;
    std::vector<Corvenal::string> GetFileListWithPath() const;
    std::vector<FileManifest::FileItem> GetFileListInfo() const;
    bool IterateAll(bool (*callback)(const FileManifest::FileItem&)) const;
    Corvenal::string GetBandwidthDataString() const;

    unsigned RandomGenerator(unsigned n);

    // Includes nest at most this deep.
    static constexpr int k_maxIncludeDepth = 16;

private:
    template <class T>
    using Table = std::map<Key, std::unique_ptr<T>>;

    bool ReadBuffer(const char* text, int length);
    std::vector<Corvenal::string> ListNames(const char* folder, bool folders) const;
    template <class T>
    T* Replace(Table<T>& table, const Key& key, std::unique_ptr<T> item);

    int32_t m_version = 0;
    Table<Manifests::ServerItem> m_servers;
    Table<Manifests::TimeslotItem> m_timeslots;
    Table<Manifests::ServerPathItem> m_serverPaths;
    Table<Manifests::ParameterItem> m_parameters;
    Table<Manifests::TransportItem> m_transports;
    Table<Manifests::FileItem> m_files;
    // Replaced records stay here until shutdown, since readers may still hold them.
    std::vector<std::unique_ptr<Manifests::ManifestItem>> m_retired;
    mutable std::shared_mutex m_mutex;
    std::mt19937 m_random;
    std::mutex m_randomMutex;
    int m_depth = 0;
    bool m_remote = false; // the text being read came over the network
};

} // namespace Corvenal::Streaming

namespace System_Streaming {
// Whether a name from outside stays inside its folder: relative, and no empty,
// "." or ".." component between slashes or backslashes.
bool IsConfinedName(const char* name);
} // namespace System_Streaming

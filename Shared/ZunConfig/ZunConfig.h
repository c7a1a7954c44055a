// For a streamed product the patch service answers each component with
// fields: a configuration address, two content hashes and a build. ZunConfig
// posts the components and splits the answers; VersionInfo holds what the
// configuration XML says about download servers, settings, thresholds and
// priority files, and writes the streaming manifest's text.
#pragma once

#include "Corvenal/Util/Digest.h"
#include "Shared/Version/Version.h"
#include "Shared/Version/Versioner.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace Zun {

struct ServerInfo {
    Corvenal::string id;
    Corvenal::string url;
};

struct Threshold {
    int64_t red;
    int64_t yellow;
    int64_t speed;
    int64_t trialRed;
};

// The code's first four characters in lower case.
Corvenal::string GetLowercaseProductCode(const Version::FourCC& code);

class VersionInfo {
public:
    explicit VersionInfo(const Version::FourCC& product);

    Corvenal::string GetSetting(const Corvenal::string& name) const;
    void AddSetting(const Corvenal::string& name, const Corvenal::string& value);
    std::pair<int, int> GetPortRange() const;
    Corvenal::string GetDynamicLocaleEnabled() const { return GetSetting("enabledynamiclocale"); }
    Corvenal::string GetBackgroundDownloadEnabled() const { return GetSetting("enablebgdownload"); }
    Corvenal::string GetPatchApplicationStage() const { return GetSetting("patchapplicationstage"); }

    void AddServer(const ServerInfo& server) { m_servers.push_back(server); }
    const std::vector<ServerInfo>& GetServers() const { return m_servers; }
    Corvenal::string ChooseServer();

    void AddThreshold(int64_t speed, int64_t red, int64_t yellow, int64_t trialRed);
    const std::vector<Threshold>& GetThresholds() const { return m_thresholds; }

    void AddPriorityFile(const Corvenal::string& product, const Corvenal::string& type, const Corvenal::string& url);
    void SetPriorityHash(const Corvenal::string& product, const Corvenal::string& type, const Corvenal::string& hash);
    Corvenal::string GetPriorityFile(const Corvenal::string& product, const Corvenal::string& type);
    Corvenal::string GetPriorityHash(const Corvenal::string& product, const Corvenal::string& type) const;

    int64_t SetDownloadSpeed(int64_t speed);
    int64_t GetDownloadSpeed() const { return m_downloadSpeed; }

    const Corvenal::string& TorrentHashAsString() const { return m_torrentHash; }
    Corvenal::Util::Digest<16> TorrentHash() const;
    const Corvenal::string& MfilHash() const { return m_manifestHash; }
    const Corvenal::string& GetBuild() const { return m_build; }
    const Corvenal::string& GetConfigURL() const { return m_configURL; }
    const Version::FourCC& GetProduct() const { return m_product; }

    Corvenal::string TorrentFileName() const;
    Corvenal::string MfilFileName() const;
    Corvenal::string GetTorrentURL();

    // The streaming manifest: the servers and the manifest file's name.
    Corvenal::string ManifestText() const;

private:
    friend class ZunConfig;

    Version::FourCC m_product;
    std::vector<Threshold> m_thresholds;
    std::map<Corvenal::string, Corvenal::string> m_priorityFiles;
    std::map<Corvenal::string, Corvenal::string> m_priorityHashes;
    std::map<Corvenal::string, Corvenal::string> m_settings;
    int64_t m_downloadSpeed = -1;
    std::vector<ServerInfo> m_servers;
    Corvenal::string m_build;
    Corvenal::string m_configURL;
    Corvenal::string m_manifestHash;
    Corvenal::string m_torrentHash;
    Corvenal::string m_chosenServer;
};

// Reads a configuration XML into an info record (start and end of elements
// only).
class ConfigXMLParser {
public:
    explicit ConfigXMLParser(VersionInfo& info);
    ~ConfigXMLParser();
    ConfigXMLParser(const ConfigXMLParser&) = delete;
    ConfigXMLParser& operator=(const ConfigXMLParser&) = delete;

    // The whole text as one final buffer; false when it is not well-formed
    // or larger than k_maxText.
    bool Parse(const Corvenal::string& text);

    static void StartElementCallback(void* user, const char* name, const char** attributes);
    static void EndElementCallback(void* user, const char* name);

    static constexpr std::size_t k_maxText = 4u << 20;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class ZunConfig {
public:
    ZunConfig(Version::Versioner* versioner, const Version::FourCC& program);
    ~ZunConfig();
    ZunConfig(const ZunConfig&) = delete;
    ZunConfig& operator=(const ZunConfig&) = delete;

    bool InitConfig(const Version::ComponentList& components, const char* patchServiceURL);
    bool HasPatch(const Version::FourCC& product, const Version::FourCC& component,
                  std::vector<Corvenal::string>* fields = nullptr) const;
    VersionInfo& GetVersionInfo(const Version::FourCC& product, const Version::FourCC& component,
                                const Corvenal::string& version);
    bool IsVersionInfoValid() const;
    int GetLastDownloadError() const;
    bool GetManifest(const Version::FourCC& product, const Version::FourCC& component,
                     const Corvenal::string& version, Corvenal::string& out);

    // A reply text cut into its fields.
    static std::vector<Corvenal::string> SplitFields(const Corvenal::string& text);

    static constexpr unsigned k_configTimeout = 60000;

private:
    void Prepare(const Version::FourCC& product, const Version::FourCC& component);

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Zun

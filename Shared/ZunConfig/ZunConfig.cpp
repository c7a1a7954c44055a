/*
 * Turns the patch service's answers and a configuration XML into one VersionInfo record, from
 * which download addresses and the manifest text are built. InitConfig has to run first: it posts
 * the components and stores the split answers that Prepare later finds through HasPatch.
 * GetVersionInfo and GetManifest both go through Prepare, which copies four reply fields,
 * downloads the XML and gives it to ConfigXMLParser, whose expat callbacks fill the same record.
 * Once a parse has succeeded the record is kept; until then each call tries the download again.
 */
#include "Shared/ZunConfig/ZunConfig.h"

#include "Corvenal/URL/URL.h"
#include "Shared/Glint/Fetchers.h"
#include "Shared/Numeric/Numeric.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace Zun {

namespace {

Corvenal::string Lower(const Corvenal::string& text)
{
    Corvenal::string out = text;
    // tolower takes an int in the range of unsigned char, so a negative char has to be converted
    // first.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Files and hashes are stored and looked up under this one key: product and type joined without a
// separator, cut to 63 characters and lowered, so lookups ignore case.
Corvenal::string PriorityKey(const Corvenal::string& product, const Corvenal::string& type)
{
    Corvenal::string key = product + type;
    if (key.size() > 63)
        key.resize(63);
    return Lower(key);
}

bool HasLineBreak(const Corvenal::string& text) { return text.find_first_of("\r\n") != Corvenal::string::npos; }

bool ContainsXml(const Corvenal::string& url) { return Lower(url).find(".xml") != Corvenal::string::npos; }

} // namespace

Corvenal::string GetLowercaseProductCode(const Version::FourCC& code) { return Lower(code.AsString()); }

VersionInfo::VersionInfo(const Version::FourCC& product) : m_product(product) {}

Corvenal::string VersionInfo::GetSetting(const Corvenal::string& name) const
{
    auto it = m_settings.find(name);
    return it == m_settings.end() ? Corvenal::string() : it->second;
}

void VersionInfo::AddSetting(const Corvenal::string& name, const Corvenal::string& value) { m_settings[name] = value; }

// A bound that reads as 0 becomes 3724, and the lower bound is then held at or below the upper
// one. With 0 and 4000 the range is 3724 to 4000; with 6000 and 0 it is 3724 to 3724.
std::pair<int, int> VersionInfo::GetPortRange() const
{
    int min = Numeric::StringToInt(GetSetting("PortRangeMin"));
    int max = Numeric::StringToInt(GetSetting("PortRangeMax"));
    if (min == 0)
        min = 3724;
    if (max == 0)
        max = 3724;
    return {std::min(min, max), max};
}

// Picks a random server on the first call that finds one and keeps it, so the addresses built
// later all point to the same host. The kept address ends in a slash because callers append a bare
// file name. Without servers the result is empty and the next call tries again.
Corvenal::string VersionInfo::ChooseServer()
{
    if (m_chosenServer.empty() && !m_servers.empty()) {
        Corvenal::string url = m_servers[static_cast<std::size_t>(std::rand()) % m_servers.size()].url;
        if (url.empty() || url.back() != '/')
            url += '/';
        m_chosenServer = url;
    }
    return m_chosenServer;
}

void VersionInfo::AddThreshold(int64_t speed, int64_t red, int64_t yellow, int64_t trialRed)
{
    // The struct's order is red, yellow, speed, trialRed, unlike the parameters. All four have the
    // same type, so the compiler would not notice a swap.
    m_thresholds.push_back(Threshold{red, yellow, speed, trialRed});
}

void VersionInfo::AddPriorityFile(const Corvenal::string& product, const Corvenal::string& type,
                                  const Corvenal::string& url)
{
    m_priorityFiles[PriorityKey(product, type)] = url;
    std::size_t dot = url.rfind('.');
    // The hash is taken as the 32 characters before the last dot, with at least one character in
    // front of them. For "a/", 32 digits and ".bin" the dot is at 34 and the hash starts at 2.
    if (dot != Corvenal::string::npos && dot > 32)
        SetPriorityHash(product, type, url.substr(dot - 32, 32));
}

void VersionInfo::SetPriorityHash(const Corvenal::string& product, const Corvenal::string& type,
                                  const Corvenal::string& hash)
{
    m_priorityHashes[PriorityKey(product, type)] = hash;
}

Corvenal::string VersionInfo::GetPriorityFile(const Corvenal::string& product, const Corvenal::string& type)
{
    auto it = m_priorityFiles.find(PriorityKey(product, type));
    if (it == m_priorityFiles.end())
        return {};
    // The stored address is relative to the server. This may make the server choice, which is why
    // the method is not const.
    return ChooseServer() + it->second;
}

Corvenal::string VersionInfo::GetPriorityHash(const Corvenal::string& product, const Corvenal::string& type) const
{
    auto it = m_priorityHashes.find(PriorityKey(product, type));
    return it == m_priorityHashes.end() ? Corvenal::string() : it->second;
}

// Keeps a slowly falling peak: a higher speed is taken at once, a lower one pulls the value down
// by at most a tenth per call. From the initial -1 the candidate is 0, so 500 gives 500; a
// following 300 gives 450, and another 300 gives 405.
int64_t VersionInfo::SetDownloadSpeed(int64_t speed)
{
    int64_t candidate = m_downloadSpeed * 90 / 100;
    m_downloadSpeed = candidate > speed ? candidate : speed;
    return m_downloadSpeed;
}

Corvenal::Util::Digest<16> VersionInfo::TorrentHash() const
{
    // The digest reads 32 digits; a shorter text has no digest.
    if (m_torrentHash.size() < 32)
        return Corvenal::Util::Digest<16>::k_invalid;
    Corvenal::Util::Digest<16> digest = Corvenal::Util::Digest<16>::k_invalid;
    digest = m_torrentHash.c_str();
    return digest;
}

Corvenal::string VersionInfo::TorrentFileName() const
{
    return GetLowercaseProductCode(m_product) + "-" + m_build + "-" + m_torrentHash + ".torrent";
}

Corvenal::string VersionInfo::MfilFileName() const
{
    return GetLowercaseProductCode(m_product) + "-" + m_build + "-" + m_manifestHash + ".mfil";
}

Corvenal::string VersionInfo::GetTorrentURL() { return ChooseServer() + TorrentFileName(); }

// Lines end in CR LF, and each location line is indented by a tab under its server. The last line,
// the manifest file's name, has no line end.
Corvenal::string VersionInfo::ManifestText() const
{
    Corvenal::string out = "version=2\r\n";
    for (const ServerInfo& server : m_servers)
        out += "server=" + server.id + "\r\n\tlocation=" + server.url + "\r\n";
    out += "manifest_partial=" + MfilFileName();
    return out;
}

struct ConfigXMLParser::Impl {
    std::vector<Corvenal::string> open;
    // True between the start of a version element for the record's product and the next version
    // end tag; servers, thresholds and settings count only then.
    bool inVersion = false;
    VersionInfo& info;

    explicit Impl(VersionInfo& i) : info(i) {}

    // The last value of a repeated attribute counts; null when absent.
    static const char* Attribute(const char** attributes, const char* name)
    {
        const char* value = nullptr;
        // Expat passes names and values in turn and ends the array with a null, hence the step of
        // two.
        for (int i = 0; attributes && attributes[i] && attributes[i + 1]; i += 2)
            if (std::strcmp(attributes[i], name) == 0)
                value = attributes[i + 1];
        return value;
    }

    // -1 stands for a missing attribute, so a written "-1" counts as missing too.
    static int64_t Number(const char** attributes, const char* name)
    {
        const char* value = Attribute(attributes, name);
        return value ? Numeric::StringToInt64(value) : -1;
    }

    static Corvenal::string Text(const char** attributes, const char* name)
    {
        const char* value = Attribute(attributes, name);
        return value ? Corvenal::string(value) : Corvenal::string();
    }

    void Start(const char* name, const char** a)
    {
        open.emplace_back(name);
        if (std::strcmp(name, "version") == 0) {
            if (Text(a, "product") == info.GetProduct().AsString())
                inVersion = true;
        } else if (std::strcmp(name, "priorityfile") == 0) {
            // This branch comes before the inVersion test: a priority file names its own product
            // and is accepted anywhere in the document.
            Corvenal::string product = Text(a, "product"), type = Text(a, "type");
            if (!product.empty() && !type.empty())
                info.AddPriorityFile(product, type, Text(a, "url"));
        } else if (!inVersion) {
            return;
        } else if (std::strcmp(name, "server") == 0) {
            ServerInfo server{Text(a, "id"), Text(a, "url")};
            // A line break would add lines of its own to the manifest text.
            if (!server.id.empty() && !server.url.empty() && !HasLineBreak(server.id) && !HasLineBreak(server.url))
                info.AddServer(server);
        } else if (std::strcmp(name, "threshold") == 0) {
            int64_t speed = Number(a, "speed"), red = Number(a, "red"), yellow = Number(a, "yellow");
            int64_t trialRed = Number(a, "trial_red");
            // Speed, red and yellow must all be present. A missing or negative trial_red takes the
            // value of red: red 100 without trial_red gives 100 for both.
            if (speed != -1 && red != -1 && yellow != -1)
                info.AddThreshold(speed, red, yellow, trialRed < 0 ? red : trialRed);
        } else if (std::strcmp(name, "setting") == 0) {
            Corvenal::string settingName = Text(a, "name");
            if (!settingName.empty())
                info.AddSetting(settingName, Text(a, "value"));
        }
    }

    void End(const char* name)
    {
        if (std::strcmp(name, "version") == 0)
            inVersion = false;
        if (!open.empty())
            open.pop_back();
    }
};

ConfigXMLParser::ConfigXMLParser(VersionInfo& info) : m_impl(std::make_unique<Impl>(info)) {}

ConfigXMLParser::~ConfigXMLParser() = default;

void ConfigXMLParser::StartElementCallback(void* user, const char* name, const char** attributes)
{
    static_cast<ConfigXMLParser*>(user)->m_impl->Start(name, attributes);
}

void ConfigXMLParser::EndElementCallback(void* user, const char* name)
{
    static_cast<ConfigXMLParser*>(user)->m_impl->End(name);
}

bool ConfigXMLParser::Parse(const Corvenal::string& text)
{
    // The limit of 4194304 bytes also keeps the size within int for the XML_Parse call below.
    if (text.size() > k_maxText)
        return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        return false;
    // No external-entity handler: nothing is loaded from outside.
    XML_SetUserData(parser, this);
    // Expat calls plain functions, so the static callbacks get this object back through the user
    // data and pass on to Impl.
    XML_SetElementHandler(parser, StartElementCallback, EndElementCallback);
    // Elements are applied while the text is being read, so what came before a syntax error is
    // already in the record when this gives false.
    bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

struct ZunConfig::Impl {
    // Not owned, and may be null: InitConfig then fails and GetLastDownloadError gives 0.
    Version::Versioner* versioner;
    VersionInfo info;
    bool valid = false;
    std::map<Version::Component, std::vector<Corvenal::string>> fields;

    Impl(Version::Versioner* v, const Version::FourCC& program) : versioner(v), info(program) {}
};

ZunConfig::ZunConfig(Version::Versioner* versioner, const Version::FourCC& program)
    : m_impl(std::make_unique<Impl>(versioner, program))
{
}

ZunConfig::~ZunConfig() = default;

// Cuts at semicolons and drops the spaces before each field, but not those after it. "a; b;" gives
// "a", "b" and an empty field, because a closing semicolon opens one more; an empty text gives one
// empty field.
std::vector<Corvenal::string> ZunConfig::SplitFields(const Corvenal::string& text)
{
    std::vector<Corvenal::string> out;
    std::size_t pos = text.find_first_not_of(' ');
    if (pos == Corvenal::string::npos)
        pos = text.size();
    while (true) {
        std::size_t semi = text.find(';', pos);
        out.push_back(text.substr(pos, semi == Corvenal::string::npos ? Corvenal::string::npos : semi - pos));
        if (semi == Corvenal::string::npos)
            break;
        pos = text.find_first_not_of(' ', semi + 1);
        // With nothing but spaces left, the position moves to the end of the text, where substr
        // still yields an empty field.
        if (pos == Corvenal::string::npos)
            pos = text.size();
    }
    return out;
}

bool ZunConfig::InitConfig(const Version::ComponentList& components, const char* patchServiceURL)
{
    m_impl->fields.clear();
    if (!m_impl->versioner)
        return false;
    Version::Reply reply;
    bool posted = m_impl->versioner->Report(patchServiceURL, components, reply);
    // Answers are stored whatever Report returned. Several answers for one component are joined in
    // the order they came, and Prepare reads its fields by position.
    for (const auto& [component, text] : reply) {
        std::vector<Corvenal::string> split = SplitFields(text);
        auto& target = m_impl->fields[component];
        target.insert(target.end(), split.begin(), split.end());
    }
    return posted;
}

bool ZunConfig::HasPatch(const Version::FourCC& product, const Version::FourCC& component,
                         std::vector<Corvenal::string>* fields) const
{
    auto it = m_impl->fields.find(Version::Component(product, component, "", ""));
    if (it == m_impl->fields.end())
        return false;
    // The fields go in front of what the caller's vector already holds; Prepare passes an empty
    // one, so its indexes start at the answer's first field.
    if (fields)
        fields->insert(fields->begin(), it->second.begin(), it->second.end());
    return true;
}

void ZunConfig::Prepare(const Version::FourCC& product, const Version::FourCC& component)
{
    // A loaded configuration stays for the life of the object, so later calls with another product
    // or component change nothing.
    if (m_impl->valid)
        return;
    VersionInfo& info = m_impl->info;
    info.m_configURL.clear();
    info.m_torrentHash.clear();
    info.m_manifestHash.clear();
    info.m_build.clear();
    std::vector<Corvenal::string> fields;
    // The order is address, torrent hash, manifest hash, build. With fewer than four fields all
    // stay empty, and the empty address then fails the test for ".xml"; further fields are
    // ignored.
    if (HasPatch(product, component, &fields) && fields.size() >= 4) {
        info.m_configURL = fields[0];
        info.m_torrentHash = fields[1];
        info.m_manifestHash = fields[2];
        info.m_build = fields[3];
    }
    if (!ContainsXml(info.m_configURL))
        return;
    Glint::TextFetcher fetcher(info.m_configURL.c_str(), nullptr, k_configTimeout);
    // The transfer has to succeed, the HTTP status must be in the 200 range and the body must not
    // be empty. On failure valid stays false, but the four reply fields remain set.
    bool fetched = Corvenal::URL::DownloadURL(fetcher.GetURL().c_str(), &fetcher) &&
                   fetcher.GetStatus() == Corvenal::URL::DownloadCallback::STATUS_SUCCESS &&
                   fetcher.GetHTTPStatus() >= 200 && fetcher.GetHTTPStatus() <= 299 && !fetcher.GetText().empty();
    if (!fetched)
        return;
    ConfigXMLParser parser(info);
    m_impl->valid = parser.Parse(Corvenal::string(fetcher.GetText().c_str(), fetcher.GetText().size()));
}

// The reference points to the record inside this object and ends with it. It is returned even when
// loading failed, so ask IsVersionInfoValid afterwards.
VersionInfo& ZunConfig::GetVersionInfo(const Version::FourCC& product, const Version::FourCC& component,
                                       const Corvenal::string&)
{
    Prepare(product, component);
    return m_impl->info;
}

bool ZunConfig::IsVersionInfoValid() const { return m_impl->valid; }

int ZunConfig::GetLastDownloadError() const
{
    return m_impl->versioner ? m_impl->versioner->GetLastDownloadError() : 0;
}

bool ZunConfig::GetManifest(const Version::FourCC& product, const Version::FourCC& component,
                            const Corvenal::string& version, Corvenal::string& out)
{
    out = GetVersionInfo(product, component, version).ManifestText();
    // True also when no configuration could be loaded; IsVersionInfoValid tells the two cases
    // apart.
    return true;
}

} // namespace Zun

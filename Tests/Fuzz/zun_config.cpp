// The configuration XML and the reply fields: any text is read or refused,
// and the manifest written from it keeps its line structure.
#include <cstdint>
#include <cstdlib>

#include "Shared/ZunConfig/ZunConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Corvenal::string text(reinterpret_cast<const char*>(data), size);
    Zun::VersionInfo info("XQ7K");
    Zun::ConfigXMLParser parser(info);
    parser.Parse(text);
    std::pair<int, int> ports = info.GetPortRange();
    if (ports.first > ports.second)
        std::abort();
    // Two lines per server, the version line and the last line.
    Corvenal::string manifest = info.ManifestText();
    std::size_t lines = 0;
    for (std::size_t pos = manifest.find('\n'); pos != Corvenal::string::npos; pos = manifest.find('\n', pos + 1))
        ++lines;
    if (lines != 1 + 2 * info.GetServers().size())
        std::abort();
    info.GetTorrentURL();
    info.TorrentHash();

    std::vector<Corvenal::string> fields = Zun::ZunConfig::SplitFields(text);
    std::size_t semicolons = 0;
    for (char c : text)
        semicolons += c == ';';
    if (fields.size() != semicolons + 1)
        std::abort();
    return 0;
}

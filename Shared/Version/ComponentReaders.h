// The readers that turn a located path into components, one per interpreter,
// and the component XML most of them read.
#pragma once

#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Shared/Version/Version.h"

#include <cstddef>

namespace Version {

// The component file of bundles and archives.
constexpr const char* k_componentFileName = "CorvenalComponent.xml";
// Component texts above this size are not read.
constexpr std::size_t k_maxComponentXmlBytes = 16u << 20;

// Appends the components of the XML text to out; true when the text is a
// well-formed document, with or without components.
bool ParseVersionXml(ComponentList& out, const Corvenal::string& path, const char* xml, std::size_t size);
bool ParseVersionXml(ComponentList& out, const Corvenal::string& path, const Corvenal::string& xml);

// Each reader clears out first.
bool ComponentsOfMacBundle(const Corvenal::string& bundlePath, ComponentList& out);
bool ComponentsOfKLV(const Corvenal::string& path, ComponentList& out);
bool ComponentsOfGatherhallBundle(const Corvenal::string& path, ComponentList& out);
bool VersionMacAppWithoutCorvenalComponent(const Corvenal::string& bundlePath, ComponentList& out);
bool ComponentsOfWindowsBinary(const Corvenal::string& path, ComponentList& out);
bool VersionWindowsBinaryWithoutCorvenalComponent(const Corvenal::string& path, ComponentList& out);
// A file whose first four bytes (host order) give the offset of a component
// text that runs to a zero byte or the end of the file.
bool ComponentsOfShaderCache(const Corvenal::string& path, ComponentList& out);

// The terminated text of CorvenalComponent.xml in the archive's folder inner;
// empty when it cannot be loaded.
Corvenal::string ExtractCorvenalComponentXMLFromArchive(HSARCHIVE archive, const Corvenal::string& inner);

// "archive#inner": the archive path and the folder inside it; without a '#'
// the whole path is the archive. False for an empty path.
bool SplitArchivePath(const Corvenal::string& path, Corvenal::string& archive, Corvenal::string& inner);

} // namespace Version

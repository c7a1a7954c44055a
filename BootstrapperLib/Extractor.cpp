#include "BootstrapperLib/Extractor.h"

namespace Bootstrapper {

Extractor::Extractor(HSARCHIVE archive, UiController* ui) : m_archive(archive), m_ui(ui) {}
Extractor::~Extractor() = default;
void Extractor::ExtractArchiveSubPath(const char*) {}
bool Extractor::VerifyArchiveSubPath(const char*) { return false; }
bool Extractor::VerifyFileFromArchive(const char*) { return false; }
std::string Extractor::ConvertToTempLocation(const char*) const { return {}; }
std::string Extractor::ConvertToTargetLocation(const char*) const { return {}; }
std::string ReadInstallDataFile(const char*) { return {}; }
bool ReplaceInstallDataFile(const char*, const std::string&) { return false; }
std::string ReplaceString(const std::string& text, const std::string&, const std::string&) { return text; }
bool CleanupTrashFilesAndFolders(const char*, const char*) { return false; }

} // namespace Bootstrapper

/*
 * Fetches the component XML kept inside a Kalvo archive and parses it. ComponentsOfKLV splits the
 * path, opens the archive, copies the text out and closes the archive before parsing, so no
 * archive handle outlives the call.
 */
#include "Shared/Version/ComponentReaders.h"

#include "Corvenal/File.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Shared/Version/ComponentLocator.h"

#include <cstring>

namespace Version {

Corvenal::string ExtractCorvenalComponentXMLFromArchive(HSARCHIVE archive, const Corvenal::string& inner)
{
    void* data = nullptr;
    unsigned size = 0;
    Corvenal::string text;
    // The text ends at its first zero byte, or after size bytes when it has none. A failed load
    // leaves it empty, which ParseVersionXml rejects.
    if (SFileLoadFile(archive, inner.c_str(), &data, &size, 1, 0) && data && size > 0 &&
        size <= k_maxComponentXmlBytes)
        text.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
    SFileUnloadFile(data);
    return text;
}

bool ComponentsOfKLV(const Corvenal::string& path, ComponentList& out)
{
    out.clear();
    Corvenal::string archivePath, folder;
    bool ok = false;
    if (SplitArchivePath(path, archivePath, folder)) {
        Corvenal::string inner;
        JoinPath(inner, folder, k_componentFileName);
        HSARCHIVE archive = nullptr;
        if (SFileOpenArchive(archivePath.c_str(), 0, 0, &archive)) {
            Corvenal::string text = ExtractCorvenalComponentXMLFromArchive(archive, inner);
            SFileCloseArchive(archive);
            // Components record the whole path, so one from "base.klv#data" keeps the "#data"
            // part.
            ok = ParseVersionXml(out, path, text);
        }
    }
    // Failures here leave no error records behind.
    Corvenal::File::SetLastErrorStack(nullptr);
    return ok;
}

} // namespace Version

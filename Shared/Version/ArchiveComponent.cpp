#include "Shared/Version/ComponentReaders.h"

#include "Corvenal/File.h"
#include "Shared/Version/ComponentLocator.h"

namespace Version {

bool ComponentsOfKLV(const Corvenal::string& path, ComponentList& out)
{
    out.clear();
    Corvenal::string archive, inner;
    bool ok = SplitArchivePath(path, archive, inner);
    // Failures here leave no error records behind.
    Corvenal::File::SetLastErrorStack(nullptr);
    return ok && false;
}

} // namespace Version

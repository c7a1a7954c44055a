// The archive engine behind the prepatch list: archives open through the
// engine and their signatures are checked by it. The list uses these unless a
// caller (a test) installs its own.
#pragma once

#include "Shared/Glint/PrepatchParser.h"

namespace Glint {

PrepatchArchiveAccess& EngineArchiveAccess();
PrepatchSignatureChecker& EngineSignatureChecker();

} // namespace Glint

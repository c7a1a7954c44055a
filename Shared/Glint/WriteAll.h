// Writes a whole buffer to a descriptor, retrying short writes and signals.
#pragma once

#include "Platform/WriteAll.h"

namespace Glint {

using Platform::WriteAll;

} // namespace Glint

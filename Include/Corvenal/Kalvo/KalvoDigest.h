// The digest type of the archive engine's block entries.
#pragma once

#include "Corvenal/Util/Digest.h"

// The two components the setup program asks the patch service about.
#pragma once

#include "Shared/Version/Version.h"

namespace TestSupport {

inline Version::ComponentList SetupComponents()
{
    Version::ComponentList list;
    list.emplace_back("Gtal", "Mac", "", "1");
    list.emplace_back("XQ7K", "Mac", "", "1");
    return list;
}

} // namespace TestSupport

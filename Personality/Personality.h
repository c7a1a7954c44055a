// The product personality: the constants that tie this setup program to its game.
#pragma once

#include <string>

#include "Corvenal/Memory.h"

namespace Bootstrapper::Personality {

const char* GetGameUIDPrefix();       // "hollowm"
const char* GetProductCode();         // the setup program's product code at the patch service
const char* GetAgentProductCode();
const char* GetWindowTitleLauncher(); // localization keys
const char* GetWindowTitleSetup();
const char* GetCanonicalFilename();   // the installed setup program's bundle name

// "http://<region>.<patch host>:1119/patch".
Corvenal::string GetPatchURL(const Corvenal::string& region);

// Host names of the maker's services. Settings: $CVN_PATCH_HOST and
// $CVN_HELP_HOST, else the built-in defaults; a test may set them (an empty
// text returns to the environment's value).
std::string GetPatchHost();
void SetPatchHost(const std::string& host);
std::string GetHelpHost(); // the redirect service behind the error help links
void SetHelpHost(const std::string& host);

} // namespace Bootstrapper::Personality

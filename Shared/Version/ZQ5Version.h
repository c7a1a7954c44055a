// The blueprint table of the Iron Reaches product (products 1 and 2 of the
// versioner; 2 is the test installation). Each build lives in its own folder
// Versions/BaseN; the table looks for the newest one that holds a given file.
// It reads the registry and the disk while it is built.
#pragma once

#include "Shared/Version/ComponentLocator.h"

#include <cstdint>
#include <vector>

namespace Version {

namespace ZQ5Version {

extern const char* const applicationName; // "ZQ5.app"
extern char s_RegistryKeyName[80];

using Validator = bool (*)(const Corvenal::string& folder, const Corvenal::string& argument);

struct FindLastVersionCallbackParams {
    std::vector<int32_t> numbers;
    Validator validator;
    Corvenal::string argument;
    Corvenal::string bestName; // the real name of the folder with the largest number
};

// Hive 2, "Iron Reaches Retail", "InstallPath"; with a sub-key name set, the
// key is "Iron Reaches Retail\<name>".
const RegistryKey& GetRegistryInfo();
void SetProductSubKeyName(const char* text);

std::vector<Corvenal::string> GetVersionsFolders(int product);
bool GetLatestVersionPath(int product, Corvenal::string& out, Validator validator, const Corvenal::string& argument);
bool GetLatestGameVersionPath(int product, Corvenal::string& out);
bool GetBaseZQ5DataLocation(Corvenal::string& out);

bool IsValidGameFolder(const Corvenal::string& folder, const Corvenal::string& argument);
bool IsValidPatchFolder(const Corvenal::string& folder, const Corvenal::string& argument);
bool IsValidLocaleFolder(const Corvenal::string& folder, const Corvenal::string& locale);

ComponentBlueprint* GetLatestCampaignVersionBlueprint(int product, const FourCC& productCode);
bool GetLatestGameVersionBlueprint(int product, const FourCC& productCode, ComponentBlueprint*& out);
void GetLatestLocaleVersionBlueprints(int product, const FourCC& productCode, ComponentBlueprints& list);
ComponentBlueprint* GetLatestGatherhallVersionBlueprint(int product);
ComponentBlueprint* GetLatestGatherhallLibraryVersionBlueprint(int product);

} // namespace ZQ5Version

const std::vector<FourCC>& ZQ5Products();
const std::vector<FourCC>& ZQ5Languages();

void GetZQ5Blueprints(int product, ComponentBlueprints& list);

} // namespace Version

/*
 * Builds the blueprints for products 1 and 2, whose patches lie in numbered Base folders below the
 * install path. The install path comes from one kept registry key, which a sub-key name can
 * replace before first use. To find the latest folder, GetLatestVersionPath scans a versions
 * folder with a callback that parses the names, asks a validator about each candidate and
 * remembers the highest number. The blueprint functions turn that result into locators and add the
 * fixed, unnumbered paths after it.
 */
#include "Shared/Version/ZQ5Version.h"

#include "Corvenal/File.h"
#include "Corvenal/String.h"

// Must come before pcre2.h, which uses it to choose the 8-bit functions called below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace Version {

namespace ZQ5Version {

const char* const applicationName = "ZQ5.app";
// Empty until SetProductSubKeyName fills it; while it is empty, GetRegistryInfo stays with
// k_baseKey.
char s_RegistryKeyName[80] = "";

namespace {

constexpr const char* k_baseKey = "Iron Reaches Retail";

RegistryKey& KeptKey()
{
    static RegistryKey key(RegistryKey::k_localMachine, k_baseKey, "InstallPath");
    return key;
}

RegistryPathLocator* Locator(const Corvenal::string& relative, int interpreter)
{
    return new RegistryPathLocator(GetRegistryInfo(), relative, interpreter, nullptr);
}

bool Holds(const Corvenal::string& folder, const Corvenal::string& name)
{
    Corvenal::string path = folder + "/" + name;
    return Corvenal::File::Exists(path.c_str()) != Corvenal::File::k_kindMissing;
}

// "Base" and its digits, in any case; the digits are captured.
pcre2_code* BasePattern()
{
    // Compiled once on first use and kept for the life of the process. If compiling fails it stays
    // null, and the callback then passes over every entry.
    static pcre2_code* code = [] {
        int error = 0;
        PCRE2_SIZE at = 0;
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^\\QBase\\E(\\d*)$"), PCRE2_ZERO_TERMINATED,
                             PCRE2_CASELESS, &error, &at, nullptr);
    }();
    return code;
}

// Collects the build numbers of the folders that pass the validator, and the name of the highest.
// It returns true on every path, so a skipped entry is answered like an accepted one.
bool FindLatestVersionCallback(const Corvenal::File::ProcessDirParms& p)
{
    auto* params = static_cast<FindLastVersionCallbackParams*>(p.param);
    if (!p.isDirectory || !BasePattern())
        return true;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(BasePattern(), nullptr);
    if (!match)
        return true;
    int rc = pcre2_match(BasePattern(), reinterpret_cast<PCRE2_SPTR>(p.name), PCRE2_ZERO_TERMINATED, 0, 0, match,
                         nullptr);
    // Room for 31 digits and the terminator; with more the copy fails and the folder is skipped.
    char digits[32] = "";
    PCRE2_SIZE length = sizeof(digits);
    bool ok = rc >= 0 && pcre2_substring_copy_bynumber(match, 1, reinterpret_cast<PCRE2_UCHAR*>(digits), &length) == 0;
    pcre2_match_data_free(match);
    if (!ok)
        return true; // no match, or too many digits to be a build number
    long number = 0;
    // A bare "Base" matches with no digits and counts as build 0.
    if (digits[0]) {
        char* end = nullptr;
        errno = 0;
        number = std::strtol(digits, &end, 10);
        // The number is stored as int32_t below, so Base2147483648 is skipped because it would not
        // fit.
        if (errno == ERANGE || number > INT32_MAX)
            return true;
    }
    Corvenal::string folder = Corvenal::string(p.folder);
    while (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    folder += "/";
    folder += p.name;
    // Without a validator no folder counts.
    if (!params->validator || !params->validator(folder, params->argument))
        return true;
    // The winner keeps its own name: Base012 and Base12 are different folders.
    if (params->numbers.empty() || number > *std::max_element(params->numbers.begin(), params->numbers.end()))
        params->bestName = p.name;
    // Added only after the comparison, or the number could never exceed the maximum. With Base9,
    // Base12 and Base012 met in that order, 12 beats 9 but the second 12 does not beat the first,
    // so bestName stays Base12.
    params->numbers.push_back(static_cast<int32_t>(number));
    return true;
}

} // namespace

// Replaces the kept key once, on the first call after a sub-key name was set. From then on it no
// longer equals k_baseKey, so setting another name has no effect; the name must be set before the
// blueprints are built.
const RegistryKey& GetRegistryInfo()
{
    RegistryKey& key = KeptKey();
    if (s_RegistryKeyName[0] && key.Key() == k_baseKey)
        key = RegistryKey(RegistryKey::k_localMachine, s_RegistryKeyName, "InstallPath");
    return key;
}

// "Beta" gives "Iron Reaches Retail\Beta". Null counts as empty text, which leaves the name ending
// in the backslash.
void SetProductSubKeyName(const char* text)
{
    Corvenal::string name = Corvenal::string(k_baseKey) + "\\" + (text ? text : "");
    Corvenal::String::Copy(s_RegistryKeyName, name.c_str(), sizeof(s_RegistryKeyName));
}

std::vector<Corvenal::string> GetVersionsFolders(int product)
{
    if (product == 2)
        return {"Test/Versions", "Versions"};
    return {"Versions"};
}

// The first versions folder with an accepted build wins, and numbers are not compared across
// folders: for product 2, Test/Versions/Base5 comes before Versions/Base9. The result is built
// from the versions name, as in Versions/Base12, and leaves out the install path, which the
// locators get through the registry key.
bool GetLatestVersionPath(int product, Corvenal::string& out, Validator validator, const Corvenal::string& argument)
{
    for (const Corvenal::string& versions : GetVersionsFolders(product)) {
        Corvenal::string install;
        if (!GetRegistryInfo().ReadPath(install))
            continue;
        Corvenal::string folder;
        JoinPath(folder, install, versions);
        FindLastVersionCallbackParams params{{}, validator, argument, {}};
        Corvenal::File::ProcessDirFast(folder.c_str(), &params, FindLatestVersionCallback, false);
        if (!params.numbers.empty()) {
            JoinPath(out, versions, params.bestName);
            return true;
        }
    }
    out.clear();
    return false;
}

// The validator already demands the application, so a Base13 without it is passed over and Base12
// gives Versions/Base12/ZQ5.app.
bool GetLatestGameVersionPath(int product, Corvenal::string& out)
{
    out.clear();
    Corvenal::string folder;
    if (!GetLatestVersionPath(product, folder, IsValidGameFolder, ""))
        return false;
    JoinPath(out, folder, applicationName);
    return true;
}

bool GetBaseZQ5DataLocation(Corvenal::string& out)
{
    RegistryPathLocator locator(GetRegistryInfo(), "Mods/Core.ZQ5Mod/Base.ZQ5Data", k_interpKLV, nullptr);
    return locator.GetLocation(out);
}

bool IsValidGameFolder(const Corvenal::string& folder, const Corvenal::string&)
{
    return Holds(folder, applicationName);
}

bool IsValidPatchFolder(const Corvenal::string& folder, const Corvenal::string&)
{
    return Holds(folder, "patch.ZQ5Archive");
}

// The one validator that uses its argument: enUS asks for patch-enUS.ZQ5Archive. The others take
// it only to fit the Validator type.
bool IsValidLocaleFolder(const Corvenal::string& folder, const Corvenal::string& locale)
{
    return Holds(folder, "patch-" + locale + ".ZQ5Archive");
}

namespace {

constexpr const char* k_campaigns[] = {
    "Campaigns/Abyss.ZQ5Campaign/Base.ZQ5Data",
    "Campaigns/Thorn.ZQ5Campaign/Base.ZQ5Data",
    "Campaigns/Harbor.ZQ5Campaign/Base.ZQ5Data",
    "Campaigns/Core.ZQ5Campaign/Base.ZQ5Data",
};

} // namespace

// Always returns a new blueprint. It holds the four plain campaign paths, preceded by the same
// four inside the latest patch archive if there is one, so four or eight locators.
ComponentBlueprint* GetLatestCampaignVersionBlueprint(int product, const FourCC& productCode)
{
    auto* b = new ComponentBlueprint(productCode, FourCC("1Plr"));
    Corvenal::string folder;
    if (GetLatestVersionPath(product, folder, IsValidPatchFolder, "")) {
        Corvenal::string archive = folder + "/patch.ZQ5Archive";
        for (const char* campaign : k_campaigns)
            b->AddBack(Locator(archive + "#" + campaign, k_interpKLV));
    }
    for (const char* campaign : k_campaigns)
        b->AddBack(Locator(campaign, k_interpKLV));
    return b;
}

// On false, out is left untouched, so the caller must not use it.
bool GetLatestGameVersionBlueprint(int product, const FourCC& productCode, ComponentBlueprint*& out)
{
    Corvenal::string path;
    if (!GetLatestGameVersionPath(product, path))
        return false;
    out = new ComponentBlueprint(productCode, FourCC("Mac"), Locator(path, k_interpMacBundle));
    return true;
}

// Each language gets a blueprint even when no patch folder holds its archive; it then has the
// unpatched data file as its only locator.
void GetLatestLocaleVersionBlueprints(int product, const FourCC& productCode, ComponentBlueprints& list)
{
    for (const FourCC& locale : ZQ5Languages()) {
        Corvenal::string name = locale.AsString();
        Corvenal::string data = "Mods/Core.ZQ5Mod/" + name + ".ZQ5Data";
        auto* b = new ComponentBlueprint(productCode, locale);
        Corvenal::string folder;
        if (GetLatestVersionPath(product, folder, IsValidLocaleFolder, name))
            b->AddBack(Locator(folder + "/patch-" + name + ".ZQ5Archive#" + data, k_interpKLV));
        b->AddBack(Locator(data, k_interpKLV));
        list.push_back(b);
    }
}

ComponentBlueprint* GetLatestGatherhallVersionBlueprint(int product)
{
    auto* b = new ComponentBlueprint(FourCC("Gtal"), FourCC("base"));
    if (product == 2)
        b->AddBack(Locator("Test/Gatherhall/Gatherhall-patch.KLV", k_interpKLV));
    b->AddBack(Locator("Gatherhall/Gatherhall-patch.KLV", k_interpKLV));
    b->AddBack(Locator("Gatherhall/Gatherhall.KLV", k_interpKLV));
    return b;
}

// Each bundle path is added twice, once per interpreter. Product 2 has the Test paths in front of
// the common ones, which makes four locators instead of two.
ComponentBlueprint* GetLatestGatherhallLibraryVersionBlueprint(int product)
{
    auto* b = new ComponentBlueprint(FourCC("Gtal"), FourCC("Mac"));
    if (product == 2) {
        b->AddBack(Locator("Test/Support/Gatherhall.bundle", k_interpMacBundle2));
        b->AddBack(Locator("Test/Support/Gatherhall.bundle", k_interpGatherhallBundle));
    }
    b->AddBack(Locator("Support/Gatherhall.bundle", k_interpMacBundle2));
    b->AddBack(Locator("Support/Gatherhall.bundle", k_interpGatherhallBundle));
    return b;
}

} // namespace ZQ5Version

const std::vector<FourCC>& ZQ5Products()
{
    static const std::vector<FourCC> products{FourCC("Z5"), FourCC("Z5B")};
    return products;
}

const std::vector<FourCC>& ZQ5Languages()
{
    static const std::vector<FourCC> locales{"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE",
                                             "itIT", "jaJP", "plPL", "ruRU", "koKR", "zhCN", "zhTW"};
    return locales;
}

// The version folders are searched while the list is built, so a build installed later appears
// only after the blueprints are made again. Without a game folder the Mac entry of a code is
// missing: the total is 2 * 15 + 3 = 33 blueprints, or 35 with both.
void GetZQ5Blueprints(int product, ComponentBlueprints& list)
{
    using namespace ZQ5Version;
    for (const FourCC& code : ZQ5Products()) {
        list.push_back(GetLatestCampaignVersionBlueprint(product, code));
        ComponentBlueprint* game = nullptr;
        if (GetLatestGameVersionBlueprint(product, code, game))
            list.push_back(game);
        GetLatestLocaleVersionBlueprints(product, code, list);
    }
    list.push_back(GetLatestGatherhallVersionBlueprint(product));
    list.push_back(GetLatestGatherhallLibraryVersionBlueprint(product));
    list.push_back(new ComponentBlueprint(FourCC("Tool"), FourCC("Mac"), Locator("Support/tools.KLV", k_interpKLV),
                                          Locator("Iron Reaches.app", k_interpMacBundle)));
}

} // namespace Version

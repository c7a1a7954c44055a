/*
 * Keeps the component blueprints of one product and answers which components are installed. The
 * product number picks a table row, whose function builds the blueprints that ResetBlueprints
 * copies into the Versioner; the queries then run the blueprints and hand back the components they
 * find. A caller can pass such a list to Report, which posts it and reads the answer into a Reply.
 * The methods that change or search the blueprints call each other while holding the mutex, so it
 * has to be recursive.
 */
#include "Shared/Version/Versioner.h"

#include "Shared/Version/PatchRequest.h"
#include "Shared/Version/ZQ5Version.h"

#include <atomic>
#include <cstdio>

namespace Version {

namespace {

using BlueprintTable = void (*)(int product, ComponentBlueprints& list);

struct ProductEntry {
    const char* code;
    BlueprintTable table;
};

// Indexed by the Product number, so the rows must stay in the order of that enum. Z5 stands twice
// because products 1 and 2 share a code and a table function; the number passed to the function
// tells them apart.
const ProductEntry s_products[] = {
    {"Vex", GetVexBlueprints},
    {"Z5", GetZQ5Blueprints},
    {"Z5", GetZQ5Blueprints},
    {"Q7", GetQ7Blueprints},
};

const ProductEntry* EntryOf(int product)
{
    if (product < 0 || product >= static_cast<int>(sizeof s_products / sizeof s_products[0]))
        return nullptr;
    return &s_products[product];
}

// Both settings are shared by all instances and lie outside the instance mutex, so they are
// atomic. A null function makes Report use Corvenal::URL::DownloadURL.
std::atomic<Versioner::DownloadFunction> s_download{nullptr};
std::atomic<unsigned> s_firstTimeout{Versioner::k_defaultFirstTimeout};

RegistryPathLocator* OnKey(const RegistryKey& key, const Corvenal::string& relativePath, int interpreter)
{
    return new RegistryPathLocator(key, RegistryKey::k_localMachine, relativePath, interpreter);
}

// The pattern may hold at most two %s and no other conversion; both take the locale, so
// "Data/%s/patch-%s.KLV" with enUS gives "Data/enUS/patch-enUS.KLV". A result over 1023 characters
// is cut.
Corvenal::string LocaleFile(const char* pattern, const Corvenal::string& locale)
{
    char buf[1024];
    std::snprintf(buf, sizeof buf, pattern, locale.c_str(), locale.c_str());
    return buf;
}

} // namespace

Versioner* Versioner::s_singleton = nullptr;

Versioner* Versioner::Get(int product)
{
    if (!s_singleton)
        s_singleton = new Versioner(product);
    return s_singleton;
}

// Pointers obtained from Get dangle after this. The next Get builds a new instance, and its
// product argument counts again.
void Versioner::Close()
{
    delete s_singleton;
    s_singleton = nullptr;
}

Versioner::Versioner() : Versioner(k_productVex) {}

Versioner::Versioner(int product) : m_product(product) { ResetBlueprints(); }

Versioner::~Versioner() { Corvenal::Lock::MutexDestroy(m_mutex); }

// Clearing comes before the table lookup, so an unknown product ends with no blueprints. Those put
// in earlier through Add are dropped too, since the list is rebuilt from the table alone.
void Versioner::ResetBlueprints()
{
    Corvenal::Lock::ScopedMutex lock(m_mutex);
    m_blueprints.clear();
    // An unknown product number has no table.
    const ProductEntry* entry = EntryOf(m_product);
    if (!entry)
        return;
    ComponentBlueprints list;
    entry->table(m_product, list);
    for (ComponentBlueprint* blueprint : list)
        Add(*blueprint);
}

bool Versioner::Add(const ComponentBlueprint& blueprint)
{
    Corvenal::Lock::ScopedMutex lock(m_mutex);
    m_blueprints.push_back(blueprint);
    return true;
}

// out must not be null here, unlike in QueryComponent.
bool Versioner::Find(const ComponentBlueprint& blueprint, Component** out)
{
    Corvenal::Lock::ScopedMutex lock(m_mutex);
    *out = nullptr;
    return blueprint.Find(out);
}

// Runs the blueprints with the wanted codes in the order they were added and hands over the first
// component that fits. The caller then owns *out; on failure there is nothing to delete.
bool Versioner::QueryComponent(const FourCC& product, const FourCC& component, Component** out)
{
    if (!out)
        return false;
    *out = nullptr;
    Corvenal::Lock::ScopedMutex lock(m_mutex);
    for (const ComponentBlueprint& blueprint : m_blueprints) {
        if (blueprint.Product() != product || blueprint.ComponentCode() != component)
            continue;
        Component* found = nullptr;
        if (!Find(blueprint, &found) || !found)
            continue;
        // The component found must itself carry the wanted codes; one with other codes is deleted
        // and the search goes on.
        if (found->m_product == product && found->m_component == component) {
            *out = found;
            return true;
        }
        delete found;
    }
    return false;
}

bool Versioner::IsPresent(const FourCC& product, const FourCC& component)
{
    Component* found = nullptr;
    bool present = QueryComponent(product, component, &found);
    delete found;
    return present;
}

// Earlier contents of out are lost. Each component found is copied into the list and the original
// deleted, so the caller has nothing to free. Blueprints that find nothing leave no entry.
bool Versioner::Find(const std::vector<ComponentBlueprint>& blueprints, ComponentList& out)
{
    Corvenal::Lock::ScopedMutex lock(m_mutex);
    out.clear();
    for (const ComponentBlueprint& blueprint : blueprints) {
        Component* found = nullptr;
        if (blueprint.Find(&found) && found)
            out.push_back(*found);
        delete found;
    }
    return !out.empty();
}

bool Versioner::FindInstalledComponents(ComponentList& out)
{
    Corvenal::Lock::ScopedMutex lock(m_mutex);
    return Find(m_blueprints, out);
}

Corvenal::string Versioner::GetProductString() const
{
    const ProductEntry* entry = EntryOf(m_product);
    return entry ? entry->code : "";
}

void Versioner::SetDownloadFunction(DownloadFunction fn) { s_download = fn; }

void Versioner::SetFirstTimeout(unsigned ms) { s_firstTimeout = ms ? ms : k_defaultFirstTimeout; }

unsigned Versioner::GetFirstTimeout() { return s_firstTimeout; }

bool Versioner::Report(const char* url, const ComponentList& components, Reply& reply) const
{
    // Built once and used for both tries, so they send the same request.
    HttpPostCallback callback(FormRequestXml(FourCC(GetProductString()), components), k_replyCapacity);
    callback.SetTimeOutValue(GetFirstTimeout());
    DownloadFunction download = s_download.load();
    if (!download)
        download = Corvenal::URL::DownloadURL;
    bool answered = false;
    for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
        callback.ResetStatus();
        bool accepted = download(url, &callback);
        // Stored after each try, so GetLastDownloadError tells of the last one, success included.
        m_lastDownloadError = callback.GetStatus();
        if (accepted && callback.GetStatus() == Corvenal::URL::DownloadCallback::STATUS_SUCCESS) {
            answered = true;
            break;
        }
        callback.ResetHTTPData();
        // With the default the second try gets 30000 ms after a time-out, but again 15000 ms after
        // any other failure.
        if (callback.GetStatus() == Corvenal::URL::DownloadCallback::STATUS_TIMEOUT)
            callback.SetTimeOutValue(callback.GetTimeout() * 2);
    }
    if (!answered)
        return false;
    // An empty answer still returns true and leaves reply as it was.
    if (!callback.GetReply().empty()) {
        VersionHttpReport report(components);
        if (report.ParseHttpPostResponse(callback.GetReply()))
            report.GetReply(reply);
    }
    return true;
}

const std::vector<FourCC>& VexProducts()
{
    static const std::vector<FourCC> list = {"Vex", "VexT", "VexB"};
    return list;
}

const std::vector<FourCC>& Q7Products()
{
    static const std::vector<FourCC> list = {"Q7"};
    return list;
}

const std::vector<FourCC>& VexLanguages()
{
    static const std::vector<FourCC> list = {"enUS", "enGB", "esMX", "esES", "frFR", "deDE",
                                             "ruRU", "ptBR", "ptPT", "koKR", "zhCN", "zhTW"};
    return list;
}

// Ignores the product number. Each of the three product codes gets one Game blueprint and one per
// language, and two shared ones follow: 3 * (1 + 12) + 2 = 41.
void GetVexBlueprints(int, ComponentBlueprints& list)
{
    RegistryKey key(RegistryKey::k_currentUser, "Realm of Ashes", "InstallPath");
    for (const FourCC& product : VexProducts()) {
        list.push_back(new ComponentBlueprint(product, "Game", OnKey(key, "Realm of Ashes.app", k_interpMacBundle),
                                              OnKey(key, "Realm of Ashes.app", k_interpMacAppWithoutComponent)));
        for (const FourCC& locale : VexLanguages()) {
            Corvenal::string code = locale.AsString();
            list.push_back(new ComponentBlueprint(product, locale,
                                                  OnKey(key, LocaleFile("Data/%s/patch-%s-2.KLV", code), k_interpKLV),
                                                  OnKey(key, LocaleFile("Data/%s/patch-%s.KLV", code), k_interpKLV),
                                                  OnKey(key, LocaleFile("Data/%s/locale-%s.KLV", code), k_interpKLV)));
        }
    }
    list.push_back(new ComponentBlueprint("Tool", "Mac", OnKey(key, "Data/tools.KLV", k_interpKLV),
                                          OnKey(key, "Realm of Ashes Launcher.app", k_interpMacBundle),
                                          OnKey(key, "Launcher.app", k_interpMacBundle)));
    list.push_back(new ComponentBlueprint(
        "Gtal", "Mac", OnKey(key, "Realm of Ashes.app/Contents/Frameworks/Gatherhall.bundle", k_interpMacBundle2)));
}

void GetQ7Blueprints(int, ComponentBlueprints& list)
{
    RegistryKey key(RegistryKey::k_currentUser, "Hollowmere", "InstallPath");
    for (const FourCC& product : Q7Products())
        list.push_back(new ComponentBlueprint(product, "Game", OnKey(key, "Hollowmere.app", k_interpMacBundle)));
    list.push_back(new ComponentBlueprint("Tool", "Mac", OnKey(key, "Hollowmere Launcher.app", k_interpMacBundle),
                                          OnKey(key, "Launcher.app", k_interpMacBundle)));
    list.push_back(new ComponentBlueprint(
        "Gtal", "Mac", OnKey(key, "Hollowmere.app/Contents/MacOS/gatherhall.bundle", k_interpMacBundle2)));
}

} // namespace Version

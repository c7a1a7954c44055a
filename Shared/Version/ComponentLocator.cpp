/*
 * Resolves recipes for finding installed files into paths, reads what lies there and picks out one
 * wanted component. A blueprint's Find asks its locators in list order; Locate gets the path from
 * the virtual GetLocation and hands it to Read, which chooses a reader by interpreter number.
 * Blueprints own their locators through raw pointers, so copying goes through Clone and release
 * through Clear.
 */
#include "Shared/Version/ComponentLocator.h"

#include "Corvenal/File.h"
#include "Corvenal/Path.h"
#include "Corvenal/Process.h"
#include "Shared/Version/ComponentReaders.h"
#include "Shared/Version/SReg.h"

#include <algorithm>

namespace Version {

const ComponentLocator ComponentLocator::k_invalid(k_interpNone, nullptr);

// The result is built in buf before out is assigned, so out may be the same string as a or b;
// ComponentsOfMacBundle relies on this when it extends one path step by step.
Corvenal::string& JoinPath(Corvenal::string& out, const Corvenal::string& a, const Corvenal::string& b)
{
    char buf[1025];
    Corvenal::String::JoinPath(buf, sizeof(buf), a.c_str(), b.c_str());
    out.assign(buf);
    return out;
}

// RegistryKey

RegistryKey::RegistryKey(Hive hive, const Corvenal::string& key, const Corvenal::string& valueName)
    : m_hive(hive), m_valueName(valueName)
{
    SetKey(key);
}

// A key given as "Software/Corvenal" is stored as "Software\Corvenal". The value name is not
// converted.
void RegistryKey::SetKey(const Corvenal::string& key)
{
    m_key = key;
    std::replace(m_key.begin(), m_key.end(), '/', '\\');
}

// k_noHive (6) lies above k_currentConfig (4), so a key with it is not valid. Valid does not
// promise a readable key: hive 3 passes here, yet ReadPath fails for it.
bool RegistryKey::Valid() const
{
    return m_hive >= 0 && m_hive <= k_currentConfig && !m_key.empty() && !m_valueName.empty();
}

bool RegistryKey::ReadPath(Corvenal::string& out) const
{
    // Hives other than 1 and 2 leave flags at 0, which skips the registry call and ends with out
    // empty.
    unsigned flags = m_hive == k_currentUser ? k_sregCurrentUser : m_hive == k_localMachine ? k_sregLocalMachine : 0;
    char buf[1025];
    if (flags && SRegLoadPath(m_key.c_str(), m_valueName.c_str(), flags, buf, sizeof(buf))) {
        out.assign(buf);
        return true;
    }
    out.clear();
    return false;
}

// Locators

bool ComponentLocator::GetLocation(Corvenal::string&) const { return false; }

// Derived locators override this to copy their own type. Without an override, copying a blueprint
// would reduce the locator to a plain base object, whose GetLocation always fails.
ComponentLocator* ComponentLocator::Clone() const { return new ComponentLocator(*this); }

namespace {

// The reader of an interpreter; interpreters 3 and 5 only when located.
bool Read(const Corvenal::string& path, int interpreter, bool located, ComponentList& out)
{
    // Interpreters 3 and 5 share the failure ending of unknown numbers unless located is true:
    // ComponentsOf(path, 5, out) empties out and answers false, while a locator with interpreter 5
    // reaches the reader.
    switch (interpreter) {
    case k_interpWindowsBinary:
    case k_interpWindowsBinary2:
        return ComponentsOfWindowsBinary(path, out);
    case k_interpWindowsBinaryWithoutComponent:
        if (!located)
            break;
        return VersionWindowsBinaryWithoutCorvenalComponent(path, out);
    case k_interpMacBundle:
    case k_interpMacBundle2:
        return ComponentsOfMacBundle(path, out);
    case k_interpMacAppWithoutComponent:
        if (!located)
            break;
        return VersionMacAppWithoutCorvenalComponent(path, out);
    case k_interpKLV:
        return ComponentsOfKLV(path, out);
    case k_interpGatherhallBundle:
        return ComponentsOfGatherhallBundle(path, out);
    case k_interpShaderCache:
        return ComponentsOfShaderCache(path, out);
    default:
        break;
    }
    out.clear();
    return false;
}

} // namespace

bool ComponentLocator::Locate(ComponentList& out) const
{
    // Needed here because no reader runs to clear out when GetLocation fails.
    out.clear();
    Corvenal::string path;
    return GetLocation(path) && Read(path, m_interpreter, true, out);
}

bool ComponentsOf(const Corvenal::string& path, int interpreter, ComponentList& out)
{
    return Read(path, interpreter, false, out);
}

AbsolutePathLocator::AbsolutePathLocator(const Corvenal::string& path, int interpreter, void* data)
    : ComponentLocator(interpreter, data), m_path(path)
{
}

// Succeeds without looking at the disk, so a missing file is left for the reader to notice.
bool AbsolutePathLocator::GetLocation(Corvenal::string& out) const
{
    out = m_path;
    return true;
}

ProcessPathLocator::ProcessPathLocator(const Corvenal::string& relativePath, int interpreter, void* data)
    : ComponentLocator(interpreter, data), m_relativePath(relativePath)
{
}

bool ProcessPathLocator::GetLocation(Corvenal::string& out) const
{
    char folder[1024];
    if (!Corvenal::Process::GetProcessDirectory(folder, sizeof(folder))) {
        out.clear();
        return false;
    }
    JoinPath(out, folder, m_relativePath);
    // A path counts as located only when something exists there, which neither the absolute nor
    // the registry locator checks.
    if (Corvenal::File::Exists(out.c_str()) != Corvenal::File::k_kindMissing)
        return true;
    out.clear();
    return false;
}

RegistryPathLocator::RegistryPathLocator(const RegistryKey& key, const Corvenal::string& relativePath,
                                         int interpreter, void* data)
    : RegistryPathLocator(key, RegistryKey::k_noHive, relativePath, interpreter, data)
{
}

RegistryPathLocator::RegistryPathLocator(const RegistryKey& key, RegistryKey::Hive secondRoot,
                                         const Corvenal::string& relativePath, int interpreter, void* data)
    : ComponentLocator(interpreter, data), m_key(key), m_secondRoot(secondRoot), m_relativePath(relativePath)
{
}

// The first root that can be read settles the answer. The second hive is tried only when the first
// read fails, not when the joined path leads to nothing.
bool RegistryPathLocator::GetLocation(Corvenal::string& out) const
{
    Corvenal::string root;
    if (m_key.ReadPath(root)) {
        JoinPath(out, root, m_relativePath);
        return !out.empty();
    }
    if (m_secondRoot < RegistryKey::k_noHive) {
        // Same key and value name, looked up in the other hive.
        RegistryKey other(m_secondRoot, m_key.Key(), m_key.ValueName());
        if (other.ReadPath(root)) {
            JoinPath(out, root, m_relativePath);
            return !out.empty();
        }
    }
    out.clear();
    return false;
}

// Blueprints

ComponentBlueprint::ComponentBlueprint(const FourCC& product, const FourCC& component, ComponentLocator* l0,
                                       ComponentLocator* l1, ComponentLocator* l2, ComponentLocator* l3,
                                       ComponentLocator* l4, ComponentLocator* l5)
    : m_product(product), m_component(component)
{
    // The argument order becomes the search order. Omitted arguments are null and AddBack turns
    // them down, so they leave no gaps in the list.
    for (ComponentLocator* l : {l0, l1, l2, l3, l4, l5})
        AddBack(l);
}

// Clones each locator, because both blueprints delete their own list when destroyed; shared
// pointers would be deleted twice.
ComponentBlueprint::ComponentBlueprint(const ComponentBlueprint& other)
    : m_product(other.m_product), m_component(other.m_component)
{
    for (const ComponentLocator* l : other.m_locators)
        m_locators.push_back(l->Clone());
}

ComponentBlueprint& ComponentBlueprint::operator=(const ComponentBlueprint& other)
{
    if (this == &other)
        return *this;
    // The clones are made before Clear, so a clone that throws leaves the current locators in
    // place.
    std::deque<ComponentLocator*> copies;
    for (const ComponentLocator* l : other.m_locators)
        copies.push_back(l->Clone());
    Clear();
    m_product = other.m_product;
    m_component = other.m_component;
    m_locators = std::move(copies);
    return *this;
}

ComponentBlueprint::~ComponentBlueprint() { Clear(); }

void ComponentBlueprint::Clear()
{
    for (ComponentLocator* l : m_locators)
        delete l;
    m_locators.clear();
}

// On false nothing is stored and the locator is not deleted, so the caller must still release it.
// On true the caller must not delete it, since Clear will.
bool ComponentBlueprint::AddBack(ComponentLocator* locator)
{
    if (!locator || !locator->Valid())
        return false;
    m_locators.push_back(locator);
    return true;
}

// Same ownership rule as AddBack, but the locator will be tried before those already held.
bool ComponentBlueprint::AddFront(ComponentLocator* locator)
{
    if (!locator || !locator->Valid())
        return false;
    m_locators.push_front(locator);
    return true;
}

// On false with a non-null out, the pointer is null, so the caller has nothing to free.
bool ComponentBlueprint::Find(Component** out) const
{
    if (!out)
        return false;
    *out = nullptr;
    for (const ComponentLocator* l : m_locators) {
        ComponentList found;
        // The answer of Locate is not used; the list alone decides. Components parsed before an
        // XML error therefore still take part in the match.
        l->Locate(found);
        for (const Component& c : found) {
            // Both codes must match. A file that holds other components does not end the search,
            // and the next locator is tried.
            if (c.m_product == m_product && c.m_component == m_component) {
                *out = new Component(c);
                return true;
            }
        }
    }
    return false;
}

ComponentBlueprints::~ComponentBlueprints() { clear(); }

// The list owns the blueprints pushed into it, so pointers obtained through operator[] or the
// iterators dangle after this call.
void ComponentBlueprints::clear()
{
    for (ComponentBlueprint* b : m_list)
        delete b;
    m_list.clear();
}

} // namespace Version

// Locators turn a recipe into a path and read what lies there into
// components; a blueprint names one expected component and the locators,
// in order of preference, where it may be found.
#pragma once

#include "Shared/Version/Version.h"

#include <deque>
#include <vector>

namespace Version {

// How a located path is read (see ComponentsOf).
enum Interpreter : int {
    k_interpNone = 0,
    k_interpNotValid = 1,
    k_interpWindowsBinary = 2,
    k_interpWindowsBinaryWithoutComponent = 3,
    k_interpMacBundle = 4,
    k_interpMacAppWithoutComponent = 5,
    k_interpKLV = 6,
    k_interpWindowsBinary2 = 7,
    k_interpMacBundle2 = 8,
    k_interpGatherhallBundle = 9,
    k_interpShaderCache = 10,
};

class RegistryKey {
public:
    enum Hive : int {
        k_classesRoot = 0,
        k_currentUser = 1,
        k_localMachine = 2,
        k_users = 3,
        k_currentConfig = 4,
        k_noHive = 6, // no second root
    };

    RegistryKey(Hive hive, const Corvenal::string& key, const Corvenal::string& valueName);
    RegistryKey(const RegistryKey&) = default;
    RegistryKey& operator=(const RegistryKey&) = default;

    void SetKey(const Corvenal::string& key); // every '/' becomes '\'
    Hive GetHive() const { return m_hive; }
    const Corvenal::string& Key() const { return m_key; }
    const Corvenal::string& ValueName() const { return m_valueName; }

    bool Valid() const;
    // The path stored under the current user (hive 1) or the local machine (hive 2).
    bool ReadPath(Corvenal::string& out) const;

private:
    Hive m_hive;
    Corvenal::string m_key;
    Corvenal::string m_valueName;
};

class ComponentLocator {
public:
    ComponentLocator(int interpreter, void* data) : m_interpreter(interpreter), m_data(data) {}
    ComponentLocator& operator=(const ComponentLocator& other)
    {
        m_interpreter = other.m_interpreter;
        m_data = other.m_data;
        return *this;
    }

    virtual bool GetLocation(Corvenal::string& out) const;
    virtual ~ComponentLocator() = default;
    virtual ComponentLocator* Clone() const;
    virtual bool Valid() const { return m_interpreter != k_interpNotValid; }
    // Clears out, then reads the located path with the interpreter's reader.
    virtual bool Locate(ComponentList& out) const;

    int GetInterpreter() const { return m_interpreter; }
    void* Data() const { return m_data; }

    static const ComponentLocator k_invalid;

protected:
    ComponentLocator(const ComponentLocator&) = default;

private:
    int m_interpreter;
    void* m_data;
};

class AbsolutePathLocator : public ComponentLocator {
public:
    AbsolutePathLocator(const Corvenal::string& path, int interpreter, void* data = nullptr);
    AbsolutePathLocator(const AbsolutePathLocator& other) = default;
    explicit AbsolutePathLocator(const AbsolutePathLocator* other) : AbsolutePathLocator(*other) {}
    bool GetLocation(Corvenal::string& out) const override;
    ComponentLocator* Clone() const override { return new AbsolutePathLocator(*this); }

private:
    Corvenal::string m_path;
};

// A path relative to the folder that holds the running application.
class ProcessPathLocator : public ComponentLocator {
public:
    ProcessPathLocator(const Corvenal::string& relativePath, int interpreter, void* data = nullptr);
    ProcessPathLocator(const ProcessPathLocator& other) = default;
    explicit ProcessPathLocator(const ProcessPathLocator* other) : ProcessPathLocator(*other) {}
    bool GetLocation(Corvenal::string& out) const override;
    ComponentLocator* Clone() const override { return new ProcessPathLocator(*this); }

private:
    Corvenal::string m_relativePath;
};

// A path relative to the folder that a registry value names.
class RegistryPathLocator : public ComponentLocator {
public:
    RegistryPathLocator(const RegistryKey& key, const Corvenal::string& relativePath, int interpreter,
                        void* data = nullptr);
    RegistryPathLocator(const RegistryKey& key, RegistryKey::Hive secondRoot, const Corvenal::string& relativePath,
                        int interpreter, void* data = nullptr);
    RegistryPathLocator(const RegistryPathLocator& other) = default;
    explicit RegistryPathLocator(const RegistryPathLocator* other) : RegistryPathLocator(*other) {}
    bool GetLocation(Corvenal::string& out) const override;
    ComponentLocator* Clone() const override { return new RegistryPathLocator(*this); }

private:
    RegistryKey m_key;
    RegistryKey::Hive m_secondRoot;
    Corvenal::string m_relativePath;
};

// Runs the reader of an interpreter (2, 4, 6, 7, 8, 9 or 10) on a path.
bool ComponentsOf(const Corvenal::string& path, int interpreter, ComponentList& out);

// a and b joined with one separator.
Corvenal::string& JoinPath(Corvenal::string& out, const Corvenal::string& a, const Corvenal::string& b);

class ComponentBlueprint {
public:
    // Takes each locator that is given and valid; one not taken stays the caller's.
    ComponentBlueprint(const FourCC& product, const FourCC& component, ComponentLocator* l0 = nullptr,
                       ComponentLocator* l1 = nullptr, ComponentLocator* l2 = nullptr, ComponentLocator* l3 = nullptr,
                       ComponentLocator* l4 = nullptr, ComponentLocator* l5 = nullptr);
    ComponentBlueprint(const ComponentBlueprint& other);
    ComponentBlueprint& operator=(const ComponentBlueprint& other);
    virtual ~ComponentBlueprint();

    // True when the locator was taken (then the blueprint owns it).
    bool AddBack(ComponentLocator* locator);
    bool AddFront(ComponentLocator* locator);

    // A new copy (the caller's) of the first located component with both codes.
    bool Find(Component** out) const;

    const FourCC& Product() const { return m_product; }
    const FourCC& ComponentCode() const { return m_component; }
    const std::deque<ComponentLocator*>& Locators() const { return m_locators; }

private:
    void Clear();

    FourCC m_product;
    FourCC m_component;
    std::deque<ComponentLocator*> m_locators;
};

class ComponentBlueprints {
public:
    ComponentBlueprints() = default;
    ComponentBlueprints(const ComponentBlueprints&) = delete;
    ComponentBlueprints& operator=(const ComponentBlueprints&) = delete;
    virtual ~ComponentBlueprints();

    void push_back(ComponentBlueprint* blueprint) { m_list.push_back(blueprint); }
    std::size_t size() const { return m_list.size(); }
    bool empty() const { return m_list.empty(); }
    ComponentBlueprint* operator[](std::size_t i) const { return m_list[i]; }
    auto begin() const { return m_list.begin(); }
    auto end() const { return m_list.end(); }
    void clear();

private:
    std::vector<ComponentBlueprint*> m_list;
};

} // namespace Version

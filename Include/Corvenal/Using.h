// The module registry: named modules with use counts, dependencies and shutdown
// functions. Modules start lazily on their own; the registry stops them in
// dependency order once their last user lets go. Fixed-size and allocation-free,
// so it works from static initialisers and destructors.
#pragma once

#include <cstdint>

namespace System_Using {

struct DependencyNode {
    uint16_t id;
    DependencyNode* next;
};

struct ModuleRecord {
    const char* name;
    uint16_t id;
    int16_t useCount;
    void (*shutdownFn)();
    int16_t dependencyCount;
    DependencyNode* dependencies;
};

void RegisterNull();

// The name hash table: open addressing over 64 slots, hash 0 marks an empty slot.
struct Hash {
    static constexpr unsigned k_slots = 64;
    struct Slot {
        uint32_t hash;
        uint16_t id;
    };
    Slot slots[k_slots];
    unsigned used;

    static uint32_t Hash32(const char* name);
    bool FindSlot(const char* name, unsigned& slot) const;
    bool Insert(const char* name, uint16_t id);
    bool Find(const char* name, uint16_t& id) const;
    bool Next(unsigned& position, uint16_t& id) const;
};

// All registry state. Plain data, so the process-wide instance is constant-initialised.
struct Registry {
    static constexpr unsigned k_maxModules = 32;
    static constexpr unsigned k_maxDependencies = 128;
    static constexpr unsigned k_namePoolSize = 1024;

    ModuleRecord modules[k_maxModules];
    unsigned moduleCount;
    DependencyNode nodes[k_maxDependencies];
    unsigned nodeCount;
    char namePool[k_namePoolSize];
    unsigned namePoolUsed;
    Hash hash;
    // Stands in for every registration refused at a limit, so callers never see null.
    ModuleRecord sink;

    ModuleRecord* Intern(const char* module);
    ModuleRecord* StartUsing(const char* module);
    void StopUsing(const char* module);
    void Register(const char* module, void (*shutdownFn)());
    void DependsOn(const char* module, const char* dependency);
    void ShutdownAny();
};

// The process-wide registry.
Registry& Global();

// Does nothing; the core modules call it from a static initialiser so that the
// block that registers them is linked into every program that uses them.
bool LinkCoreModules();

ModuleRecord* Intern(const char* module);
void ShutdownAny();

} // namespace System_Using

namespace Corvenal::Using {

System_Using::ModuleRecord* StartUsing(const char* module);
void StopUsing(const char* module);
void Register(const char* module, void (*shutdownFn)());
void DependsOn(const char* module, const char* dependency);

// A static holder: takes one use and sets the shutdown function; stops the use at exit.
class ScopedUse {
public:
    ScopedUse(const char* module, void (*shutdownFn)());
    ~ScopedUse();
    ScopedUse(const ScopedUse&) = delete;
    ScopedUse& operator=(const ScopedUse&) = delete;

private:
    const char* m_module;
};

} // namespace Corvenal::Using

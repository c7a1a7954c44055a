/*
 * Keeps a fixed-size registry of modules with use counts, shutdown functions and dependencies, and
 * shuts a module down when its last use is gone. Names are interned through an open-addressed hash
 * table. A dependency counts as a use of the module depended on and is released after the
 * dependent has shut down, so one StopUsing can set off a chain. The static objects at the end
 * register the core modules in order of definition. The registry takes no lock.
 */
#include "Corvenal/Using.h"

#include "Corvenal/File.h"
#include "Corvenal/Log.h"
#include "Corvenal/Memory.h"
#include "Corvenal/Thread.h"

namespace System_Using {

namespace {

// Constant initialisation makes the registry usable before any dynamic initialiser runs, including
// those of other translation units.
constinit Registry s_registry{};

} // namespace

// The default shutdown function. Being non-null, it lets ShutdownAny process a module that
// registered nothing and release its dependencies.
void RegisterNull() {}

Registry& Global() { return s_registry; }

uint32_t Hash::Hash32(const char* name)
{
    const uint32_t prime = 16777619u;
    uint32_t h = prime;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        h = (h ^ *p) * prime;
    // Zero marks an empty slot in the table, so a hash of zero is stored as 1.
    return h ? h : 1;
}

// slot receives the matching entry, else the first empty slot on the probe path, else k_slots when
// the table is full. Entries are matched by the 32-bit hash alone.
bool Hash::FindSlot(const char* name, unsigned& slot) const
{
    uint32_t h = Hash32(name);
    // The mask replaces a modulo and needs k_slots to be a power of two, as does the wrap at the
    // end of the loop.
    unsigned s = h & (k_slots - 1);
    // Bounded by the table size, so a full table ends the search instead of looping.
    for (unsigned tries = 0; tries < k_slots; ++tries) {
        if (slots[s].hash == 0) {
            slot = s;
            return false;
        }
        if (slots[s].hash == h) {
            slot = s;
            return true;
        }
        s = (s + 1) & (k_slots - 1);
    }
    slot = k_slots;
    return false;
}

bool Hash::Insert(const char* name, uint16_t id)
{
    unsigned s;
    if (FindSlot(name, s) || s >= k_slots)
        return false;
    slots[s].hash = Hash32(name);
    slots[s].id = id;
    ++used;
    return true;
}

bool Hash::Find(const char* name, uint16_t& id) const
{
    unsigned s;
    if (!FindSlot(name, s))
        return false;
    id = slots[s].id;
    return true;
}

// position is the caller's cursor and starts at 0. Entries come in slot order, which follows the
// hashes and not the order of registration.
bool Hash::Next(unsigned& position, uint16_t& id) const
{
    while (position < k_slots) {
        const Slot& slot = slots[position++];
        if (slot.hash != 0) {
            id = slot.id;
            return true;
        }
    }
    return false;
}

// Finds or creates a record and never returns null, which is why the callers use the result
// without a check.
ModuleRecord* Registry::Intern(const char* module)
{
    if (!module)
        module = "";
    uint16_t id;
    if (hash.Find(module, id))
        return &modules[id];

    unsigned slot;
    hash.FindSlot(module, slot);
    if (moduleCount >= k_maxModules || slot >= Hash::k_slots) {
        // When no record or slot is left, callers share this one, reset each time. It is not in
        // the hash table, so ShutdownAny never reaches it.
        sink = ModuleRecord{"", 0xffff, 0, RegisterNull, 0, nullptr};
        return &sink;
    }

    ModuleRecord& rec = modules[moduleCount];
    // The id is the index into modules, which is what lets a hash hit be turned straight into a
    // record.
    rec.id = static_cast<uint16_t>(moduleCount);
    // The name is copied into the pool, cut where the pool ends.
    if (namePoolUsed < k_namePoolSize) {
        char* dst = namePool + namePoolUsed;
        // One byte is kept for the terminator: with 10 bytes left, 9 characters fit. The hash is
        // taken from the full name, so a record with a cut name is still found.
        unsigned room = k_namePoolSize - namePoolUsed - 1;
        unsigned n = 0;
        while (n < room && module[n]) {
            dst[n] = module[n];
            ++n;
        }
        dst[n] = 0;
        namePoolUsed += n + 1;
        rec.name = dst;
    } else {
        rec.name = "";
    }
    rec.useCount = 0;
    rec.shutdownFn = RegisterNull;
    rec.dependencyCount = 0;
    rec.dependencies = nullptr;
    hash.Insert(module, rec.id);
    ++moduleCount;
    return &rec;
}

ModuleRecord* Registry::StartUsing(const char* module)
{
    ModuleRecord* rec = Intern(module);
    ++rec->useCount;
    return rec;
}

void Registry::StopUsing(const char* module)
{
    --Intern(module)->useCount;
    ShutdownAny();
}

// The new function replaces the old one. Null exempts the module from shutdown, and registering
// after a shutdown makes it eligible again.
void Registry::Register(const char* module, void (*shutdownFn)())
{
    Intern(module)->shutdownFn = shutdownFn;
}

void Registry::DependsOn(const char* module, const char* dependency)
{
    ModuleRecord* rec = Intern(module);
    ModuleRecord* dep = Intern(dependency);
    // The sink's id is not an index into modules, so it must not enter a dependency list that
    // ShutdownAny later follows.
    if (rec == &sink || dep == &sink)
        return;
    // tail addresses the link to fill, which appends in order and needs no special case for an
    // empty list. A repeated dependency returns early, so it adds no second use.
    DependencyNode** tail = &rec->dependencies;
    for (DependencyNode* n = rec->dependencies; n; n = n->next) {
        if (n->id == dep->id)
            return;
        tail = &n->next;
    }
    if (nodeCount >= k_maxDependencies)
        return;
    DependencyNode* node = &nodes[nodeCount++];
    node->id = dep->id;
    node->next = nullptr;
    *tail = node;
    ++rec->dependencyCount;
    ++dep->useCount;
}

void Registry::ShutdownAny()
{
    bool changed = true;
    // Slot order says nothing about dependencies, so passes repeat until one finds nothing to
    // stop. A module freed by a later slot is caught in the next pass.
    while (changed) {
        changed = false;
        unsigned position = 0;
        uint16_t id;
        while (hash.Next(position, id)) {
            ModuleRecord& rec = modules[id];
            if (!rec.shutdownFn || rec.useCount > 0)
                continue;
            void (*fn)() = rec.shutdownFn;
            rec.shutdownFn = nullptr; // never twice, even when fn stops modules itself
            // Dependencies are released only after fn returns, so they are still up while it runs.
            // Clearing the list afterwards keeps a use from being given back twice.
            fn();
            for (DependencyNode* n = rec.dependencies; n; n = n->next)
                --modules[n->id].useCount;
            rec.dependencyCount = 0;
            rec.dependencies = nullptr;
            changed = true;
        }
    }
}

ModuleRecord* Intern(const char* module) { return s_registry.Intern(module); }
void ShutdownAny() { s_registry.ShutdownAny(); }

// A reference to this function from another translation unit makes the linker take this one, with
// its static holders, out of a static library.
bool LinkCoreModules() { return true; }

} // namespace System_Using



namespace Corvenal::Using {

System_Using::ModuleRecord* StartUsing(const char* module) { return System_Using::s_registry.StartUsing(module); }
void StopUsing(const char* module) { System_Using::s_registry.StopUsing(module); }
void Register(const char* module, void (*shutdownFn)()) { System_Using::s_registry.Register(module, shutdownFn); }
void DependsOn(const char* module, const char* dependency)
{
    System_Using::s_registry.DependsOn(module, dependency);
}

ScopedUse::ScopedUse(const char* module, void (*shutdownFn)()) : m_module(module)
{
    // The use is counted before the function is registered, so the holder's own use protects the
    // module from a scan.
    StartUsing(module);
    Register(module, shutdownFn);
}

ScopedUse::~ScopedUse() { StopUsing(m_module); }

} // namespace Corvenal::Using

namespace {

using Corvenal::Using::DependsOn;
using Corvenal::Using::ScopedUse;

// The core's modules, registered in one block so that their order is this
// one whatever the link order. The holders stop in the reverse order at exit,
// and the dependencies make each module stop only after its users.
ScopedUse s_inode("Corvenal::Inode", System_File::InodeShutdown);
// The comma expression runs the calls at this point of the static initialisation; the bool only
// gives them a place. Modules named before their holder exists are created by Intern.
[[maybe_unused]] const bool s_inodeLinks =
    (DependsOn("Corvenal::File", "Corvenal::Inode"), DependsOn("Corvenal::Inode", "Corvenal::Memory"), true);
ScopedUse s_file("Corvenal::File", System_File::Shutdown);
[[maybe_unused]] const bool s_fileLinks =
    (DependsOn("Corvenal::File", "Corvenal::Memory"), DependsOn("Corvenal::File", "Corvenal::ThreadLocalStorage"), true);
ScopedUse s_log("Corvenal::Log", System_Log::ShutdownProc);
[[maybe_unused]] const bool s_logLinks = (DependsOn("Corvenal::Log", "Corvenal::Time"), true);
ScopedUse s_memory("Corvenal::Memory", Corvenal::Memory::Shutdown);
ScopedUse s_thread("Corvenal::Thread", System_Thread::ShutdownThreadSystem);
[[maybe_unused]] const bool s_threadLinks =
    (DependsOn("Corvenal::Thread", "Corvenal::Memory"), DependsOn("Corvenal::ThreadLocalStorage", "Corvenal::Thread"),
     System_Thread::InitThreadSystem(), true);
// With no other users, releasing this holder at exit leaves the use held by Corvenal::File. The
// destructors run when that module stops, and only then is Corvenal::Thread released.
ScopedUse s_threadLocalStorage("Corvenal::ThreadLocalStorage", System_Thread::RunExternalTLSDestructors);

// The registry's own module: holds the file layer and memory until exit.
struct GlobalUsing {
    GlobalUsing()
    {
        // No shutdown function is registered, so RegisterNull stays in place and the scan still
        // releases both dependencies.
        Corvenal::Using::StartUsing("Corvenal::Using::GlobalUse");
        DependsOn("Corvenal::Using::GlobalUse", "Corvenal::File");
        DependsOn("Corvenal::Using::GlobalUse", "Corvenal::Memory");
    }
    ~GlobalUsing() { Corvenal::Using::StopUsing("Corvenal::Using::GlobalUse"); }
};

// Defined last and so destroyed first, which drops its uses before the holders above let go of
// theirs.
GlobalUsing s_globalUsing;

} // namespace

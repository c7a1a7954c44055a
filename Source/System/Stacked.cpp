/*
 * Sends each file operation through a stack of layers, where a layer is a table of function
 * pointers plus a link to the layer below. Execute picks the function for the operation's number
 * and calls it with that layer; the function answers itself or passes the request on to next.
 * s_manager holds the top and starts at a static template whose slots build the real stack and
 * then repeat the request. BuildStack, Push and InsertBefore link heap copies of templates, which
 * are later recognised by the identity they carry over.
 */
#include "Corvenal/Filesystem.h"
#include "Corvenal/Time.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace System_File::Stacked {

namespace {

using Slots = FileOperation Filesystem::*;
// The position in this table is the operation number that Slot looks up, so the order has to agree
// with the numbering used in FileParms::operation.
constexpr Slots k_slots[k_operationCount] = {
    &Filesystem::cd,
    &Filesystem::close,
    &Filesystem::create,
    &Filesystem::cwd,
    &Filesystem::dirwalk,
    &Filesystem::exists,
    &Filesystem::flush,
    &Filesystem::getfileinfo,
    &Filesystem::getfreespace,
    &Filesystem::getpos,
    &Filesystem::getrootchars,
    &Filesystem::isabspath,
    &Filesystem::isreadonly,
    &Filesystem::makeabspath,
    &Filesystem::mkdir,
    &Filesystem::move,
    &Filesystem::copy,
    &Filesystem::open,
    &Filesystem::read,
    &Filesystem::readp,
    &Filesystem::rmdir,
    &Filesystem::setcachemode,
    &Filesystem::seteof,
    &Filesystem::setfileinfo,
    &Filesystem::setpos,
    &Filesystem::unlink,
    &Filesystem::write,
    &Filesystem::writep,
    &Filesystem::shutdown,
};

bool null_op(Filesystem*, FileParms*) { return false; }
// Requests that sink to the bottom fail, except shutdown, which succeeds there so that layers
// passing it down get true back.
bool null_shutdown(Filesystem*, FileParms*) { return true; }
bool file_init(Filesystem*, FileParms* parms);
bool ro_write(Filesystem*, FileParms*) { return false; }
bool ro_writep(Filesystem*, FileParms*) { return false; }
bool latency_read(Filesystem* self, FileParms* parms);
bool latency_readp(Filesystem* self, FileParms* parms);

// Fills every slot with one function; the callers then overwrite the few that differ. Copies keep
// self in identity, which is how Pop, Find and InsertBefore tell which template a heap layer came
// from.
constexpr Filesystem MakeTemplate(Filesystem* self, FileOperation all)
{
    Filesystem t{};
    t.identity = self;
    for (Slots s : k_slots)
        t.*s = all;
    return t;
}

constexpr Filesystem NullTemplate()
{
    Filesystem t = MakeTemplate(&s_nullstack, null_op);
    t.shutdown = null_shutdown;
    return t;
}

constexpr Filesystem ReadOnlyTemplate()
{
    Filesystem t = MakeTemplate(&s_readonly_stack, fs_passthrough);
    t.write = ro_write;
    t.writep = ro_writep;
    return t;
}

constexpr Filesystem LatencyTemplate()
{
    Filesystem t = MakeTemplate(&s_latencystack, fs_passthrough);
    t.read = latency_read;
    t.readp = latency_readp;
    return t;
}

// Serialises building the stack on the first call (and after Reset).
std::mutex s_buildMutex;

bool IsTemplate(const Filesystem* layer)
{
    return layer == &s_nullstack || layer == &s_fileinit || layer == &s_basestack || layer == &s_readonly_stack ||
           layer == &s_latencystack;
}

// Copies slots, identity and next as they stand, so it serves for live layers as well as
// templates. The caller has to set next before the copy is linked in.
Filesystem* NewLayer(const Filesystem* templ)
{
    void* p = Corvenal::Memory::RawAlloc(sizeof(Filesystem));
    if (!p)
        return nullptr;
    return new (p) Filesystem(*templ);
}

void FreeLayer(Filesystem* layer)
{
    // The templates are static; a stack that was never built holds one.
    if (layer && !IsTemplate(layer))
        Corvenal::Memory::RawFree(layer);
}

// Several threads may meet the unbuilt stack at once; the check under the lock lets one build it
// and sends the others back. If an allocation fails, s_manager stays at s_fileinit and the next
// call tries again.
void BuildStack()
{
    std::lock_guard<std::mutex> lock(s_buildMutex);
    if (s_manager.load(std::memory_order_acquire) != &s_fileinit)
        return;
    Filesystem* bottom = NewLayer(&s_nullstack);
    if (!bottom)
        return;
    bottom->next = nullptr;
    Filesystem* posix = NewLayer(&s_basestack);
    if (!posix) {
        FreeLayer(bottom);
        return;
    }
    posix->next = bottom;
    // The store comes first because HoistAll works on whatever layer s_manager holds.
    s_manager.store(posix, std::memory_order_release);
    HoistAll();
}

bool file_init(Filesystem*, FileParms* parms)
{
    BuildStack();
    Filesystem* top = s_manager.load(std::memory_order_acquire);
    // After a failed build the top is still s_fileinit, and executing it would lead straight back
    // here without end.
    if (!top || top == &s_fileinit)
        return false;
    return Execute(top, parms);
}

// Stacks above an unbuilt stack would lose their place when it is built.
Filesystem* BuiltTop()
{
    if (s_manager.load(std::memory_order_acquire) == &s_fileinit)
        BuildStack();
    return s_manager.load(std::memory_order_acquire);
}

// Keeps a running debt of the time reads should have taken less the time they did take. At 56888
// bytes per second a byte costs about 17578 ns, so 1000 bytes read in 2 ms owe about 15.58 ms: 15
// ms are slept and 0.58 ms stay owed. Debts up to 10 ms are carried over instead of slept. A rate
// of zero or less adds no cost per byte.
void ReadLatency(int count, long long elapsedNs)
{
    if (s_latencyAccessMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(s_latencyAccessMs));
    float perByte = s_latencyBytesPerSecond > 0 ? 1e9f / static_cast<float>(s_latencyBytesPerSecond) : 0.0f;
    s_latencyOwedNs += static_cast<long long>(static_cast<float>(count) * perByte) - elapsedNs;
    // Slow reads build up credit, capped at one second, so that a long stall cannot let an
    // unlimited run of later reads go undelayed.
    if (s_latencyOwedNs < -1000000000LL) {
        s_latencyOwedNs = -1000000000LL;
        return;
    }
    if (s_latencyOwedNs > 10000000LL) {
        long long ms = s_latencyOwedNs / 1000000;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        s_latencyOwedNs -= ms * 1000000;
    }
}

bool LatencyPass(Filesystem* self, FileParms* parms)
{
    if (!self->next)
        return false;
    long long start = Corvenal::Time::GetTimestamp();
    bool ok = Execute(self->next, parms);
    ReadLatency(parms->count, Corvenal::Time::GetTimestamp() - start);
    return ok;
}

bool latency_read(Filesystem* self, FileParms* parms) { return LatencyPass(self, parms); }
bool latency_readp(Filesystem* self, FileParms* parms) { return LatencyPass(self, parms); }

} // namespace

Filesystem s_nullstack = NullTemplate();
Filesystem s_fileinit = MakeTemplate(&s_fileinit, file_init);
Filesystem s_readonly_stack = ReadOnlyTemplate();
Filesystem s_latencystack = LatencyTemplate();

std::atomic<Filesystem*> s_manager{&s_fileinit};

long long s_latencyBytesPerSecond = 56888;
int s_latencyAccessMs = 0;
long long s_latencyOwedNs = 0;

// Does no range check; the callers here test the operation number first.
FileOperation& Slot(Filesystem* layer, int operation) { return layer->*k_slots[operation]; }

bool fs_passthrough(Filesystem* self, FileParms* parms)
{
    if (!self || !self->next)
        return false;
    return Execute(self->next, parms);
}

bool Execute(Filesystem* layer, FileParms* parms)
{
    if (!layer || !parms || parms->operation < 0 || parms->operation >= k_operationCount)
        return false;
    FileOperation op = Slot(layer, parms->operation);
    return op && op(layer, parms);
}

void Push(Filesystem* templ)
{
    if (!templ)
        return;
    // The base stack has to exist before a layer goes on top, so this may trigger the build.
    Filesystem* below = BuiltTop();
    Filesystem* layer = NewLayer(templ);
    if (!layer)
        return;
    layer->next = below;
    s_manager.store(layer, std::memory_order_release);
    HoistAll();
}

// Removes the top layer only if it came from templ; a layer further down is left alone and the
// result is false.
bool Pop(Filesystem* templ)
{
    Filesystem* top = s_manager.load(std::memory_order_acquire);
    if (!templ || !top || top->identity != templ->identity || IsTemplate(top))
        return false;
    s_manager.store(top->next, std::memory_order_release);
    FreeLayer(top);
    return true;
}

Filesystem* Find(Filesystem* templ)
{
    if (!templ)
        return nullptr;
    for (Filesystem* l = s_manager.load(std::memory_order_acquire); l; l = l->next)
        if (l->identity == templ->identity)
            return l;
    return nullptr;
}

// Puts a copy of templ directly above the first layer whose identity equals the given address, so
// the copy sees requests before that layer does. A template's address matches here; the address of
// a heap copy does not.
bool InsertBefore(Filesystem* layer, Filesystem* templ)
{
    if (!templ)
        return false;
    Filesystem* above = nullptr;
    for (Filesystem* l = BuiltTop(); l; above = l, l = l->next) {
        if (l->identity != layer)
            continue;
        Filesystem* fresh = NewLayer(templ);
        if (!fresh)
            return false;
        fresh->next = l;
        // Empty slots are filled before the layer is linked, so requests do not reach it half
        // prepared.
        for (int i = 0; i < k_operationCount; ++i)
            Hoist(fresh, i);
        if (above)
            above->next = fresh;
        else
            s_manager.store(fresh, std::memory_order_release);
        return true;
    }
    return false;
}

Filesystem* GetStack() { return s_manager.load(std::memory_order_acquire); }

// Hands back the former top without freeing it; the caller takes charge of that stack.
Filesystem* SetStack(Filesystem* top) { return s_manager.exchange(top, std::memory_order_acq_rel); }

Filesystem* CopyStack(Filesystem* top)
{
    Filesystem* head = nullptr;
    // link points at the place where the next copy belongs, first head and then each copy's next,
    // which keeps the order. Every copy ends the chain until another follows, so FreeStack can
    // clear a partial result.
    Filesystem** link = &head;
    for (Filesystem* l = top; l; l = l->next) {
        Filesystem* copy = NewLayer(l);
        if (!copy) {
            FreeStack(head);
            return nullptr;
        }
        copy->next = nullptr;
        *link = copy;
        link = &copy->next;
    }
    return head;
}

void FreeStack(Filesystem* top)
{
    while (top) {
        Filesystem* next = top->next;
        FreeLayer(top);
        top = next;
    }
}

void Reset()
{
    std::lock_guard<std::mutex> lock(s_buildMutex);
    // The top is replaced before the old layers are freed, so new requests start from s_fileinit
    // and build afresh.
    FreeStack(s_manager.exchange(&s_fileinit, std::memory_order_acq_rel));
}

// Changes only the identity of matching layers; their functions stay, and SwitchOne or SwitchAll
// replace those.
void Switch(Filesystem* from, Filesystem* to)
{
    if (!from || !to)
        return;
    const void* old = from->identity;
    for (Filesystem* l = s_manager.load(std::memory_order_acquire); l; l = l->next)
        if (l->identity == old)
            l->identity = to->identity;
}

void SwitchOne(Filesystem* from, Filesystem* to, int operation)
{
    if (!from || !to || operation < 0 || operation >= k_operationCount)
        return;
    // Both pointers are read before the loop because from may itself be in the stack and have its
    // slot changed on the way. Layers are matched by function, not identity, so hoisted copies
    // change too.
    FileOperation old = Slot(from, operation);
    FileOperation fresh = Slot(to, operation);
    for (Filesystem* l = s_manager.load(std::memory_order_acquire); l; l = l->next)
        if (Slot(l, operation) == old)
            Slot(l, operation) = fresh;
}

void SwitchAll(Filesystem* from, Filesystem* to)
{
    for (int i = 0; i < k_operationCount; ++i)
        SwitchOne(from, to, i);
}

// Fills an empty slot with the function of the layer below, saving a step per call. Execute still
// passes the upper layer as self to that function.
void Hoist(Filesystem* layer, int operation)
{
    if (!layer || operation < 0 || operation >= k_operationCount || Slot(layer, operation) || !layer->next)
        return;
    Slot(layer, operation) = Slot(layer->next, operation);
}

// Only the top is treated: each pushed layer gets its turn while it is the top.
void HoistAll()
{
    Filesystem* top = s_manager.load(std::memory_order_acquire);
    for (int i = 0; i < k_operationCount; ++i)
        Hoist(top, i);
}

} // namespace System_File::Stacked

// IO stacks: the layer templates, building a stack in its fixed order, and the
// process-wide list that shares one stack per set of request flags.
#include <cstring>

#include "Corvenal/Kalvo/Delta.h"
#include "Corvenal/Kalvo/Layers.h"
#include "Corvenal/Using.h"

namespace System_Kalvo {

using namespace Corvenal::Kalvo;

// Fills the bottom node of each stack, so a call that no layer handles ends in a plain failure.
bool null_op(Klvsystem*, KlvParams*)
{
    return false;
}

namespace {

constexpr KlvFunction N = nullptr;

// Indexed by the Template value, so the rows must keep the order of that enum, which is not the
// stacking order. N marks an operation the layer leaves to those below. A row with empty braces
// handles none and adds only its bits.
Klvsystem s_templates[] = {
    {0, nullptr, {null_op, null_op, null_op, null_op, null_op, null_op, null_op, null_op, null_op, null_op}, "null"},
    {k_layerBase, nullptr,
     {base_open, base_close, base_read, base_write, base_flush, base_getfilesize, base_setfilesize, base_setposition,
      base_reload, N},
     "base"},
    {k_layerKalvo, nullptr,
     {kalvo_open, kalvo_close, kalvo_read, kalvo_write, kalvo_flush, kalvo_getfilesize, kalvo_setfilesize, N, N, N},
     "kalvo"},
    {k_layerMemory, nullptr,
     {memory_open, memory_close, memory_read, memory_write, memory_flush, memory_getfilesize, memory_setfilesize, N, N,
      N},
     "memory"},
    {k_layerChecksum, nullptr, {}, "checksum"},
    {k_layerLock, nullptr,
     {lock_open, lock_close, lock_operation, lock_operation, lock_operation, lock_operation, lock_operation,
      lock_operation, lock_operation, lock_operation},
     "lock"},
    {0, nullptr, {}, "align"},
    {k_layerCache, nullptr,
     {cache_open, cache_close, cache_read, cache_write, cache_flush, cache_getfilesize, cache_setfilesize, N, N,
      cache_abandon},
     "cache"},
    {k_layerVerify, nullptr,
     {verify_open, verify_close, N, verify_write, verify_flush, verify_getfilesize, verify_setfilesize, N, N, N},
     "verify"},
    {k_layerMetadata, nullptr, {metadata_open, N, metadata_read, N, N, metadata_getfilesize, N, N, N, N}, "metadata"},
    {k_layerDelta, nullptr, {delta_open, delta_close, delta_read, delta_write, N, delta_getfilesize, N, N, N, N}, "delta"},
    {k_layerMD5Verify, nullptr, {}, "md5verify"},
    {k_layerUserData, nullptr,
     {N, N, userdata_read, userdata_write, N, userdata_getfilesize, userdata_setfilesize, N, N, N},
     "userdata"},
};

struct StackListNode {
    int key;
    Klvsystem* top;
    StackListNode* next;
};

// Readers walk the list without the mutex; only adding a stack takes it. That works because a node
// is filled in before it becomes the head and its fields stay unchanged while it is listed.
struct KlvSystemList {
    KlvSystemList();
    Corvenal::Lock::RMutex mutex;
    std::atomic<StackListNode*> head{nullptr};

    Klvsystem* FindStack(int key) const
    {
        for (StackListNode* n = head.load(std::memory_order_acquire); n; n = n->next)
            if (n->key == key)
                return n->top;
        return nullptr;
    }
};

void FreeStack(Klvsystem* top)
{
    ClearStack(*top);
    delete top;
}

// Lets ShutdownStacks find the list without creating it: the pointer stays null until StackList
// has run once.
KlvSystemList*& ListPointer()
{
    static KlvSystemList* s_list = nullptr;
    return s_list;
}

// Frees the shared stacks themselves, so handles that still point to one must be closed before
// this runs.
void ShutdownStacks()
{
    KlvSystemList* list = ListPointer();
    if (!list)
        return;
    StackListNode* n = list->head.exchange(nullptr);
    while (n) {
        StackListNode* next = n->next;
        FreeStack(n->top);
        delete n;
        n = next;
    }
}

KlvSystemList::KlvSystemList()
{
    ListPointer() = this;
    Corvenal::Using::Register("System_Kalvo::IOStackManager", ShutdownStacks);
}

KlvSystemList& StackList()
{
    static KlvSystemList s_list;
    return s_list;
}

} // namespace

Klvsystem& LayerTemplate(Template which)
{
    return s_templates[static_cast<int>(which)];
}

// The old top moves into a heap copy and the new layer is written in its place, so the address of
// top stays the same and callers keep their pointer. Its bits gather those of all layers below.
void Push(Klvsystem& top, Klvsystem const* templ)
{
    auto* copy = new Klvsystem(top);
    top = *templ;
    top.lower = copy;
    top.bits |= copy->bits;
    HoistAll(&top);
}

// Closes a gap in one operation's column by moving each function up one node, which leaves null at
// the bottom. With userdata over base over null, open goes from (none, base_open, null_op) to
// (base_open, null_op, none). A function may thus sit in a node of another layer, but the
// functions stay in order with no gap above them.
void Hoist(Klvsystem* top, int operation)
{
    if (top->ops[operation])
        return;
    Klvsystem* node = top;
    while (node->lower) {
        node->ops[operation] = node->lower->ops[operation];
        node = node->lower;
    }
    node->ops[operation] = nullptr;
}

void HoistAll(Klvsystem* top)
{
    for (int op = 0; op < k_klvOperationCount; ++op)
        Hoist(top, op);
}

// Expects top to be a copy of the Null template. Later pushes lie higher and are called first:
// base plus lock gives lock, userdata, base, null from top to bottom. Only one bottom layer is
// taken, with kalvo before memory before base.
void InitStack(Klvsystem& top, int flags)
{
    auto push = [&](Template t) { Push(top, &LayerTemplate(t)); };
    if (flags & k_layerKalvo)
        push(Template::Kalvo);
    else if (flags & k_layerMemory)
        push(Template::Memory);
    else if (flags & k_layerBase)
        push(Template::Base);
    if (!(flags & k_stackNoUserData))
        push(Template::UserData);
    if (flags & k_layerDelta)
        push(Template::Delta);
    if (flags & k_layerChecksum)
        push(Template::Checksum);
    if (flags & k_stackAlign)
        push(Template::Align);
    if (flags & k_layerVerify)
        push(Template::Verify);
    // Verify brings the cache with it even when the cache flag is not set.
    if (flags & (k_layerCache | k_layerVerify))
        push(Template::Cache);
    if (flags & k_layerMetadata)
        push(Template::Metadata);
    if (flags & k_layerMD5Verify)
        push(Template::MD5Verify);
    if (flags & k_layerLock)
        push(Template::Lock);
}

// Frees only the nodes below; top itself stays with the caller, as it need not be on the heap.
void ClearStack(Klvsystem& top)
{
    Klvsystem* node = top.lower;
    while (node) {
        Klvsystem* next = node->lower;
        delete node;
        node = next;
    }
    top.lower = nullptr;
}

// Returns a stack owned by the list and shared by each request with the same flags, so callers
// must neither change nor free it. The key is the whole flag value.
Klvsystem* FindIOStackManager(int flags)
{
    KlvSystemList& list = StackList();
    if (Klvsystem* found = list.FindStack(flags))
        return found;
    // Built outside the lock; a stack another thread added meanwhile wins.
    auto* top = new Klvsystem(LayerTemplate(Template::Null));
    InitStack(*top, flags);
    Corvenal::Lock::ScopedMutex lock(list.mutex);
    if (Klvsystem* found = list.FindStack(flags)) {
        FreeStack(top);
        return found;
    }
    auto* node = new StackListNode{flags, top, list.head.load(std::memory_order_relaxed)};
    // The release store comes after the node is complete, matching the acquire load in FindStack.
    list.head.store(node, std::memory_order_release);
    return top;
}

namespace {

// Position of a template in the building order of InitStack; -1 below all.
int Rank(Template t)
{
    switch (t) {
    case Template::Kalvo:
    case Template::Memory:
    case Template::Base: return 0;
    case Template::UserData: return 1;
    case Template::Delta: return 2;
    case Template::Checksum: return 3;
    case Template::Align: return 4;
    case Template::Verify: return 5;
    case Template::Cache: return 6;
    case Template::Metadata: return 7;
    case Template::MD5Verify: return 8;
    case Template::Lock: return 9;
    default: return -1;
    }
}

// The rank of the layer a function belongs to; functions of no template (a
// layer of a test, say) count as the bottom.
int RankOf(KlvFunction fn)
{
    if (fn == null_op)
        return -1;
    for (int t = 0; t < static_cast<int>(sizeof s_templates / sizeof s_templates[0]); ++t)
        for (KlvFunction op : s_templates[t].ops)
            if (op == fn)
                return Rank(static_cast<Template>(t));
    return -1;
}

} // namespace

// Starts again from the handle's top stack node and calls the first function whose layer ranks
// below the given one. Nodes can't be used for this, since hoisting moves functions between them.
// For a read from verify (5) over a base file, cache_read (6) is skipped and userdata_read (1) is
// called.
bool CallBelow(Template layer, int operation, KlvParams* params)
{
    if (!params->handle || operation < 0 || operation >= k_klvOperationCount)
        return false;
    int const rank = Rank(layer);
    // Stored so that PassDown, called from the chosen function, continues with the same operation.
    params->operation = operation;
    for (Klvsystem* node = params->handle->stack; node; node = node->lower) {
        KlvFunction fn = node->ops[operation];
        // Hoisting leaves nulls only at the bottom of a column, so nothing further down can handle
        // this operation.
        if (!fn)
            return false;
        if (RankOf(fn) < rank)
            return fn(node, params);
    }
    return false;
}

// Goes one node down from the node the function was called with. Because hoisting closed the gaps,
// that node holds the next function in line, whichever layer it came from.
bool PassDown(Klvsystem* self, KlvParams* params)
{
    Klvsystem* lower = self ? self->lower : nullptr;
    if (!lower || params->operation < 0 || params->operation >= k_klvOperationCount)
        return false;
    KlvFunction fn = lower->ops[params->operation];
    return fn && fn(lower, params);
}

} // namespace System_Kalvo

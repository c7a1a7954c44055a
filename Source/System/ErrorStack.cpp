/*
 * Keeps errors as a linked list, newest first, in which the first record keeps its address as more
 * errors are added. AddErrorToStack builds a record whose message holds its own line followed by
 * the earlier messages, so the top alone gives the whole text. The finders share one walk over the
 * list, and FreeErrorStack releases it. A global switch stops new errors from being added but
 * leaves existing lists alone.
 */
#include "Corvenal/ErrorStack.h"

#include "Corvenal/Memory.h"
#include "Corvenal/String.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

namespace Corvenal::Debug {

bool g_ErrorStackEnabled = true;

namespace {

// Limit for the combined message. The newest line comes first, so the oldest text is cut.
constexpr size_t k_maxMessage = 4096;

void FreeNode(ErrorStackRecord* node)
{
    Memory::Free(node->message);
    Memory::Free(node->text);
    Memory::Free(node);
}

// What a finder looks for: a category, a code, or both (k_any leaves one open).
constexpr int k_any = INT_MIN;
struct Wanted {
    int category;
    int code;
};

// Every record that matches goes to out and to fn; with neither, the first match ends the walk.
bool FindMatching(ErrorStackRecord* top, Wanted w, std::vector<ErrorStackRecord*>* out,
                  bool (*fn)(ErrorStackRecord*, void*) = nullptr, void* arg = nullptr)
{
    bool found = false;
    for (ErrorStackRecord* r = top; r; r = r->next) {
        if ((w.category != k_any && r->category != w.category) || (w.code != k_any && r->code != w.code))
            continue;
        found = true;
        if (out)
            out->push_back(r);
        // The walk reads r->next after this call, so fn must not free the record.
        if (fn)
            fn(r, arg);
        if (!out && !fn)
            break;
    }
    return found;
}

} // namespace

// Returns the pointer to keep as the top. If an allocation fails, that is the old top, unchanged.
ErrorStackRecord* AddErrorToStack(ErrorStackRecord* top, int code, const char* text, int category)
{
    // Null comes back even when top is set, so a caller that stores it blindly would lose its
    // list.
    if (!__atomic_load_n(&g_ErrorStackEnabled, __ATOMIC_RELAXED))
        return nullptr;
    if (!text)
        text = "";
    int depth = top ? top->depth + 1 : 0;
    const char* previous = top && top->message ? top->message : "";
    size_t textLength = std::strlen(text);

    // The 101 extra bytes cover the fixed characters (14), two ints of up to 11 characters each
    // and the terminator.
    size_t size = std::strlen(previous) + textLength + 101;
    if (size > k_maxMessage)
        size = k_maxMessage;
    char* message = static_cast<char*>(Memory::Allocate(static_cast<unsigned>(size), 0, __FILE__, __LINE__, "ErrorStack"));
    auto* node = static_cast<ErrorStackRecord*>(
        Memory::Allocate(sizeof(ErrorStackRecord), Memory::k_zerofill, __FILE__, __LINE__, "ErrorStack"));
    char* textCopy = String::Duplicate(text, __FILE__, __LINE__);
    // All three allocations are checked before the list is touched, so a failure leaves it as it
    // was.
    if (!message || !node || !textCopy) {
        Memory::Free(message);
        Memory::Free(node);
        Memory::Free(textCopy);
        return top;
    }
    // A second error gives, for example, "[1] err=5 text=b\n[0] err=2 text=a\n".
    String::Format(message, static_cast<unsigned>(size), "[%d] err=%d text=%s\n%s", depth, code, text, previous);

    node->depth = depth;
    node->message = message;
    node->text = textCopy;
    node->code = code;
    node->category = category;
    if (!top)
        return node;

    // The top keeps its address: it takes the new error and the new node the old top's.
    std::swap(node->depth, top->depth);
    std::swap(node->message, top->message);
    std::swap(node->text, top->text);
    std::swap(node->code, top->code);
    std::swap(node->category, top->category);
    // The old top's content now sits in the node right behind the top, which keeps the order
    // newest first.
    node->next = top->next;
    top->next = node;

    // Depth keeps counting past the limit, so from then on each added error drops the oldest
    // record and the length stays at k_maxErrorStackDepth.
    if (top->depth >= k_maxErrorStackDepth) {
        ErrorStackRecord* before = top;
        ErrorStackRecord* last = top->next;
        while (last->next) {
            before = last;
            last = last->next;
        }
        before->next = nullptr;
        FreeNode(last);
    }
    return top;
}

ErrorStackRecord* ErrorStackRecord::AddErrorToStack(int code, const char* text, int category)
{
    return Debug::AddErrorToStack(this, code, text, category);
}

void EnableErrorStack(bool enable) { __atomic_store_n(&g_ErrorStackEnabled, enable, __ATOMIC_RELAXED); }

void FreeErrorStack(ErrorStackRecord* top)
{
    while (top) {
        // Read before the node is freed.
        ErrorStackRecord* next = top->next;
        FreeNode(top);
        top = next;
    }
}

// The text belongs to the record and goes away when that record is freed.
const char* ErrorStackAsText(ErrorStackRecord* top) { return top && top->message ? top->message : ""; }

using Finder = bool (*)(ErrorStackRecord*, void*);
bool ErrorStackRecord::FindCode(int c) { return FindMatching(this, {k_any, c}, nullptr); }
// Appends to out without clearing it, as the other vector overloads do.
bool ErrorStackRecord::FindCode(int c, std::vector<ErrorStackRecord*>& out) { return FindMatching(this, {k_any, c}, &out); }
bool ErrorStackRecord::FindCode(int c, Finder fn, void* arg) { return FindMatching(this, {k_any, c}, nullptr, fn, arg); }
bool ErrorStackRecord::FindCategory(int cat) { return FindMatching(this, {cat, k_any}, nullptr); }
bool ErrorStackRecord::FindCategory(int cat, std::vector<ErrorStackRecord*>& out)
{
    return FindMatching(this, {cat, k_any}, &out);
}
bool ErrorStackRecord::FindCategory(int cat, Finder fn, void* arg)
{
    return FindMatching(this, {cat, k_any}, nullptr, fn, arg);
}
// Both values must match on the same record.
bool ErrorStackRecord::FindCategoryCode(int cat, int c) { return FindMatching(this, {cat, c}, nullptr); }
bool ErrorStackRecord::FindCategoryCode(int cat, int c, std::vector<ErrorStackRecord*>& out)
{
    return FindMatching(this, {cat, c}, &out);
}
bool ErrorStackRecord::FindCategoryCode(int cat, int c, Finder fn, void* arg)
{
    return FindMatching(this, {cat, c}, nullptr, fn, arg);
}

} // namespace Corvenal::Debug

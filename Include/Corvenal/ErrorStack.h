// The error stack: a short per-thread chain of error records, newest first, each
// with a code, a text, the reporting layer's category and the chain's history text.
#pragma once

#include <vector>

namespace Corvenal::Debug {

struct ErrorStackRecord {
    ErrorStackRecord* next; // older record
    int depth;              // 0 for a chain's first record; keeps counting when old ones drop
    char* message;          // the chain's history as seen from this record
    char* text;             // the text given with this error
    int code;
    int category;

    // Pushes onto the chain whose top is this record; returns this record (now the new error).
    ErrorStackRecord* AddErrorToStack(int code, const char* text, int category);

    bool FindCode(int code);
    bool FindCode(int code, std::vector<ErrorStackRecord*>& out);
    bool FindCode(int code, bool (*fn)(ErrorStackRecord*, void*), void* arg);
    bool FindCategory(int category);
    bool FindCategory(int category, std::vector<ErrorStackRecord*>& out);
    bool FindCategory(int category, bool (*fn)(ErrorStackRecord*, void*), void* arg);
    bool FindCategoryCode(int category, int code);
    bool FindCategoryCode(int category, int code, std::vector<ErrorStackRecord*>& out);
    bool FindCategoryCode(int category, int code, bool (*fn)(ErrorStackRecord*, void*), void* arg);
};

// Categories of the reporting layers.
enum ErrorCategory {
    k_categoryFile = 1,
    k_categoryLockFile = 2,
    k_categoryArchive = 4,
    k_categoryStreaming = 20,
    k_categoryHttp = 21,
    k_categoryStorage = 22,
};

constexpr int k_maxErrorStackDepth = 16;

extern bool g_ErrorStackEnabled;

// Pushes an error; top null starts a chain. A non-null top keeps its address.
// Null when the stack is switched off; the unchanged top when memory runs out.
ErrorStackRecord* AddErrorToStack(ErrorStackRecord* top, int code, const char* text, int category);
void EnableErrorStack(bool enable);
void FreeErrorStack(ErrorStackRecord* top);
const char* ErrorStackAsText(ErrorStackRecord* top);

} // namespace Corvenal::Debug

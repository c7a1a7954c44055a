// The stacked file system: every file operation runs on the top layer of a
// chain of layers, each a table of 29 operations and a link to the layer below.
#pragma once

#include "Corvenal/File.h"

#include <atomic>

namespace System_File::Stacked {
struct FileParms;
}

namespace Corvenal::File {

using FileOperation = bool (*)(Filesystem* self, System_File::Stacked::FileParms* parms);

struct Filesystem {
    const void* identity; // the template this layer was copied from
    Filesystem* next;
    FileOperation cd;
    FileOperation close;
    FileOperation create;
    FileOperation cwd;
    FileOperation dirwalk;
    FileOperation exists;
    FileOperation flush;
    FileOperation getfileinfo;
    FileOperation getfreespace;
    FileOperation getpos;
    FileOperation getrootchars;
    FileOperation isabspath;
    FileOperation isreadonly;
    FileOperation makeabspath;
    FileOperation mkdir;
    FileOperation move;
    FileOperation copy;
    FileOperation open;
    FileOperation read;
    FileOperation readp;
    FileOperation rmdir;
    FileOperation setcachemode;
    FileOperation seteof;
    FileOperation setfileinfo;
    FileOperation setpos;
    FileOperation unlink;
    FileOperation write;
    FileOperation writep;
    FileOperation shutdown;
};

} // namespace Corvenal::File

namespace System_File::Stacked {

using Corvenal::File::FileOperation;
using Corvenal::File::Filesystem;

// The slots in table order; FileParms::operation holds one of these.
enum Operation : int {
    op_cd,
    op_close,
    op_create,
    op_cwd,
    op_dirwalk,
    op_exists,
    op_flush,
    op_getfileinfo,
    op_getfreespace,
    op_getpos,
    op_getrootchars,
    op_isabspath,
    op_isreadonly,
    op_makeabspath,
    op_mkdir,
    op_move,
    op_copy,
    op_open,
    op_read,
    op_readp,
    op_rmdir,
    op_setcachemode,
    op_seteof,
    op_setfileinfo,
    op_setpos,
    op_unlink,
    op_write,
    op_writep,
    op_shutdown,
    k_operationCount
};

// Fields of the embedded FileInfo that setfileinfo applies.
constexpr unsigned k_maskAttributes = 4;
constexpr unsigned k_maskModificationTime = 16;

struct FileParms {
    int operation;
    const char* path;
    const char* path2;
    Corvenal::File::StreamRecord* stream;
    Corvenal::File::FileInfo* info;
    Corvenal::File::FileInfo fileInfo;
    unsigned infoMask;
    unsigned mode;
    void* buffer;
    int count;
    long long offset;
    int whence;
    char* outBuffer;
    int outSize;
    bool recursive;
    bool canonical;
    void* param;
    Corvenal::File::ProcessDirCallback callback;
    bool overwrite;
    bool extra;
    int flags;
};

// The slot of a layer by operation number.
FileOperation& Slot(Filesystem* layer, int operation);

// Templates. Layers in the stack are heap copies of these.
extern Filesystem s_nullstack;
extern Filesystem s_fileinit;
extern Filesystem s_basestack;
extern Filesystem s_readonly_stack;
extern Filesystem s_latencystack;

// The top layer: the file-init template until the first call, null after shutdown.
extern std::atomic<Filesystem*> s_manager;

// The latency layer's settings, process-wide.
extern long long s_latencyBytesPerSecond; // 56888
extern int s_latencyAccessMs;             // 0
extern long long s_latencyOwedNs;

void Push(Filesystem* templ);
bool Pop(Filesystem* templ);
Filesystem* Find(Filesystem* templ);
bool InsertBefore(Filesystem* layer, Filesystem* templ);
bool Execute(Filesystem* layer, FileParms* parms);
Filesystem* GetStack();
Filesystem* SetStack(Filesystem* top);
Filesystem* CopyStack(Filesystem* top);
void FreeStack(Filesystem* top);
void Reset();
void Switch(Filesystem* from, Filesystem* to);
void SwitchOne(Filesystem* from, Filesystem* to, int operation);
void SwitchAll(Filesystem* from, Filesystem* to);
void Hoist(Filesystem* layer, int operation);
void HoistAll();

// Passes the operation to the layer below; false at the bottom.
bool fs_passthrough(Filesystem* self, FileParms* parms);

} // namespace System_File::Stacked

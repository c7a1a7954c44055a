// The stream layer of the file-system stack: manifest files look like ordinary
// files, read through their storage units.
#include "Corvenal/ErrorStack.h"
#include "Corvenal/Filesystem.h"
#include "Corvenal/Streaming/FileManifest.h"
#include "Corvenal/Streaming/Streaming.h"
#include "Corvenal/Streaming/StorageInfo.h"
#include "Corvenal/Path.h"
#include "Corvenal/String.h"
#include "StreamingPriv.h"

#include <cstring>
#include <map>

namespace System_File::Stacked {

using Corvenal::File::FileInfo;
using Corvenal::File::StreamingInfo;
using Corvenal::File::StreamRecord;
namespace F = Corvenal::File;
namespace St = Corvenal::Storage;

// Adds a layer to the file-system stack that serves the manifest's files itself and passes calls
// for other files down. An open looks the path's key up in the manifest and finds or makes the one
// record shared by all openers of that key. The first open attaches a storage unit, with a partial
// file as its store and HTTP as a source, and later opens only raise a count. Positioned reads go
// through the unit, and the last close detaches it and frees the record. Records still open are
// released when the layer is popped or shut down.
bool g_callerGuaranteesStreamingWriteHasProperData = false;

// Maps each manifest key to its shared record. The member mutex guards the map, while the static
// guard inside Get covers only the creation of the instance.
class LockAndMap {
public:
    static LockAndMap* Get()
    {
        static std::mutex s_guard;
        std::lock_guard<std::mutex> lock(s_guard);
        if (!s_instance)
            s_instance = new LockAndMap();
        return s_instance;
    }
    static void Release()
    {
        // Only the map goes away here, not the records it points to, so StreamingShutdownRecords
        // has to run first.
        delete s_instance;
        s_instance = nullptr;
    }
    Corvenal::Lock::RMutex mutex;
    std::map<Corvenal::string, StreamRecord*> records;

private:
    static inline LockAndMap* s_instance = nullptr;
};

namespace {

const Corvenal::Streaming::Manifests::FileItem* Entry(const Corvenal::string& key)
{
    // Peek is used so that a lookup creates no manifest. Without one the result is null and the
    // call goes to the layer below.
    Corvenal::Streaming::ManifestInfo* m = Corvenal::Streaming::ManifestInfo::Peek();
    return m ? m->GetFileItem(key) : nullptr;
}

// The unit is null before the first open succeeds and again after the last close, so a record
// alone does not make a file streamed.
bool IsStreamed(const StreamRecord* rec) { return rec && rec->streaming && rec->streaming->unit; }

void FreeStreamingRecord(StreamRecord* rec)
{
    if (!rec)
        return;
    if (rec->streaming) {
        // The key and the mutex need their own cleanup. The streaming part and the name lie in the
        // same block as the record and go with it.
        delete rec->streaming->key;
        Corvenal::Lock::MutexDestroy(rec->streaming->mutex);
    }
    Corvenal::Memory::Free(rec);
}

bool Down(Filesystem* self, FileParms* p) { return fs_passthrough(self, p); }

} // namespace

StreamRecord* NewStreamingRecord(const char* path)
{
    std::size_t len = std::strlen(path ? path : "");
    // One block holds the record, then its streaming part, then the name with its terminator, so a
    // path of 3 characters adds 4 bytes. The zero fill gives an open count of 0 and null unit and
    // key.
    std::size_t bytes = sizeof(StreamRecord) + sizeof(StreamingInfo) + len + 1;
    void* block = Corvenal::Memory::Allocate(static_cast<unsigned>(bytes), Corvenal::Memory::k_zerofill);
    if (!block)
        return nullptr;
    auto* rec = static_cast<StreamRecord*>(block);
    // No descriptor: a call passed down on this record must not reach another file.
    rec->descriptor = -1;
    rec->streaming = reinterpret_cast<StreamingInfo*>(static_cast<char*>(block) + sizeof(StreamRecord));
    rec->name = static_cast<char*>(block) + sizeof(StreamRecord) + sizeof(StreamingInfo);
    std::memcpy(rec->name, path ? path : "", len + 1);
    Corvenal::Lock::MutexCreate(rec->streaming->mutex);
    return rec;
}

StreamRecord* ObtainStreamHandle(const Corvenal::string& key, const char* path)
{
    LockAndMap* lm = LockAndMap::Get();
    Corvenal::Lock::ScopedMutex lock(lm->mutex);
    auto it = lm->records.find(key);
    // A record found here is returned without touching its open count, which is left to the
    // caller. The path matters only when a new record is made.
    if (it != lm->records.end())
        return it->second;
    StreamRecord* rec = NewStreamingRecord(path);
    if (!rec)
        return nullptr;
    // The record carries its own copy of the key so that the close can find its map entry from the
    // stream alone.
    rec->streaming->key = new Corvenal::string(key);
    lm->records[key] = rec;
    return rec;
}

Filesystem s_streamstack = {};

namespace {

// Opens the manifest's file at p->path on its storage unit; a new partial
// file is made in the open folder `folder` when one is given (-1: by path).
bool OpenStreamed(Filesystem* self, FileParms* p, const Corvenal::Streaming::Manifests::FileItem* entry,
                  const Corvenal::string& key, int folder)
{
    StreamRecord* rec = ObtainStreamHandle(key, p->path);
    if (!rec)
        return false;
    StreamingInfo* si = rec->streaming;
    // Held over the whole first open, so a second thread opening the same record waits and then
    // finds the unit attached.
    Corvenal::Lock::ScopedMutex lock(si->mutex);
    if (si->openCount < 1) {
        St::StorageUnit* unit = St::Acquire(key, false);
        if (!unit)
            return false;
        int version = entry->GetItemVersion();
        // When the unit already has a store that fits this path, size and version, the store and
        // its sources are kept and no partial file is made.
        if (!unit->ValidateBackingStore(p->path, entry->size, version)) {
            St::PartialFile* pf = folder >= 0
                                      ? St::PartialFile::CreateSharedAt(self->next, folder, p->path, entry->size, version)
                                      : St::PartialFile::CreateShared(self->next, p->path, entry->size, version);
            if (!pf) {
                F::AddToLastErrorStack(0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file",
                                       Corvenal::Debug::k_categoryStreaming);
                // The count is still 0 on this path, so the record stays in the map and the next
                // open tries again from the start.
                St::Release(unit);
                return false;
            }
            unit->SetBackingStore(pf, entry->size);
            unit->SetCacheSource();
            unit->SetHttpSource(key, entry->size);
        }
        // The earlier info is saved before being overwritten, because GetFileStreamingInfo returns
        // it later.
        si->savedInfo = rec->info;
        rec->info = FileInfo{};
        rec->info.name = rec->name;
        rec->info.size = entry->size;
        rec->info.attributes = F::k_attrFile;
        rec->info.kind = F::k_kindFile;
        rec->info.regular = 1;
        rec->infoValid = true;
        // The record takes its own reference, which lasts until the final close. The one obtained
        // at the top of this branch is given back just below.
        si->unit = St::Acquire(unit);
        si->openCount = 1;
        St::Release(unit);
    } else {
        ++si->openCount;
    }
    p->stream = rec;
    return true;
}

bool stream_open(Filesystem* self, FileParms* p)
{
    if (!p->path)
        return Down(self, p);
    Corvenal::string key = System_File::GetInode(p->path);
    const auto* entry = Entry(key);
    if (!entry)
        return Down(self, p);
    return OpenStreamed(self, p, entry, key, -1);
}

bool stream_close(Filesystem* self, FileParms* p)
{
    StreamRecord* rec = p->stream;
    if (Corvenal::Streaming::GetStreamingFlushMode() && rec) {
        FileParms f{};
        f.operation = op_flush;
        f.stream = rec;
        // The flush enters at the top of the stack, so layers above this one see it too.
        Execute(GetStack(), &f);
    }
    if (!rec || !rec->streaming)
        return Down(self, p);
    if (rec->streaming->unit) {
        St::StorageUnit* last = nullptr;
        {
            Corvenal::Lock::ScopedMutex lock(rec->streaming->mutex);
            // The unit is picked only when this is the sole remaining open. FinishWrites is called
            // after the record's mutex is released, and receives null while others still have the
            // file open.
            if (rec->streaming->openCount == 1)
                last = rec->streaming->unit;
        }
        // The last close leaves the data and the bitfield on disk, and waits
        // for the storage thread's reference, so the file stops being
        // streamed when it returns.
        St::FinishWrites(last);
        LockAndMap* lm = LockAndMap::Get();
        // The map's mutex is taken before the record's and held until the entry is erased. A
        // lookup therefore cannot find the record between the final decrement and its removal.
        Corvenal::Lock::ScopedMutex mapLock(lm->mutex);
        St::StorageUnit* unit = nullptr;
        {
            Corvenal::Lock::ScopedMutex lock(rec->streaming->mutex);
            // With two opens the count drops to 1 and the record lives on. Only the drop from 1 to
            // 0 continues with the teardown.
            if (--rec->streaming->openCount > 0)
                return true;
            lm->records.erase(*rec->streaming->key);
            unit = rec->streaming->unit;
            rec->streaming->unit = nullptr;
        }
        St::Release(unit);
    }
    // Both locks have ended by now, which matters because the record's mutex is destroyed along
    // with it.
    FreeStreamingRecord(rec);
    p->stream = nullptr;
    return true;
}

bool stream_read(Filesystem* self, FileParms* p)
{
    // A streamed file has no descriptor to read from, so reads without an offset are refused and
    // callers must use the positioned read.
    if (IsStreamed(p->stream))
        return false;
    return Down(self, p);
}

bool stream_readp(Filesystem* self, FileParms* p)
{
    if (!IsStreamed(p->stream))
        return Down(self, p);
    if (p->count < 0)
        return false;
    // The unit supplies the bytes from its sources. The record's own descriptor is -1 and plays no
    // part.
    return p->stream->streaming->unit->FetchData(p->offset, p->count, static_cast<unsigned char*>(p->buffer));
}

bool stream_writep(Filesystem* self, FileParms* p)
{
    StreamRecord* rec = p->stream;
    if (!rec || !rec->streaming)
        return Down(self, p);
    // Writes to a streamed file are refused unless the global flag vouches for the data. They then
    // go straight to the backing store.
    if (!g_callerGuaranteesStreamingWriteHasProperData || !rec->streaming->unit)
        return false;
    St::BackingStore* store = rec->streaming->unit->GetBackingStore();
    return store && store->WriteUnaligned(p->buffer, p->offset, p->count);
}

bool stream_flush(Filesystem*, FileParms*) { return true; }

bool stream_unlink(Filesystem* self, FileParms* p)
{
    if (p->path && Corvenal::Streaming::IsStreamedFile(p->path))
        return true;
    return Down(self, p);
}

bool stream_exists(Filesystem* self, FileParms* p)
{
    // The answer goes into the caller's info when one is given, and otherwise into the one inside
    // the parameters.
    FileInfo* info = p->info ? p->info : &p->fileInfo;
    if (!p->path) {
        info->kind = F::k_kindMissing;
        return true;
    }
    const auto* entry = Entry(System_File::GetInode(p->path));
    if (!entry)
        return Down(self, p);
    info->kind = entry->size != 0 ? F::k_kindFile : F::k_kindFolder;
    return true;
}

bool stream_getfileinfo(Filesystem* self, FileParms* p)
{
    if (p->path) {
        const auto* entry = Entry(System_File::GetInode(p->path));
        if (!entry)
            return Down(self, p);
        FileInfo* info = p->info ? p->info : &p->fileInfo;
        *info = FileInfo{};
        info->name = p->path;
        // This is the full size from the manifest, however little of the file has arrived on disk.
        info->size = entry->size;
        info->attributes = F::k_attrFile;
        info->kind = entry->size > 0 ? F::k_kindFile : F::k_kindFolder;
        info->regular = 1;
        return true;
    }
    // Without a path the layer below answers first. For a streamed record only the size is then
    // replaced by the manifest's.
    if (!Down(self, p))
        return false;
    StreamRecord* rec = p->stream;
    if (rec && rec->streaming && rec->streaming->key) {
        const auto* entry = Entry(*rec->streaming->key);
        if (entry && p->info)
            p->info->size = entry->size;
    }
    return true;
}

// Collects the names of one folder from disk and manifest. The map removes duplicates and sorts
// them, and the value is true for a folder.
struct WalkState {
    std::map<Corvenal::string, bool> names;
};

bool RecordEntry(const F::ProcessDirParms& e)
{
    static_cast<WalkState*>(e.param)->names[e.name ? e.name : ""] = e.isDirectory;
    return true;
}

bool stream_dirwalk(Filesystem* self, FileParms* p)
{
    WalkState state;
    // The walk below runs on a copy, so the caller's callback and parameter remain intact for the
    // second pass.
    FileParms down = *p;
    down.callback = RecordEntry;
    down.param = &state;
    // The result is ignored so that a folder known only to the manifest can still be listed.
    Down(self, &down);
    Corvenal::Streaming::ManifestInfo* m = Corvenal::Streaming::ManifestInfo::Peek();
    if (m && p->path) {
        for (const Corvenal::string& name : m->GetFileList(p->path))
            state.names.emplace(name, false);
        for (const Corvenal::string& name : m->GetDirList(p->path))
            state.names.emplace(name, true);
    }
    if (!p->callback)
        return true;
    for (const auto& [name, isFolder] : state.names) {
        char native[1024];
        Corvenal::String::MakeNativePath(name.c_str(), native, sizeof native);
        F::ProcessDirParms parms{p->path, native, p->param, isFolder};
        // The caller's callback ends the walk by returning false, and the walk then returns false
        // as well.
        if (!p->callback(parms))
            return false;
    }
    return true;
}

bool stream_shutdown(Filesystem* self, FileParms* p)
{
    // The order matters: streaming stops and the records are freed while the map still exists, and
    // only then do the layers below shut down.
    StreamingShutdown();
    LockAndMap::Release();
    return Down(self, p);
}

Filesystem MakeStreamTemplate()
{
    Filesystem t{};
    // The template is built in a local and copied out, so the identity must name the lasting
    // object and not the local.
    t.identity = &s_streamstack;
    // Each slot first gets the pass-through, so operations not overridden below still reach the
    // next layer.
    for (int i = 0; i < k_operationCount; ++i)
        Slot(&t, i) = fs_passthrough;
    t.open = stream_open;
    t.close = stream_close;
    t.read = stream_read;
    t.readp = stream_readp;
    t.writep = stream_writep;
    t.flush = stream_flush;
    t.unlink = stream_unlink;
    t.exists = stream_exists;
    t.getfileinfo = stream_getfileinfo;
    t.dirwalk = stream_dirwalk;
    t.shutdown = stream_shutdown;
    return t;
}

struct StreamTemplateInit {
    // The table is filled during static initialization, so the layer must not be pushed before
    // that has run.
    StreamTemplateInit() { s_streamstack = MakeStreamTemplate(); }
} s_streamTemplateInit;

} // namespace

void PushStreaming() { Push(&s_streamstack); }

void PopStreaming()
{
    // Records are torn down only if the layer really was in the stack, so a second pop leaves them
    // alone.
    if (Pop(&s_streamstack)) {
        StreamingShutdownRecords();
        LockAndMap::Release();
    }
}

void StreamingShutdownRecords()
{
    LockAndMap* lm = LockAndMap::Get();
    std::map<Corvenal::string, StreamRecord*> records;
    {
        Corvenal::Lock::ScopedMutex lock(lm->mutex);
        // Swapping empties the shared map under the lock, and the records are then freed without
        // holding it.
        records.swap(lm->records);
    }
    for (auto& [key, rec] : records) {
        // Open counts are not consulted, so a stream that is still open becomes invalid here.
        St::Release(rec->streaming->unit);
        rec->streaming->unit = nullptr;
        FreeStreamingRecord(rec);
    }
}

void StreamingShutdown()
{
    // Streaming is shut down first, while the records and their units still exist.
    Corvenal::Streaming::ShutdownStreaming();
    StreamingShutdownRecords();
}

} // namespace System_File::Stacked

namespace Corvenal::Streaming {

// Opens a manifest file with its new partial file made inside an already open folder. The result
// is null when the layer is not in the stack, the folder is negative or the path is not in the
// manifest.
Corvenal::File::StreamRecord* OpenStreamedFileAt(int folder, const char* path)
{
    namespace S = System_File::Stacked;
    S::Filesystem* self = S::Find(&S::s_streamstack);
    if (!self || folder < 0 || !path)
        return nullptr;
    Corvenal::string key = System_File::GetInode(path);
    const auto* entry = S::Entry(key);
    if (!entry)
        return nullptr;
    // The request is filled in by hand because it goes directly to OpenStreamed and not through
    // the stack.
    S::FileParms p{};
    p.operation = S::op_open;
    p.path = path;
    p.mode = Corvenal::File::k_modeRead;
    return S::OpenStreamed(self, &p, entry, key, folder) ? p.stream : nullptr;
}

} // namespace Corvenal::Streaming

namespace System_Streaming {

Corvenal::File::Filesystem* LayerBelowStreaming()
{
    Corvenal::File::Filesystem* layer = System_File::Stacked::Find(&System_File::Stacked::s_streamstack);
    // Gives callers a way to reach files without entering the streaming layer. If that layer is
    // not in the stack, the top of the stack serves instead.
    return layer ? layer->next : System_File::Stacked::GetStack();
}

} // namespace System_Streaming

namespace Corvenal::File {

const FileInfo* GetFileStreamingInfo(StreamRecord* rec)
{
    // The empty info is static so that a pointer to it stays valid after the return.
    static const FileInfo s_empty{};
    System_File::Stacked::FileParms p{};
    p.operation = System_File::Stacked::op_getfileinfo;
    p.stream = rec;
    System_File::Stacked::Execute(System_File::Stacked::GetStack(), &p);
    if (rec && rec->streaming)
        return &rec->streaming->savedInfo;
    return p.info ? p.info : &s_empty;
}

} // namespace Corvenal::File

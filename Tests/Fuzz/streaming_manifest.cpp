// Random text through the manifest reader, its finalization and the lookups
// that walk what it built. The input's NUL-separated parts are manifests: the
// first is read, and includes reach the others as files in a private folder
// (an "@" in the text stands for it) or as addresses "http://m/N" (part N;
// any other address answers the first part again, so includes can nest
// without end). Files outside the private folder cannot be opened.
#include "Corvenal/File.h"
#include "Corvenal/Filesystem.h"
#include "Corvenal/Streaming/FileManifest.h"
#include "FakeURL.h"
#include "FuzzTemp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace S = System_File::Stacked;

bool Inside(const char* path)
{
    const std::string& root = FuzzTemp::Folder();
    return !path || (std::strncmp(path, root.c_str(), root.size()) == 0 && path[root.size()] == '/' &&
                     !std::strstr(path, "/../"));
}

bool Guarded(Corvenal::File::Filesystem* self, S::FileParms* parms)
{
    if (!Inside(parms->path) || !Inside(parms->path2))
        return false;
    return S::fs_passthrough(self, parms);
}

S::Filesystem MakeGuard();
S::Filesystem s_guard = MakeGuard();

S::Filesystem MakeGuard()
{
    S::Filesystem t{};
    t.identity = &s_guard;
    for (int op = 0; op < S::k_operationCount; ++op)
        S::Slot(&t, op) = S::fs_passthrough;
    for (int op : {S::op_cd, S::op_create, S::op_dirwalk, S::op_exists, S::op_getfileinfo, S::op_isreadonly,
                   S::op_mkdir, S::op_move, S::op_copy, S::op_open, S::op_rmdir, S::op_setfileinfo, S::op_unlink})
        S::Slot(&t, op) = Guarded;
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using Corvenal::Streaming::ManifestInfo;
    static const bool once = [] {
        S::Push(&s_guard);
        return true;
    }();
    (void)once;

    const std::string& root = FuzzTemp::Folder();
    std::vector<std::string> parts;
    std::string input(reinterpret_cast<const char*>(data), size);
    for (std::size_t start = 0;;) {
        std::size_t cut = input.find('\0', start);
        std::string part = input.substr(start, cut == std::string::npos ? cut : cut - start);
        for (std::size_t at = part.find('@'); at != std::string::npos; at = part.find('@', at + root.size()))
            part.replace(at, 1, root);
        parts.push_back(part);
        if (cut == std::string::npos || parts.size() == 8)
            break;
        start = cut + 1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i)
        FuzzTemp::Write(FuzzTemp::Path("m" + std::to_string(i)), parts[i].data(), parts[i].size());
    FakeURL::s_serve = [&](const char* url, Corvenal::URL::DownloadCallback* cb) {
        const std::string* body = &parts[0];
        if (std::strncmp(url, "http://m/", 9) == 0) {
            std::size_t n = std::strtoul(url + 9, nullptr, 10);
            body = n < parts.size() ? &parts[n] : &parts[0];
        }
        cb->GetHTTPStatusCode(200);
        if (!body->empty())
            cb->ReceivedData(body->data(), static_cast<int>(body->size()));
        cb->Completed(Corvenal::URL::DownloadCallback::STATUS_SUCCESS);
        return true;
    };

    ManifestInfo::Shutdown();
    ManifestInfo* m = ManifestInfo::Get();
    if (m && m->ReadDirectFileFromBuffer(parts[0].data(), static_cast<int>(parts[0].size())) &&
        m->FinalizeManifestItems()) {
        m->GetRandomServerLocation({});
        m->GetFileListInfo();
        m->GetBandwidthDataString();
    }
    ManifestInfo::Shutdown();
    FakeURL::s_serve = nullptr;
    Corvenal::File::SetLastErrorStack(nullptr); // frees what the reads pushed
    return 0;
}

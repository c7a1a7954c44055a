// A recording stand-in for the streaming layer: it answers for one "streamed"
// file, records every range it is asked about, and its MakeRemote puts the
// good bytes back on disk, as a fetch from the server would.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "Corvenal/File.h"
#include "Corvenal/Kalvo/Locality.h"

namespace FakeStreaming {

// One recorded request. The numbers are stored as passed, so for FileIsCompletePartialFile the
// size field holds the end of the file. Equality lets a test compare whole call lists.
struct Call {
    std::string op;
    long long offset;
    long long size;
    bool operator==(Call const&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, Call const& c)
{
    return out << c.op << "(" << c.offset << ", " << c.size << ")";
}

// What the fake answers and what it has seen. A test changes these members to choose the replies;
// the defaults report everything as local and let MakeRemote succeed.
struct State {
    std::vector<Call> calls;
    std::string streamedPath; // the file that counts as streamed (its path as opened)
    std::vector<uint8_t> good; // what a fetch restores
    bool remoteOk = true;
    bool local = true;
    long long localAmount = 0;
    bool partialComplete = false;
    bool partialHeader = false;
};

// The callbacks in Install capture nothing and reach their state through here. As the function is
// inline, all sources of a program that include it share one State.
inline State& St()
{
    static State s;
    return s;
}

// Compares the path text exactly, so another spelling of the same file does not match. A null
// file, a null name or an empty streamedPath gives false.
inline bool IsStreamed(Corvenal::File::StreamRecord* file)
{
    return file && file->name && !St().streamedPath.empty() && St().streamedPath == file->name;
}

inline void Restore(long long offset, long long size)
{
    auto& good = St().good;
    if (good.empty() || offset < 0 || offset >= static_cast<long long>(good.size()))
        return;
    // Clamps to the good data: with 100 good bytes, offset 90 and size 50 writes 10.
    long long const n = std::min<long long>(size, static_cast<long long>(good.size()) - offset);
    // "r+b" overwrites in place and keeps the rest of the file; a missing file is not created.
    if (FILE* f = std::fopen(St().streamedPath.c_str(), "r+b")) {
        std::fseek(f, static_cast<long>(offset), SEEK_SET);
        std::fwrite(good.data() + offset, 1, static_cast<size_t>(n), f);
        std::fclose(f);
    }
}

// Leaves State alone, so replies can be set before or after it. Callbacks without a push_back,
// such as isStreamedFile, leave no trace in calls.
inline void Install()
{
    Corvenal::Kalvo::StreamingInterface t;
    t.isStreamingMode = [] { return true; };
    t.isStreamedFile = IsStreamed;
    t.isLocal = [](Corvenal::File::StreamRecord*, long long offset, long long size) {
        St().calls.push_back({"IsLocal", offset, size});
        return St().local;
    };
    t.isLocalByPath = [](char const*, long long offset, long long size) {
        St().calls.push_back({"IsLocalByPath", offset, size});
        return St().local;
    };
    t.getIsLocalAmountByPath = [](char const*, long long offset, long long size) {
        St().calls.push_back({"GetIsLocalAmount", offset, size});
        return St().localAmount;
    };
    t.makeLocalBlocking = [](Corvenal::File::StreamRecord*, long long offset, long long size,
                             Corvenal::Streaming::MakeLocalParams*, void*) {
        St().calls.push_back({"MakeLocalBlocking", offset, size});
        return true;
    };
    // Reports success without fetching anything and never invokes the completion callback.
    t.makeLocal = [](Corvenal::File::StreamRecord*, long long offset, long long size,
                     Corvenal::Streaming::CompletionCallback*, void*) {
        St().calls.push_back({"MakeLocal", offset, size});
        return true;
    };
    t.makeRemote = [](Corvenal::File::StreamRecord* file, long long offset, long long size) {
        // Recorded before the checks, so a refused request shows up in calls too.
        St().calls.push_back({"MakeRemote", offset, size});
        if (!St().remoteOk || !IsStreamed(file))
            return false;
        Restore(offset, size);
        return true;
    };
    // Unlike makeRemote, this ignores the path and restores no bytes.
    t.makeRemoteByPath = [](char const*, long long offset, long long size) {
        St().calls.push_back({"MakeRemoteByPath", offset, size});
        return St().remoteOk;
    };
    t.registerLocalPart = [](char const*) { return true; };
    t.hasPartialFileHeader = [](Corvenal::File::StreamRecord*) { return St().partialHeader; };
    t.fileIsCompletePartialFile = [](Corvenal::File::StreamRecord*, long long tailStart, long long fileEnd) {
        St().calls.push_back({"FileIsCompletePartialFile", tailStart, fileEnd});
        return St().partialComplete;
    };
    // Adds to the caller's totals instead of replacing them: 10 and 20 become 15 and 27.
    t.getTotalIsLocalAmount = [](long long& local, long long& total) {
        local += 5;
        total += 7;
    };
    Corvenal::Kalvo::SetStreamingInterface(&t);
}

// Also clears the recorded calls and the chosen replies, so calls must be inspected before this
// and the next test starts from the defaults.
inline void Remove()
{
    Corvenal::Kalvo::SetStreamingInterface(nullptr);
    St() = State{};
}

} // namespace FakeStreaming

// Write reservations: the space at the end of an archive handed out to the
// writers of stored files and tables, one after the other.
//
// The unbounded reservation of a growing file is an owner mark with a
// condition variable rather than a held mutex: it is taken and given back by
// calls that may run on different threads, and a second request from the
// owning thread must fail instead of being handed the growing file's position.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "Corvenal/Kalvo/Write.h"

namespace Corvenal::Kalvo {

namespace {

// Positions at the end of an archive are handed out by advancing its nextWritePosition under one
// mutex shared by all archives. A sized request takes its room at once. An unbounded request only
// marks the calling thread as owner, and the position moves when the reservation is closed with
// the size really used. While the mark is set, requests from other threads wait and the owner's
// own requests fail. pendingReservations is a separate sum of sizes announced in advance.
// InitializeWriteReservations has to run first, because a position of ~0 makes requests fail.
struct ReservationState {
    std::mutex mutex;
    std::condition_variable released;
    std::map<ARCHIVEREC const*, std::thread::id> owners; // archives whose unbounded reservation is out
};

ReservationState& State()
{
    static ReservationState s_state;
    return s_state;
}

// Waits until no other thread holds the archive's unbounded reservation; false
// when the calling thread holds it itself.
bool WaitForOwner(std::unique_lock<std::mutex>& lock, ARCHIVEREC const* rec)
{
    auto& state = State();
    for (;;) {
        // The lookup is repeated after each wake-up, since waiting gives up the mutex and another
        // waiter may have become the owner in the meantime.
        auto it = state.owners.find(rec);
        if (it == state.owners.end())
            return true;
        if (it->second == std::this_thread::get_id())
            return false;
        state.released.wait(lock);
    }
}

uint64_t BlockEnd(ARCHIVEREC const* rec, BLOCKENTRY const& b)
{
    uint64_t end = b.position + b.storedSize;
    if (rec->options.md5ChunkSize > 0 && b.storedSize > 0)
        end = b.position + ReservationRoom(rec, b.storedSize, false);
    return end;
}

} // namespace

// Adds 16 bytes of digest for each started chunk. With chunks of 4096, a size of 10000 gives 9999
// / 4096 + 1 = 3 digests and 10048 bytes, while exactly 4096 gives one digest and 4112 bytes. An
// exact request, an empty one or an archive without chunks gets no extra room.
uint64_t ReservationRoom(ARCHIVEREC const* rec, uint64_t size, bool exact)
{
    int64_t const c = rec->options.md5ChunkSize;
    if (exact || c <= 0 || size == 0)
        return size;
    return size + 16 * ((size - 1) / static_cast<uint64_t>(c) + 1);
}

void InitializeWriteReservations(ARCHIVEREC* rec, int headerSize)
{
    std::unique_lock<std::mutex> lock(State().mutex);
    // A second call changes nothing, so positions already handed out stay valid.
    if (rec->nextWritePosition != ~0ull)
        return;
    rec->pendingReservations = 0;
    uint64_t next = static_cast<uint64_t>(headerSize);
    uint32_t const count = rec->BlockCount();
    for (uint32_t i = 0; i < count; ++i) {
        BLOCKENTRY const b = rec->GetBlockEntry(i);
        if (!(b.flags & k_blockExists))
            continue;
        uint64_t const end = BlockEnd(rec, b);
        // Blocks may lie in any order, so the highest end counts. Gaps between blocks are not
        // reused, and an archive without blocks starts right after the header.
        if (end > next)
            next = end;
    }
    rec->nextWritePosition = next;
}

int64_t RequestWriteReservation(ARCHIVEREC* rec, int64_t size, bool exact)
{
    std::unique_lock<std::mutex> lock(State().mutex);
    if (!WaitForOwner(lock, rec) || rec->nextWritePosition == ~0ull || size < 0)
        return -1;
    uint64_t const room = ReservationRoom(rec, static_cast<uint64_t>(size), exact);
    uint64_t const position = rec->nextWritePosition;
    rec->nextWritePosition += room;
    // A request may be larger than what was announced, or not announced at all, so the sum stops
    // at 0 instead of wrapping around.
    rec->pendingReservations = rec->pendingReservations > room ? rec->pendingReservations - room : 0;
    return static_cast<int64_t>(position);
}

void AdjustWriteReservation(ARCHIVEREC* rec, int64_t position, int64_t reserved, int64_t used, bool exact)
{
    std::unique_lock<std::mutex> lock(State().mutex);
    if (position < 0 || reserved < 0 || used < 0 || used > reserved)
        return;
    uint64_t const r = ReservationRoom(rec, static_cast<uint64_t>(reserved), exact);
    uint64_t const u = ReservationRoom(rec, static_cast<uint64_t>(used), exact);
    // Only the last reservation can give space back.
    if (static_cast<uint64_t>(position) + r == rec->nextWritePosition)
        rec->nextWritePosition = static_cast<uint64_t>(position) + u;
}

bool PreRequestWriteReservation(ARCHIVEREC* rec, int64_t size)
{
    std::unique_lock<std::mutex> lock(State().mutex);
    if (size < 0)
        return false;
    int64_t const room = static_cast<int64_t>(ReservationRoom(rec, static_cast<uint64_t>(size), false));
    if (!rec->bitBlockTable || !rec->blockEntries.empty()) {
        // Positions must fit in 48 bits for header versions above 0 and in 32 bits for version 0.
        // The calculation is signed, so a nearly full archive can give a negative limit, which
        // refuses even a size of 0.
        int64_t const top = rec->header.version > 0 ? (int64_t(1) << 48) - 1 : (int64_t(1) << 32) - 1;
        int64_t const limit = top - 58 * int64_t(rec->BlockCount()) - 16 * int64_t(rec->hashEntries.size()) -
                              262 * int64_t(rec->listfileNames.size()) -
                              static_cast<int64_t>(rec->nextWritePosition == ~0ull ? 0 : rec->nextWritePosition) -
                              static_cast<int64_t>(rec->pendingReservations) - 65536;
        if (room > limit)
            return false;
    }
    // Only the sum grows here and no position is assigned. The later request, a cancel or the
    // closing of an unbounded reservation takes the amount off again.
    rec->pendingReservations += static_cast<uint64_t>(room);
    return true;
}

void CancelWriteBooking(ARCHIVEREC* rec, int64_t size)
{
    std::unique_lock<std::mutex> lock(State().mutex);
    if (size <= 0)
        return;
    uint64_t const room = ReservationRoom(rec, static_cast<uint64_t>(size), false);
    rec->pendingReservations = rec->pendingReservations > room ? rec->pendingReservations - room : 0;
}

int64_t RequestUnboundedWriteReservation(ARCHIVEREC* rec)
{
    std::unique_lock<std::mutex> lock(State().mutex);
    if (!WaitForOwner(lock, rec) || rec->nextWritePosition == ~0ull)
        return -1;
    State().owners[rec] = std::this_thread::get_id();
    // The position is returned without being advanced. The mutex is released on return, and from
    // then on the owner mark alone keeps others out.
    return static_cast<int64_t>(rec->nextWritePosition);
}

void CloseUnboundedWriteReservation(ARCHIVEREC* rec, int64_t used, int64_t booked)
{
    auto& state = State();
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        auto it = state.owners.find(rec);
        if (it == state.owners.end())
            return;
        // The mark is removed whichever thread calls, as the owner's id is not compared. Closing
        // an archive that has no mark has no effect.
        state.owners.erase(it);
        uint64_t const u = ReservationRoom(rec, static_cast<uint64_t>(used < 0 ? 0 : used), false);
        uint64_t const b = ReservationRoom(rec, static_cast<uint64_t>(booked < 0 ? 0 : booked), false);
        rec->nextWritePosition += u;
        rec->pendingReservations = rec->pendingReservations > b ? rec->pendingReservations - b : 0;
    }
    // Waiters for different archives share this condition variable, so all are woken and each
    // checks its own archive again.
    state.released.notify_all();
}

} // namespace Corvenal::Kalvo

bool SFileCloseUnboundedWriteReservation(HSFILERecord* file)
{
    if (!file || !*file)
        return false;
    ARCHIVEREC* owner = file->GetOwnerArchive();
    if (!owner)
        return false;
    // The space used is the compressed size, while the booking taken off is the full file size.
    Corvenal::Kalvo::CloseUnboundedWriteReservation(owner, file->GetFileCompressedSize(),
                                                   static_cast<int64_t>(file->Get()->entry.fileSize));
    return true;
}

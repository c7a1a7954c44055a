/*
 * Receives download bodies, into memory for TextFetcher and through a TempFile for FileFetcher.
 * Blocks arrive through ReceivedData, which returns false for a block it could not take. Completed
 * then settles the result before it sets the events, so a thread returning from WaitForever finds
 * the text final, or the file either renamed over the target or removed.
 */
#include "Shared/Glint/Fetchers.h"

#include "Platform/PathText.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Glint {

namespace {

// done is set last because a thread waiting on it may destroy the fetcher as soon as it wakes.
void SignalBoth(Corvenal::Lock::Event* notify, Corvenal::Lock::Event& done)
{
    if (notify)
        Corvenal::Lock::EventSet(*notify);
    Corvenal::Lock::EventSet(done);
}

} // namespace

TextFetcher::TextFetcher(const std::string& url, Corvenal::Lock::Event* notify, unsigned timeoutMs)
    : m_url(url), m_notify(notify), m_timeout(timeoutMs)
{
    Corvenal::Lock::EventCreate(m_done);
}

TextFetcher::~TextFetcher() { Corvenal::Lock::EventDestroy(m_done); }

void TextFetcher::WaitForever() { Corvenal::Lock::EventWaitForever(m_done); }

bool TextFetcher::ReceivedData(const void* data, int length)
{
    if (length < 1)
        return true;
    // A block is taken whole or not at all: text of exactly k_maxText bytes passes, and one byte
    // more leaves m_text as it was.
    if (m_text.size() + static_cast<std::size_t>(length) > k_maxText)
        return false;
    m_text.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
    return true;
}

void TextFetcher::Completed(Status status)
{
    m_status = status;
    // A 204 reply has no content by definition, so any text gathered is dropped.
    if (status == STATUS_SUCCESS && m_httpStatus == 204)
        m_text.clear();
    SignalBoth(m_notify, m_done);
}

FileFetcher::FileFetcher(const std::string& url, const std::string& target, Corvenal::Lock::Event* notify,
                         unsigned timeoutMs, StopFn stop, ProgressFn progress)
    : m_url(url), m_target(target), m_notify(notify), m_timeout(timeoutMs), m_stop(std::move(stop)),
      m_progress(std::move(progress))
{
    Corvenal::Lock::EventCreate(m_done);
}

FileFetcher::~FileFetcher()
{
    // A fetcher dropped before Completed leaves no partial file either.
    Discard();
    Corvenal::Lock::EventDestroy(m_done);
}

void FileFetcher::WaitForever() { Corvenal::Lock::EventWaitForever(m_done); }

void FileFetcher::Discard() { m_file.Discard(); }

bool FileFetcher::ReceivedData(const void* data, int length)
{
    // Completed empties m_target when it keeps no file, so later blocks are refused here.
    if (m_target.empty())
        return false;
    // The temporary file is made on the first block, so a transfer without blocks touches nothing
    // on disk before Completed.
    if (!m_file.IsOpen()) {
        std::string folder = Platform::FolderOf(m_target);
        int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return false;
        bool created = m_file.Create(dir, m_target.substr(folder.size()), 0644);
        ::close(dir);
        if (!created)
            return false;
    }
    if (length < 0)
        return false;
    // Counted before the write, so progress reports bytes received, not bytes stored.
    m_received += length;
    if (m_progress)
        m_progress(m_received, m_contentLength);
    return m_file.Write(data, static_cast<std::size_t>(length));
}

void FileFetcher::Completed(Status status)
{
    bool kept = false;
    if (status == STATUS_SUCCESS && m_file.IsOpen()) {
        kept = m_file.Commit();
    } else if (status == STATUS_SUCCESS && !m_target.empty()) {
        // An empty body still makes the target, as a write of nothing would.
        int fd = ::open(m_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            kept = true;
        }
    }
    if (!kept) {
        Discard();
        m_target.clear();
    }
    SignalBoth(m_notify, m_done);
}

} // namespace Glint

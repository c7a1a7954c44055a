/*
 * Replaces a file by writing a randomly named sibling and renaming it over the target. Create,
 * Write and Commit run in that order on one object. m_fd is open only from Create until Commit or
 * Discard, and a non-empty m_temp means there is still a file to unlink.
 */
#include "Platform/TempFile.h"

#include "Platform/WriteAll.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

std::string RandomText(std::size_t length)
{
    static const char k_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text += k_chars[random() % (sizeof k_chars - 1)];
    return text;
}

} // namespace

TempFile::~TempFile()
{
    Discard();
    if (m_folder >= 0)
        ::close(m_folder);
}

bool TempFile::Create(int folder, const std::string& name, mode_t mode)
{
    // m_folder stays open after Commit and Discard, so an object that has created a file once
    // cannot create another.
    if (m_folder >= 0 || folder < 0 || name.empty() || name.find('/') != std::string::npos)
        return false;
    // The copy lets the caller close its own descriptor right after Create.
    m_folder = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (m_folder < 0)
        return false;
    m_name = name;
    for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
        std::string temp = name + k_tempMark + RandomText(k_tempRandomLength);
        // O_EXCL fails on an existing name, and only that error leads to another try. Mode 0600
        // keeps other users out until fchmod sets the wanted mode, which the mask does not affect.
        int fd = ::openat(m_folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
        if (fd >= 0) {
            m_fd = fd;
            m_temp = temp;
        }
    }
    if (m_fd >= 0 && ::fchmod(m_fd, mode) == 0)
        return true;
    // Nothing is left behind, and the object may be used again.
    Discard();
    ::close(m_folder);
    m_folder = -1;
    return false;
}

bool TempFile::Write(const void* data, std::size_t size) { return m_fd >= 0 && WriteAll(m_fd, data, size); }

bool TempFile::Commit()
{
    if (m_fd < 0)
        return false;
    // Flushed before the rename, so that the target's name does not come to stand for data not yet
    // on disk.
    bool ok = ::fsync(m_fd) == 0;
    ok = ::close(m_fd) == 0 && ok;
    m_fd = -1;
    if (ok && ::renameat(m_folder, m_temp.c_str(), m_folder, m_name.c_str()) == 0) {
        m_temp.clear();
        return true;
    }
    Discard();
    return false;
}

void TempFile::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void TempFile::Discard()
{
    Close();
    if (!m_temp.empty() && m_folder >= 0)
        ::unlinkat(m_folder, m_temp.c_str(), 0);
    m_temp.clear();
}

bool ReplaceAt(int folder, const std::string& name, const void* data, std::size_t size, mode_t mode)
{
    TempFile file;
    return file.Create(folder, name, mode) && file.Write(data, size) && file.Commit();
}

} // namespace Platform

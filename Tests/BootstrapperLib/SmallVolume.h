// A small tmpfs volume for tests of a full disk. Mounting needs root; a test
// skips when Mounted() is false.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace TestSupport {

class SmallVolume {
public:
    SmallVolume(const std::string& path, const std::string& size) : m_path(path)
    {
        std::filesystem::create_directories(path);
        m_mounted = geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallVolume()
    {
        if (m_mounted)
            umount2(m_path.c_str(), MNT_DETACH);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool Mounted() const { return m_mounted; }
    const std::string& Path() const { return m_path; }
    // Space freed: the volume grows to the size.
    bool Resize(const std::string& size)
    {
        return m_mounted && mount("tmpfs", m_path.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
    }
    // Writes a filler file until the volume is full.
    void Fill(const std::string& name = "filler")
    {
        std::ofstream out(m_path + "/" + name, std::ios::binary);
        std::string block(4096, 'f');
        while (out.write(block.data(), std::streamsize(block.size())) && out.flush()) {
        }
    }

private:
    std::string m_path;
    bool m_mounted = false;
};

} // namespace TestSupport

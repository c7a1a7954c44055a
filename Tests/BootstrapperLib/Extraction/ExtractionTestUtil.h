// Helpers of the extraction, orchestration and self-update tests: a window
// interface that records progress and quits on demand, and setup archives
// packed from folder trees by the fixture writer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/UiController.h"
#include "Platform/TempFolder.h"
#include "Support/RunProgram.h"

namespace ExtractionTest {

namespace fs = std::filesystem;

class FakeUi : public UiController {
public:
    // Quits once isQuitting has been asked that many times (-1: never).
    explicit FakeUi(int quitAfter = -1) : m_quitAfter(quitAfter) {}

    bool isQuitting() override
    {
        int asked = m_asked.fetch_add(1);
        return m_quitAfter >= 0 && asked >= m_quitAfter;
    }
    void set_progress(ProgressZone zone, float fraction) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_zone = zone;
        m_progress.emplace_back(static_cast<int>(zone), fraction);
    }
    ProgressZone get_zone() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_zone;
    }
    void setElevating(bool) override {}
    void setForceUpdateUI(bool) override {}
    bool getElevating() const override { return false; }

    std::vector<std::pair<int, float>> Progress() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_progress;
    }

private:
    int m_quitAfter;
    std::atomic<int> m_asked{0};
    mutable std::mutex m_lock;
    ProgressZone m_zone = k_zoneCheckVersion;
    std::vector<std::pair<int, float>> m_progress;
};

// Runs f and returns the code of the setup program's exception it throws (0: none).
template <class F>
int CodeOf(F&& f)
{
    try {
        f();
    } catch (Bootstrapper::BootstrapperException* e) {
        int code = e->code();
        delete e;
        return code;
    }
    return 0;
}

// An archive holding every file below folder under its relative name, with
// CRC-32 and MD5 attributes: made by the packing tool where it is built,
// else (and always with reverseListfile, whose listfile is in reverse name
// order) by the fixture writer.
inline bool PackFolder(const std::string& folder, const std::string& out, bool reverseListfile = false)
{
    std::error_code ec;
    fs::remove(out, ec);
#ifdef CVN_KALVO_PACK
    if (!reverseListfile)
        return TestSupport::RunProgram({CVN_KALVO_PACK, "create", out, folder}) == 0;
#endif
    std::vector<std::string> args{"python3", CVN_SETUP_ARCHIVE_SCRIPT, KALVO_FIXTURE_WRITER, KALVO_CONSTANTS_HEADER,
                                  folder, out};
    if (reverseListfile)
        args.push_back("reverse");
    return TestSupport::RunProgram(args) == 0;
}

inline void Write(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    TestSupport::WriteFile(path, content);
}

// A small stand-in application bundle: Name.app/Contents/MacOS/Name.
inline void MakeApp(const std::string& folder, const std::string& name, const std::string& body)
{
    std::string app = folder + "/" + name + ".app";
    Write(app + "/Contents/MacOS/" + name, "#!/bin/sh\n# " + body + "\n");
    Write(app + "/Contents/Info.plist", "<plist version=\"1.0\"><dict></dict></plist>\n");
}

// Relative file names and contents of a tree (links are listed as "->target").
inline std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& root)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec)))
        return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            out.emplace_back(rel, "->" + fs::read_symlink(it->path()).string());
        else if (it->is_regular_file())
            out.emplace_back(rel, TestSupport::ReadFile(it->path().string()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace ExtractionTest

// A shared folder in a temporary place holding a copy of the stand-in agent,
// with the script it follows and the requests it logged.
#pragma once

#include "Platform/Folders.h"
#include "Platform/Launch.h"
#include "Platform/TempFolder.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

class StandInAgent {
public:
    // Copies the agent into <temp>/shared/Gatherhall/Agent and points the
    // shared folder there; the elevation helper runs the target directly.
    StandInAgent()
    {
        m_shared = m_temp / "shared";
        m_agentDir = m_shared + "/Gatherhall/Agent";
        std::filesystem::create_directories(m_agentDir);
        std::filesystem::copy(CVN_STANDIN_AGENT, AppPath(), std::filesystem::copy_options::recursive);
        Platform::SetFolderOverride(Platform::FourCC("sdat"), m_shared);
        std::string helper = m_temp / "elevate.sh";
        std::ofstream(helper) << "#!/bin/sh\necho \"$@\" > '" << (m_temp / "elevated.args") << "'\nexec \"$1\" \"$2\"\n";
        chmod(helper.c_str(), 0755);
        Platform::SetElevationHelper(helper);
    }
    ~StandInAgent()
    {
        // Only processes that still run our copy.
        for (int pid : Pids()) {
            std::error_code ec;
            auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            if (!ec && exe.string().rfind(m_agentDir, 0) == 0)
                kill(pid, SIGKILL);
        }
        Platform::SetFolderOverride(Platform::FourCC("sdat"), "");
        Platform::SetElevationHelper("");
    }

    const std::string& Folder() const { return m_agentDir; }
    std::string AppPath() const { return m_agentDir + "/Agent.app"; }
    std::string Temp(const std::string& rel) const { return m_temp / rel; }
    // A setup program's bundle path beside which a control file may lie.
    std::string ProcessPath() const { return m_temp / "Setup.app"; }

    void Script(const std::string& lines) const { std::ofstream(m_agentDir + "/Agent.script") << lines; }

    // Every logged line, requests and start events alike.
    std::vector<nlohmann::json> Log() const
    {
        std::vector<nlohmann::json> out;
        std::ifstream in(m_agentDir + "/Agent.requests.log");
        std::string line;
        while (std::getline(in, line))
            out.push_back(nlohmann::json::parse(line, nullptr, false));
        return out;
    }
    std::vector<nlohmann::json> Requests() const
    {
        std::vector<nlohmann::json> out;
        for (auto& l : Log())
            if (l.contains("method"))
                out.push_back(l);
        return out;
    }
    std::vector<int> Pids() const
    {
        std::vector<int> out;
        for (auto& l : Log())
            if (l.value("event", "") == "start")
                out.push_back(l.value("pid", 0));
        return out;
    }
    // Waits until the stand-in has written its port.
    int WaitPort(int ms = 10000) const
    {
        for (int i = 0; i < ms / 10; ++i) {
            std::ifstream in(m_agentDir + "/Agent.dat");
            int port = 0;
            if (in >> port)
                return port;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    // Starts the stand-in directly, as a test's own agent.
    bool Start(const std::vector<std::string>& args = {}) const
    {
        return Platform::Spawn(AppPath() + "/Contents/MacOS/Agent", args);
    }

private:
    TempFolder m_temp;
    std::string m_shared;
    std::string m_agentDir;
};

} // namespace TestSupport

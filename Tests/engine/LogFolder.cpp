// The agent client's log goes to a temporary folder for the whole run.
#include "Corvenal/Log.h"

#include "Platform/TempFolder.h"

#include <gtest/gtest.h>

namespace {

class LogFolder : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_folder = std::make_unique<TestSupport::TempFolder>();
        m_path = m_folder->Path() + "/";
        Corvenal::Log::SetPref(2, Corvenal::Log::k_prefLogFolder, m_path.c_str());
    }
    void TearDown() override
    {
        Corvenal::Log::Flush(2);
        m_folder.reset();
    }

private:
    std::unique_ptr<TestSupport::TempFolder> m_folder;
    std::string m_path;
};

[[maybe_unused]] auto* const k_logFolder = ::testing::AddGlobalTestEnvironment(new LogFolder);

} // namespace

// The self-update: the build decision, and end to end the stand-in patch
// service naming a newer build whose signed setup archive nginx serves in the
// range layout, downloaded through streaming (resumed after a quit), checked
// against the configured key and unpacked into the setup folder.
#include "ExtractionTestUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/BootstrapperFixture.h"
#include "BootstrapperLib/LaunchManager.h"
#include "BootstrapperLib/Locator.h"
#include "BootstrapperLib/UpdateHandler.h"
#include "BootstrapperLib/UtilManager.h"
#include "Corvenal/Kalvo/Signature.h"
#include "Corvenal/Streaming/Streaming.h"
#include "Source/Packages/Streaming/StreamingTestUtil.h"
#include "Support/StandInPatchService.h"
#include "Support/Unprivileged.h"

using namespace ExtractionTest;
using Bootstrapper::gLocator;
using Bootstrapper::UpdateHandler;

namespace {

// Bytes nginx served for paths beginning with prefix, from the Range headers
// of its access log ("|"-separated fields: path second, range third).
long long ServedBytes(const std::string& nginxFolder, const std::string& prefix)
{
    long long total = 0;
    for (const std::string& range : TestSupport::NginxServer::Ranges(nginxFolder, prefix)) {
        if (range.rfind("bytes=", 0) != 0)
            continue;
        size_t dash = range.find('-');
        total += std::stoll(range.substr(dash + 1)) - std::stoll(range.substr(6, dash - 6)) + 1;
    }
    return total;
}

void WriteVersion(const std::string& bundle, int build)
{
    TestSupport::WriteInfoPlist(bundle,
                                TestSupport::PlistString("CorvenalFileVersion", "1.0.0." + std::to_string(build)));
}

// Options as the command line gives them.
void Options(Bootstrapper::LaunchManager& launch, const std::string& bundle, std::vector<std::string> args)
{
    args.insert(args.begin(), bundle + "/Contents/MacOS/Hollowmere Setup");
    std::vector<const char*> argv;
    for (auto& a : args)
        argv.push_back(a.c_str());
    launch.processCommandLineArgs(static_cast<int>(argv.size()), argv.data());
}

TEST(SelfUpdate, BuildDecisions)
{
    struct Case {
        int running, installed, latest;
        bool update, restart;
    } cases[] = {
        {100, 0, 120, true, true},  {120, 120, 120, false, false}, {100, 130, 0, false, true},
        {130, 120, 125, false, false}, {100, 100, 100, false, false}, {100, 120, 110, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.running << " " << c.installed << " " << c.latest);
        TestSupport::BootstrapperTree tree;
        WriteVersion(tree.Bundle(), c.running);
        gLocator = Bootstrapper::Locator(tree.Bundle().c_str());
        gLocator.Initialize();
        if (c.installed)
            WriteVersion(gLocator.GetInstalledSetupPath().c_str(), c.installed);
        gLocator = Bootstrapper::Locator(tree.Bundle().c_str());
        // A patch service that cannot be reached: a given build never asks it.
        gLocator.OverridePatchURL(TestSupport::ClosedPort().Url("/patch").c_str());
        Bootstrapper::LaunchManager launch;
        std::vector<std::string> args;
        if (c.latest)
            args.push_back("--latestversion=" + std::to_string(c.latest));
        Options(launch, tree.Bundle(), args);
        gLocator.Initialize();
        UpdateHandler handler(nullptr, launch);
        EXPECT_EQ(handler.GetRunningBuild(), c.running);
        EXPECT_EQ(handler.GetInstalledBuild(), c.installed);
        if (c.latest)
            EXPECT_EQ(CodeOf([&] { handler.CheckLDAP(); }), 0);
        else
            EXPECT_EQ(CodeOf([&] { handler.CheckLDAP(); }), 2); // asked, and unreachable
        EXPECT_EQ(handler.NeedsBootstrapperUpdate(), c.update);
        EXPECT_EQ(handler.NeedsRestart(), c.restart);
    }
}

class SelfUpdateEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveNginx())
            GTEST_SKIP() << "nginx is not installed";
        WriteVersion(m_tree.Bundle(), 100);
        gLocator = Bootstrapper::Locator(m_tree.Bundle().c_str());
        gLocator.Initialize();
        // A setup folder of the test's own name: streaming keeps what it knew
        // of a name across restarts within one process.
        gLocator.OverrideSetupDir((std::string(gLocator.GetGTalDir().c_str()) + "/Setup-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name())
                                      .c_str());
        Bootstrapper::gUtilMgr.setupLogFile();
        m_setupDir = gLocator.GetSetupDir().c_str();
        // The new setup program, large enough for several storage chunks.
        m_src = m_tree / "src";
        std::string app = m_src + "/Hollowmere Setup.app";
        WriteVersion(app, 120);
        Write(app + "/Contents/MacOS/Hollowmere Setup", "#!/bin/sh\necho new setup\n");
        Write(app + "/Contents/Resources/data.bin", StreamTest::RandomBytes(70000, 7));
        ASSERT_TRUE(PackFolder(m_src, m_tree / "unsigned.klv"));
        // A key pair of the test's own; the public half is the setting.
        m_private = m_tree / "private.pem";
        MakeKeys();
        m_key = std::make_unique<TestSupport::ScopedEnv>(Corvenal::Kalvo::k_signatureKeyVariable, m_tree / "public.pem");
        Corvenal::Kalvo::SetArchiveSignatureKey(nullptr);
        fs::create_directories(m_tree / "www");
        fs::create_directories(m_tree / "nginx");
        m_nginx = std::make_unique<TestSupport::NginxServer>(m_tree / "nginx", StreamTest::ServeFolder(m_tree / "www"));
        ASSERT_TRUE(m_nginx->Running());
    }
    void TearDown() override { Corvenal::Streaming::ShutdownStreaming(); }

    void MakeKeys()
    {
        ASSERT_EQ(TestSupport::RunProgram({"openssl", "genrsa", "-out", m_private, "2048"}), 0);
        ASSERT_EQ(TestSupport::RunProgram({"openssl", "rsa", "-in", m_private, "-pubout", "-out", m_tree / "public.pem"}),
                  0);
    }

    // The archive signed (or not) and served in 4096-byte blocks, with its
    // manifest, and a patch service naming build 120 there.
    void Serve(const std::string& archive, int version = 1)
    {
        ASSERT_TRUE(StreamTest::MakeBlocks(archive, m_tree / "www/setup.bin", 4096, 0));
        long long size = static_cast<long long>(fs::file_size(archive));
        // Names in the manifest are relative to streaming's work folder, the shared one.
        std::string local = fs::relative(m_setupDir + "/SetupOSX.klv", gLocator.GetGTalDir().c_str()).string();
        StreamTest::FileSpec file{local, "setup.bin", size, 4096, 0, version};
        TestSupport::WriteFile(m_tree / "www/setup.mfil",
                               StreamTest::Manifest({{"s", m_nginx->Url("/")}}, {file}));
        m_service = std::make_unique<TestSupport::StandInPatchService>(
            std::vector<std::string>{"--manifest", m_nginx->Url("/setup.mfil"), "--build", "120"});
        gLocator.OverridePatchURL(m_service->PatchURL().c_str());
    }
    std::string Signed(const std::string& name, const std::string& tamper = {})
    {
        std::string in = m_tree / "unsigned.klv";
        std::string out = m_tree / name;
        std::string size = std::to_string(fs::file_size(in));
        EXPECT_EQ(TestSupport::RunProgram(
                      {"python3", KALVO_SIGN_SCRIPT, KALVO_CONSTANTS_HEADER, m_private, "0", size, "", in, out}),
                  0);
        if (!tamper.empty()) {
            std::string bytes = TestSupport::ReadFile(out);
            bytes[bytes.size() / 2] ^= 1;
            TestSupport::WriteFile(out, bytes);
        }
        return out;
    }
    std::string Installed() const { return gLocator.GetInstalledSetupPath().c_str(); }

    TestSupport::BootstrapperTree m_tree;
    Bootstrapper::LaunchManager m_launch;
    std::string m_setupDir;
    std::string m_src;
    std::string m_private;
    std::unique_ptr<TestSupport::ScopedEnv> m_key;
    std::unique_ptr<TestSupport::NginxServer> m_nginx;
    std::unique_ptr<TestSupport::StandInPatchService> m_service;
};

TEST_F(SelfUpdateEndToEnd, DownloadResumesThenUnpacksTheSignedSetup)
{
    Serve(Signed("signed.klv"));
    long long stored = static_cast<long long>(fs::file_size(m_tree / "www/setup.bin"));
    {
        // A quit after a few chunks returns without error.
        FakeUi quitting(3);
        UpdateHandler handler(&quitting, m_launch);
        ASSERT_EQ(CodeOf([&] { handler.CheckLDAP(); }), 0);
        EXPECT_EQ(handler.GetLatestBuild(), 120);
        EXPECT_EQ(handler.GetDownloadURL(), m_nginx->Url("/setup.mfil"));
        ASSERT_TRUE(handler.NeedsBootstrapperUpdate());
        ASSERT_EQ(CodeOf([&] { handler.DownloadNewBootstrapper(); }), 0)
            << TestSupport::ReadFile(Bootstrapper::gUtilMgr.GetLogFile().c_str()) << Corvenal::Debug::ErrorStackAsText(Corvenal::File::GetLastErrorStack());
        handler.ExtractNewBootstrapper();
        EXPECT_FALSE(fs::exists(Installed()));
    }
    auto served = [&] {
        EXPECT_TRUE(m_nginx->Settle());
        return ServedBytes(m_tree / "nginx", "/setup.bin");
    };
    long long first = served();
    EXPECT_GT(first, 0);
    EXPECT_LT(first, stored);
    m_nginx->ClearLog();

    FakeUi ui;
    UpdateHandler handler(&ui, m_launch);
    handler.CheckLDAP();
    handler.DownloadNewBootstrapper();
    // Only what was missing comes again.
    EXPECT_EQ(first + served(), stored);
    auto progress = ui.Progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(0, 1.0f)); // the window's current zone
    handler.ExtractNewBootstrapper();
    EXPECT_EQ(Snapshot(Installed()), Snapshot(m_src + "/Hollowmere Setup.app"));
    EXPECT_EQ(ui.Progress().back(), std::make_pair(2, 1.0f));
    EXPECT_TRUE(handler.NeedsRestart());
    EXPECT_TRUE(handler.VerifyInstalledBootstrapper());
    // A changed installed copy is not restarted into.
    TestSupport::WriteFile(Installed() + "/Contents/MacOS/Hollowmere Setup", "#!/bin/sh\necho other\n");
    EXPECT_FALSE(handler.VerifyInstalledBootstrapper());
}

TEST_F(SelfUpdateEndToEnd, UnsignedOrTamperedArchivesAreRefused)
{
    int version = 1;
    for (const char* kind : {"unsigned", "tampered", "other key"}) {
        SCOPED_TRACE(kind);
        std::string archive;
        if (std::string(kind) == "unsigned") {
            archive = m_tree / "unsigned.klv";
        } else if (std::string(kind) == "tampered") {
            archive = Signed("tampered.klv", "x");
        } else {
            archive = Signed("other.klv");
            ASSERT_EQ(TestSupport::RunProgram({"openssl", "genrsa", "-out", m_tree / "other.pem", "2048"}), 0);
            ASSERT_EQ(TestSupport::RunProgram(
                          {"openssl", "rsa", "-in", m_tree / "other.pem", "-pubout", "-out", m_tree / "public.pem"}),
                      0);
        }
        // A new file version each time, so nothing of the last download counts.
        Serve(archive, version++);
        UpdateHandler handler(nullptr, m_launch);
        ASSERT_EQ(CodeOf([&] { handler.CheckLDAP(); }), 0);
        ASSERT_EQ(CodeOf([&] { handler.DownloadNewBootstrapper(); }), 0)
            << Corvenal::Debug::ErrorStackAsText(Corvenal::File::GetLastErrorStack());
        EXPECT_EQ(CodeOf([&] { handler.ExtractNewBootstrapper(); }), 6);
        EXPECT_FALSE(fs::exists(Installed()));
        EXPECT_FALSE(fs::exists(Installed() + ".temp"));
        EXPECT_FALSE(handler.VerifyInstalledBootstrapper());
    }
}

// Once the unpacking starts (the signature was checked), another user
// rewrites the setup archive in place where it can and replaces it by a
// rename: what is unpacked is the archive that was checked.
class RewritingUi : public FakeUi {
public:
    RewritingUi(std::string path, std::string bytes) : m_path(std::move(path)), m_bytes(std::move(bytes)) {}
    bool isQuitting() override
    {
        if (m_unpacking && !m_done) {
            m_done = true;
            m_result = TestSupport::RunUnprivileged([&] {
                int rewritten = 0;
                int fd = open(m_path.c_str(), O_WRONLY);
                if (fd >= 0) {
                    rewritten = pwrite(fd, m_bytes.data(), m_bytes.size(), 0) == static_cast<ssize_t>(m_bytes.size());
                    close(fd);
                }
                std::string aside = m_path + ".aside";
                if (rename(m_path.c_str(), aside.c_str()) != 0)
                    return 10 + rewritten;
                fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                bool replaced = fd >= 0 && write(fd, m_bytes.data(), m_bytes.size()) == static_cast<ssize_t>(m_bytes.size());
                if (fd >= 0)
                    close(fd);
                return (replaced ? 2 : 20) + rewritten;
            });
        }
        return FakeUi::isQuitting();
    }
    void set_progress(ProgressZone zone, float fraction) override
    {
        if (zone == k_zoneUnpackSetup && fraction == 0)
            m_unpacking = true;
        FakeUi::set_progress(zone, fraction);
    }
    // 2: replaced by rename only; 3: also rewritten in place.
    int m_result = -1;

private:
    std::string m_path;
    std::string m_bytes;
    bool m_unpacking = false;
    bool m_done = false;
};

TEST_F(SelfUpdateEndToEnd, AnArchiveRewrittenAfterItsCheckIsNeverUnpacked)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the other user can only be made by root";
    Serve(Signed("signed.klv"));
    // Another program of the same size, packed alike.
    std::string other = m_tree / "other";
    fs::copy(m_src, other, fs::copy_options::recursive);
    Write(other + "/Hollowmere Setup.app/Contents/MacOS/Hollowmere Setup", "#!/bin/sh\necho bad setup\n");
    ASSERT_TRUE(PackFolder(other, m_tree / "other.klv"));
    std::string bytes = TestSupport::ReadFile(m_tree / "other.klv");
    // The other user reaches the setup folder, open to all as a shared folder
    // is, and has put a copy of the genuine archive there before the run.
    fs::create_directories(m_setupDir);
    for (fs::path p = m_setupDir; p.string().size() > m_tree.Tmp().Path().size(); p = p.parent_path())
        chmod(p.c_str(), 0755);
    chmod(m_tree.Tmp().Path().c_str(), 0755);
    chmod(m_setupDir.c_str(), 0777);
    std::string archive = m_setupDir + "/SetupOSX.klv";
    fs::copy_file(m_tree / "signed.klv", archive);
    ASSERT_EQ(chown(archive.c_str(), 65534, 65534), 0);

    RewritingUi ui(archive, bytes);
    UpdateHandler handler(&ui, m_launch);
    ASSERT_EQ(CodeOf([&] { handler.CheckLDAP(); }), 0);
    ASSERT_EQ(CodeOf([&] { handler.DownloadNewBootstrapper(); }), 0);
    EXPECT_EQ(CodeOf([&] { handler.ExtractNewBootstrapper(); }), 0);
    // The rename happened; the rewrite in place could not, on root's file.
    EXPECT_EQ(ui.m_result, 2);
    EXPECT_EQ(TestSupport::ReadFile(Installed() + "/Contents/MacOS/Hollowmere Setup"), "#!/bin/sh\necho new setup\n");
    EXPECT_EQ(Snapshot(Installed()), Snapshot(m_src + "/Hollowmere Setup.app"));
}

TEST_F(SelfUpdateEndToEnd, StreamingThatCannotStartIsADownloadError)
{
    Bootstrapper::LaunchManager launch;
    Options(launch, m_tree.Bundle(), {"--mfilurl=" + m_nginx->Url("/missing.mfil"), "--latestversion=120"});
    UpdateHandler handler(nullptr, launch);
    EXPECT_EQ(CodeOf([&] { handler.DownloadNewBootstrapper(); }), 6);
    // Stopping streaming that never ran is harmless, twice over.
    handler.ShutdownStreaming();
    handler.ShutdownStreaming();
}

} // namespace

// Unpacking the agent and the launcher client from a setup archive through
// ".temp"/".trash" names, verifying them, and the archive manager.
#include "ExtractionTestUtil.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "BootstrapperLib/BootstrapperFixture.h"
#include "BootstrapperLib/SmallVolume.h"
#include "BootstrapperLib/UtilManager.h"
#include "BootstrapperLib/ArchiveManager.h"
#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/Extractor.h"
#include "BootstrapperLib/LaunchManager.h"
#include "BootstrapperLib/Locator.h"
#include "BootstrapperLib/UpdateHandler.h"
#include "Corvenal/Kalvo/OpenArchive.h"

#include <nlohmann/json.hpp>

using namespace ExtractionTest;
using Bootstrapper::gLocator;
using Bootstrapper::UpdateHandler;

namespace {

class Extraction : public ::testing::Test {
protected:
    void SetUp() override
    {
        gLocator.Initialize();
        m_src = m_tree / "src";
        MakeApp(m_src + "/Agent", "Agent", "agent");
        MakeApp(m_src + "/Agent/Agent.7", "Agent", "agent 7");
        MakeApp(m_src + "/Client", "Corvenal Launcher", "client");
        MakeApp(m_src + "/Client/Corvenal Launcher.3", "Corvenal Launcher", "client 3");
        Write(m_src + "/Client/.agent.db", "{\"locale\":\"<locale>\",\"other\":\"<locale>\"}");
    }

    void Pack(bool reverse = false) { ASSERT_TRUE(PackFolder(m_src, SetupArchive(), reverse)); }
    std::string SetupArchive() const { return m_tree.Disc() + "/SetupOSX.klv"; }
    std::string AgentDir() const { return gLocator.GetAgentDir().c_str(); }
    std::string ClientDir() const { return gLocator.GetClientDir().c_str(); }
    std::unique_ptr<UpdateHandler> Handler(UiController* ui = nullptr)
    {
        return std::make_unique<UpdateHandler>(ui ? ui : &m_ui, m_launch);
    }

    TestSupport::BootstrapperTree m_tree;
    Bootstrapper::LaunchManager m_launch;
    FakeUi m_ui;
    std::string m_src;
};

TEST_F(Extraction, FromScratchThenCurrentThenRepairedAfterAChangedByte)
{
    Pack();
    auto handler = Handler();
    EXPECT_TRUE(handler->AgentNeedsUpdate());
    handler->ExtractAgent();
    EXPECT_EQ(Snapshot(AgentDir()), Snapshot(m_src + "/Agent"));
    EXPECT_TRUE(handler->VerifyExtractedAgent());
    EXPECT_FALSE(handler->AgentNeedsUpdate()); // installed 7, archive 7
    EXPECT_EQ(UpdateHandler::GetVersionFromSwitcher(gLocator.GetAgentSwitcherPath().c_str()), 7);
    auto progress = m_ui.Progress();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), std::make_pair(3, 0.0f));
    EXPECT_EQ(progress.back(), std::make_pair(3, 1.0f));
    // The extracted program keeps execute rights.
    EXPECT_EQ(access((AgentDir() + "/Agent.app/Contents/MacOS/Agent").c_str(), X_OK), 0);

    // An extra file does not matter; one changed byte of the same size does,
    // and so does a missing file.
    Write(AgentDir() + "/Agent.app/Contents/extra", "x");
    EXPECT_TRUE(handler->VerifyExtractedAgent());
    std::string exe = AgentDir() + "/Agent.7/Agent.app/Contents/MacOS/Agent";
    std::string body = TestSupport::ReadFile(exe);
    body[body.size() - 2] ^= 1;
    TestSupport::WriteFile(exe, body);
    EXPECT_FALSE(handler->VerifyExtractedAgent());
    handler->ExtractAgent();
    EXPECT_TRUE(handler->VerifyExtractedAgent());
    fs::remove(AgentDir() + "/Agent.app/Contents/Info.plist");
    EXPECT_FALSE(handler->VerifyExtractedAgent());
    handler->ExtractAgent();
    EXPECT_TRUE(handler->VerifyExtractedAgent());
    // The swap leaves nothing behind but the new copies.
    for (auto& entry : fs::directory_iterator(AgentDir()))
        EXPECT_TRUE(entry.path().filename() == "Agent.app" || entry.path().filename() == "Agent.7")
            << entry.path();
}

TEST_F(Extraction, LeftoversGoAndPlantedLinksAreRemovedNotFollowed)
{
    Pack();
    std::string outside = m_tree / "outside";
    Write(outside + "/precious", "keep me");
    Write(AgentDir() + "/Agent.app.trash/old", "old");
    fs::create_directory_symlink(outside, AgentDir() + "/Agent.app.temp");
    fs::create_directory_symlink(outside, AgentDir() + "/Agent.7.trash");
    Handler()->ExtractAgent();
    EXPECT_EQ(Snapshot(outside), (std::vector<std::pair<std::string, std::string>>{{"precious", "keep me"}}));
    EXPECT_EQ(Snapshot(AgentDir()), Snapshot(m_src + "/Agent"));

    // A link planted inside the new copy's place is refused, not written through.
    Write(m_src + "/Agent/Agent.app/Contents/Resources/data", "new data");
    Pack();
    fs::create_directories(AgentDir() + "/Agent.app.temp/Contents");
    fs::create_directory_symlink(outside, AgentDir() + "/Agent.app.temp/Contents/Resources");
    // The leftover ".temp" goes first, so the extraction succeeds.
    Handler()->ExtractAgent();
    EXPECT_EQ(Snapshot(outside), (std::vector<std::pair<std::string, std::string>>{{"precious", "keep me"}}));
    EXPECT_EQ(TestSupport::ReadFile(AgentDir() + "/Agent.app/Contents/Resources/data"), "new data");
}

TEST_F(Extraction, UnsafeNamesAreRefusedWithCode8)
{
    // Each name and the first entry of it that the log names as refused (the
    // archive lists the folders on the way first), control characters masked.
    const std::pair<const char*, const char*> cases[] = {
        {"..\\escaped", ".."},
        {"Agent.app\\..\\..\\escaped", "Agent.app\\.."},
        {".\\escaped", "."},
        {"Agent.app\\\\escaped", "Agent.app\\"},
        {"C:\\escaped", "C:"},
        {"Agent.app/../../escaped", "Agent.app/../../escaped"},
        {"ctl\x01 %s%n\\..\\escaped", "ctl? %s%n\\.."},
    };
    Bootstrapper::gUtilMgr.setupLogFile();
    for (const auto& [name, shown] : cases) {
        SCOPED_TRACE(name);
        nlohmann::json layout = {{"hashEntries", 16}, {"listfile", true}, {"attributes", 5}};
        layout["files"] = {{{"name", "Agent\\Agent.app\\Contents\\x"}, {"data", "x"}},
                           {{"name", std::string("Agent\\") + name}, {"data", "bad"}}};
        std::string layoutFile = m_tree / "layout.json";
        TestSupport::WriteFile(layoutFile, layout.dump());
        ASSERT_EQ(TestSupport::RunProgram(
                      {"python3", KALVO_FIXTURE_WRITER, KALVO_CONSTANTS_HEADER, "archive", layoutFile, SetupArchive()}),
                  0);
        EXPECT_EQ(CodeOf([&] { Handler()->ExtractAgent(); }), 8);
        // The log names the refused entry, its control characters masked.
        std::string log = TestSupport::ReadFile(Bootstrapper::gUtilMgr.GetLogFile().c_str());
        EXPECT_NE(log.find(std::string("Refusing the archive entry \"") + shown + "\": its name leaves the target folder."),
                  std::string::npos)
            << log;
        // Nothing escaped and nothing was swapped in.
        EXPECT_FALSE(fs::exists(m_tree / "shared/escaped"));
        EXPECT_FALSE(fs::exists(m_tree / "shared/Gatherhall/escaped"));
        EXPECT_FALSE(fs::exists(AgentDir() + "/Agent.app"));

        // The archive manager refuses the same names.
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(SetupArchive().c_str(), 0, 0, &archive));
        int count = 0;
        std::string dest = m_tree / "dest/inner";
        EXPECT_EQ(CodeOf([&] { Bootstrapper::ExtractFilesFromArchive(archive, dest.c_str(), count); }), 8);
        SFileCloseArchive(archive);
        EXPECT_FALSE(fs::exists(m_tree / "dest/escaped"));
        EXPECT_FALSE(fs::exists(m_tree / "escaped"));
    }
}

TEST_F(Extraction, AFullDiskIsNotEnoughSpaceNamingTheFolderAndARerunCompletes)
{
    // Out of bytes (a file bigger than the free space) and out of inodes (a
    // file that cannot even be created): both are a full disk.
    struct Case {
        const char* name;
        int newFiles;
        size_t bigFile;
        bool inodes;
    } cases[] = {{"bytes", 0, 600 * 1024, false}, {"inodes", 40, 0, true}};
    Bootstrapper::gUtilMgr.setupLogFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_src);
        SetUp();
        fs::create_directories(AgentDir());
        TestSupport::SmallVolume volume(AgentDir(), "512k");
        if (!volume.Mounted())
            GTEST_SKIP() << "a small tmpfs volume needs root";
        Pack();
        Handler()->ExtractAgent();
        auto installed = Snapshot(AgentDir());
        ASSERT_EQ(installed, Snapshot(m_src + "/Agent"));

        if (c.bigFile)
            Write(m_src + "/Agent/Agent.app/Contents/Resources/big", std::string(c.bigFile, 'b'));
        for (int i = 0; i < c.newFiles; ++i)
            Write(m_src + "/Agent/Agent.app/Contents/Resources/f" + std::to_string(i), "x");
        Pack();
        if (c.inodes) {
            struct statvfs st {};
            ASSERT_EQ(statvfs(AgentDir().c_str(), &st), 0);
            std::string inodes = std::to_string(st.f_files - st.f_ffree + 10);
            ASSERT_TRUE(volume.Resize("512k,nr_inodes=" + inodes));
        }
        int code = 0;
        std::string text;
        try {
            Handler()->ExtractAgent();
        } catch (Bootstrapper::BootstrapperException* e) {
            code = e->code();
            text = e->what();
            delete e;
        }
        EXPECT_EQ(code, 16);
        EXPECT_NE(text.find("(" + AgentDir() + ")"), std::string::npos) << text;
        std::string log = TestSupport::ReadFile(Bootstrapper::gUtilMgr.GetLogFile().c_str());
        EXPECT_NE(log.find("Not enough space on the disk to extract into \"" + AgentDir() + "\"."), std::string::npos);
        // Nothing half-unpacked is in place or left to hold the space.
        EXPECT_EQ(Snapshot(AgentDir()), installed);

        // Space freed: the rerun completes.
        ASSERT_TRUE(volume.Resize("4m,nr_inodes=10000"));
        Handler()->ExtractAgent();
        EXPECT_EQ(Snapshot(AgentDir()), Snapshot(m_src + "/Agent"));
        EXPECT_TRUE(Handler()->VerifyExtractedAgent());
    }
}

TEST_F(Extraction, AQuitMidwayLeavesTheOldCopyIntact)
{
    Pack();
    Handler()->ExtractAgent();
    auto old = Snapshot(AgentDir());
    Write(m_src + "/Agent/Agent.app/Contents/MacOS/Agent", "#!/bin/sh\n# a newer agent\n");
    MakeApp(m_src + "/Agent/Agent.8", "Agent", "agent 8");
    Pack();
    {
        FakeUi quitting(8);
        Handler(&quitting)->ExtractAgent();
    }
    auto after = Snapshot(AgentDir());
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](auto& e) { return e.first.find(".temp") != std::string::npos; }));
    // The old copies are untouched; only ".temp" leftovers were added.
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& entry : after)
        if (entry.first.find(".temp") == std::string::npos)
            kept.push_back(entry);
    EXPECT_EQ(kept, old);
    // The next run cleans up and unpacks the whole new copy.
    Handler()->ExtractAgent();
    EXPECT_EQ(Snapshot(AgentDir()), Snapshot(m_src + "/Agent"));
}

TEST_F(Extraction, WithoutASetupArchiveExtractionFailsAndNothingNeedsAnUpdate)
{
    auto handler = Handler();
    EXPECT_FALSE(handler->AgentNeedsUpdate());
    EXPECT_FALSE(handler->ClientNeedsUpdate());
    EXPECT_EQ(CodeOf([&] { handler->ExtractAgent(); }), 8);
    EXPECT_EQ(CodeOf([&] { handler->VerifyExtractedClient(); }), 8);
}

TEST_F(Extraction, ArchiveVersionsComeFromTheFirstNumberedFolder)
{
    struct Case {
        const char* folder;
        int version;
    } cases[] = {{"Corvenal Launcher.3x", 3}, {"Corvenal Launcher.12", 12}, {"Corvenal Launcher.beta", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        fs::remove_all(m_src + "/Client");
        MakeApp(m_src + "/Client/" + c.folder, "Corvenal Launcher", "client");
        Pack();
        EXPECT_EQ(UpdateHandler::GetVersionFromSetupKlv("Client", "Corvenal Launcher."), c.version);
    }
    // "Agent.app" listed before "Agent.7" does not hide the number.
    Pack(true);
    EXPECT_EQ(UpdateHandler::GetVersionFromSetupKlv("Agent", "Agent."), 7);
}

TEST_F(Extraction, ClientDatabaseGetsTheRegionEverywhere)
{
    Write(m_tree.Disc() + "/Launcher.db", "frFR");
    gLocator = Bootstrapper::Locator(m_tree.Bundle().c_str());
    gLocator.Initialize();
    Pack();
    auto handler = Handler();
    EXPECT_FALSE(handler->HasLocalClientVersion());
    EXPECT_TRUE(handler->ClientNeedsUpdate());
    handler->ExtractClient();
    EXPECT_EQ(TestSupport::ReadFile(ClientDir() + "/.agent.db"), "{\"locale\":\"frFR\",\"other\":\"frFR\"}");
    EXPECT_TRUE(handler->HasLocalClientVersion());
    EXPECT_FALSE(handler->ClientNeedsUpdate());
    // The database is checked in its filled-in form.
    EXPECT_TRUE(handler->VerifyExtractedClient());
    TestSupport::WriteFile(ClientDir() + "/.agent.db", "{\"locale\":\"deDE\",\"other\":\"frFR\"}");
    EXPECT_FALSE(handler->VerifyExtractedClient());

    // A missing database is an extraction error.
    fs::remove(m_src + "/Client/.agent.db");
    Pack();
    fs::remove(ClientDir() + "/.agent.db");
    EXPECT_EQ(CodeOf([&] { handler->ExtractClient(); }), 8);
    EXPECT_FALSE(Bootstrapper::ReplaceInstallDataFile((ClientDir() + "/.agent.db").c_str(), "x"));
    EXPECT_EQ(Bootstrapper::ReplaceString("a<l>b<l>", "<l>", "<l><l>"), "a<l><l>b<l><l>");
}

TEST_F(Extraction, ArchiveManagerLoadsAndUnpacks)
{
    Write(m_src + "/one.txt", "1");
    Write(m_src + "/a/two.txt", "22");
    Write(m_src + "/a/b/three.txt", "333");
    fs::remove_all(m_src + "/Agent");
    fs::remove_all(m_src + "/Client");
    std::string archive = m_tree / "three.klv";
    ASSERT_TRUE(PackFolder(m_src, archive));

    Bootstrapper::KalvoManager manager;
    ASSERT_TRUE(manager.openKlv(archive.c_str()));
    int count = 0;
    std::string dest = m_tree / "dest";
    EXPECT_TRUE(manager.ExtractFiles(dest.c_str(), count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(Snapshot(dest), Snapshot(m_src));
    EXPECT_TRUE(manager.ExtractFile("a\\b\\three.txt", (m_tree / "single/three").c_str()));
    EXPECT_EQ(TestSupport::ReadFile(m_tree / "single/three"), "333");
    std::string text;
    EXPECT_TRUE(manager.loadFile("a\\two.txt", text));
    EXPECT_EQ(text, "22");
    EXPECT_EQ(manager.Handle(), nullptr); // loading closes the archive
    EXPECT_FALSE(manager.closeKlv());

    ASSERT_TRUE(manager.openKlv(archive.c_str()));
    EXPECT_FALSE(manager.loadFile("missing.txt", text));
    EXPECT_EQ(manager.Handle(), nullptr);

    // An inner archive: absent gives true and no archive; present is read.
    ASSERT_TRUE(manager.openKlv(archive.c_str(), "SetupOSX.klv"));
    EXPECT_EQ(manager.Handle(), nullptr);
    EXPECT_FALSE(manager.loadFile("one.txt", text));
    std::string outer = m_tree / "outer";
    fs::create_directories(outer);
    fs::copy_file(archive, outer + "/SetupOSX.klv");
    std::string outerArchive = m_tree / "outer.klv";
    ASSERT_TRUE(PackFolder(outer, outerArchive));
    ASSERT_TRUE(manager.openKlv(outerArchive.c_str(), "SetupOSX.klv"));
    EXPECT_TRUE(manager.loadFile("a\\b\\three.txt", text));
    EXPECT_EQ(text, "333");
    EXPECT_TRUE(Bootstrapper::LoadFileFromArchive(archive.c_str(), "one.txt", text));
    EXPECT_EQ(text, "1");
    EXPECT_EQ(CodeOf([&] { manager.openKlv((m_tree / "none.klv").c_str()); }), 15);
}

} // namespace

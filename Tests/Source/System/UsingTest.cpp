/*
 * Drives a module registry through uses, registrations and dependencies, and checks which shutdown
 * functions run and in what order. A shutdown function takes no argument, so it reports into a
 * file-level log and reaches the registry through a file-level pointer; the fixture resets both
 * before each case. Uses are released by hand, and a module is expected to stop only once it has
 * no use left and every module that depends on it has stopped. The last case runs a separate
 * program instead and checks the order it wrote to a file.
 */
#include "Corvenal/Using.h"

#include "Support/RunProgram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using System_Using::Registry;

namespace {

// Shutdown functions are plain function pointers, so they report into one log.
std::vector<std::string> g_stopped;
// Not owned. IOStackShutdown releases a use through it, so it must point at the registry under
// test before that function can run.
Registry* g_registry;

// Each name gives a distinct function of type void(), which is what Register takes; a lambda that
// captured the name would not convert to that pointer.
template <const char* Name>
void Record()
{
    g_stopped.push_back(Name);
}

// Named arrays, because a string literal cannot be a template argument for a const char*
// parameter.
constexpr char kKalvo[] = "Kalvo", kIOStack[] = "IOStackManager", kInode[] = "Inode", kFile[] = "File",
               kLog[] = "Log", kMemory[] = "Memory", kThread[] = "Thread", kTLS[] = "ThreadLocalStorage",
               kA[] = "A", kB[] = "B";

void IOStackShutdown()
{
    // Logged before the release below, so that a stop set off by that release would appear after
    // this one.
    g_stopped.push_back(kIOStack);
    // This runs inside another StopUsing call, so the registry has to cope with being re-entered.
    // It gives back the second of the two uses of memory taken in the test; the exit loop gives
    // back the first.
    g_registry->StopUsing("Corvenal::Memory"); // the IO-stack list held a use of memory
}

struct RegistryTest : ::testing::Test {
    Registry r{};
    void SetUp() override
    {
        g_stopped.clear();
        g_registry = &r;
    }
    void Scoped(const char* name, void (*fn)())
    {
        // Takes one use as well as registering, so each call needs its own StopUsing before the
        // module can stop.
        r.StartUsing(name);
        r.Register(name, fn);
    }
};

} // namespace

TEST_F(RegistryTest, CoreModulesStopInDependencyOrder)
{
    // Start-up, in the order of the static initialisers.
    r.StartUsing("Corvenal::Using::GlobalUse"); // the localization table
    Scoped("Corvenal::Kalvo", Record<kKalvo>);
    // Memory, File and the other targets are not registered yet: a dependency may name a module
    // before anything else does.
    r.DependsOn("Corvenal::Kalvo", "Corvenal::Memory");
    r.DependsOn("Corvenal::Kalvo", "Corvenal::File");
    r.DependsOn("Corvenal::Kalvo", "Corvenal::ThreadLocalStorage");
    r.DependsOn("Corvenal::Kalvo", "System_Kalvo::IOStackManager");
    r.DependsOn("Corvenal::ThreadLocalStorage", "Corvenal::Memory");
    // Registered without a use of its own. Only Kalvo's dependency keeps it running, so it must
    // stop right after Kalvo.
    r.Register("System_Kalvo::IOStackManager", IOStackShutdown);
    r.StartUsing("Corvenal::Memory");
    r.StartUsing("Corvenal::File"); // streaming storage
    r.StartUsing("Corvenal::File"); // stream layer
    Scoped("Corvenal::Inode", Record<kInode>);
    r.DependsOn("Corvenal::File", "Corvenal::Inode");
    r.DependsOn("Corvenal::Inode", "Corvenal::Memory");
    // The third use of File, after the two above, which is why the exit below releases File three
    // times.
    Scoped("Corvenal::File", Record<kFile>);
    r.DependsOn("Corvenal::File", "Corvenal::Memory");
    r.DependsOn("Corvenal::File", "Corvenal::ThreadLocalStorage");
    Scoped("Corvenal::Log", Record<kLog>);
    // Time has no shutdown function here, so it leaves no entry in the log.
    r.DependsOn("Corvenal::Log", "Corvenal::Time");
    Scoped("Corvenal::Memory", Record<kMemory>);
    Scoped("Corvenal::Thread", Record<kThread>);
    r.DependsOn("Corvenal::Thread", "Corvenal::Memory");
    r.DependsOn("Corvenal::ThreadLocalStorage", "Corvenal::Thread");
    Scoped("Corvenal::ThreadLocalStorage", Record<kTLS>);
    r.StartUsing("Corvenal::Using::GlobalUse");
    r.DependsOn("Corvenal::Using::GlobalUse", "Corvenal::File");
    r.DependsOn("Corvenal::Using::GlobalUse", "Corvenal::Memory");
    EXPECT_TRUE(g_stopped.empty());

    // Exit: the holders stop in reverse order.
    for (const char* name : {"Corvenal::Using::GlobalUse", "Corvenal::ThreadLocalStorage", "Corvenal::Thread",
                             "Corvenal::Memory", "Corvenal::Log"})
        r.StopUsing(name);
    // Only Log has neither a use nor a dependent left. GlobalUse was started twice and still has
    // one use, and Thread is held by ThreadLocalStorage, which Kalvo and File hold.
    EXPECT_EQ(g_stopped, std::vector<std::string>{"Log"});
    for (const char* name : {"Corvenal::File", "Corvenal::Inode", "Corvenal::File", "Corvenal::File"})
        r.StopUsing(name);
    // File is out of uses now, but Kalvo and GlobalUse still depend on it, and Inode waits for
    // File.
    EXPECT_EQ(g_stopped, std::vector<std::string>{"Log"});
    r.StopUsing("Corvenal::Kalvo");
    EXPECT_EQ(g_stopped, (std::vector<std::string>{"Log", "Kalvo", "IOStackManager"}));
    // The last use of GlobalUse. It has no shutdown function, but its end frees File, and the rest
    // follows through the dependencies.
    r.StopUsing("Corvenal::Using::GlobalUse");
    // An assertion that ends the test, since the lines below index up to element 7.
    ASSERT_EQ(g_stopped.size(), 8u);
    EXPECT_EQ(g_stopped[3], "File");
    // Inode and the per-thread objects both wait only for the file layer.
    EXPECT_TRUE((g_stopped[4] == "Inode" && g_stopped[5] == "ThreadLocalStorage") ||
                (g_stopped[4] == "ThreadLocalStorage" && g_stopped[5] == "Inode"));
    EXPECT_EQ(g_stopped[6], "Thread");
    EXPECT_EQ(g_stopped[7], "Memory");
}

TEST_F(RegistryTest, UseCountsAndDependencies)
{
    // Two users: the module stops with the second.
    Scoped("A", Record<kA>);
    r.StartUsing("A");
    r.StopUsing("A");
    EXPECT_TRUE(g_stopped.empty());
    r.StopUsing("A");
    EXPECT_EQ(g_stopped, std::vector<std::string>{"A"});

    // A depends on B (twice, counted once): B stops after A, and only then.
    g_stopped.clear();
    // A has already stopped in the fixture's registry, so the dependency case starts from an empty
    // one.
    Registry fresh{};
    g_registry = &fresh;
    fresh.StartUsing("A");
    fresh.Register("A", Record<kA>);
    fresh.StartUsing("B");
    fresh.Register("B", Record<kB>);
    fresh.DependsOn("A", "B");
    fresh.DependsOn("A", "B");
    fresh.StopUsing("B");
    EXPECT_TRUE(g_stopped.empty());
    fresh.StopUsing("A");
    EXPECT_EQ(g_stopped, (std::vector<std::string>{"A", "B"}));
    // B's single use was released by hand; the stop that follows A must not take another one and
    // push the count below zero.
    EXPECT_EQ(fresh.Intern("B")->useCount, 0);
}

TEST_F(RegistryTest, UnknownNamesAndCase)
{
    // Releasing a name nobody started must neither fail nor call anything, yet it leaves a record
    // behind.
    r.StopUsing("never registered"); // made and stopped at once
    EXPECT_EQ(r.moduleCount, 1u);
    EXPECT_STREQ(r.Intern("never registered")->name, "never registered");
    EXPECT_EQ(r.Intern("never registered")->shutdownFn, nullptr);

    EXPECT_NE(r.Intern("Corvenal::Memory"), r.Intern("corvenal::memory"));
    EXPECT_EQ(r.Intern("Corvenal::Memory"), r.Intern("Corvenal::Memory"));
}

// Past the limits, calls must still return a usable record and leave the counters at or below
// their caps.
TEST_F(RegistryTest, RegistrationsBeyondTheLimitsAreRefused)
{
    // More modules than records, names longer than the pool, more links than nodes.
    std::string longName(300, 'n');
    std::vector<System_Using::ModuleRecord*> recs;
    for (int i = 0; i < 40; ++i) {
        std::string name = longName + std::to_string(i);
        recs.push_back(r.StartUsing(name.c_str()));
        ASSERT_NE(recs.back(), nullptr);
    }
    EXPECT_EQ(r.moduleCount, Registry::k_maxModules);
    EXPECT_LE(r.namePoolUsed, Registry::k_namePoolSize);
    // The fortieth name gets the shared overflow record, so callers never have to check for null.
    EXPECT_EQ(recs[39], &r.sink);
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j)
            r.DependsOn((longName + std::to_string(i)).c_str(), (longName + std::to_string(j)).c_str());
    // The loops ask for 32 * 32 = 1024 links, a module with itself included, and the count must
    // stop exactly at the cap.
    EXPECT_EQ(r.nodeCount, Registry::k_maxDependencies);
    r.Register((longName + "39").c_str(), Record<kA>);
    r.DependsOn((longName + "39").c_str(), (longName + "0").c_str());
    // This name landed in the overflow record, so the function registered for it must not run when
    // it is released.
    r.StopUsing((longName + "39").c_str());
    EXPECT_TRUE(g_stopped.empty());
}

TEST(LiveRegistry, CoreModulesOfALinkedProgramStopInDependencyOrder)
{
    // The program reports its own registry: the registrations of the linked
    // library, not a replay of them.
    char tmpl[] = "/tmp/cvnmodulesXXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string out = std::string(tmpl) + "/modules.txt";
    ASSERT_EQ(TestSupport::RunProgram({CVN_MODULE_EXIT, out}), 0);
    std::ifstream in(out);
    std::set<std::string> present;
    std::vector<std::string> stops;
    // The report is read as pairs of words; any first word other than "present" counts as a stop.
    for (std::string what, name; in >> what >> name;) {
        if (what == "present")
            present.insert(name);
        else
            stops.push_back(name);
    }
    std::filesystem::remove_all(tmpl);

    const std::set<std::string> core = {
        "Corvenal::Inode",  "Corvenal::File",   "Corvenal::Log",
        "Corvenal::Time",   "Corvenal::Memory", "Corvenal::Thread",
        "Corvenal::ThreadLocalStorage", "Corvenal::Using::GlobalUse",
    };
    // Presence is compared as a set, because only the order of the stops matters.
    EXPECT_EQ(present, core);
    // The holders stop in the reverse order of registration; each module
    // stops only after every module that depends on it.
    EXPECT_EQ(stops, (std::vector<std::string>{"Corvenal::Using::GlobalUse", "Corvenal::Log", "Corvenal::Time",
                                               "Corvenal::File", "Corvenal::ThreadLocalStorage", "Corvenal::Thread",
                                               "Corvenal::Inode", "Corvenal::Memory"}));
}

#include "BootstrapperLib/PatchServiceQuery.h"

#include "BootstrapperLib/BootstrapperException.h"
#include "Support/StandInPatchService.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <string>

TEST(PatchServiceQuery, NewestBuildAndManifestAddress)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string address;
        int build;
    };
    const Case cases[] = {
        {"record", {"--manifest", "http://127.0.0.1:9/xq7k-manifest", "--build", "12345", "--gtal", "g"},
         "http://127.0.0.1:9/xq7k-manifest", 12345},
        {"first of two records", {"--mode", "two", "--manifest", "http://m/", "--build", "7"}, "http://m/", 7},
        {"no record", {"--mode", "missing", "--gtal", "g"}, "", 0},
        {"empty answer", {"--mode", "empty"}, "", 0},
        {"unreadable answer", {"--mode", "malformed"}, "", 0},
        {"build not a number", {"--build", "new"}, "http://127.0.0.1/xq7k-manifest", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::StandInPatchService service(c.args);
        Bootstrapper::Versioner versioner(service.PatchURL().c_str());
        // Neither start value is a valid result, so a query that left its arguments alone would
        // fail even the cases that expect "" and 0.
        std::string address = "unset";
        int build = -1;
        ASSERT_NO_THROW(versioner.GetRemoteVersion(address, build));
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(build, c.build);
        EXPECT_FALSE(versioner.errorOccurred());
        auto requests = service.Requests();
        // One query sends one request, even after an unusable answer. This stops the test before
        // the index below could run past an empty list.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].body, "<version program=\"Vex\"><record program=\"Gtal\" component=\"Mac\" version=\"1\" />"
                                    "<record program=\"XQ7K\" component=\"Mac\" version=\"1\" /></version>\r\n");
    }
}

TEST(PatchServiceQuery, ServerAndConnectionErrors)
{
    struct Case {
        const char* mode;
        // The value kept by GetLastDownloadError, apart from the code the exception carries. Code
        // 3 goes with a server error and 2 with a connection error, so a 500 (status 1, code 2)
        // counts as the latter.
        int status;
        int code;
    };
    const Case cases[] = {{"404", 3, 3}, {"403", 6, 3}, {"400", 10, 3}, {"500", 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TestSupport::StandInPatchService service({"--mode", c.mode});
        Bootstrapper::Versioner versioner(service.PatchURL().c_str());
        std::string address;
        int build = 0;
        try {
            versioner.GetRemoteVersion(address, build);
            ADD_FAILURE() << "no exception";
        } catch (const Bootstrapper::BootstrapperException& e) {
            EXPECT_EQ(e.code(), c.code);
        }
        EXPECT_EQ(versioner.GetLastDownloadError(), c.status);
        EXPECT_EQ(versioner.serverErrorOccurred(), c.code == 3);
        EXPECT_EQ(versioner.connectionErrorOccurred(), c.code == 2);
    }

    int port;
    {
        // Lends its port number only: it is destroyed at the end of the block, before the query,
        // so the connection should find no listener.
        TestSupport::StandInPatchService gone({});
        port = gone.Port();
    }
    Bootstrapper::Versioner versioner(("http://127.0.0.1:" + std::to_string(port) + "/patch").c_str());
    std::string address;
    int build = 0;
    EXPECT_THROW(versioner.GetRemoteVersion(address, build), Bootstrapper::BadConnectionException);
    EXPECT_EQ(versioner.GetLastDownloadError(), 8);
}

// A patch address that is not http or https fails as an unreachable service
// does, and the file it names is never opened.
TEST(PatchServiceQuery, LocalAddressIsNeverRead)
{
    TestSupport::TempFolder dir;
    std::string file = dir / "passwd";
    std::ofstream(file) << "root:x:0:0::/root:/bin/sh\n";
    // Non-blocking, so that the read at the end returns -1 when no event is queued instead of
    // waiting for one. The watch is added after the file is written and closed, so the test's own
    // access leaves no event.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_ACCESS), 0);
    for (std::string url : {"file://" + file, "File://localhost" + file}) {
        SCOPED_TRACE(url);
        Bootstrapper::Versioner versioner(url.c_str());
        std::string address;
        int build = 0;
        EXPECT_THROW(versioner.GetRemoteVersion(address, build), Bootstrapper::BadConnectionException);
        EXPECT_EQ(versioner.GetLastDownloadError(), 8);
        EXPECT_TRUE(versioner.connectionErrorOccurred());
    }
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the file was opened";
    close(watch);
}

#include "Shared/Version/Versioner.h"

#include "Support/StandInPatchService.h"

#include "Support/PatchComponents.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

using namespace Version;
using Status = Corvenal::URL::DownloadCallback::Status;

namespace {

// A scripted sender: each try takes the next step.
struct Step {
    bool complete;   // false: DownloadURL fails before a request is formed
    Status status;
    std::string body;
};
std::vector<Step> s_steps;
// Its length is also the index of the next step, so it must be cleared whenever s_steps is
// replaced within one test.
std::vector<unsigned> s_timeouts;
std::vector<std::string> s_posts;

bool ScriptedDownload(const char*, Corvenal::URL::DownloadCallback* cb)
{
    // With at(), a try beyond the scripted ones throws instead of reading past the end, so an
    // unexpected retry shows up.
    Step step = s_steps.at(s_timeouts.size());
    // Logged before the early return below, because a try that fails to form a request must still
    // move the script on to the next step.
    s_timeouts.push_back(cb->GetTimeout());
    s_posts.push_back(cb->GetPostData());
    if (!step.complete)
        return false;
    // An empty body skips ReceivedData altogether, so the callback sees a completed request that
    // brought no data.
    if (!step.body.empty())
        cb->ReceivedData(step.body.data(), static_cast<int>(step.body.size()));
    // Completed has to come before WaitForever: both run on this thread, and nothing else here
    // would end the wait.
    cb->Completed(step.status);
    cb->WaitForever();
    return step.status == Status::STATUS_SUCCESS;
}

class VersionerReport : public ::testing::Test {
protected:
    // The script and logs are file-wide and outlive the fixture; entries left by an earlier test
    // would shift the step index.
    void SetUp() override
    {
        s_steps.clear();
        s_timeouts.clear();
        s_posts.clear();
        Versioner::SetDownloadFunction(ScriptedDownload);
    }
    void TearDown() override { Versioner::SetDownloadFunction(nullptr); }

    Versioner m_versioner{0};
};

// One record in the form Report reads: program and component make the key of the reply entry, and
// the element's text becomes its value, here "m;t;h;42".
const char* const k_reply = "<version program=\"Vex\"><record program=\"XQ7K\" component=\"Mac\">m;t;h;42</record></version>";

} // namespace

using TestSupport::SetupComponents;

TEST(Versioner, SingletonKeepsItsFirstProduct)
{
    // Closing first drops an instance that earlier code may have created; otherwise Get(3) could
    // return one with another product.
    Versioner::Close();
    Versioner* first = Versioner::Get(3);
    // While an instance exists the product argument is ignored: Get(0) hands back the object made
    // for product 3. After Close the next Get creates one for its own argument.
    EXPECT_EQ(Versioner::Get(0), first);
    EXPECT_EQ(first->GetProductString(), "Q7");
    Versioner::Close();
    EXPECT_EQ(Versioner::Get(0)->GetProductString(), "Vex");
    Versioner::Close();
}

// The order of the table is part of what is checked. The probed positions fit three runs of 13
// entries starting at 0, 13 and 26, then Tool at 39 and Gtal at 40: 3 * 13 + 2 = 41. A blueprint
// inserted in the middle moves every index after it.
TEST(Versioner, BlueprintTables)
{
    Versioner vex(0);
    EXPECT_EQ(vex.BlueprintCount(), 41u);
    ComponentBlueprints list;
    GetVexBlueprints(0, list);
    ASSERT_EQ(list.size(), 41u);
    EXPECT_TRUE(list[0]->Product() == "Vex" && list[0]->ComponentCode() == "Game");
    ASSERT_EQ(list[0]->Locators().size(), 2u);
    EXPECT_EQ(list[0]->Locators()[0]->GetInterpreter(), k_interpMacBundle);
    EXPECT_EQ(list[0]->Locators()[1]->GetInterpreter(), k_interpMacAppWithoutComponent);
    EXPECT_TRUE(list[1]->ComponentCode() == "enUS");
    EXPECT_EQ(list[1]->Locators().size(), 3u);
    EXPECT_TRUE(list[12]->ComponentCode() == "zhTW");
    EXPECT_TRUE(list[13]->Product() == "VexT" && list[13]->ComponentCode() == "Game");
    EXPECT_TRUE(list[26]->Product() == "VexB");
    EXPECT_TRUE(list[39]->Product() == "Tool" && list[39]->ComponentCode() == "Mac");
    EXPECT_EQ(list[39]->Locators().size(), 3u);
    EXPECT_TRUE(list[40]->Product() == "Gtal");
    EXPECT_EQ(list[40]->Locators()[0]->GetInterpreter(), k_interpMacBundle2);

    Versioner q7(3);
    EXPECT_EQ(q7.BlueprintCount(), 3u);
    // An unknown product number is not an error: the object exists with no blueprints and an empty
    // product string.
    Versioner unknown(17);
    EXPECT_EQ(unknown.BlueprintCount(), 0u);
    EXPECT_EQ(unknown.GetProductString(), "");
}

TEST(Versioner, QueryForAnUnknownPairFindsNothing)
{
    Versioner vex(0);
    // A non-null start value shows that a failed query clears the caller's pointer instead of
    // leaving it as it was.
    Component* found = reinterpret_cast<Component*>(1);
    EXPECT_FALSE(vex.QueryComponent("Nope", "Mac", &found));
    EXPECT_EQ(found, nullptr);
    // A null result pointer must be tolerated: the call returns false and writes nothing through
    // it.
    EXPECT_FALSE(vex.QueryComponent("Vex", "Game", nullptr));
}

TEST_F(VersionerReport, TimeOutThenSuccessDoublesTheTimeOut)
{
    // The first try delivers part of a body and then times out. Report tries again with twice the
    // time, 15000 then 30000 ms, and the final error is 0 because the last try succeeded.
    s_steps = {{true, Status::STATUS_TIMEOUT, "partial"}, {true, Status::STATUS_SUCCESS, k_reply}};
    Reply reply;
    EXPECT_TRUE(m_versioner.Report("http://x/patch", SetupComponents(), reply));
    EXPECT_EQ(m_versioner.GetLastDownloadError(), 0);
    EXPECT_EQ(s_timeouts, (std::vector<unsigned>{15000, 30000}));
    ASSERT_EQ(reply.size(), 1u);
    // The first try's partial body was dropped.
    EXPECT_EQ(reply.begin()->second, "m;t;h;42");
}

TEST_F(VersionerReport, TwoFailuresKeepTheSecondStatus)
{
    // Two different failures tell the tries apart: the reported error has to be FORBIDDEN from the
    // second, not NOT_FOUND from the first.
    s_steps = {{true, Status::STATUS_NOT_FOUND, ""}, {true, Status::STATUS_FORBIDDEN, ""}};
    Reply reply;
    EXPECT_FALSE(m_versioner.Report("http://x/patch", SetupComponents(), reply));
    EXPECT_EQ(m_versioner.GetLastDownloadError(), Status::STATUS_FORBIDDEN);
    // Unlike a time-out, a not-found answer does not lengthen the wait, so both tries get 15000
    // ms.
    EXPECT_EQ(s_timeouts, (std::vector<unsigned>{15000, 15000}));
}

TEST_F(VersionerReport, ARequestThatNeverCompletesIsAFailure)
{
    // The status in these steps is not used, since the sender returns before calling Completed.
    // With no status delivered, Report has to supply STATUS_FAILED itself.
    s_steps = {{false, Status::STATUS_SUCCESS, ""}, {false, Status::STATUS_SUCCESS, ""}};
    Reply reply;
    EXPECT_FALSE(m_versioner.Report("bad url", SetupComponents(), reply));
    EXPECT_EQ(m_versioner.GetLastDownloadError(), Status::STATUS_FAILED);
}

TEST_F(VersionerReport, EmptyOrUnreadableAnswersLeaveTheReply)
{
    for (const char* body : {"", "<version><record"}) {
        SCOPED_TRACE(body);
        // SetUp runs once for the test, not once per body, so the step index is put back to 0
        // here.
        s_timeouts.clear();
        // A single step also proves that neither answer is retried, as a second try would throw in
        // at().
        s_steps = {{true, Status::STATUS_SUCCESS, body}};
        Reply reply;
        // An entry placed beforehand shows that Report leaves the caller's map alone when the
        // answer holds no usable record, while still returning true.
        reply.emplace(Component("Keep", "Mac", "", ""), "kept");
        EXPECT_TRUE(m_versioner.Report("http://x/patch", SetupComponents(), reply));
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply.begin()->second, "kept");
    }
    EXPECT_EQ(s_posts.back(), "<version program=\"Vex\"><record program=\"Gtal\" component=\"Mac\" version=\"1\" />"
                              "<record program=\"XQ7K\" component=\"Mac\" version=\"1\" /></version>");
}

TEST(VersionerStandIn, RequestBytesAndRecord)
{
    TestSupport::StandInPatchService service({"--manifest", "http://127.0.0.1:1/m", "--build", "55", "--gtal", "g1"});
    ASSERT_NE(service.Port(), 0);
    Versioner versioner(0);
    Reply reply;
    ASSERT_TRUE(versioner.Report(service.PatchURL().c_str(), SetupComponents(), reply));
    EXPECT_EQ(versioner.GetLastDownloadError(), 0);
    // The size is asserted before the lookups because operator[] would add an absent key with an
    // empty value.
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[Component("XQ7K", "Mac", "", "")], "http://127.0.0.1:1/m;;;55");
    EXPECT_EQ(reply[Component("Gtal", "Mac", "", "")], "g1");
    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/patch");
    EXPECT_EQ(requests[0].body, "<version program=\"Vex\"><record program=\"Gtal\" component=\"Mac\" version=\"1\" />"
                                "<record program=\"XQ7K\" component=\"Mac\" version=\"1\" /></version>\r\n");
    bool contentType = false;
    // HTTP header names are case-insensitive, so both spellings of the name are accepted.
    for (auto& h : requests[0].headers)
        contentType |= h == "Content-type: text/html" || h == "Content-Type: text/html";
    EXPECT_TRUE(contentType);
}

// An HTTP error uses up both tries and reports the status of the answer, with 500 mapped to the
// general STATUS_FAILED. An empty or malformed body counts as a delivered answer: Report returns
// true after one request and adds nothing to the reply.
TEST(VersionerStandIn, FailureModes)
{
    struct Case {
        const char* mode;
        bool result;
        int status;
        std::size_t requests;
    };
    const Case cases[] = {
        {"404", false, Status::STATUS_NOT_FOUND, 2},
        {"403", false, Status::STATUS_FORBIDDEN, 2},
        {"400", false, Status::STATUS_BAD_REQUEST, 2},
        {"500", false, Status::STATUS_FAILED, 2},
        {"empty", true, 0, 1},
        {"malformed", true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // A new service for each case starts its request log at zero, which the count in the table
        // relies on.
        TestSupport::StandInPatchService service({"--mode", c.mode});
        Versioner versioner(0);
        Reply reply;
        EXPECT_EQ(versioner.Report(service.PatchURL().c_str(), SetupComponents(), reply), c.result);
        EXPECT_EQ(versioner.GetLastDownloadError(), c.status);
        EXPECT_TRUE(reply.empty());
        EXPECT_EQ(service.Requests().size(), c.requests);
    }
}

TEST(VersionerStandIn, SlowServiceTimesOutThenAnswers)
{
    // Shortened from 15000 ms to keep the test quick. The doubling still applies, so the two tries
    // get 400 and 800 ms.
    Versioner::SetFirstTimeout(400);
    {
        // Only the first request is slow: the second try, with 800 ms, answers.
        TestSupport::StandInPatchService service({"--mode", "delay", "--delay-ms", "1500", "--fail-count", "1"});
        Versioner versioner(0);
        Reply reply;
        EXPECT_TRUE(versioner.Report(service.PatchURL().c_str(), SetupComponents(), reply));
        EXPECT_EQ(versioner.GetLastDownloadError(), 0);
        EXPECT_EQ(reply.size(), 1u);
    }
    {
        // Without a fail count each request is delayed. 3000 ms is longer than both 400 and 800
        // ms, so the second try times out as well and its status remains.
        TestSupport::StandInPatchService service({"--mode", "delay", "--delay-ms", "3000"});
        Versioner versioner(0);
        Reply reply;
        EXPECT_FALSE(versioner.Report(service.PatchURL().c_str(), SetupComponents(), reply));
        EXPECT_EQ(versioner.GetLastDownloadError(), Status::STATUS_TIMEOUT);
    }
    // The value is static and would otherwise carry over into later tests.
    Versioner::SetFirstTimeout(0);
}

// A reply that never ends, a byte at a time (each byte restarts the idle
// time-out): both tries end on the low-speed time, shortened here, as
// time-outs, and the service sees the client go each time.
TEST(VersionerStandIn, NeverEndingReplyTimesOut)
{
    // Must be set before Report starts its request. A byte each 200 ms keeps the connection from
    // ever being idle for long, so the low-speed limit has to end it.
    setenv("CVN_URL_LOW_SPEED_TIME", "1", 1);
    TestSupport::StandInPatchService service({"--mode", "drip", "--drip-ms", "200"});
    Versioner versioner(0);
    Reply reply;
    EXPECT_FALSE(versioner.Report(service.PatchURL().c_str(), SetupComponents(), reply));
    EXPECT_EQ(versioner.GetLastDownloadError(), Status::STATUS_TIMEOUT);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(service.Requests().size(), 2u);
    // One entry for each connection the service saw closed, which shows that the first try was
    // really dropped before the second began.
    EXPECT_EQ(service.Sent(2).size(), 2u);
    unsetenv("CVN_URL_LOW_SPEED_TIME");
}

TEST(VersionerStandIn, ClosedPortIsNoConnection)
{
    int port;
    {
        // The service picks a port and is destroyed at the end of this block, leaving an address
        // on which nothing listens.
        TestSupport::StandInPatchService service({});
        port = service.Port();
    }
    Versioner versioner(0);
    Reply reply;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/patch";
    EXPECT_FALSE(versioner.Report(url.c_str(), SetupComponents(), reply));
    EXPECT_EQ(versioner.GetLastDownloadError(), Status::STATUS_NO_CONNECTION);
}

// Runs the probe against a patch address; its written result, and its peak
// memory in KiB.
std::string ProbeInAChild(const std::string& url, long& maxRssKiB)
{
    TestSupport::TempFolder dir;
    std::string out = dir / "result";
    std::string probe = CVN_PATCH_REPLY_PROBE;
    // The array holds bare pointers into probe, url and out, so these strings must live until the
    // spawn call has returned, and the list must end in null.
    std::vector<char*> argv = {probe.data(), const_cast<char*>(url.c_str()), out.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return "not started";
    int status = 0;
    rusage usage{};
    // WEXITSTATUS has a meaning only after WIFEXITED is true, so the order of these tests matters.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "no clean exit";
    // Linux reports ru_maxrss in KiB; the limits in the test below count in the same unit.
    maxRssKiB = usage.ru_maxrss;
    return TestSupport::ReadFile(out);
}

// The reply's 1 MiB cap holds while it arrives: a reply of 100 MiB, or one
// that announces a terabyte, is refused on both tries, the service sends
// little more than the cap each time, and the asking process's peak memory
// stays where an ordinary answer leaves it.
TEST(VersionerStandIn, OversizedReplyIsRefusedWhileItArrives)
{
    // Peak memory for an ordinary answer. Comparing with it leaves out what the probe needs just
    // to start and load its libraries.
    long baseline = 0;
    {
        TestSupport::StandInPatchService service({});
        ASSERT_EQ(ProbeInAChild(service.PatchURL(), baseline), "1 0\n");
    }
    for (const char* bytes : {"104857600", "1099511627776"}) {
        SCOPED_TRACE(bytes);
        TestSupport::StandInPatchService service({"--mode", "huge", "--reply-bytes", bytes});
        long peak = 0;
        EXPECT_EQ(ProbeInAChild(service.PatchURL(), peak), "0 " + std::to_string(Status::STATUS_RECEIVE_REFUSED) + "\n");
        // The margin is 32 * 1024 KiB, or 32 MiB: room for normal variation, yet well below the
        // 100 MiB that buffering the smaller reply would take.
        EXPECT_LT(peak, baseline + 32 * 1024) << "baseline " << baseline << " KiB";
        std::vector<unsigned long long> sent = service.Sent(2);
        ASSERT_EQ(sent.size(), 2u);
        // The service may have written more than the client accepted, because socket buffers take
        // data in advance. Hence a bound of 32 MiB per try rather than the 1 MiB cap itself.
        for (unsigned long long n : sent)
            EXPECT_LT(n, 32ull << 20);
    }
}

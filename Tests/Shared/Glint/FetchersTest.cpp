/*
 * Checks the text and file fetchers in two ways: through downloads from a service that serves a
 * temporary folder, and by calling their download callbacks directly. In the first way DownloadURL
 * drives the fetcher and the test reads the result afterwards. In the second the test plays the
 * transport, passing body bytes to ReceivedData and then the final status to Completed.
 */
#include "Shared/Glint/Fetchers.h"

#include "Support/StandInPatchService.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using Status = Corvenal::URL::DownloadCallback::Status;

namespace {

std::size_t EntriesIn(const std::string& dir)
{
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

} // namespace

TEST(TextFetcher, FetchesATextAndReportsTheStatus)
{
    TestSupport::TempFolder files;
    TestSupport::WriteFile(files / "hello.txt", "hello, world");
    TestSupport::StandInPatchService service({"--static", files.Path()});

    Glint::TextFetcher ok(service.Base() + "/hello.txt", nullptr, 5000);
    EXPECT_TRUE(Corvenal::URL::DownloadURL(ok.GetURL().c_str(), &ok));
    EXPECT_EQ(ok.GetText(), "hello, world");
    EXPECT_EQ(ok.GetHTTPStatus(), 200);
    EXPECT_EQ(ok.GetStatus(), Status::STATUS_SUCCESS);

    Corvenal::Lock::REvent notify;
    Glint::TextFetcher missing(service.Base() + "/missing.txt", &notify, 5000);
    EXPECT_FALSE(Corvenal::URL::DownloadURL(missing.GetURL().c_str(), &missing));
    EXPECT_EQ(missing.GetStatus(), Status::STATUS_NOT_FOUND);
    // A failed download must set the event as well, or a caller waiting on it would never hear of
    // the end.
    EXPECT_TRUE(Corvenal::Lock::EventWait(0, notify));
    Corvenal::Lock::EventDestroy(notify);
}

TEST(TextFetcher, NoContentEmptiesTheText)
{
    // No download is started. The callbacks are called in the order of a response: status, body,
    // completion. The four bytes received must be gone after a 204.
    Glint::TextFetcher f("http://127.0.0.1:9/", nullptr, 1000);
    f.GetHTTPStatusCode(204);
    EXPECT_TRUE(f.ReceivedData("body", 4));
    f.Completed(Status::STATUS_SUCCESS);
    EXPECT_EQ(f.GetText(), "");
}

TEST(FileFetcher, WritesTheWholeBodyOrNothing)
{
    TestSupport::TempFolder files, out;
    std::string body(300000, '\0');
    // 7 is odd, so each run of 256 bytes holds every byte value once, NUL and line ends included.
    // A text-mode write or a stop at NUL would show.
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7);
    TestSupport::WriteFile(files / "data.bin", body);
    TestSupport::StandInPatchService service({"--static", files.Path()});

    std::vector<std::pair<int64_t, int64_t>> progress;
    Glint::FileFetcher good(service.Base() + "/data.bin", out / "data.bin", nullptr, 5000, nullptr,
                            [&](int64_t got, int64_t total) { progress.emplace_back(got, total); });
    EXPECT_TRUE(Corvenal::URL::DownloadURL(good.GetURL().c_str(), &good));
    EXPECT_EQ(good.GetTarget(), out / "data.bin");
    EXPECT_EQ(TestSupport::ReadFile(out / "data.bin"), body);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(int64_t(body.size()), int64_t(body.size())));
    // One entry means that no temporary file was left beside the target.
    EXPECT_EQ(EntriesIn(out.Path()), 1u);

    // A failed download leaves neither the target nor a partial file.
    Glint::FileFetcher missing(service.Base() + "/none.bin", out / "none.bin", nullptr, 5000);
    EXPECT_FALSE(Corvenal::URL::DownloadURL(missing.GetURL().c_str(), &missing));
    EXPECT_EQ(missing.GetTarget(), "");
    // A connection lost after part of the body arrived.
    Glint::FileFetcher cut("http://127.0.0.1:9/data.bin", out / "data.bin", nullptr, 5000, [] { return true; });
    EXPECT_TRUE(cut.Stop());
    EXPECT_TRUE(cut.ReceivedData("partial", 7));
    // The two entries are the earlier data.bin and the partial file, so the bytes must gather
    // under another name until the download completes.
    EXPECT_EQ(EntriesIn(out.Path()), 2u);
    cut.Completed(Status::STATUS_NO_CONNECTION);
    EXPECT_EQ(cut.GetTarget(), "");
    EXPECT_EQ(EntriesIn(out.Path()), 1u);
    // The earlier good file is still whole.
    EXPECT_EQ(TestSupport::ReadFile(out / "data.bin"), body);

    // Without a target there is nowhere to write, so the first bytes are already refused.
    Glint::FileFetcher noTarget(service.Base() + "/data.bin", "", nullptr, 5000);
    EXPECT_FALSE(noTarget.ReceivedData("x", 1));
}

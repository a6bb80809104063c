/*
 * Runs download_model_archive against a local HTTPS server and checks the written file, the
 * digest, the errors and the progress events. The fixture holds both ends: route() chooses the
 * reply by path, and fetch() builds the request and passes in the cancel flag, job progress, event
 * sink and clock. Events records what the sink receives and can call back into a test, which is
 * how a transfer is cancelled midway. The clock decides how many events are sent, so tests that
 * need events during the body pass fast_clock().
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace models {
namespace {

using testing::Gate;
using testing::HttpsServer;
using testing::Reply;

// The sink keeps a pointer to this object, so the object has to stay in place for as long as the
// sink is in use.
struct Events {
  std::mutex m;
  std::vector<ModelProgress> seen;
  std::function<void(const nlohmann::ordered_json&)> on_event;
  EventSink sink() {
    return [this](std::string_view name, const nlohmann::ordered_json& p) {
      EXPECT_EQ(name, "models://progress");
      ModelProgress mp;
      mp.downloaded_bytes = p["downloadedBytes"].get<std::uint32_t>();
      // A JSON null leaves the optional unset, which lets tests tell an unknown total from a total
      // of zero.
      if (!p["totalBytes"].is_null()) mp.total_bytes = p["totalBytes"].get<std::uint32_t>();
      if (!p["percent"].is_null()) mp.percent = p["percent"].get<double>();
      {
        std::lock_guard lock(m);
        seen.push_back(mp);
      }
      // Called after the lock is released, so a callback may lock m itself without a deadlock.
      if (on_event) on_event(p);
    };
  }
};

// A clock that never moves: only the final progress event is sent.
Clock frozen_clock() { return std::make_shared<base::ManualClock>(); }

// A clock that moves 200 ms per reading: every body read sends an event.
Clock fast_clock() { return std::make_shared<testing::SteppingClock>(std::chrono::milliseconds(200)); }

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest()
      : server_([this](const std::string& path) { return route(path); }) {
    // The server's certificate is accepted only through this extra anchor;
    // ServerIsNotTrustedWithoutTheTestAnchor removes it.
    settings_.test_ca_file = server_.ca_file();
    job_ = std::make_shared<JobProgress>(ModelProgress{});
  }

  Reply route(const std::string& path) {
    Reply r;
    if (path == "/model.tar.bz2") {
      r.body = body_;
    } else if (path == "/missing") {
      r.status = 404;
      r.body = "not here";
    } else if (path == "/to-http") {
      r.status = 302;
      r.headers.push_back({"Location", "http://127.0.0.1:9/model.tar.bz2"});
    } else if (path == "/to-https") {
      r.status = 302;
      r.headers.push_back({"Location", server_.url("/model.tar.bz2")});
    } else if (path == "/no-length") {
      r.content_length = false;
      // The stream gets its own copy of the body and does not depend on body_ staying unchanged
      // while it is sent.
      std::string body = body_;
      r.stream = [body](const auto& write) { return write(body); };
    } else if (path == "/stall") {
      r.content_length = true;
      // Promises 10,000,000 bytes but sends 70,000 and then waits on the gate, so the client is
      // left in the middle of a body with no more data coming.
      r.headers.push_back({"Content-Length", "10000000"});
      r.stream = [this](const auto& write) {
        write(std::string(70000, 'x'));
        return gate_.wait();
      };
    } else {
      r.status = 500;
    }
    return r;
  }

  tl::expected<void, ModelError> fetch(std::string path, std::string sha, std::uint64_t announced,
                                       Clock clock = frozen_clock()) {
    // The target is the same job.part on each call, so a second fetch within one test meets the
    // file left by the first.
    DownloadRequest req{server_.url(path), std::move(sha), announced, dir_.path() / "job.part"};
    return download_model_archive(req, settings_, cancel_, *job_, events_.sink(), clock);
  }

  // A destructor's body runs before the members are destroyed, so a stalled reply is let go before
  // server_ is torn down.
  ~DownloadTest() override { gate_.open(); }

  std::string body_ = std::string(300000, 'm') + "end";
  qm_test::TempFolder dir_;
  Gate gate_;
  // Declared after body_ and gate_, which route() uses: members are built in this order and
  // destroyed in reverse, so both exist for the server's whole life.
  HttpsServer server_;
  DownloadSettings settings_;
  std::atomic<bool> cancel_{false};
  std::shared_ptr<JobProgress> job_;
  Events events_;
};

TEST_F(DownloadTest, StreamsBodyIntoFileAndChecksDigest) {
  auto r = fetch("/model.tar.bz2", testing::sha256_hex(body_), body_.size());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::read_file(dir_.path() / "job.part"), body_);
  ASSERT_EQ(events_.seen.size(), 1u);  // all bytes within 150 ms of a frozen clock: the final event only
  EXPECT_EQ(events_.seen[0].downloaded_bytes, body_.size());
  EXPECT_EQ(events_.seen[0].total_bytes, body_.size());
  EXPECT_EQ(events_.seen[0].percent, 100.0);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Adjacent string literals are joined by the compiler, so the version macro has to expand to a
  // literal.
  EXPECT_EQ(reqs[0].user_agent, "Quillmere/" QM_PROJECT_VERSION);
}

TEST_F(DownloadTest, DigestComparisonIgnoresCase) {
  std::string upper = testing::sha256_hex(body_);
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(fetch("/model.tar.bz2", upper, 0));
}

TEST_F(DownloadTest, WrongDigestIsChecksumMismatch) {
  // Well formed but wrong, so the failure comes from comparing digests and not from the digest's
  // shape.
  const std::string wrong(64, 'a');
  auto r = fetch("/model.tar.bz2", wrong, body_.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ModelErrorKind::ChecksumMismatch);
  EXPECT_EQ(r.error().message(), "校验失败：期望 " + wrong + "，实际 " + testing::sha256_hex(body_));
}

// The 404 reply has a body of its own, which must not end up in job.part.
TEST_F(DownloadTest, HttpErrorStatusCreatesNoFile) {
  auto r = fetch("/missing", std::string(64, '0'), 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ModelErrorKind::HttpStatus);
  EXPECT_EQ(r.error().message(), "下载失败：HTTP 404");
  EXPECT_FALSE(fs::exists(dir_.path() / "job.part"));
}

TEST_F(DownloadTest, BodyMayExceedAnnouncedSizeByOneMebibyteOnly) {
  const std::uint64_t announced = 1000;
  // Exactly at the limit: 1000 announced plus 1048576 makes 1049576 bytes, which still passes. The
  // byte added further down is the first too many.
  body_ = std::string(announced + 1048576, 'z');
  EXPECT_TRUE(fetch("/model.tar.bz2", testing::sha256_hex(body_), announced));

  body_ += 'z';
  auto r = fetch("/model.tar.bz2", testing::sha256_hex(body_), announced);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ModelErrorKind::Download);
  const std::string prefix = "下载失败：服务器返回的体积超过预期（已下载 ";
  ASSERT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
  // stoull stops at the first character that is not a digit, so the rest of the message after the
  // count does not matter.
  auto count = std::stoull(r.error().message().substr(prefix.size()));
  EXPECT_GT(count, announced + 1048576);
  // The reported count includes the read that crossed the limit, so it may lie up to 65536 bytes
  // above it.
  EXPECT_LE(count, announced + 1048576 + 65536);
}

TEST_F(DownloadTest, RedirectsFollowOnlyToHttps) {
  // The digest is right in both calls, so the protocol of the redirect is what separates refusal
  // from success.
  auto refused = fetch("/to-http", testing::sha256_hex(body_), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ModelErrorKind::Download);
  // Refused by protocol, before any connection to the plain-text address.
  EXPECT_NE(refused.error().message().find("Protocol \"http\""), std::string::npos) << refused.error().message();
  EXPECT_FALSE(fs::exists(dir_.path() / "job.part"));
  EXPECT_TRUE(fetch("/to-https", testing::sha256_hex(body_), 0));
}

TEST_F(DownloadTest, ServerIsNotTrustedWithoutTheTestAnchor) {
  settings_.test_ca_file.reset();
  auto r = fetch("/model.tar.bz2", testing::sha256_hex(body_), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ModelErrorKind::Download);
  // No request was recorded, so the connection failed during the TLS handshake, before anything
  // was asked for.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadTest, CancelBeforeStartRequestsNothing) {
  cancel_ = true;
  auto r = fetch("/model.tar.bz2", testing::sha256_hex(body_), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "下载已取消");
  EXPECT_FALSE(fs::exists(dir_.path() / "job.part"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadTest, CancelDuringStalledBodyEndsTheTransfer) {
  // Waits for a count above zero so that the cancel falls inside the body. This needs
  // fast_clock(): with a frozen clock no event would come before the end, and the flag would never
  // be set.
  events_.on_event = [this](const nlohmann::ordered_json& p) {
    if (p["downloadedBytes"].get<std::uint64_t>() > 0) cancel_ = true;
  };
  auto r = fetch("/stall", std::string(64, '0'), 0, fast_clock());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ModelErrorKind::Cancelled);
}

// Neither a Content-Length nor an announced size is given, so no event may carry a total or a
// percentage, even the last.
TEST_F(DownloadTest, WithoutLengthOrAnnouncedSizeThereIsNoTotal) {
  auto r = fetch("/no-length", testing::sha256_hex(body_), 0, fast_clock());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(events_.seen.empty());
  for (const auto& e : events_.seen) {
    EXPECT_FALSE(e.total_bytes);
    EXPECT_FALSE(e.percent);
  }
  EXPECT_EQ(events_.seen.back().downloaded_bytes, body_.size());
  // Counts only grow.
  for (std::size_t i = 1; i < events_.seen.size(); ++i) {
    EXPECT_GE(events_.seen[i].downloaded_bytes, events_.seen[i - 1].downloaded_bytes);
  }
}

TEST_F(DownloadTest, EmptyBodyWithDigestOfNothingSucceeds) {
  body_.clear();
  auto r = fetch("/model.tar.bz2", testing::sha256_hex(""), 0);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(events_.seen.size(), 1u);
  EXPECT_EQ(events_.seen[0].downloaded_bytes, 0u);
  // The file exists even though no byte was written to it, so later steps can open it.
  EXPECT_TRUE(fs::exists(dir_.path() / "job.part"));
}

TEST(ProgressArithmetic, SaturatesAndClamps) {
  JobProgress p(ModelProgress{});
  std::vector<nlohmann::ordered_json> seen;
  EventSink sink = [&](std::string_view, const nlohmann::ordered_json& j) { seen.push_back(j); };
  // Both counts exceed 32 bits and are reported as 4294967295. The percentage still comes from the
  // full values: 5/6 is 83.33, while the capped ones would give 100.
  p.update_download(sink, 5000000000ULL, 6000000000ULL);
  EXPECT_EQ(seen.back()["downloadedBytes"], 4294967295u);
  EXPECT_EQ(seen.back()["totalBytes"], 4294967295u);
  EXPECT_NEAR(seen.back()["percent"].get<double>(), 83.3333, 1e-3);
  // Ten of five bytes would be 200 percent, and is held at 100.
  p.update_download(sink, 10, 5);
  EXPECT_EQ(seen.back()["percent"], 100.0);
  // A total of zero is passed on as zero, but the percentage is null since there is nothing to
  // divide by.
  p.update_download(sink, 10, 0);
  EXPECT_EQ(seen.back()["totalBytes"], 0);
  EXPECT_TRUE(seen.back()["percent"].is_null());
  // Pins the order of the keys as well, and that unset fields are sent as null and not left out.
  EXPECT_EQ(seen.back().dump(),
            R"({"jobId":"","modelId":"","phase":"downloading","downloadedBytes":10,"totalBytes":0,"percent":null,"error":null})");
}

}  // namespace
}  // namespace models

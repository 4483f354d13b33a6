// The window's trace export as the page drives it: settings saved with their
// header values masked on the way back, the status bar's counts, and a test
// span sent to a real local receiver.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/otlp/exporter.hpp"
#include "app/trace_export.hpp"
#include "app_fixture.hpp"
#include "proxy/mask.hpp"
#include "support/upstream.hpp"

namespace vantora {
namespace {

namespace json = boost::json;
using test::Script;
using test::Upstream;

// The header value is stored in full and shown only through proxy::mask, and the tests compare
// against both forms.
constexpr std::string_view kToken = "Bearer team-token-0123456789";

class ExportCommands : public test::AppFixture {
 protected:
  // Uses the default proxy configuration. call() and config_path_ come from the fixture.
  ExportCommands() : AppFixture(proxy::ProxyConfig::defaults()) {}

  Result<json::value> set(json::value settings) {
    return call("set_otlp", json::object{{"settings", std::move(settings)}});
  }
  // Reads the file back from disk, so the checks see what set_otlp wrote and not only what the
  // state holds in memory.
  std::optional<app::otlp::Settings> saved() {
    return app::read_config(config_path_, std::chrono::system_clock::now()).otlp;
  }
};

TEST_F(ExportCommands, HeadersAreSavedWholeAndShownMaskedAndAMaskSentBackKeepsThem) {
  Upstream receiver;
  auto answer = set(json::object{{"endpoint", receiver.base_url()},
                                 {"headers", json::object{{"Authorization", kToken}}}});
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  const std::string masked = proxy::mask(kToken);
  EXPECT_EQ(answer->at("headers").at("Authorization").as_string(), masked);
  EXPECT_EQ(call("get_otlp")->at("headers").at("Authorization").as_string(), masked);
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->headers, (text::HeaderPairs{{"Authorization", std::string(kToken)}}));
  // The file keeps the header unmasked, so its mode must give read and write to the owner only
  // (0600).
  struct stat st {};
  ASSERT_EQ(stat(config_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The page sends back what it was shown, with one toggle changed.
  json::value shown = call("get_otlp").value();
  // The masked header comes back unchanged. The save must recognise it and keep the stored token
  // rather than store the mask.
  shown.as_object()["content"] = true;
  ASSERT_TRUE(set(shown).ok());
  EXPECT_TRUE(saved()->content);
  EXPECT_EQ(saved()->headers, (text::HeaderPairs{{"Authorization", std::string(kToken)}}));

  // Bad input is refused with the field named, and nothing changes.
  const auto before = test::read_file(config_path_);
  // Each bad input is matched by part of its message: a header value carrying kMaskMark followed
  // by other characters, an endpoint given without a scheme, and the protocol "grpc".
  const std::pair<json::value, std::string_view> bad[] = {
      {json::object{
           {"endpoint", receiver.base_url()},
           {"headers", json::object{{"Authorization", std::string(proxy::kMaskMark) + "9999"}}}},
       "\"headers\" holds a masked value for \"Authorization\""},
      {json::object{{"endpoint", "otlp.example.test"}}, "\"endpoint\" must be"},
      {json::object{{"protocol", "grpc"}}, "\"protocol\" must be"},
  };
  for (const auto& [settings, message] : bad) {
    auto refused = set(settings);
    ASSERT_FALSE(refused.ok()) << message;
    EXPECT_NE(refused.error().message.find(message), std::string::npos) << refused.error().message;
  }
  // Taken together, the refusals leave the file exactly as it was, byte for byte.
  EXPECT_EQ(test::read_file(config_path_), before);
}

TEST_F(ExportCommands, ATestSpanReachesTheReceiverAndItsAnswerIsShown) {
  Upstream receiver;
  // The reply is queued before export is switched on, so the test span is answered with it.
  receiver.push(Script::text(200, "{\"partialSuccess\":{}}", "application/json"));
  ASSERT_TRUE(set(json::object{{"endpoint", receiver.base_url()},
                               {"headers", json::object{{"Authorization", kToken}}}})
                  .ok());
  auto status = call("otlp_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->at("on"), true);
  // The status reports the full endpoint, with /v1/traces appended to the saved base URL.
  EXPECT_EQ(status->at("endpoint").as_string(), receiver.base_url() + "/v1/traces");

  auto sent = call("send_test_span");
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(sent->at("status"), 200);
  EXPECT_EQ(sent->at("body").as_string(), "{\"partialSuccess\":{}}");
  EXPECT_TRUE(sent->at("error").is_null());
  // Blocks until the receiver has one request. Header names are looked up in lower case.
  const auto got = receiver.wait_received(1);
  EXPECT_EQ(got[0].target, "/v1/traces");
  EXPECT_EQ(got[0].header("authorization"), kToken);
  EXPECT_EQ(got[0].header("content-encoding"), "gzip");
  EXPECT_EQ(got[0].header("content-type"), "application/x-protobuf");
  ASSERT_GE(got[0].body.size(), 2u);
  EXPECT_EQ(got[0].body.substr(0, 2), "\x1f\x8b");
  // The test span is not one of the exchanges' spans.
  EXPECT_EQ(call("otlp_status")->at("exported"), 0);
}

TEST_F(ExportCommands, NoReceiverOrNoEndpointIsSaidPlainly) {
  // The receiver is created and dropped inside this block, which leaves a URL with no receiver
  // behind it.
  std::string down;
  {
    Upstream gone;
    down = gone.base_url();
  }
  ASSERT_TRUE(set(json::object{{"endpoint", down}}).ok());
  auto sent = call("send_test_span");
  ASSERT_TRUE(sent.ok());
  // A failed connection comes back as an answer, not as a failed call: status 0 and a non-empty
  // error.
  EXPECT_EQ(sent->at("status"), 0);
  EXPECT_FALSE(sent->at("error").as_string().empty());

  // Endpoint cleared: export off, and the test says so.
  ASSERT_TRUE(set(json::object{{"endpoint", nullptr}}).ok());
  EXPECT_EQ(call("otlp_status")->at("on"), false);
  // With no endpoint, the command itself fails, and its message is the one the page shows.
  auto off = call("send_test_span");
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message, "Trace export is off: save an endpoint first");
}

}  // namespace
}  // namespace vantora

/*
 * Tests loading, reading and saving of the proxy config file against real temporary directories.
 * LoadConfig cases read through saved_config and expect either the file's own values, with newer
 * built-in routes appended to files of older versions, or the whole defaults when any part is
 * wrong, and they check that the file is left byte for byte. ReadConfig checks the report on an
 * unusable file: its reason, the timestamped name it would be set aside under, and a log line that
 * carries none of its values. SaveConfig checks the exact indented output, creation of missing
 * directories, owner-only permissions and system error messages. It also checks that an unusable
 * file is moved aside once and never overwritten, and that a write cut short leaves the previous
 * file whole.
 */
#include "app/config_file.hpp"

#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "app_fixture.hpp"
#include "support/log_capture.hpp"

namespace vantora::app {
namespace {

using proxy::ProxyConfig;
using proxy::Route;
using test::read_file;
using test::TempDir;
using test::write_file;

// Builds a config from the three given fields; every other field keeps its default-constructed
// value.
ProxyConfig make(std::string bind, std::uint16_t port, std::vector<Route> routes) {
  ProxyConfig c;
  c.bind = std::move(bind);
  c.port = port;
  c.routes = std::move(routes);
  return c;
}

// The built-in routes that came after the first list, as a file of that
// list receives them on load.
std::vector<Route> with_new_defaults(std::vector<Route> routes) {
  // The routes are appended after the file's own routes in this order, and the comparisons check
  // that order exactly.
  for (Route r :
       {Route("bedrock", "https://bedrock-runtime.us-east-1.amazonaws.com"),
        Route("vertex", "https://us-central1-aiplatform.googleapis.com"),
        Route("cohere-v2", "https://api.cohere.com"), Route("vllm", "http://127.0.0.1:8000"),
        Route("llamacpp", "http://127.0.0.1:8080")})
    routes.push_back(std::move(r));
  return routes;
}

// One load case: the file text and the config expected back from it.
struct LoadCase {
  const char* name;
  std::string text;
  ProxyConfig expected;
};

// Any fault, even in one member, gives ProxyConfig::defaults() as a whole, never a partial merge.
// Loading does not check routes the way set_routes does, so an inner slash and an ftp upstream
// pass. A prefix the user already has, with or without slashes, keeps the user's upstream and is
// not added again. Version 0 and a string version count as faults. A version above the program's
// own adds nothing and is kept as read.
TEST(LoadConfig, ReadsTheFileOrFallsBackToTheDefaults) {
  const ProxyConfig defaults = ProxyConfig::defaults();
  const LoadCase cases[] = {
      {"empty route table", R"({"bind":"127.0.0.1","port":9000,"routes":[],"defaults_version":2})",
       make("127.0.0.1", 9000, {})},
      {"inner slash in a prefix loads unchanged",
       R"({"bind":"0.0.0.0","port":1,"routes":[{"prefix":"a/b","upstream":"ftp://x"}],"defaults_version":2})",
       make("0.0.0.0", 1, {Route("a/b", "ftp://x")})},
      {"extra member ignored",
       R"({"comment":"hi","bind":"127.0.0.1","port":8788,"routes":[{"prefix":"p","upstream":"http://u","x":1}],"defaults_version":2})",
       make("127.0.0.1", 8788, {Route("p", "http://u")})},
      {"trailing white space",
       "{\"bind\":\"::1\",\"port\":0,\"routes\":[],\"defaults_version\":2} \t\r\n",
       make("::1", 0, {})},
      // Files from before the built-in list had versions receive the newer
      // built-in routes once, after their own, unless they hold the prefix.
      {"array form, of the first list", R"(["127.0.0.1",8000,[["o","http://o"]]])",
       make("127.0.0.1", 8000, with_new_defaults({Route("o", "http://o")}))},
      {"no version: the newer built-in routes join",
       R"({"bind":"127.0.0.1","port":9000,"routes":[{"prefix":"openai","upstream":"http://mine"}]})",
       make("127.0.0.1", 9000, with_new_defaults({Route("openai", "http://mine")}))},
      {"no version: a prefix the user has keeps the user's upstream",
       R"({"bind":"127.0.0.1","port":9000,"routes":[{"prefix":"/vllm/","upstream":"http://gpu:8000"},)"
       R"({"prefix":"bedrock","upstream":"https://bedrock-runtime.eu-west-1.amazonaws.com"}]})",
       make("127.0.0.1", 9000,
            {Route("/vllm/", "http://gpu:8000"),
             Route("bedrock", "https://bedrock-runtime.eu-west-1.amazonaws.com"),
             Route("vertex", "https://us-central1-aiplatform.googleapis.com"),
             Route("cohere-v2", "https://api.cohere.com"),
             Route("llamacpp", "http://127.0.0.1:8080")})},
      {"version 1: the newer built-in routes join",
       R"({"bind":"127.0.0.1","port":9000,"routes":[],"defaults_version":1})",
       make("127.0.0.1", 9000, with_new_defaults({}))},
      {"version 0", R"({"bind":"b","port":1,"routes":[],"defaults_version":0})", defaults},
      {"a newer program's version adds nothing",
       R"({"bind":"b","port":1,"routes":[],"defaults_version":7})",
       [] {
         auto c = make("b", 1, {});
         c.defaults_version = 7;
         return c;
       }()},
      {"version as string", R"({"bind":"b","port":1,"routes":[],"defaults_version":"2"})",
       defaults},
      {"missing routes: whole default", R"({"bind":"10.0.0.1","port":9000})", defaults},
      {"missing bind", R"({"port":9000,"routes":[]})", defaults},
      {"route without upstream", R"({"bind":"b","port":1,"routes":[{"prefix":"p"}]})", defaults},
      {"port out of range", R"({"bind":"b","port":65536,"routes":[]})", defaults},
      {"port negative", R"({"bind":"b","port":-1,"routes":[]})", defaults},
      {"port fractional", R"({"bind":"b","port":80.5,"routes":[]})", defaults},
      {"port as string", R"({"bind":"b","port":"80","routes":[]})", defaults},
      {"bind of wrong type", R"({"bind":1,"port":80,"routes":[]})", defaults},
      {"duplicated member", R"({"bind":"a","bind":"b","port":80,"routes":[]})", defaults},
      {"invalid JSON", R"({"bind":"127.0.0.1",)", defaults},
      {"trailing text", R"({"bind":"b","port":80,"routes":[]} x)", defaults},
      {"not an object", "42", defaults},
      {"empty file", "", defaults},
      {"not UTF-8", "{\"bind\":\"\xff\xfe\",\"port\":80,\"routes\":[]}", defaults},
  };
  // Each case gets a new directory, so no file carries over from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "config.json";
    write_file(path, c.text);
    EXPECT_EQ(test::saved_config(path), c.expected);
    // Loading only reads; even files that fall back to the defaults are left unchanged.
    EXPECT_EQ(read_file(path), c.text) << "loading never touches the file";
  }
}

// A missing file and a directory both give the defaults, and loading creates no file.
TEST(LoadConfig, UnreadablePathsGiveTheDefaults) {
  TempDir dir;
  EXPECT_EQ(test::saved_config(dir / "missing.json"), ProxyConfig::defaults());
  EXPECT_EQ(test::saved_config(dir.path()), ProxyConfig::defaults()) << "a directory";
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.json"));
}

// The output uses two-space indentation, always writes allowed_hosts, allowed_origins and
// defaults_version 2, and ends without a newline.
TEST(SaveConfig, WritesTheIndentedFormExactly) {
  TempDir dir;
  const auto path = dir / "config.json";
  ASSERT_TRUE(save_config(path, make("127.0.0.1", 9000,
                                     {Route("openai", "https://api.openai.com"),
                                      Route("/local/", "http://127.0.0.1:1")}))
                  .ok());
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"bind\": \"127.0.0.1\",\n"
            "  \"port\": 9000,\n"
            "  \"routes\": [\n"
            "    {\n"
            "      \"prefix\": \"openai\",\n"
            "      \"upstream\": \"https://api.openai.com\"\n"
            "    },\n"
            "    {\n"
            "      \"prefix\": \"/local/\",\n"
            "      \"upstream\": \"http://127.0.0.1:1\"\n"
            "    }\n"
            "  ],\n"
            "  \"allowed_hosts\": [],\n"
            "  \"allowed_origins\": [],\n"
            "  \"defaults_version\": 2\n"
            "}");

  // The shorter second config replaces the longer first one entirely, so no bytes of the old text
  // remain at the end.
  ASSERT_TRUE(save_config(path, make("::1", 0, {})).ok());
  EXPECT_EQ(read_file(path),
            "{\n  \"bind\": \"::1\",\n  \"port\": 0,\n  \"routes\": [],\n  \"allowed_hosts\": [],\n"
            "  \"allowed_origins\": [],\n  \"defaults_version\": 2\n}")
      << "the whole content is replaced";
}

// The defaults survive a save and load unchanged. Members the loader does not know, such as
// "comment", are dropped by the next save.
TEST(SaveConfig, RoundTripsTheDefaultsAndDropsUnknownMembers) {
  TempDir dir;
  const auto path = dir / "config.json";
  ASSERT_TRUE(save_config(path, ProxyConfig::defaults()).ok());
  EXPECT_EQ(test::saved_config(path), ProxyConfig::defaults());

  write_file(path, R"({"comment":"mine","bind":"127.0.0.1","port":9001,"routes":[],)"
                   R"("defaults_version":2})");
  auto loaded = test::saved_config(path);
  ASSERT_TRUE(save_config(path, loaded).ok());
  EXPECT_EQ(read_file(path).find("comment"), std::string::npos);
  EXPECT_EQ(test::saved_config(path), loaded);
}

// otlp is not part of ProxyConfig, yet after a save that passes only the config and
// default_prices() it reads back equal to the first load, so the save carries over the otlp member
// already in the file.
TEST(SaveConfig, KeepsTheOtlpMemberOfTheFile) {
  TempDir dir;
  const auto path = dir / "config.json";
  write_file(path, R"({"bind":"127.0.0.1","port":9001,"routes":[],)"
                   R"("otlp":{"endpoint":"http://collector:4318","headers":{"x-token":"t"}}})");
  const auto loaded = read_config(path, std::chrono::system_clock::now());
  ASSERT_TRUE(loaded.otlp);
  ASSERT_TRUE(save_config(path, make("127.0.0.1", 9002, {}), default_prices()).ok());
  const auto again = read_config(path, std::chrono::system_clock::now());
  EXPECT_FALSE(again.unusable);
  EXPECT_EQ(again.config.port, 9002);
  // Passing default_prices() makes prices present on the next read.
  ASSERT_TRUE(again.prices);
  EXPECT_EQ(again.otlp, loaded.otlp) << read_file(path);
}

// Several missing directory levels are created. Saving again into directories that now exist
// succeeds too.
TEST(SaveConfig, CreatesMissingDirectories) {
  TempDir dir;
  const auto path = dir.path() / "a" / "b" / "dev.vantora.Vantora" / "config.json";
  ASSERT_TRUE(save_config(path, ProxyConfig::defaults()).ok());
  EXPECT_EQ(test::saved_config(path), ProxyConfig::defaults());
  ASSERT_TRUE(save_config(path, make("127.0.0.1", 1, {})).ok()) << "an existing directory is fine";
}

// Each failure message is the OS error text with its number. The file that blocks the path is left
// unchanged.
TEST(SaveConfig, FailuresReportTheSystemError) {
  TempDir dir;
  write_file(dir / "file", "keep");
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {"parent is a file", dir / "file" / "config.json", "Not a directory (os error 20)"},
      {"an ancestor is a file", dir / "file" / "sub" / "config.json",
       "Not a directory (os error 20)"},
      {"the path is a directory", dir.path(), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_config(c.path, ProxyConfig::defaults());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message, c.error);
  }
  EXPECT_EQ(read_file(dir / "file"), "keep");
}

// A new file gets owner read and write only, and an existing file with wider permissions is
// narrowed to the same mode on save.
TEST(SaveConfig, TheFileIsReadableByItsOwnerOnly) {
  TempDir dir;
  const auto path = dir / "config.json";
  auto mode = [&] { return std::filesystem::status(path).permissions(); };
  using std::filesystem::perms;
  ASSERT_TRUE(save_config(path, ProxyConfig::defaults()).ok());
  EXPECT_EQ(mode(), perms::owner_read | perms::owner_write) << "a new file";

  // A file from an earlier version, readable by everyone, is narrowed.
  std::filesystem::permissions(
      path, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  ASSERT_TRUE(save_config(path, make("127.0.0.1", 9000, {})).ok());
  EXPECT_EQ(mode(), perms::owner_read | perms::owner_write);
  EXPECT_EQ(test::saved_config(path).port, 9000);
}

// With no parent part, the file is created relative to the working directory. The old directory is
// restored before the asserts, so a failed check cannot leave the process elsewhere.
TEST(SaveConfig, ARelativePathWithoutParentIsWrittenInTheWorkingDirectory) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto saved = save_config("config.json", ProxyConfig::defaults());
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(test::saved_config(dir / "config.json"), ProxyConfig::defaults());
}

// 2026-12-14 13:30:49 UTC.
const auto kNow = std::chrono::system_clock::from_time_t(1797255049);

// An unusable file gives the defaults, its path, a set-aside name built from the given time, a
// reason and moved false, and it is not touched. A missing file is not reported, while a directory
// is reported with the OS error as its reason.
TEST(ReadConfig, AFileThatCannotBeUsedIsReportedWithItsReasonAndLeftAlone) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason_starts;
  };
  const Case cases[] = {
      {"trailing comma", R"({"bind":"127.0.0.1","port":9000,"routes":[],})", "invalid JSON"},
      {"missing member", R"({"bind":"127.0.0.1","port":9000})", "missing member \"routes\""},
      {"wrong type", R"({"bind":"b","port":"80","routes":[]})", "invalid value for \"port\""},
      {"empty file", "", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "config.json";
    write_file(path, c.text);
    auto loaded = read_config(path, kNow);
    EXPECT_EQ(loaded.config, ProxyConfig::defaults());
    ASSERT_TRUE(loaded.unusable);
    EXPECT_EQ(loaded.unusable->file, path);
    // The suffix is kNow in compact UTC form, so a fixed time makes the name predictable.
    EXPECT_EQ(loaded.unusable->set_aside, dir / "config.json.unusable-20261214T133049Z");
    EXPECT_TRUE(loaded.unusable->reason.starts_with(c.reason_starts)) << loaded.unusable->reason;
    EXPECT_FALSE(loaded.unusable->moved);
    EXPECT_EQ(read_file(path), c.text);
  }

  TempDir dir;
  EXPECT_FALSE(read_config(dir / "missing.json", kNow).unusable) << "a missing file is no fault";
  auto directory = read_config(dir.path(), kNow);
  ASSERT_TRUE(directory.unusable);
  EXPECT_EQ(directory.unusable->reason, "Is a directory (os error 21)");
  write_file(dir / "config.json", R"({"bind":"127.0.0.1","port":9000,"routes":[]})");
  EXPECT_FALSE(read_config(dir / "config.json", kNow).unusable);
}

// The log line names the path, the reason and the set-aside name, but no line may contain any
// value from the file, such as the key in the upstream's query.
TEST(ReadConfig, AnUnusableFileIsLoggedWithItsReasonAndNoneOfItsValues) {
  const std::string secret = "sk-config-secret-4f2a";
  TempDir dir;
  const auto path = dir / "config.json";
  write_file(
      path,
      R"({"bind":"127.0.0.1","port":"80","routes":[{"prefix":"p","upstream":"https://u/?key=)" +
          secret + R"("}]})");
  test::LogCapture log;
  ASSERT_TRUE(read_config(path, kNow).unusable);
  const auto line = log.wait_for("could not use the configuration file " + path.string());
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("warning [app]"), std::string::npos) << *line;
  EXPECT_NE(line->find("invalid value for \"port\""), std::string::npos) << *line;
  EXPECT_NE(line->find("config.json.unusable-20261214T133049Z"), std::string::npos) << *line;
  for (const auto& l : log.lines())
    EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

// On the first save given the unusable report, the file moves aside before the new one is written.
// Because a file already holds the chosen name, "-2" is appended instead of replacing it. A later
// save sees moved true and moves nothing again.
TEST(SaveConfig, AnUnusableFileIsSetAsideBeforeTheFirstSaveAndNeverOverwritten) {
  TempDir dir;
  const auto path = dir / "config.json";
  const std::string mine = R"({"bind":"127.0.0.1","port":9000,"routes":[{"prefix":"a",}]})";
  write_file(path, mine);
  auto loaded = read_config(path, kNow);
  ASSERT_TRUE(loaded.unusable);
  // Someone else's file already holds the first name: it is not replaced either.
  write_file(dir / "config.json.unusable-20261214T133049Z", "older");

  ASSERT_TRUE(save_config(path, make("127.0.0.1", 9001, {}), std::nullopt, &*loaded.unusable).ok());
  EXPECT_TRUE(loaded.unusable->moved);
  EXPECT_EQ(loaded.unusable->set_aside, dir / "config.json.unusable-20261214T133049Z-2");
  EXPECT_EQ(read_file(loaded.unusable->set_aside), mine);
  EXPECT_EQ(read_file(dir / "config.json.unusable-20261214T133049Z"), "older");
  EXPECT_EQ(test::saved_config(path), make("127.0.0.1", 9001, {}));

  ASSERT_TRUE(save_config(path, make("127.0.0.1", 9002, {}), std::nullopt, &*loaded.unusable).ok());
  EXPECT_EQ(read_file(loaded.unusable->set_aside), mine) << "moved once only";
  EXPECT_EQ(test::saved_config(path), make("127.0.0.1", 9002, {}));
}

// If the file is gone by the time of the save, there is nothing to move. The save still succeeds
// and nothing appears at set_aside.
TEST(SaveConfig, AFileRemovedBeforeTheSaveLeavesNothingToSetAside) {
  TempDir dir;
  const auto path = dir / "config.json";
  write_file(path, "{");
  auto loaded = read_config(path, kNow);
  std::filesystem::remove(path);
  ASSERT_TRUE(save_config(path, ProxyConfig::defaults(), std::nullopt, &*loaded.unusable).ok());
  EXPECT_FALSE(std::filesystem::exists(loaded.unusable->set_aside));
  EXPECT_EQ(test::saved_config(path), ProxyConfig::defaults());
}

// Makes every write past `bytes` fail with EFBIG (as a full disk fails with
// ENOSPC) for the life of the object.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored, so going past RLIMIT_FSIZE makes the write fail with EFBIG instead of
  // killing the process. The old limit and handler are kept for the destructor.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is restored before the handler, so no write can exceed the low limit while the
  // signal's old handler is back in place.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  // Copying is deleted so that only one destructor restores the saved limit and handler.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(SaveConfig, ASaveCutShortLeavesThePreviousFileWhole) {
  TempDir dir;
  const auto path = dir / "config.json";
  const ProxyConfig before = make("127.0.0.1", 9000, {Route("mine", "http://127.0.0.1:1")});
  ASSERT_TRUE(save_config(path, before).ok());
  const std::string old_text = read_file(path);

  // saved starts as a success and is assigned inside the block, so the limit is lifted again
  // before any assertion or file read.
  Result<std::monostate> saved = std::monostate{};
  {
    FileSizeLimit limit(200);  // the defaults' twenty routes need far more
    saved = save_config(path, ProxyConfig::defaults());
  }
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "File too large (os error 27)");
  // The old text survives the failed save and only one entry remains in the directory, so the
  // partial write went to a separate file that was then removed.
  EXPECT_EQ(read_file(path), old_text);
  EXPECT_EQ(test::saved_config(path), before);
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
    ++files;
  EXPECT_EQ(files, 1) << "no temporary file is left behind";
}

}  // namespace
}  // namespace vantora::app

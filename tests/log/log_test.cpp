/*
 * Checks log-level parsing and the logging of an exception that was caught and dropped.
 * parse_level accepts six exact lowercase names. dropped writes the component tag, the formatted
 * context and the exception's text, which a log capture then reads back line by line.
 */
#include "log/log.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace vantora::log {
namespace {

TEST(ParseLevel, NamesTheSixLevelsAndNothingElse) {
  using spdlog::level::level_enum;
  // Matching is case-sensitive and does not trim spaces. "error" maps to err, while spdlog's own
  // names "err" and "critical" are rejected.
  const std::pair<const char*, std::optional<level_enum>> cases[] = {
      {"trace", level_enum::trace}, {"debug", level_enum::debug}, {"info", level_enum::info},
      {"warn", level_enum::warn},   {"error", level_enum::err},   {"off", level_enum::off},
      {"", std::nullopt},           {"INFO", std::nullopt},       {"warning", std::nullopt},
      {"err", std::nullopt},        {"critical", std::nullopt},   {" info", std::nullopt},
  };
  for (const auto& [text, level] : cases)
    EXPECT_EQ(parse_level(text), level) << '"' << text << '"';
}

TEST(Dropped, LogsTheContextAndTheExceptionsText) {
  test::LogCapture log;
  dropped("test", std::make_exception_ptr(std::runtime_error("out of luck")), "exchange {}", 42);
  // A thrown value that is not a std::exception is logged with a fixed phrase instead of any text.
  dropped("test", std::make_exception_ptr(7), "exchange {}", 43);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("error [test] exchange 42: out of luck"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("exchange 43: an exception of unknown type"), std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace vantora::log

/*
 * Turns JSON fixture files of recorded agent traffic into finished store::Exchange records for
 * tests. load reads the file from the threads folder under the test data directory and keeps its
 * expect object as it is. It builds one Exchange per entry of calls, numbering ids from 1 in file
 * order. Every record is a completed POST with status 200, and its assembled text, tool calls,
 * usage, response id and total time come from the call's response object.
 */
#pragma once

// The agent-traffic fixtures of tests/fixtures/threads as the records a
// recorder would have made of them.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "store/exchange.hpp"
#include "support/files.hpp"

namespace vantora::test {

namespace bj = boost::json;
using store::Exchange;
using store::State;

inline constexpr std::uint64_t kEpoch = 1'765'800'000'000;  // wall-clock ms of a fixture's t_ms 0

struct Fixture {
  bj::object expect;
  std::vector<Exchange> calls;
};

// Missing and null counts both become nullopt; a present number is converted, and to_number throws
// when it does not fit an unsigned 64-bit value.
inline std::optional<std::uint64_t> usage_count(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (!v || v->is_null()) return std::nullopt;
  return v->to_number<std::uint64_t>();
}

// The records a recorder would have made of the fixture's calls, ids 1, 2, ...
inline Fixture load(const std::string& name) {
  // The directory comes from the VANTORA_TEST_DATA macro, and name is a file inside its threads
  // folder; parse and as_object throw on invalid JSON or a non-object document.
  const std::string text = test::read_file(std::string(VANTORA_TEST_DATA) + "/threads/" + name);
  const bj::object doc = bj::parse(text).as_object();
  Fixture f;
  f.expect = doc.at("expect").as_object();
  std::uint64_t id = 0;
  for (const auto& c : doc.at("calls").as_array()) {
    const auto& call = c.as_object();
    Exchange e;
    e.id = ++id;
    // t_ms is an offset in milliseconds, so t_ms 250 gives started_at kEpoch + 250.
    e.started_at = kEpoch + call.at("t_ms").to_number<std::uint64_t>();
    e.method = "POST";
    e.path = std::string(call.at("path").as_string());
    e.route = std::string(call.at("route").as_string());
    // Each header is a two-element array of name then value, and headers are kept in file order.
    for (const auto& h : call.at("headers").as_array())
      e.request_headers.emplace_back(std::string(h.as_array()[0].as_string()),
                                     std::string(h.as_array()[1].as_string()));
    // The body is the request object serialized again, so its text follows Boost.JSON's formatting
    // rather than the file's bytes; request_parts is computed from that text and the path.
    e.request_body = bj::serialize(call.at("request"));
    e.request_parts = store::request_parts(std::string_view(e.request_body), e.path);
    const auto& r = call.at("response").as_object();
    e.state = State::done;
    e.status = 200;
    e.request_model = std::string(call.at("request").at("model").as_string());
    e.assembled.text = std::string(r.at("text").as_string());
    for (const auto& tc : r.at("tool_calls").as_array()) {
      decode::ToolCall t;
      // Indices follow position in the array, 0 for the first tool call.
      t.index = static_cast<std::uint32_t>(e.assembled.tool_calls.size());
      t.id = std::string(tc.at("id").as_string());
      t.name = std::string(tc.at("name").as_string());
      t.arguments = std::string(tc.at("arguments").as_string());
      e.assembled.tool_calls.push_back(std::move(t));
    }
    // Any of the four usage counts may be null or absent.
    const auto& u = r.at("usage").as_object();
    e.assembled.usage.input_tokens = usage_count(u, "input_tokens");
    e.assembled.usage.output_tokens = usage_count(u, "output_tokens");
    e.assembled.usage.cache_read_tokens = usage_count(u, "cache_read_tokens");
    e.assembled.usage.cache_write_tokens = usage_count(u, "cache_write_tokens");
    e.assembled.response_id = std::string(r.at("response_id").as_string());
    e.timing.total_ms = r.at("total_ms").to_number<double>();
    f.calls.push_back(std::move(e));
  }
  return f;
}

}  // namespace vantora::test

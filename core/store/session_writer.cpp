/*
 * Builds the lines of a version-2 session file: one header line with the version, export time and
 * generator, then each exchange as JSON, every line ending in a line break.
 */
#include "store/session_writer.hpp"

#include "json/writer.hpp"

namespace vantora::store {

std::string session_header_line(std::uint64_t exported_at, std::string_view generator) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("vantora_session", kSessionLinesVersion);
  w.member("exported_at", exported_at);
  w.member("generator", generator);
  w.end_object();
  out += '\n';
  return out;
}

std::string session_line(const Exchange& exchange) {
  std::string out = to_json(exchange);
  out += '\n';
  return out;
}

}  // namespace vantora::store

/*
 * Supplies the generator name and wall-clock milliseconds used in session headers, and gives
 * exports one way to walk exchanges through Source, from either an opened session or the live
 * store. write_session builds the header line, appends one line per exchange through for_each, and
 * hands the text to the sink in pieces of about kFlushBytes. The readers collect the exchanges
 * that the store's parser passes back one at a time.
 */
#include "app/session.hpp"

#include <chrono>
#include <filesystem>
#include <utility>

#include "store/session_writer.hpp"

#ifndef VANTORA_VERSION
#error "VANTORA_VERSION must be defined by the build"
#endif

namespace vantora::app {

std::string generator() {
  // The build must define VANTORA_VERSION as a string literal, because it is joined to "vantora "
  // by literal concatenation.
  return "vantora " VANTORA_VERSION;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch yields 0 instead of wrapping around in the unsigned cast.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- Sources -------------------------------------------------------------------

namespace {

std::string where(const Source& s) {
  return s.session ? "in the opened session" : "in the live capture";
}

}  // namespace

Result<std::monostate> Source::for_each(
    const std::optional<std::vector<std::uint64_t>>& ids,
    const std::function<void(const store::Exchange&)>& f) const {
  if (session) {
    if (!opened) return Error{"No session is open"};
    const auto& all = opened->exchanges;
    if (!ids) {
      for (const auto& e : all)
        f(e);
      return std::monostate{};
    }
    std::vector<const store::Exchange*> picked;
    // Every id is looked up before f runs, so an unknown id fails with nothing passed on. The
    // inner loop does not stop at a match, so the last exchange with that id wins. A repeated id
    // is passed to f as many times as it is listed.
    for (auto id : *ids) {
      const store::Exchange* found = nullptr;
      for (const auto& e : all)
        if (e.id == id) found = &e;
      if (found == nullptr) return Error{"No exchange " + std::to_string(id) + " " + where(*this)};
      picked.push_back(found);
    }
    for (const auto* e : picked)
      f(*e);
    return std::monostate{};
  }
  if (live == nullptr) return Error{"No live capture"};
  std::vector<std::uint64_t> wanted;
  if (ids) {
    wanted = *ids;
    // The ids are checked up front so that the error comes before any call to f. An exchange
    // evicted after this check is then skipped quietly in the loop below.
    for (auto id : wanted)
      if (!live->get(id)) return Error{"No exchange " + std::to_string(id) + " " + where(*this)};
  } else {
    for (const auto& s : live->list())
      wanted.push_back(s.id);
  }
  // One copy at a time; one evicted or cleared meanwhile is left out.
  for (auto id : wanted)
    if (auto e = live->get(id)) f(*e);
  return std::monostate{};
}

Result<store::Exchange> Source::get(std::uint64_t id) const {
  if (session) {
    if (!opened) return Error{"No session is open"};
    for (const auto& e : opened->exchanges)
      if (e.id == id) return e;
  } else if (live != nullptr) {
    // The copy returned by live->get is moved into the result instead of being copied a second
    // time.
    if (auto e = live->get(id)) return std::move(*e);
  }
  // Reached when the id is not held, or when there is neither a session nor a live store.
  return Error{"No exchange " + std::to_string(id) + " " + where(*this)};
}

// ---- Writing -------------------------------------------------------------------

Result<std::monostate> write_session(const Source& source,
                                     const std::optional<std::vector<std::uint64_t>>& ids,
                                     std::uint64_t exported_at, const WriteBytes& sink) {
  // Fails the build if the version this program writes drifts from the version the store's line
  // writer emits.
  static_assert(kSessionVersion == store::kSessionLinesVersion);
  std::string buf = store::session_header_line(exported_at, generator());
  auto done = source.for_each(ids, [&](const store::Exchange& e) {
    buf += store::session_line(e);
    flush_if_full(buf, sink);
  });
  // for_each reports an unknown id before calling f. An error here therefore means nothing, not
  // even the header, has reached the sink.
  if (!done) return done.error();
  // Sends whatever flush_if_full left behind. With no exchanges, that is just the header line.
  sink(buf);
  return std::monostate{};
}

// ---- Reading -------------------------------------------------------------------

Result<std::vector<store::Exchange>> read_session(std::string_view text) {
  std::vector<store::Exchange> exchanges;
  auto read =
      store::read_session(text, [&](store::Exchange&& e) { exchanges.push_back(std::move(e)); });
  if (!read) return read.error();
  return exchanges;
}

Result<OpenedSession> read_session_file(const std::string& path) {
  // The name keeps only the last path component, so "/tmp/a.jsonl" is shown as "a.jsonl".
  OpenedSession opened{std::filesystem::path(path).filename().string(), {}};
  auto read = store::read_session_file(
      path, [&](store::Exchange&& e) { opened.exchanges.push_back(std::move(e)); });
  if (!read) return read.error();
  opened.truncated = read.value().truncated;
  return opened;
}

}  // namespace vantora::app

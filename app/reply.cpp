#include "app/reply.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "text/text.hpp"

namespace vantora::app {

namespace {

// An upper bound of the JSON bytes the character at s[i] takes inside a
// string (escapes included); `*len` receives its length in bytes.
std::size_t json_cost(std::string_view s, std::size_t i, std::size_t* len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    if (c == '"' || c == '\\') return 2;
    if (c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') return 2;
    if (c < 0x20 || c == 0x7F) return 6;
    return 1;
  }
  std::size_t subpart = 1;
  if (const std::size_t n = text::sequence_at(s, i, &subpart); n != 0) {
    *len = n;
    return 2 * n;
  }
  *len = subpart;
  return 6 * subpart;
}

// Cuts every text of the record that a page could not take whole to
// `cap` JSON bytes, from the originals in `full`.
struct Texts {
  std::string request_body;
  std::optional<std::string> error;
  std::string text;
  std::string reasoning;
  std::vector<std::string> arguments;
  std::vector<std::string> errors;

  explicit Texts(store::Exchange& e)
      : request_body(std::move(e.request_body)),
        error(std::move(e.error)),
        text(std::move(e.assembled.text)),
        reasoning(std::move(e.assembled.reasoning)),
        errors(std::move(e.assembled.errors)) {
    for (auto& call : e.assembled.tool_calls)
      arguments.push_back(std::move(call.arguments));
  }

  void put_back(store::Exchange& e, std::size_t cap) const {
    e.request_body = fit_text(request_body, cap);
    if (error) e.error = fit_text(*error, cap);
    e.assembled.text = fit_text(text, cap);
    e.assembled.reasoning = fit_text(reasoning, cap);
    for (std::size_t i = 0; i < arguments.size(); ++i)
      e.assembled.tool_calls[i].arguments = fit_text(arguments[i], cap);
    e.assembled.errors.clear();
    for (const auto& message : errors)
      e.assembled.errors.push_back(fit_text(message, cap));
  }
};

// The smallest cap tried before the record is found too large.
constexpr std::size_t kSmallestCap = 1024;

}  // namespace

std::string fit_text(std::string_view text, std::size_t max_json) {
  std::size_t total = 0;
  std::size_t i = 0;
  std::size_t len = 0;
  for (; i < text.size(); i += len) {
    total += json_cost(text, i, &len);
    if (total > max_json) break;
  }
  if (i >= text.size()) return std::string(text);
  std::string mark =
      "\n\xE2\x80\xA6 [cut for the window, " + std::to_string(text.size()) + " bytes total]";
  // Room for the mark: the kept part ends where its cost leaves that much.
  const std::size_t keep_json = max_json > mark.size() + 1 ? max_json - mark.size() - 1 : 0;
  std::size_t kept = 0;
  total = 0;
  for (std::size_t j = 0; j < text.size(); j += len) {
    const std::size_t cost = json_cost(text, j, &len);
    if (total + cost > keep_json) break;
    total += cost;
    kept = j + len;
  }
  std::string out(text.substr(0, kept));
  out += mark;
  return out;
}

Error too_large(std::string_view what, std::uint64_t bytes) {
  const std::uint64_t mib = (bytes + (1u << 20) - 1) >> 20;
  return Error{"The " + std::string(what) + " is too large to hand to the window (" +
               std::to_string(mib) + " MiB); use Save to write it to a file instead"};
}

Result<std::string> exchange_reply(store::Exchange e, const FramePage& page, std::size_t budget) {
  const std::size_t usable = budget > kReplyReserve ? budget - kReplyReserve : 0;
  std::vector<store::Frame> frames = std::move(e.frames);
  e.frames.clear();
  const std::uint64_t total = frames.size();
  const std::uint64_t from = std::min<std::uint64_t>(page.from, total);

  // The record without its frames takes at most half the budget; each long
  // text at most a quarter, less when there are many.
  const Texts texts(e);
  std::string head;
  std::size_t cap = usable / 4;
  while (true) {
    texts.put_back(e, cap);
    head = store::to_json(e);
    if (head.size() <= usable / 2) break;
    if (cap <= kSmallestCap) return too_large("exchange " + std::to_string(e.id), head.size());
    cap = std::max(kSmallestCap, cap / 4);
  }

  // Then as many frames of the page as the rest holds, the members that
  // close the reply included.
  const std::string tail = ",\"frames_from\":" + std::to_string(from) +
                           ",\"frames_total\":" + std::to_string(total) + "}";
  const std::size_t room = usable - head.size() - std::min(tail.size(), usable - head.size());
  const std::uint64_t end =
      page.limit ? std::min<std::uint64_t>(total, from + std::min(*page.limit, total)) : total;
  std::string listed;
  for (std::uint64_t i = from; i < end; ++i) {
    store::Frame f = std::move(frames[i]);
    if (f.raw.size() > cap / 6) {
      std::string cut = fit_text(f.raw.view(), cap);
      if (cut != f.raw.view()) f.raw = store::SharedText(std::move(cut));
    }
    std::string one;
    json::Writer w(one);
    store::write_json(w, f);
    if (listed.size() + one.size() + 1 > room) break;
    if (!listed.empty()) listed += ',';
    listed += one;
  }

  static constexpr std::string_view kEmptyFrames = "\"frames\":[]";
  const std::size_t at = head.rfind(kEmptyFrames);
  if (at == std::string::npos || head.back() != '}') {
    return Error{"exchange " + std::to_string(e.id) + " has no frames member to fill"};
  }
  head.insert(at + kEmptyFrames.size() - 1, listed);
  head.pop_back();
  head += tail;
  return head;
}

}  // namespace vantora::app

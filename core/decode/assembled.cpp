/*
 * Folds a stream of decoded deltas into one Assembled message and writes it out as JSON. apply
 * dispatches on the delta kind. Text, reasoning, tool arguments and tool results share one byte
 * budget through the fitting helper, while ids, names, usage, timings, notes, blocks and citations
 * replace or append under fixed caps. Blocks record where their text starts as a character offset,
 * which the two Counted members compute incrementally from what was counted before. The write_json
 * overloads emit members in a fixed order, nesting the Citation and Block writers.
 */
#include "decode/assembled.hpp"

#include <algorithm>

#include "json/writer.hpp"
#include "text/text.hpp"

namespace vantora::decode {

namespace {

// The entry for `index`, appended (no id, no name, no arguments) when absent.
ToolCall& entry(std::vector<ToolCall>& calls, std::uint32_t index) {
  // Linear search by index. An unknown index appends a fresh entry, so the vector keeps
  // first-appearance order.
  for (ToolCall& c : calls) {
    if (c.index == index) return c;
  }
  ToolCall& c = calls.emplace_back();
  c.index = index;
  return c;
}

// An absent new value leaves the held one. For example, a delta reporting only output tokens keeps
// the earlier input tokens.
void replace_present(std::optional<std::uint64_t>& to, const std::optional<std::uint64_t>& from) {
  if (from) to = from;
}

void replace_present(std::optional<double>& to, const std::optional<double>& from) {
  if (from) to = from;
}

}  // namespace

// Counts only the bytes past the previous call, taking s to extend what was seen. Example: "hé" (3
// bytes) gives 2; then "héllo" counts only "llo" and gives 5. An s shorter than last time restarts
// from zero.
std::uint64_t Assembled::Counted::of(std::string_view s) {
  if (s.size() < bytes) bytes = chars = 0;  // changed from outside: count again
  chars += text::count_scalars(s.substr(bytes));
  bytes = s.size();
  return chars;
}

Block& Assembled::block_at(std::uint32_t index, std::string_view type_if_new) {
  // Searches from the newest block, so among repeated starts with the same index the latest is
  // found.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (it->index == index) return *it;
  }
  Block& b = blocks.emplace_back();
  b.index = index;
  b.type = type_if_new;
  // A block created here starts at the current end of text and reasoning, counted in characters.
  b.text_from = text_counted_.of(text);
  b.reasoning_from = reasoning_counted_.of(reasoning);
  return b;
}

// The total that the byte limit of apply is checked against; tool results count here as well.
std::uint64_t Assembled::text_bytes() const {
  std::uint64_t n = text.size() + reasoning.size();
  for (const ToolCall& c : tool_calls)
    n += c.arguments.size();
  for (const Block& b : blocks)
    n += b.result.size();
  return n;
}

std::size_t Assembled::apply(const Delta& d, std::uint64_t max_bytes) {
  // How much of a piece fits; the rest is counted as cut.
  const auto fitting = [&](std::string_view piece) -> std::string_view {
    std::size_t keep = 0;
    // Once anything has been cut, cut_chars stays non-zero and every later piece keeps nothing, so
    // kept text never resumes after a gap.
    if (cut_chars == 0) {
      const std::uint64_t held = text_bytes();
      // held can exceed max_bytes when a smaller limit is passed than on earlier calls. room is
      // then 0 rather than wrapping.
      const std::uint64_t room = held < max_bytes ? max_bytes - held : 0;
      // Backing off over UTF-8 continuation bytes keeps whole characters. With room 3 and piece
      // "abé" (é is two bytes), keep falls from 3 to 2, and the é adds 1 to cut_chars.
      keep = static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size()));
      // Never inside a UTF-8 sequence.
      while (keep > 0 && keep < piece.size() &&
             (static_cast<unsigned char>(piece[keep]) & 0xC0) == 0x80)
        --keep;
    }
    // What is cut is counted in characters, not bytes.
    if (keep < piece.size()) cut_chars += text::count_scalars(piece.substr(keep));
    return piece.substr(0, keep);
  };
  switch (kind(d)) {
    case Kind::text: {
      const std::string_view kept = fitting(std::get<TextDelta>(d).text);
      text += kept;
      // Returns the kept bytes so the caller can tell how much of the piece was taken.
      return kept.size();
    }
    case Kind::reasoning: {
      const std::string_view kept = fitting(std::get<ReasoningDelta>(d).text);
      reasoning += kept;
      return kept.size();
    }
    case Kind::tool_start: {
      const auto& x = std::get<ToolStartDelta>(d);
      ToolCall& c = entry(tool_calls, x.index);
      // A later start for the same index fills in only what it carries; an absent id or name keeps
      // the earlier one.
      if (x.id) c.id = x.id;
      if (x.name) c.name = x.name;
      break;
    }
    case Kind::tool_args: {
      const auto& x = std::get<ToolArgsDelta>(d);
      const std::string_view kept = fitting(x.text);
      // An entry is created only when something is kept. Arguments cut entirely leave no call
      // behind unless a tool start made one.
      if (!kept.empty()) entry(tool_calls, x.index).arguments += kept;
      return kept.size();
    }
    case Kind::usage: {
      const Usage& u = std::get<UsageDelta>(d).usage;
      replace_present(usage.input_tokens, u.input_tokens);
      replace_present(usage.output_tokens, u.output_tokens);
      replace_present(usage.reasoning_tokens, u.reasoning_tokens);
      replace_present(usage.cache_read_tokens, u.cache_read_tokens);
      replace_present(usage.cache_write_tokens, u.cache_write_tokens);
      break;
    }
    case Kind::stop:
      // Stop reason, model and response id each take the latest value reported.
      stop_reason = std::get<StopDelta>(d).reason;
      break;
    case Kind::model:
      model = std::get<ModelDelta>(d).model;
      break;
    case Kind::error:
      errors.push_back(std::get<ErrorDelta>(d).message);
      break;
    case Kind::response_id:
      response_id = std::get<ResponseIdDelta>(d).id;
      break;
    case Kind::timings: {
      const ServerTimings& t = std::get<TimingsDelta>(d).timings;
      replace_present(timings.latency_ms, t.latency_ms);
      replace_present(timings.first_byte_ms, t.first_byte_ms);
      replace_present(timings.prompt_tokens, t.prompt_tokens);
      replace_present(timings.prompt_ms, t.prompt_ms);
      replace_present(timings.prompt_per_sec, t.prompt_per_sec);
      replace_present(timings.predicted_tokens, t.predicted_tokens);
      replace_present(timings.predicted_ms, t.predicted_ms);
      replace_present(timings.predicted_per_sec, t.predicted_per_sec);
      break;
    }
    case Kind::note: {
      const std::string& note = std::get<NoteDelta>(d).text;
      // Duplicates, and notes past kMaxNotes, are dropped without trace.
      if (notes.size() < kMaxNotes && std::find(notes.begin(), notes.end(), note) == notes.end()) {
        notes.push_back(note);
      }
      break;
    }
    case Kind::block_start: {
      const auto& x = std::get<BlockStartDelta>(d);
      // Past kMaxBlocks a start is dropped. Repeats of an index are not merged: each start appends
      // its own block.
      if (blocks.size() >= kMaxBlocks) break;
      Block& b = blocks.emplace_back();
      b.index = x.index;
      b.type = x.type;
      b.id = x.id;
      b.name = x.name;
      b.text_from = text_counted_.of(text);
      b.reasoning_from = reasoning_counted_.of(reasoning);
      break;
    }
    case Kind::citation: {
      const auto& x = std::get<CitationDelta>(d);
      std::size_t held = 0;
      for (const Block& b : blocks)
        held += b.citations.size();
      // The citation cap counts across all blocks and is recomputed on every citation.
      if (held >= kMaxCitations) break;
      const bool known = std::any_of(blocks.begin(), blocks.end(),
                                     [&](const Block& b) { return b.index == x.index; });
      // A citation for an unknown index needs a new block, which the block cap may forbid; the
      // citation is then dropped.
      if (!known && blocks.size() >= kMaxBlocks) break;
      block_at(x.index, "text")
          .citations.push_back(Citation{x.cited_text, x.url, x.title, text_counted_.of(text)});
      break;
    }
    case Kind::tool_result: {
      const auto& x = std::get<ToolResultDelta>(d);
      const bool known = std::any_of(blocks.begin(), blocks.end(),
                                     [&](const Block& b) { return b.index == x.index; });
      // A result with no block to go to is counted as cut whole. This also makes cut_chars
      // non-zero, which stops text, reasoning and arguments from growing further.
      if (!known && blocks.size() >= kMaxBlocks) {
        cut_chars += text::count_scalars(x.content);
        break;
      }
      Block& b = block_at(x.index, "tool_result");
      // Only a present tool_use_id replaces the block's id.
      if (x.tool_use_id) b.id = x.tool_use_id;
      const std::string_view kept = fitting(x.content);
      b.result += kept;
      return kept.size();
    }
    case Kind::audio: {
      const auto& x = std::get<AudioDelta>(d);
      // Bytes saturate rather than wrap on overflow, while seconds simply add up.
      audio.bytes = text::saturating_add(audio.bytes, x.bytes);
      if (x.seconds) audio.seconds += *x.seconds;
      break;
    }
  }
  return 0;
}

// Member order here is the documented JSON form, with cut_chars last.
void write_json(json::Writer& w, const Assembled& a) {
  w.begin_object();
  w.member("model", a.model);
  w.member("text", a.text);
  w.member("reasoning", a.reasoning);
  w.key("tool_calls");
  w.begin_array();
  for (const ToolCall& c : a.tool_calls)
    write_json(w, c);
  w.end_array();
  w.key("usage");
  write_json(w, a.usage);
  w.member("stop_reason", a.stop_reason);
  w.key("errors");
  w.begin_array();
  for (const std::string& e : a.errors)
    w.string(e);
  w.end_array();
  w.member("response_id", a.response_id);
  w.key("notes");
  w.begin_array();
  for (const std::string& n : a.notes)
    w.string(n);
  w.end_array();
  w.key("timings");
  write_json(w, a.timings);
  w.key("blocks");
  w.begin_array();
  for (const Block& b : a.blocks)
    write_json(w, b);
  w.end_array();
  w.key("audio");
  w.begin_object();
  w.member("bytes", a.audio.bytes);
  w.member("seconds", a.audio.seconds);
  w.end_object();
  w.member("cut_chars", a.cut_chars);
  w.end_object();
}

void write_json(json::Writer& w, const Citation& c) {
  w.begin_object();
  w.member("cited_text", c.cited_text);
  w.member("url", c.url);
  w.member("title", c.title);
  w.member("at", c.at);
  w.end_object();
}

void write_json(json::Writer& w, const Block& b) {
  w.begin_object();
  w.member("index", b.index);
  w.member("type", b.type);
  w.member("id", b.id);
  w.member("name", b.name);
  w.member("text_from", b.text_from);
  w.member("reasoning_from", b.reasoning_from);
  w.key("citations");
  w.begin_array();
  for (const Citation& c : b.citations)
    write_json(w, c);
  w.end_array();
  w.member("result", b.result);
  w.end_object();
}

// The writer works over a fresh string, so each call returns a complete document.
std::string to_json(const Assembled& a, bool indented) {
  std::string out;
  json::Writer w(out, indented);
  write_json(w, a);
  return out;
}

}  // namespace vantora::decode

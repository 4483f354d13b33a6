#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/delta.hpp"

namespace vantora::decode {

// A citation of a block. `at` is where it arrived in the message's text, in
// characters (Unicode scalar values): the cited passage's text follows it.
struct Citation {
  std::optional<std::string> cited_text;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::uint64_t at = 0;

  bool operator==(const Citation&) const = default;
};

// One content block, in stream order. Its text is the message's text from
// `text_from` to the next block's `text_from` (its reasoning likewise), both
// in characters; a tool block's call is the tool call of the same index.
struct Block {
  std::uint32_t index = 0;
  std::string type;
  std::optional<std::string> id;  // for a tool result, the id of the call it answers
  std::optional<std::string> name;
  std::uint64_t text_from = 0;
  std::uint64_t reasoning_from = 0;
  std::vector<Citation> citations;
  std::string result;  // a server tool's result content, as streamed (JSON text)

  bool operator==(const Block&) const = default;
};

// Audio generated, counted only.
struct Audio {
  std::uint64_t bytes = 0;
  double seconds = 0.0;

  bool operator==(const Audio&) const = default;
};

// Blocks, citations (across all blocks) and notes kept per message; further
// ones are left out.
inline constexpr std::size_t kMaxBlocks = 10'000;
inline constexpr std::size_t kMaxCitations = 10'000;
inline constexpr std::size_t kMaxNotes = 64;

// The message the deltas of one exchange add up to.
struct Assembled {
  // The last model name reported; absent until one is.
  std::optional<std::string> model;
  // Every text piece, concatenated in order.
  std::string text;
  // Every reasoning piece, concatenated in order.
  std::string reasoning;
  // One entry per distinct index, in order of first appearance (not sorted).
  std::vector<ToolCall> tool_calls;
  // The latest value reported for each count.
  Usage usage;
  // The last stop reason reported; absent until one is.
  std::optional<std::string> stop_reason;
  // Every error message, in order.
  std::vector<std::string> errors;
  // Characters (Unicode scalar values) of text, reasoning and tool arguments
  // not kept because the message had reached its size limit; 0 when all of
  // them were kept.
  std::uint64_t cut_chars = 0;
  // The last response id reported; absent until one is.
  std::optional<std::string> response_id;
  // Every distinct note, in order of first appearance (at most kMaxNotes).
  std::vector<std::string> notes;
  // The latest value the server reported for each of its own timings.
  ServerTimings timings;
  // The content blocks begun, in stream order (at most kMaxBlocks). A block
  // start appends one; a citation or tool result of an index no block has
  // appends one too (type "text", resp. "tool_result"). Empty for dialects
  // that have no blocks.
  std::vector<Block> blocks;
  // Generated audio, summed.
  Audio audio;

  // Folds one delta into the message. Never fails.
  void apply(const Delta& d) { apply(d, std::numeric_limits<std::uint64_t>::max()); }

  // The same, keeping at most `max_bytes` bytes of text, reasoning and tool
  // arguments in all: a piece that does not fit whole is cut at a character
  // boundary, and from then on none of these three grows again; what is not
  // kept is counted in cut_chars. Returns the bytes of the delta's piece that
  // were kept (0 for a delta that carries no such piece).
  std::size_t apply(const Delta& d, std::uint64_t max_bytes);

  // Bytes of text, reasoning, tool arguments and tool results held.
  std::uint64_t text_bytes() const;

  bool operator==(const Assembled&) const = default;

 private:
  // Characters of a prefix of `text` (resp. `reasoning`) counted so far, so
  // that block starts count only what arrived since. Bookkeeping, not part of
  // the value.
  struct Counted {
    std::size_t bytes = 0;
    std::uint64_t chars = 0;
    std::uint64_t of(std::string_view s);
    bool operator==(const Counted&) const { return true; }
  };
  Counted text_counted_;
  Counted reasoning_counted_;
  Block& block_at(std::uint32_t index, std::string_view type_if_new);
};

// JSON form: {model, text, reasoning, tool_calls, usage, stop_reason, errors,
// response_id, notes, timings, blocks, audio, cut_chars} (the count of what
// was cut always last); a block is {index,
// type, id, name, text_from, reasoning_from, citations, result}, a citation
// {cited_text, url, title, at}, audio {bytes, seconds}.
void write_json(json::Writer& w, const Citation& c);
void write_json(json::Writer& w, const Block& b);
void write_json(json::Writer& w, const Assembled& a);
std::string to_json(const Assembled& a, bool indented = false);

}  // namespace vantora::decode

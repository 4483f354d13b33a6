#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "result.hpp"
#include "store/store.hpp"

// Recording every exchange that ends into a session file (version 2), the
// way `serve --record` and `run --record` do.
namespace vantora::app {

// The ending error of an exchange still in flight when a recording completes.
inline constexpr std::string_view kStoppedMessage = "vantora stopped before the exchange ended";

// Appends each exchange of a store, as it ends, to PATH.partial, one line
// per exchange written with one write() on a thread of its own; complete()
// renames the file to PATH. A process killed meanwhile leaves PATH.partial
// with whole lines and at most one cut last line, and PATH as it was.
//
// A write error stops the recording: it is reported once on standard error
// ("vantora: recording to PATH failed: REASON"), PATH.partial stays as it
// is and PATH is never touched.
class Recording {
 public:
  // Creates PATH.partial, writes the header line and hooks into the store.
  // `also`, when set, gets a copy of each ended record too, without its
  // body chunks (the store has room for one hook: the exporter shares it).
  // The error says which file could not be created and why.
  static Result<std::unique_ptr<Recording>> start(std::filesystem::path path,
                                                  std::shared_ptr<store::Store> store,
                                                  store::FinishedHook also = {});

  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  // Unhooks and stops the writer; an uncompleted file stays PATH.partial.
  ~Recording();

  // With `end_unfinished`, first ends every exchange still in flight as
  // cancelled (kStoppedMessage) so that it is written too. Then writes what
  // is queued, syncs the file and renames PATH.partial over PATH, then syncs
  // the directory. Returns whether the recording holds every exchange and is
  // in place. Only the first call acts; later ones return the same.
  bool complete(bool end_unfinished);

  // Leaves without a file: unhooks and removes PATH.partial (the program
  // could not start, so nothing was recorded).
  void abandon();

  // Whether a write failed (already reported).
  bool failed() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Queue;
  Recording(std::filesystem::path path, std::shared_ptr<store::Store> store, int fd,
            store::FinishedHook also);
  void stop_writer();
  // Reports a failure once.
  void fail(const std::string& reason);

  std::filesystem::path path_;
  std::filesystem::path partial_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Queue> queue_;
  bool completed_ = false;
  bool result_ = false;
};

}  // namespace vantora::app

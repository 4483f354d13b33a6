#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

#include "result.hpp"

namespace vantora::app {

// The system's description of an error number, with the number itself:
// "Permission denied (os error 13)".
std::string os_error_text(int err);

// A file replaced whole or not at all. The new content goes to a fresh
// temporary file beside the target, created with O_EXCL under a name of its
// own (mkstemp), so no other file is ever opened, followed or removed: not a
// planted symlink, not a file of the user's. commit() flushes it to disk,
// gives it its mode, renames it over the target and flushes the directory.
// Until then the target is untouched; a file neither committed nor kept is
// removed when its owner goes.
//
// Every failure is the text of the error number of the call that failed
// (os_error_text), never that of an earlier call.
class AtomicFile {
 public:
  // `mode`: the mode the file gets; absent: that of an existing target, or
  // for a new one 0666 less the process's umask. A target that is a
  // directory fails at once ("Is a directory").
  static Result<AtomicFile> create(const std::filesystem::path& target,
                                   std::optional<mode_t> mode = std::nullopt);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends bytes. After a failure nothing more is written, and commit()
  // reports that failure.
  Result<std::monostate> write(std::string_view bytes);
  Result<std::monostate> commit();

  // The temporary file's path (empty once committed or removed).
  const std::filesystem::path& temporary() const { return temporary_; }

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temporary, int fd, mode_t mode)
      : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd), mode_(mode) {}
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temporary_;  // empty once committed or removed
  int fd_ = -1;                      // -1 once closed
  mode_t mode_ = 0600;
  int failed_ = 0;  // error number of the first failed write; 0 while none failed
};

}  // namespace vantora::app

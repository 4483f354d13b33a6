/*
 * Replaces a file whole: content goes to a temporary created by mkostemp beside the target, and
 * only commit() renames it over the target. create() settles the mode first, write() appends and
 * remembers the first failure, and commit() sets the mode, syncs, closes, renames and syncs the
 * directory. discard() closes and unlinks any temporary still held; every failed commit and the
 * destructor call it.
 */
#include "app/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantora::app {

namespace {

// The process's file-creation mask, read without changing it (umask(2)
// can only be read by setting it, which races with other threads).
// Nothing when the system does not tell.
std::optional<mode_t> current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    // The line reads "Umask:" then the octal digits; skipping those six characters leaves text
    // strtoul parses in base 8 past the tab, and 0777 keeps only permission bits.
    const unsigned long value = std::strtoul(line.c_str() + 6, nullptr, 8);
    return static_cast<mode_t>(value & 0777);
  }
  return std::nullopt;
}

// Makes a finished rename durable. Best effort: the file is whole either way.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target,
                                      std::optional<mode_t> mode) {
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return Error{os_error_text(EISDIR)};
    // An existing target keeps all of its mode bits, setuid, setgid and sticky included, unless
    // the caller named a mode.
    if (!mode) mode = existing.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Error{os_error_text(errno)};
  }
  // Example: umask 022 gives 0666 & ~022 = 0644; when /proc says nothing, 0066 is assumed, giving
  // 0600.
  if (!mode) mode = static_cast<mode_t>(0666 & ~current_umask().value_or(0066));

  std::string name = target.string() + ".XXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // mkostemp fills in the XXXXXX in `buf` and opens the new file exclusively; O_CLOEXEC keeps
  // child processes from inheriting the descriptor.
  const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return Error{os_error_text(errno)};
  return AtomicFile(target, std::filesystem::path(buf.data()), fd, *mode);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      failed_(other.failed_) {}

AtomicFile::~AtomicFile() {
  discard();
}

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

Result<std::monostate> AtomicFile::write(std::string_view bytes) {
  // A failed write sticks: every later write repeats its error number instead of writing more.
  if (failed_ != 0) return Error{os_error_text(failed_)};
  if (fd_ < 0) return Error{os_error_text(EBADF)};
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = errno;
      return Error{os_error_text(failed_)};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::monostate{};
}

Result<std::monostate> AtomicFile::commit() {
  auto fail = [this](int err) -> Result<std::monostate> {
    discard();
    return Error{os_error_text(err)};
  };
  if (failed_ != 0) return fail(failed_);
  if (fd_ < 0) return fail(EBADF);
  // Set here, not at creation: mkostemp creates the file readable and writable by its owner only.
  if (::fchmod(fd_, mode_) != 0) return fail(errno);
  if (::fsync(fd_) != 0) return fail(errno);
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return fail(errno);
  // The temporary sits in the target's own directory, so the rename stays on one filesystem and
  // swaps the name in one step.
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(errno);
  // Cleared so discard() in the destructor no longer unlinks that name.
  temporary_.clear();
  sync_directory(directory_of(target_));
  return std::monostate{};
}

}  // namespace vantora::app

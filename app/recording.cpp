/*
 * Records ended exchanges to a file. start creates path.partial and writes the session header
 * line; the constructor installs the store's finished hook, which queues each exchange for a
 * writer thread that appends one line per exchange. complete drains the queue, syncs and closes
 * the file, renames it onto path and syncs the directory, while abandon drains and deletes the
 * partial file; whichever is called first runs, and later calls to either do nothing. A write
 * fault stops writing, is reported once on stderr and makes complete return false.
 */
#include "app/recording.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "app/atomic_file.hpp"
#include "app/session.hpp"
#include "store/session_writer.hpp"

namespace vantora::app {

namespace {

// Writes all of `bytes`: one write() unless the system takes less at once.
// Returns 0 or the error number.
int write_all(int fd, std::string_view bytes) {
  // Short writes continue with the rest, EINTR retries, and a zero-byte write is reported as EIO
  // so the loop cannot spin.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync_directory(const std::filesystem::path& file) {
  // Syncing the directory makes the rename itself durable, not only the file's contents.
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

// The exchanges handed over and not yet written, and the writer thread.
// Shared with the store's hook, which may still run on a worker after the
// recording has gone: then it only queues into a queue nobody reads.
struct Recording::Queue {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<store::Exchange> pending;  // under mu
  bool stopping = false;                // under mu
  bool failed = false;                  // under mu
  std::string failure;                  // the reported reason, under mu
  int fd = -1;                          // the writer's while it runs
  std::thread writer;

  // Exchanges arriving after stopping or a failure are dropped, so the hook may still fire without
  // effect.
  void push(store::Exchange&& e) {
    {
      std::lock_guard lock(mu);
      if (stopping || failed) return;
      pending.push_back(std::move(e));
    }
    wake.notify_one();
  }
};

Result<std::unique_ptr<Recording>> Recording::start(std::filesystem::path path,
                                                    std::shared_ptr<store::Store> store,
                                                    store::FinishedHook also) {
  std::filesystem::path partial = path;
  partial += ".partial";
  const int fd =
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error{"cannot record to " + path.string() + ": " + os_error_text(errno)};
  const std::string header = store::session_header_line(now_ms(), generator());
  if (const int err = write_all(fd, header); err != 0) {
    ::close(fd);
    return Error{"cannot record to " + path.string() + ": " + os_error_text(err)};
  }
  return std::unique_ptr<Recording>(
      new Recording(std::move(path), std::move(store), fd, std::move(also)));
}

Recording::Recording(std::filesystem::path path, std::shared_ptr<store::Store> store, int fd,
                     store::FinishedHook also)
    : path_(std::move(path)), store_(std::move(store)), queue_(std::make_shared<Queue>()) {
  partial_ = path_;
  partial_ += ".partial";
  queue_->fd = fd;
  // The thread holds its own reference to the queue and calls fail through this; stop_writer joins
  // it before the Recording goes away.
  queue_->writer = std::thread([this, q = queue_] {
    std::unique_lock lock(q->mu);
    for (;;) {
      // Lines are written with the lock released, so pushes are not held up by disk writes; fail
      // is called unlocked because it takes mu itself.
      q->wake.wait(lock, [&] { return q->stopping || !q->pending.empty(); });
      // Returns only once stopping is set and the queue is empty, so everything queued before
      // stop_writer is written.
      if (q->pending.empty()) return;  // stopping, all written
      std::deque<store::Exchange> batch;
      batch.swap(q->pending);
      lock.unlock();
      for (auto& e : batch) {
        const std::string line = store::session_line(e);
        if (const int err = write_all(q->fd, line); err != 0) {
          fail(os_error_text(err));
          lock.lock();
          // After a failure the rest of the batch and anything queued are dropped, and push
          // refuses more.
          q->pending.clear();
          return;
        }
      }
      lock.lock();
    }
  });
  store_->set_finished_hook([q = queue_, also = std::move(also)](store::Exchange&& e) {
    if (also) {
      // The copy leaves the body chunks behind: only the file needs them.
      auto chunks = std::move(e.body_chunks);
      e.body_chunks.clear();
      store::Exchange copy = e;
      e.body_chunks = std::move(chunks);
      also(std::move(copy));
    }
    q->push(std::move(e));
  });
}

Recording::~Recording() {
  stop_writer();
  if (queue_->fd >= 0) ::close(queue_->fd);
}

void Recording::stop_writer() {
  // The hook is cleared first so the store stops handing over exchanges; stopping set under the
  // lock then lets the writer drain and exit. Repeated calls find the thread already joined.
  store_->set_finished_hook({});
  {
    std::lock_guard lock(queue_->mu);
    queue_->stopping = true;
  }
  queue_->wake.notify_one();
  if (queue_->writer.joinable()) queue_->writer.join();
}

void Recording::fail(const std::string& reason) {
  std::lock_guard lock(queue_->mu);
  if (queue_->failed) return;
  queue_->failed = true;
  queue_->failure = reason;
  std::fprintf(stderr, "vantora: recording to %s failed: %s\n", path_.c_str(), reason.c_str());
  std::fflush(stderr);
}

bool Recording::failed() const {
  std::lock_guard lock(queue_->mu);
  return queue_->failed;
}

bool Recording::complete(bool end_unfinished) {
  // Later calls return the first outcome without touching the file again.
  if (completed_) return result_;
  completed_ = true;
  // Unfinished exchanges are ended while the hook is still installed and before the writer stops.
  if (end_unfinished) store_->end_unfinished(std::string(kStoppedMessage));
  stop_writer();
  if (failed()) return result_ = false;
  // Data is synced before close, and the file is renamed onto path only after that, then the
  // directory is synced.
  if (::fsync(queue_->fd) != 0) {
    fail(os_error_text(errno));
    return result_ = false;
  }
  const int closed = ::close(queue_->fd);
  // The descriptor is forgotten even when close fails, so the destructor never closes it a second
  // time.
  queue_->fd = -1;
  if (closed != 0) {
    fail(os_error_text(errno));
    return result_ = false;
  }
  if (::rename(partial_.c_str(), path_.c_str()) != 0) {
    fail(os_error_text(errno));
    return result_ = false;
  }
  if (const int err = sync_directory(path_); err != 0) {
    fail(os_error_text(err));
    return result_ = false;
  }
  return result_ = true;
}

void Recording::abandon() {
  if (completed_) return;
  completed_ = true;
  stop_writer();
  // Unlike complete, nothing is synced; the partial file is removed.
  if (queue_->fd >= 0) ::close(queue_->fd);
  queue_->fd = -1;
  ::unlink(partial_.c_str());
}

}  // namespace vantora::app

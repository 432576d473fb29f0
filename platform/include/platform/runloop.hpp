#pragma once
// A per-thread run loop: the thread runs it in slices, and work reaches the thread only inside a
// slice. Sources are signalled from any thread; file descriptors are watched for input. Between
// pieces of work the thread sleeps until a descriptor, a signal, a post or stop() wakes it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

class RunLoop;

// Something a run loop performs on its thread after another thread signalled it.
class Source : public std::enable_shared_from_this<Source> {
 public:
  explicit Source(std::function<void()> perform) : perform_(std::move(perform)) {}
  // Marks the source pending and wakes the loop it is added to (if any). A signal while no loop
  // has the source is kept until it is added.
  void signal();
  // Drops a pending signal without performing it.
  void clear();

 private:
  friend class RunLoop;
  std::function<void()> perform_;
  std::mutex mutex_;
  bool pending_ = false;
  std::weak_ptr<RunLoop> loop_;
};

class RunLoop : public std::enable_shared_from_this<RunLoop> {
 public:
  enum class SliceEnd { TimedOut, Stopped };

  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // The calling thread's loop, made on first use.
  static std::shared_ptr<RunLoop> current();
  // Makes loop the calling thread's loop (a worker adopts the loop its starter made).
  static void set_current(std::shared_ptr<RunLoop> loop);

  void add_source(const std::shared_ptr<Source>& source);
  void remove_source(const std::shared_ptr<Source>& source);
  bool has_source(const std::shared_ptr<Source>& source) const;

  // Calls on_readable inside slices while fd has input (or has hung up). Returns a token for
  // remove_fd. The loop never closes fd.
  std::uint64_t add_fd(int fd, std::function<void()> on_readable);
  void remove_fd(std::uint64_t token);

  // Runs work on this loop's thread inside its next slice.
  void post(std::function<void()> work);

  // Runs one slice on the calling thread, which must own the loop: performs pending work until
  // the timeout passes on the process clock or stop() is called. A stop() that comes while no
  // slice runs ends the next slice at once.
  SliceEnd run_slice(std::chrono::nanoseconds timeout);
  // The same without a timeout: only stop() ends it.
  void run();

  // Ends the running slice early; callable from any thread.
  void stop();

 private:
  struct FdWatch {
    std::uint64_t token;
    int fd;
    std::shared_ptr<std::function<void()>> on_readable;
  };
  friend class Source;
  void wake();
  bool perform_pending();
  SliceEnd run_until(std::optional<std::chrono::steady_clock::time_point> deadline);

  int wake_fd_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Source>> sources_;
  std::vector<FdWatch> fds_;
  std::vector<std::function<void()>> posted_;
  std::uint64_t next_token_ = 1;
  bool stop_requested_ = false;
};

// A descriptor its owner watches on at most one run loop at a time. The loop is held weakly: a
// loop that is gone took the watch with it. The owner opens and closes the descriptor and guards
// this with its own lock; dropping it ends the watch, never the descriptor.
class WatchedFd {
 public:
  WatchedFd() = default;
  ~WatchedFd() { unwatch(); }
  WatchedFd(const WatchedFd&) = delete;
  WatchedFd& operator=(const WatchedFd&) = delete;

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  bool watched() const { return token_ != 0; }

  // Holds fd, unwatched; one held before is the caller's to have closed.
  void hold(int fd);
  // Ends any earlier watch, then watches the held descriptor (if any) on loop.
  void watch(const std::shared_ptr<RunLoop>& loop, std::function<void()> on_readable);
  // The same, calling owner's member while the owner lives.
  template <class T>
  void watch(const std::shared_ptr<RunLoop>& loop, std::weak_ptr<T> owner, void (T::*on_readable)()) {
    watch(loop, [owner = std::move(owner), on_readable] {
      if (auto self = owner.lock()) (self.get()->*on_readable)();
    });
  }
  void unwatch();
  // Ends the watch and hands back the descriptor (-1 when none) for its owner to close.
  int release();

 private:
  int fd_ = -1;
  std::weak_ptr<RunLoop> loop_;
  std::uint64_t token_ = 0;
};

}  // namespace platform

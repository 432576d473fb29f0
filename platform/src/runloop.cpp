/*
 * Implements an event loop that other threads feed with posted closures, signalled sources and
 * watched descriptors, each waking it through one eventfd. Every pass of run_until first performs
 * posted work and pending sources, then polls the eventfd plus a snapshot of the watched
 * descriptors and calls the handlers of the readable ones, all outside the loop's mutex. Sources
 * reach their loop through a weak pointer. Where both mutexes are held, the loop's is taken before
 * a source's.
 */
#include "platform/runloop.hpp"

#include "platform/clock.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform {

// Sets the flag under the source's mutex and wakes only afterwards, outside it; with no loop
// attached the flag waits for add_source to notice it.
void Source::signal() {
  std::shared_ptr<RunLoop> loop;
  {
    std::lock_guard g(mutex_);
    pending_ = true;
    loop = loop_.lock();
  }
  if (loop) loop->wake();
}

void Source::clear() {
  std::lock_guard g(mutex_);
  pending_ = false;
}

RunLoop::RunLoop() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without its wake-up descriptor the loop cannot work at all: a programming or system fault.
  if (wake_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

RunLoop::~RunLoop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

namespace {
thread_local std::shared_ptr<RunLoop> t_current;
}  // namespace

std::shared_ptr<RunLoop> RunLoop::current() {
  if (!t_current) t_current = std::make_shared<RunLoop>();
  return t_current;
}

void RunLoop::set_current(std::shared_ptr<RunLoop> loop) { t_current = std::move(loop); }

void RunLoop::wake() {
  std::uint64_t one = 1;
  // A full counter still wakes the poll; nothing else can fail here.
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void RunLoop::add_source(const std::shared_ptr<Source>& source) {
  bool pending;
  {
    std::lock_guard g(mutex_);
    // Duplicates are ignored. A source signalled before it was added gets a wake here, so its
    // pending work runs on the next pass.
    if (std::find(sources_.begin(), sources_.end(), source) != sources_.end()) return;
    sources_.push_back(source);
    std::lock_guard sg(source->mutex_);
    source->loop_ = weak_from_this();
    pending = source->pending_;
  }
  if (pending) wake();
}

void RunLoop::remove_source(const std::shared_ptr<Source>& source) {
  std::lock_guard g(mutex_);
  auto it = std::find(sources_.begin(), sources_.end(), source);
  if (it == sources_.end()) return;
  sources_.erase(it);
  std::lock_guard sg(source->mutex_);
  source->loop_.reset();
}

bool RunLoop::has_source(const std::shared_ptr<Source>& source) const {
  std::lock_guard g(mutex_);
  return std::find(sources_.begin(), sources_.end(), source) != sources_.end();
}

std::uint64_t RunLoop::add_fd(int fd, std::function<void()> on_readable) {
  std::uint64_t token;
  {
    std::lock_guard g(mutex_);
    token = next_token_++;
    fds_.push_back({token, fd, std::make_shared<std::function<void()>>(std::move(on_readable))});
  }
  wake();
  return token;
}

void RunLoop::remove_fd(std::uint64_t token) {
  std::lock_guard g(mutex_);
  // No wake is needed: run_until rechecks each token under the lock before calling its handler, so
  // a removed watch stays silent even inside the current poll.
  std::erase_if(fds_, [&](const FdWatch& w) { return w.token == token; });
}

void RunLoop::post(std::function<void()> work) {
  {
    std::lock_guard g(mutex_);
    posted_.push_back(std::move(work));
  }
  wake();
}

void RunLoop::stop() {
  {
    std::lock_guard g(mutex_);
    stop_requested_ = true;
  }
  wake();
}

// Performs posted work and pending sources once. Returns whether a stop was requested.
bool RunLoop::perform_pending() {
  std::vector<std::function<void()>> work;
  std::vector<std::shared_ptr<Source>> sources;
  {
    std::lock_guard g(mutex_);
    // Work posted by these callbacks lands in the emptied queue for the next pass; the copied
    // source list lets callbacks add or remove sources meanwhile.
    work.swap(posted_);
    sources = sources_;
  }
  for (auto& w : work) w();
  for (auto& s : sources) {
    bool run;
    {
      std::lock_guard sg(s->mutex_);
      // A source removed by earlier work in this pass is no longer ours to perform.
      run = s->pending_ && s->loop_.lock().get() == this;
      // Clearing before perform_ lets a signal raised during perform_ queue another run.
      if (run) s->pending_ = false;
    }
    if (run) s->perform_();
  }
  std::lock_guard g(mutex_);
  return stop_requested_;
}

RunLoop::SliceEnd RunLoop::run_slice(std::chrono::nanoseconds timeout) {
  return run_until(clock()->now() + timeout);
}

void RunLoop::run() { run_until(std::nullopt); }

RunLoop::SliceEnd RunLoop::run_until(std::optional<Instant> deadline) {
  const auto clk = clock();
  for (;;) {
    if (perform_pending()) {
      std::lock_guard g(mutex_);
      // A stop is consumed by the run it ends, so the next run proceeds normally.
      stop_requested_ = false;
      return SliceEnd::Stopped;
    }
    std::vector<pollfd> pfds{{wake_fd_, POLLIN, 0}};
    std::vector<FdWatch> watches;
    {
      std::lock_guard g(mutex_);
      watches = fds_;
    }
    for (auto& w : watches) pfds.push_back({w.fd, POLLIN, 0});

    // Checked after pending work, so even run_slice(0) performs one pass before returning
    // TimedOut.
    if (deadline && clk->now() >= *deadline) return SliceEnd::TimedOut;
    const int n = clk->poll_until(pfds.data(), pfds.size(), deadline);
    if (n < 0) return SliceEnd::TimedOut;
    if (n == 0) continue;
    if (pfds[0].revents & POLLIN) {
      std::uint64_t count;
      // Reading resets the counter, so the next poll sleeps until another wake.
      [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
    }
    for (std::size_t i = 1; i < pfds.size(); ++i) {
      if (!pfds[i].revents) continue;
      bool still_watched;
      {
        std::lock_guard g(mutex_);
        // The handler is called outside the lock through the snapshot's shared copy, so it may
        // remove its own watch without destroying itself mid-call.
        still_watched = std::any_of(fds_.begin(), fds_.end(),
                                    [&](const FdWatch& w) { return w.token == watches[i - 1].token; });
      }
      if (still_watched) (*watches[i - 1].on_readable)();
    }
  }
}

void WatchedFd::hold(int fd) {
  // The previous descriptor is only unwatched here, not closed.
  unwatch();
  fd_ = fd;
}

void WatchedFd::watch(const std::shared_ptr<RunLoop>& loop, std::function<void()> on_readable) {
  unwatch();
  if (fd_ < 0) return;
  loop_ = loop;
  token_ = loop->add_fd(fd_, std::move(on_readable));
}

void WatchedFd::unwatch() {
  if (token_ == 0) return;
  if (auto loop = loop_.lock()) loop->remove_fd(token_);
  token_ = 0;
  loop_.reset();
}

int WatchedFd::release() {
  unwatch();
  return std::exchange(fd_, -1);
}

}  // namespace platform

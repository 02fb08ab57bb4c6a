#include "platform/console/Writer.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform::console {

namespace {

// Room of the process's queue: a few pipe buffers' worth. Past it a printing connection waits.
constexpr std::size_t kProcessBudget = 256 * 1024;

// Writes the lines to fd, resuming short writes; a failing descriptor drops the rest.
void WriteLines(int fd, std::deque<std::string*>& lines) {
  std::vector<iovec> iov;
  std::size_t skip = 0;  // bytes of lines.front() already written
  while (!lines.empty()) {
    iov.clear();
    for (std::size_t i = 0; i < lines.size() && iov.size() < IOV_MAX; ++i) {
      std::string& text = *lines[i];
      std::size_t from = i == 0 ? skip : 0;
      iov.push_back(iovec{text.data() + from, text.size() - from});
    }
    ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      lines.clear();  // nowhere to report a broken console
      return;
    }
    auto left = static_cast<std::size_t>(n);
    while (!lines.empty() && left >= lines.front()->size() - skip) {
      left -= lines.front()->size() - skip;
      skip = 0;
      lines.pop_front();
    }
    skip += left;
  }
}

}  // namespace

void Writer::Waiter::Complete() {
  // Called on the writer thread only: never inside the handler's own loop, so this queues it there.
  work.execute([h = std::move(handler)]() mutable { std::move(h)(); });
}

Writer::Kind Writer::KindOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Kind::MayBlock;
  if (S_ISREG(st.st_mode)) return Kind::NeverBlocks;
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return Kind::NeverBlocks;  // /dev/null
  if (S_ISFIFO(st.st_mode)) return Kind::Pipe;
  return Kind::MayBlock;
}

bool Writer::TakesAtOnce(Stream s, std::size_t bytes) const {
  if (bytes == 0) return true;
  switch (s == Stream::Out ? outKind_ : errKind_) {
    case Kind::NeverBlocks: return true;
    case Kind::Pipe: {
      // A free slot of the pipe takes a write of up to PIPE_BUF bytes whole.
      if (bytes > PIPE_BUF) return false;
      pollfd p{s == Stream::Out ? outFd_ : errFd_, POLLOUT, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
    }
    case Kind::MayBlock: return false;
  }
  return false;
}

Writer::Writer(int outFd, int errFd, std::size_t budget)
    : outFd_(outFd), errFd_(errFd), outKind_(KindOf(outFd)), errKind_(KindOf(errFd)), budget_(budget) {
  thread_ = std::thread([this] { Run(); });
}

Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

bool Writer::HasRoom(std::size_t size) const { return queued_ == 0 || queued_ + size <= budget_; }

// Whether the writer must be woken for the line: it sleeps. It is woken after the lock is released,
// so that it does not wake only to wait for the lock its waker still holds.
Writer::Taken Writer::Take(Stream s, std::string line) {
  queued_ += line.size();
  queue_.push_back(Line{s, std::move(line)});
  return Taken{++taken_, writerWaits_};
}

// Whoever waits for lines to be written makes sure that the writer is awake for them.
void Writer::WakeForWaiterLocked() {
  if (writerWaits_ && !queue_.empty()) work_.notify_one();
}

// Takes the lines and registers their completion for when the last of them is written.
void Writer::TakeGroupLocked(std::vector<Line>& lines, Waiter waiter) {
  for (Line& line : lines) Take(line.stream, std::move(line.text));
  drainWaiters_.push_back(DrainWaiter{taken_, std::move(waiter)});
}

void Writer::Enqueue(std::vector<Line> lines, Waiter waiter) {
  std::size_t bytes = 0;
  for (const Line& line : lines) bytes += line.text.size();
  std::unique_lock lock(mutex_);
  if (finished_) {
    // Dropped: resumed from the writer thread, never inside the caller's own loop.
    dropped_.push_back(std::move(waiter));
    work_.notify_one();
    return;
  }
  if (!putWaiters_.empty() || !HasRoom(bytes)) {
    putWaiters_.push_back(PutWaiter{std::move(lines), bytes, std::move(waiter)});
    return;
  }
  TakeGroupLocked(lines, std::move(waiter));
  const bool wake = writerWaits_;
  lock.unlock();
  if (wake) work_.notify_one();
}

void Writer::FinishLocked() {
  if (finished_) return;
  finished_ = true;
  // The tasks waiting for room go on, their lines dropped: resumed from the writer thread, never
  // inside the caller's own loop.
  for (PutWaiter& p : putWaiters_) dropped_.push_back(std::move(p.waiter));
  putWaiters_.clear();
  if (!dropped_.empty()) work_.notify_one();
}

void Writer::Put(Stream s, std::string line) {
  std::unique_lock lock(mutex_);
  if (finished_) return;
  bool wake = Take(s, std::move(line)).wake;
  lock.unlock();
  if (wake) work_.notify_one();
}

void Writer::Write(Stream s, std::string line) {
  std::unique_lock lock(mutex_);
  if (finished_) return;
  Taken taken = Take(s, std::move(line));
  if (taken.wake) work_.notify_one();  // Write waits below, releasing the lock
  written_.wait(lock, [&] { return done_ >= taken.seq; });
}

void Writer::Drain() {
  std::unique_lock lock(mutex_);
  std::uint64_t seq = taken_;
  WakeForWaiterLocked();
  written_.wait(lock, [&] { return done_ >= seq; });
}

void Writer::Finish() {
  std::unique_lock lock(mutex_);
  FinishLocked();
  WakeForWaiterLocked();
  written_.wait(lock, [&] { return done_ >= taken_; });
}

std::size_t Writer::Queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

void Writer::WrittenLocked(std::uint64_t last, std::vector<Waiter>& resumed) {
  done_ = last;
  while (!drainWaiters_.empty() && drainWaiters_.front().seq <= done_) {
    resumed.push_back(std::move(drainWaiters_.front().waiter));
    drainWaiters_.pop_front();
  }
  written_.notify_all();
}

template <typename Lines>
void Writer::WriteBatch(Lines& batch) {
  std::deque<std::string*> run;
  Stream stream = Stream::Out;
  for (Line& line : batch) {
    if (!run.empty() && line.stream != stream) WriteLines(stream == Stream::Out ? outFd_ : errFd_, run);
    stream = line.stream;
    run.push_back(&line.text);
  }
  if (!run.empty()) WriteLines(stream == Stream::Out ? outFd_ : errFd_, run);
}

void Writer::Run() {
  std::deque<Line> batch;
  std::vector<Waiter> resumed;
  std::unique_lock lock(mutex_);
  for (;;) {
    writerWaits_ = true;
    work_.wait(lock, [&] { return !dropped_.empty() || (!busy_ && (!queue_.empty() || stopping_)); });
    writerWaits_ = false;
    if (!dropped_.empty()) {
      std::vector<Waiter> resume(std::make_move_iterator(dropped_.begin()), std::make_move_iterator(dropped_.end()));
      dropped_.clear();
      lock.unlock();
      for (Waiter& w : resume) w.Complete();
      lock.lock();
      continue;
    }
    if (queue_.empty()) return;  // stopping, everything written
    batch.swap(queue_);
    busy_ = true;
    const std::uint64_t last = taken_;
    lock.unlock();

    WriteBatch(batch);
    std::size_t bytes = 0;
    for (const Line& line : batch) bytes += line.text.size();
    batch.clear();

    lock.lock();
    busy_ = false;
    queued_ -= bytes;
    // Room made: the waiting lines are taken in the order they came, as far as the budget allows.
    while (!putWaiters_.empty() && HasRoom(putWaiters_.front().bytes)) {
      PutWaiter& p = putWaiters_.front();
      TakeGroupLocked(p.lines, std::move(p.waiter));
      putWaiters_.pop_front();
    }
    WrittenLocked(last, resumed);
    lock.unlock();
    for (Waiter& w : resumed) w.Complete();
    resumed.clear();
    lock.lock();
  }
}

bool Writer::WriteNow(std::vector<Line>& lines) {
  std::size_t out = 0, err = 0;
  for (const Line& line : lines) (line.stream == Stream::Out ? out : err) += line.text.size();
  // Both streams on pipes: the first write could take the slot the second needs.
  if (out != 0 && err != 0 && (outKind_ == Kind::Pipe || errKind_ == Kind::Pipe)) return false;
  if (!TakesAtOnce(Stream::Out, out) || !TakesAtOnce(Stream::Err, err)) return false;
  std::unique_lock lock(mutex_);
  if (finished_ || busy_ || !queue_.empty() || !putWaiters_.empty()) return false;
  busy_ = true;
  taken_ += lines.size();
  const std::uint64_t last = taken_;
  lock.unlock();

  WriteBatch(lines);

  std::vector<Waiter> resumed;
  lock.lock();
  busy_ = false;
  WrittenLocked(last, resumed);
  const bool wake = writerWaits_ && (!queue_.empty() || stopping_);
  lock.unlock();
  if (wake) work_.notify_one();
  for (Waiter& w : resumed) w.Complete();
  return true;
}

Writer& ProcessWriter() {
  static Writer* writer = [] {
    auto* w = new Writer(STDOUT_FILENO, STDERR_FILENO, kProcessBudget);
    std::atexit([] { ProcessWriter().Finish(); });
    return w;
  }();
  return *writer;
}

}  // namespace platform::console

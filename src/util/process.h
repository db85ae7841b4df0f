// Running an outside program: an argument list (no shell), empty standard
// input, standard output and error captured whole. Every child of the
// program starts here, with the default signal mask and dispositions and
// none of the program's descriptors but the three it is given.
#pragma once

#include <sys/types.h>

#include <optional>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

// Standard input for a child, given from another thread while it runs:
// put() never blocks (the bytes wait here until the child takes them);
// close() ends the input once they are all written; cancel() ends the run,
// killing the child.
class InputFeed {
 public:
  InputFeed();
  ~InputFeed();
  InputFeed(const InputFeed&) = delete;
  InputFeed& operator=(const InputFeed&) = delete;
  void put(std::string_view bytes);
  void close();
  void cancel();

 private:
  friend struct FeedAccess;
  std::mutex m_;
  std::string pending_;
  bool closed_ = false, cancelled_ = false;
  int wake_[2] = {-1, -1};
};

struct ProcessOutput {
  int status = -1;  // exit status; -1 when a signal ended it
  std::string out;  // standard output, bytes as written
  std::string err;  // standard error
  bool timed_out = false;  // killed at the time limit; status and output are what was left
  bool stalled = false;    // killed after `idle_timeout` without output; timed_out is set too
};

struct ProcessOptions {
  // Set in the child's environment; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  // Left out of the child's environment.
  std::vector<std::string> unset;
  // Looks `program` up on the search path, as a shell would.
  bool search_path = false;
  // Above zero: the program and everything it started are killed once it
  // has run this long.
  std::chrono::milliseconds timeout{0};
  // Above zero: killed the same way once neither pipe has had a byte for
  // this long (a program waiting on a peer that never answers).
  std::chrono::milliseconds idle_timeout{0};
  // When set, standard output goes here as it arrives instead of into
  // ProcessOutput::out, so a long output is never held whole.
  std::function<void(std::string_view)> on_out;
  // When set, standard input is a pipe fed from here (else it is empty).
  // The idle limit counts only while the child owes us something: input
  // it has not taken, or output after its input was closed.
  std::shared_ptr<InputFeed> in;
};

// Runs `program` (a path, or a name with search_path) with `args` and waits
// for it, both pipes drained meanwhile. The error is the
// errno of a start that failed (ENOENT when the program does not exist).
std::expected<ProcessOutput, int> run_process(const std::string& program, const std::vector<std::string>& args,
                                              const ProcessOptions& opt = {});

// What a started child's standard streams are.
enum class Stream { null, pipe, inherit };

struct ChildOptions {
  bool search_path = false;
  Stream in = Stream::null, out = Stream::null, err = Stream::null;
  // Leads a process group of its own, which end() and the kills of
  // run_process reach whole.
  bool own_group = false;
  std::vector<std::pair<std::string, std::string>> env;  // as ProcessOptions
  std::vector<std::string> unset;
};

// A started child with our ends of its pipes and a pidfd. Its owner waits
// for it or ends it; one still running when its owner lets it go without
// either is killed and reaped.
class Child {
 public:
  // The error is the errno of a start that failed (ENOENT when the program does not exist).
  static std::expected<Child, int> start(const std::string& program, const std::vector<std::string>& args,
                                         const ChildOptions& opt = {});
  Child() = default;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended; -1 where the kernel has no pidfds.
  int pidfd() const { return pidfd_; }
  // Our ends of its pipes (-1 when not piped); take_*() hands one over.
  int in() const { return fds_[0]; }
  int out() const { return fds_[1]; }
  int err() const { return fds_[2]; }
  int take_in() { return std::exchange(fds_[0], -1); }
  int take_out() { return std::exchange(fds_[1], -1); }
  int take_err() { return std::exchange(fds_[2], -1); }
  void close_in();

  // Its wait status once it has ended, reaping it; none while it runs.
  std::optional<int> try_wait();
  // The same, waiting until `end` at most.
  std::optional<int> wait_until(std::chrono::steady_clock::time_point end);
  // Sends `sig` (to its group when it leads one).
  void signal(int sig);
  // Asks it to end (SIGTERM, and SIGCONT for a stopped one), kills it past
  // `grace`, reaps it: its wait status.
  int end(std::chrono::milliseconds grace);
  // For a child that started a program of the user's (an opener): the
  // program's reaper reads its pipes to their end and reaps it, so it
  // neither blocks on a full pipe nor stays a zombie. It is not killed.
  void let_go() &&;
  // Forgets it as the program ends: neither killed nor reaped.
  void release();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int fds_[3] = {-1, -1, -1};
  bool group_ = false;
  std::optional<int> status_;
};

// Hands a pipe's read end to the program's reaper, which reads it to its
// end and closes it (a pipe a program of the user's inherited).
void drain_and_close(int fd);

}  // namespace util

// A progress line on stderr for long work (put, get, destroy), drawn only
// when stderr is a terminal and only once the work has taken over a second,
// so that quick commands and scripts never see it:
//   put a.bin  [##########....................]  34%  22.0/64.0 MiB  11.0 MiB/s  0:04 left
#ifndef QUORVEL_CLI_PROGRESS_H
#define QUORVEL_CLI_PROGRESS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel::cli {

class Progress {
 public:
  // total: the bytes the work will move, 0 when unknown (the line then shows
  // the bytes and the rate, or the time taken when nothing is counted).
  // label: shown as given, so the caller makes names printable.
  Progress(std::string label, uint64_t total);
  // Stops drawing and clears the line.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Advance(uint64_t bytes) { done_.fetch_add(bytes, std::memory_order_relaxed); }

 private:
  void Run(std::stop_token stop);
  void Draw(double seconds);

  std::string label_;
  uint64_t total_;
  std::atomic<uint64_t> done_{0};
  bool drawn_ = false;
  std::mutex lock_;
  std::condition_variable_any wake_;
  std::jthread drawer_;  // last: started after the fields it reads
};

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_PROGRESS_H

// The memory the jobs in flight hold and the lines not yet printed,
// counted against one budget.  Used under the pool's lock alone.
#ifndef TESVO_BYTE_BUDGET_H_
#define TESVO_BYTE_BUDGET_H_

#include <cstddef>
#include <cstdint>

namespace tesvo {

class ByteBudget {
 public:
  // `budget` bytes in all, of which each of `workers` keeps a read buffer
  // of up to keepLimit() bytes for good, and the large buffers given back
  // and kept at rest have a share of their own.
  ByteBudget(uint64_t budget, int workers);

  size_t keepLimit() const { return keepLimit_; }
  uint64_t spareShare() const { return spareShare_; }
  // What a job on `size` bytes holds from its start: its read buffer when
  // larger than the kept one, and a new content taken to be as large.
  uint64_t bytesFor(uint64_t size) const;

  // Whether `bytes` more fit.  With nothing held at all, anything fits: a
  // job larger than the whole budget is let in once it is the only one.
  bool admits(uint64_t bytes) const {
    return (jobBytes_ == 0 && lineBytes_ == 0) || fits(bytes);
  }
  bool fits(uint64_t bytes) const {
    return jobBytes_ + lineBytes_ + bytes <= limit_;
  }
  // Held by a job in flight, or given back by it.
  void take(uint64_t bytes) { jobBytes_ += bytes; }
  void giveBack(uint64_t bytes) { jobBytes_ -= bytes; }
  // A job done: what it held becomes the lines it waits to print.
  void finish(uint64_t held, uint64_t lines) {
    jobBytes_ -= held;
    lineBytes_ += lines;
  }
  // Lines printed, or added by a step before printing.
  void printed(uint64_t lines) { lineBytes_ -= lines; }
  void linesAdded(uint64_t lines) { lineBytes_ += lines; }
  // Lines wait to be printed: the printer can make room.
  bool linesHeld() const { return lineBytes_ != 0; }

 private:
  size_t keepLimit_ = 0;
  uint64_t spareShare_ = 0;
  uint64_t limit_ = 0;      // for the jobs in flight, without the kept buffers
  uint64_t jobBytes_ = 0;   // reserved by the jobs in flight
  uint64_t lineBytes_ = 0;  // lines done and waiting to be printed
};

}  // namespace tesvo

#endif  // TESVO_BYTE_BUDGET_H_

// The read buffers of the workers: each one's own, and the large ones
// they give back, kept for the next large files.
#ifndef TESVO_SCRATCH_H_
#define TESVO_SCRATCH_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace tesvo {

class Platform;

// The large read buffers that the workers' files gave back, kept up to a
// share of the budget of their own for the next large files: pages once
// touched need no clearing again.  Used by all workers.
class SpareBlocks {
 public:
  explicit SpareBlocks(size_t limit) : limit_(limit) {}
  ~SpareBlocks();
  SpareBlocks(const SpareBlocks&) = delete;
  SpareBlocks& operator=(const SpareBlocks&) = delete;

  // A block kept, of at least `bytes` bytes where one is, else the largest
  // (*capacity tells its size); nullptr when none is kept.  It counts as
  // the store's until it is given back.
  uint8_t* take(size_t bytes, size_t* capacity);
  // Takes back a block from take(), or keeps a new one where the share
  // allows (the smaller ones kept make room); frees what it does not keep.
  void give(uint8_t* block, size_t capacity, bool taken);
  // A block from take() that its taker keeps as its own after all.
  void forget(size_t capacity);
  // Frees every block at rest: for a job that runs alone, which may need
  // all the memory there is.
  void clear();

 private:
  std::mutex mutex_;
  std::vector<std::pair<size_t, uint8_t*>> kept_;  // at rest
  size_t held_ = 0;  // at rest, and out in take()'s hands
  const size_t limit_;
};

// A worker's read buffer, kept from job to job up to a size; a file that
// needs more gets a block of its own (a spare one where there is), given
// back after its job.
class Scratch {
 public:
  Scratch(Platform& system, size_t keepLimit, SpareBlocks* spares = nullptr)
      : system_(system), keepLimit_(keepLimit), spares_(spares) {}
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // The most that buffer() gives from the kept block.
  size_t keepLimit() const { return keepLimit_; }
  // At least `bytes` bytes, not cleared; nullptr when they cannot be had.
  uint8_t* buffer(size_t bytes);
  // Gives back the block of a file too large for the kept one.
  void trim();
  // Gives back every block, the kept one too; only while its worker runs
  // no job (a job that runs alone frees the other workers' buffers).
  void release();

 private:
  uint8_t* allocate(size_t bytes);

  Platform& system_;
  uint8_t* block_ = nullptr;  // kept
  size_t capacity_ = 0;
  uint8_t* large_ = nullptr;  // this job's alone
  size_t largeCapacity_ = 0;
  bool largeTaken_ = false;  // large_ is the spares' block
  size_t keepLimit_;
  SpareBlocks* spares_;
};

}  // namespace tesvo

#endif  // TESVO_SCRATCH_H_

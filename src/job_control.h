// What a job is given while it runs, and the read buffer a worker keeps.
#ifndef TESVO_JOB_CONTROL_H_
#define TESVO_JOB_CONTROL_H_

#include <cstddef>
#include <cstdint>

#include "output_buffer.h"

namespace tesvo {

class Platform;

// The memory a job holds is counted (take() waits, in job order, for
// room), and its reservation of disk room waits for every earlier job's.
class JobControl : public ByteAllowance {
 public:
  // Waits until every earlier job has reserved the room its write needs
  // or will reserve none, unless `roomLeft` (0: not known) holds what all
  // the jobs in flight may take; false when this job must leave its file
  // for now (it then fails with retry set).
  virtual bool awaitReserveTurn(uint64_t roomLeft) = 0;
  // This job has reserved its room (or needs none).
  virtual void passReserveTurn() = 0;
  // Whether a failure for want of something may leave the file for a
  // later try (false once the job runs alone: its failure is then final).
  virtual bool mayRetry() const = 0;
};

// A worker's read buffer, kept from job to job up to a size; a file that
// needs more gets a block of its own, given back after its job.
class Scratch {
 public:
  Scratch(Platform& system, size_t keepLimit) : system_(system), keepLimit_(keepLimit) {}
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // At least `bytes` bytes, not cleared; nullptr when they cannot be had.
  uint8_t* buffer(size_t bytes);
  // Gives back the block of a file too large for the kept one.
  void trim();

 private:
  uint8_t* allocate(size_t bytes);

  Platform& system_;
  uint8_t* block_ = nullptr;  // kept
  size_t capacity_ = 0;
  uint8_t* large_ = nullptr;  // this job's alone
  size_t keepLimit_;
};

}  // namespace tesvo

#endif  // TESVO_JOB_CONTROL_H_

// What a job is given while it runs.
#ifndef TESVO_JOB_CONTROL_H_
#define TESVO_JOB_CONTROL_H_

#include <cstdint>

#include "output_buffer.h"

namespace tesvo {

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

}  // namespace tesvo

#endif  // TESVO_JOB_CONTROL_H_

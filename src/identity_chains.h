// Jobs on one identity run one after another in job order: each waits
// for the one before it on the same identity, and each one done wakes
// only the next.  A job that learns its identity only once it runs claims
// it: the job that holds it already, if any, is then waited for.  Used
// under the lock of whoever orders the jobs (the pool's), which its waits
// let go meanwhile.
#ifndef TESVO_IDENTITY_CHAINS_H_
#define TESVO_IDENTITY_CHAINS_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform.h"

namespace tesvo {

class IdentityChains {
 public:
  // Job `number` on `identity` joins the end of its chain; called in job
  // order.
  void join(const FileIdentity& identity, uint64_t number) {
    links_.push_back(Link{identity, number, nullptr});
  }
  // Whether job `number` is the earliest left on `identity`.
  bool atFront(const FileIdentity& identity, uint64_t number) {
    return front(identity)->number == number;
  }
  // Waits, letting go of `lock`, until no job before `number` on
  // `identity` is left.
  void awaitTurn(std::unique_lock<std::mutex>& lock,
                 const FileIdentity& identity, uint64_t number);
  // Job `number` is done: the next one on its identity may go.
  void leave(const FileIdentity& identity, uint64_t number);

  // Job `number` holds `identity` from now on, unless another job holds
  // it: that job's number, or kNone.
  static constexpr uint64_t kNone = UINT64_MAX;
  uint64_t claim(const FileIdentity& identity, uint64_t number);
  // Job `number` holds what it claimed no more.
  void unclaim(uint64_t number);

 private:
  struct Link {
    FileIdentity identity;
    uint64_t number;
    std::condition_variable* wake;  // while it waits for its turn
  };
  // The earliest job left on `identity`, or nullptr.
  Link* front(const FileIdentity& identity);
  Link* find(uint64_t number);

  // Few entries (never more than the jobs in flight): a short array, with
  // no allocation for each job once it has grown.
  std::vector<Link> links_;
  // The identities claimed, and the job holding each (as few).
  std::vector<std::pair<FileIdentity, uint64_t>> claims_;
};

}  // namespace tesvo

#endif  // TESVO_IDENTITY_CHAINS_H_

/*
 * Orders jobs on one identity by their numbers alone: both lists are unsorted, since a removal
 * moves the last entry into the gap. A joined job waits in awaitTurn until its number is the least
 * on its identity, and leave wakes its successor if that one waits.
 */
#include "identity_chains.h"

namespace tesvo {

IdentityChains::Link* IdentityChains::front(const FileIdentity& identity) {
  Link* first = nullptr;
  for (Link& link : links_) {
    if (link.identity == identity &&
        (first == nullptr || link.number < first->number)) {
      first = &link;
    }
  }
  return first;
}

IdentityChains::Link* IdentityChains::find(uint64_t number) {
  for (Link& link : links_) {
    if (link.number == number) return &link;
  }
  return nullptr;
}

void IdentityChains::awaitTurn(std::unique_lock<std::mutex>& lock,
                               const FileIdentity& identity, uint64_t number) {
  // The job must have joined and not left, or front may give nullptr here.
  if (front(identity)->number == number) return;
  std::condition_variable wake;
  find(number)->wake = &wake;
  wake.wait(lock, [&] { return front(identity)->number == number; });
  // Looked up again, as links_ may have changed during the wait; the pointer must go before the
  // local `wake` does.
  find(number)->wake = nullptr;
}

void IdentityChains::leave(const FileIdentity& identity, uint64_t number) {
  if (Link* own = find(number)) {
    *own = links_.back();
    links_.pop_back();
  }
  Link* next = front(identity);
  if (next != nullptr && next->wake != nullptr) next->wake->notify_one();
}

uint64_t IdentityChains::claim(const FileIdentity& identity, uint64_t number) {
  for (const auto& entry : claims_) {
    if (entry.first == identity) return entry.second;
  }
  claims_.emplace_back(identity, number);
  return kNone;
}

void IdentityChains::unclaim(uint64_t number) {
  for (auto& entry : claims_) {
    if (entry.second != number) continue;
    entry = claims_.back();
    claims_.pop_back();
    return;
  }
}

}  // namespace tesvo

#include "identity_chains.h"

namespace tesvo {

void IdentityChains::join(const FileIdentity& identity, uint64_t number) {
  std::lock_guard<std::mutex> lock(mutex_);
  links_.push_back(Link{identity, number, nullptr});
}

IdentityChains::Link* IdentityChains::front(const FileIdentity& identity) {
  Link* first = nullptr;
  for (Link& link : links_) {
    if (link.identity == identity && (first == nullptr || link.number < first->number)) {
      first = &link;
    }
  }
  return first;
}

void IdentityChains::awaitTurn(const FileIdentity& identity, uint64_t number) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (front(identity)->number == number) return;
  std::condition_variable wake;
  for (Link& link : links_) {
    if (link.number == number) link.wake = &wake;
  }
  wake.wait(lock, [&] { return front(identity)->number == number; });
  for (Link& link : links_) {
    if (link.number == number) link.wake = nullptr;
  }
}

void IdentityChains::leave(const FileIdentity& identity, uint64_t number) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Link& link : links_) {
    if (link.number != number) continue;
    link = links_.back();
    links_.pop_back();
    break;
  }
  Link* next = front(identity);
  if (next != nullptr && next->wake != nullptr) next->wake->notify_one();
}

}  // namespace tesvo

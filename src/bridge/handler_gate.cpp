/*
 * Counts calls in and out under one mutex; Close sets the flag before waiting, so the count can
 * then only fall to zero.
 */
#include "bridge/handler_gate.h"

namespace orvi::bridge {

void HandlerGate::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.wait(lock, [this] { return calls_ == 0; });
}

bool HandlerGate::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++calls_;
  return true;
}

void HandlerGate::leave() {
  std::lock_guard lock(mu_);
  if (--calls_ == 0) idle_.notify_all();
}

}  // namespace orvi::bridge

#pragma once

#include <condition_variable>
#include <mutex>

namespace orvi::bridge {

// Counts the handler calls under way, so that their owner can refuse new
// ones and wait for the rest before what the handlers use goes away.
// Thread-safe.
class HandlerGate {
 public:
  // One call: entered() is false once the gate is closed.
  class Pass {
   public:
    explicit Pass(HandlerGate& gate) : gate_(gate), entered_(gate.enter()) {}
    ~Pass() {
      if (entered_) gate_.leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    bool entered() const { return entered_; }

   private:
    HandlerGate& gate_;
    const bool entered_;
  };

  // Refuses further calls and waits for those under way. Harmless when
  // repeated.
  void Close();

 private:
  bool enter();
  void leave();

  std::mutex mu_;
  std::condition_variable idle_;
  int calls_ = 0;
  bool closed_ = false;
};

}  // namespace orvi::bridge

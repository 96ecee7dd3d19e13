// SPDX-License-Identifier: GPL-3.0-or-later
// The settings every open port had when it was opened, for a handler that puts them back when a
// signal or a console event ends the program. Fixed and lock-free, because such a handler may only
// walk it and call the system's own restore.
#pragma once

#include <atomic>
#include <cstddef>

namespace tarvisp {

template <typename Port, typename Settings, std::size_t kSlots = 64>
class SavedSettings {
 public:
  struct Slot {
    std::atomic<int> state{kFree};
    Port port{};
    Settings settings{};
  };

  // Null when every slot is taken: such a port is restored by its normal close only.
  Slot* Remember(Port port, const Settings& settings) {
    for (Slot& s : slots_) {
      int expected = kFree;
      if (s.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
        s.port = port;
        s.settings = settings;
        s.state.store(kReady, std::memory_order_release);
        return &s;
      }
    }
    return nullptr;
  }

  static void Forget(Slot* s) {
    if (s != nullptr) s->state.store(kFree, std::memory_order_release);
  }

  // Safe in a handler when `restore` is.
  template <typename Restore>
  void RestoreAll(Restore restore) const {
    for (const Slot& s : slots_) {
      if (s.state.load(std::memory_order_acquire) == kReady) restore(s.port, s.settings);
    }
  }

 private:
  enum : int { kFree, kBusy, kReady };
  static_assert(std::atomic<int>::is_always_lock_free);
  Slot slots_[kSlots];
};

}  // namespace tarvisp

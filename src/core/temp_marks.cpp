/*
 * Keeps a fixed table of names that a signal handler can unlink. A TempFileMark claims a free slot
 * by compare-exchange, fills it while the slot reads FILLING and publishes it with a release store
 * of MARKED; its destructor frees the slot. remove_marked_temp_files reads only MARKED slots, so a
 * handler never sees a half-written name.
 */
#include "core/temp_marks.h"

#include <atomic>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace qh::core {
namespace {

// A slot is filled while FILLING and read by a handler only when MARKED.
enum SlotState : int { FREE, FILLING, MARKED };

struct Slot {
  std::atomic<int> state{FREE};
  int dirfd = -1;
  char name[NAME_MAX + 1] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);

Slot g_slots[TempFileMark::MAX_MARKED];

}  // namespace

TempFileMark::TempFileMark(int dirfd, const std::string& name) {
  // The buffer holds NAME_MAX bytes plus the terminating null that the copy below includes; with
  // no fit, slot_ stays -1 and the destructor does nothing.
  if (name.size() > NAME_MAX) return;
  for (int i = 0; i < MAX_MARKED; ++i) {
    int expected = FREE;
    if (!g_slots[i].state.compare_exchange_strong(expected, FILLING)) continue;
    g_slots[i].dirfd = dirfd;
    std::memcpy(g_slots[i].name, name.c_str(), name.size() + 1);
    g_slots[i].state.store(MARKED, std::memory_order_release);
    slot_ = i;
    return;
  }
}

TempFileMark::TempFileMark(TempFileMark&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

TempFileMark::~TempFileMark() {
  if (slot_ >= 0) g_slots[slot_].state.store(FREE, std::memory_order_release);
}

void remove_marked_temp_files() noexcept {
  for (Slot& s : g_slots) {
    if (s.state.load(std::memory_order_acquire) == MARKED) ::unlinkat(s.dirfd, s.name, 0);
  }
}

}  // namespace qh::core

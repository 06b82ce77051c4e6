// libFuzzer target for the terminal input decoder. Any bytes decode without a fault, leave nothing
// held once the longest wait has passed, and give well-formed events. Short inputs also give the same
// events however they are cut into reads: the decoder drops a sequence only once it runs past 64
// bytes, so a cut can change the result only beyond that length. Read with time passing between the
// reads, every deadline that passes settles what it was for.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tui/term/input.h"

namespace {

using namespace qh::tui::term;

constexpr std::size_t kShortInput = 64;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "input decoder: %s\n", what);
  std::abort();
}

void check_event(const Event& e) {
  if (const auto* k = std::get_if<KeyEvent>(&e)) {
    if (k->mods > (modifiers::SHIFT | modifiers::CONTROL | modifiers::ALT)) fault("unknown modifier bits");
    if ((k->code == KeyCode::F) != (k->function != 0) || k->function > 20) fault("function number");
    if (k->code == KeyCode::Char ? (k->ch > 0x10FFFF || (k->ch >= 0xD800 && k->ch <= 0xDFFF)) : k->ch != 0)
      fault("character of a key");
  } else if (const auto* m = std::get_if<MouseEvent>(&e)) {
    if (m->mods > (modifiers::SHIFT | modifiers::CONTROL | modifiers::ALT)) fault("unknown mouse modifier bits");
  }
}

// Feeds `bytes` in reads ending at `cuts` (ascending), all at one instant, then lets the deadline pass.
std::vector<Event> decode(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  InputDecoder d;
  std::vector<Event> out;
  const InputDecoder::Clock::time_point t0{};
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    d.feed(bytes.substr(from, cut - from), t0, out);
    d.expire(t0, out);
    from = cut;
  }
  d.feed(bytes.substr(from), t0, out);
  // Held bytes wait at most the paste's silence; once that has passed, nothing is held.
  if (const auto deadline = d.deadline(); deadline && *deadline > t0 + PASTE_SILENCE) fault("deadline past the wait");
  d.expire(t0 + PASTE_SILENCE, out);
  if (d.deadline()) fault("bytes held past their deadline");
  for (const Event& e : out) check_event(e);
  return out;
}

// Feeds `bytes` in reads ending at `cuts`, each `gaps_ms` after the one before, letting every
// deadline that falls between two reads pass first, as the terminal's poll does.
void decode_timed(std::string_view bytes, const std::vector<std::size_t>& cuts, const std::vector<unsigned>& gaps_ms) {
  InputDecoder d;
  std::vector<Event> out;
  InputDecoder::Clock::time_point now{};
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    if (i > 0) now += std::chrono::milliseconds(gaps_ms[i - 1]);
    for (auto due = d.deadline(); due && *due <= now; due = d.deadline()) {
      d.expire(*due, out);
      // Else the poll would wake for the same deadline again and again.
      if (const auto next = d.deadline(); next && *next <= *due) fault("a deadline passed and settled nothing");
    }
    const std::size_t cut = i < cuts.size() ? cuts[i] : bytes.size();
    d.feed(bytes.substr(from, cut - from), now, out);
    if (const auto due = d.deadline(); due && *due > now + PASTE_SILENCE) fault("timed deadline past the wait");
    from = cut;
  }
  d.expire(now + PASTE_SILENCE, out);
  if (d.deadline()) fault("timed bytes held past their deadline");
  for (const Event& e : out) check_event(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  decode(std::string_view(reinterpret_cast<const char*>(data), size), {});

  FuzzedDataProvider provider(data, size);
  const std::string bytes = provider.ConsumeRandomLengthString(kShortInput);
  std::vector<std::size_t> cuts;
  std::vector<unsigned> gaps_ms;  // up to past the paste's silence, so every wait can pass
  while (provider.remaining_bytes() > 0 && cuts.size() < kShortInput) {
    cuts.push_back(provider.ConsumeIntegralInRange<std::size_t>(0, bytes.size()));
    gaps_ms.push_back(provider.ConsumeIntegralInRange<unsigned>(0, 2500));
  }
  std::sort(cuts.begin(), cuts.end());
  if (decode(bytes, cuts) != decode(bytes, {})) fault("a cut into reads changed the events");
  decode_timed(bytes, cuts, gaps_ms);
  return 0;
}

// Coverage feedback for libFuzzer from g++'s instrumentation. g++ has no -fsanitize=fuzzer: it
// emits a call to __sanitizer_cov_trace_pc at every basic block (which libFuzzer no longer
// accepts, hence the link-time --wrap onto the definition below) and the comparison hooks that
// libFuzzer does take. Edges (previous block, current block) are hashed into one table of 8-bit
// counters, the scheme AFL uses; libFuzzer reads the table like the counters clang would emit.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);

namespace {

constexpr size_t kCounters = size_t{1} << 16;

uint8_t counters[kCounters];
// libFuzzer wants one (pc, flags) pair per counter; the hash slots stand in for program counters.
uintptr_t slots[2 * kCounters];
thread_local uintptr_t previous = 0;

__attribute__((no_sanitize_coverage)) void registerCounters() {
  for (size_t i = 0; i < kCounters; ++i) slots[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(slots, slots + 2 * kCounters);
}

// Before any instrumented constructor runs, so no edge is counted in an unregistered table.
__attribute__((constructor(101), no_sanitize_coverage)) void init() { registerCounters(); }

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address)) void
__wrap___sanitizer_cov_trace_pc() {
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  pc = (pc ^ (pc >> 18)) * 0x9E3779B1u;
  const uintptr_t slot = (pc ^ previous) & (kCounters - 1);
  ++counters[slot];
  previous = (pc >> 1) & (kCounters - 1);
}

// g++ also traces floating-point comparisons, for which libFuzzer has no hook.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

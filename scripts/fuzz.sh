#!/usr/bin/env bash
# Runs the libFuzzer harnesses in fuzz/ for MINUTES minutes each (default 10), FUZZ_JOBS at a time
# (default 4) at nice 10, then prints the executions and coverage of each:
#   scripts/fuzz.sh [MINUTES [HARNESS...]]   (no harness named: every one)
# Builds build-fuzz with clang first (FUZZ_BUILD_JOBS compilers, default 3).
# Corpora grow in build-fuzz/fuzz/corpus/NAME; crashes are written to build-fuzz/fuzz/crashes/NAME.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
minutes=${1:-10}
shift || true
seconds=$((minutes * 60))
jobs=${FUZZ_JOBS:-4}
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz $(generator_for build-fuzz) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFIELDMEND_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "${FUZZ_BUILD_JOBS:-3}"
cd build-fuzz/fuzz
harnesses=(analyze calb scheme pfile settings nifti sidecar fsl_gradients correct calibrate ge cli gzip)
[ $# -gt 0 ] && harnesses=("$@")
status=0
running=0
for h in "${harnesses[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  mkdir -p "corpus/$h" "crashes/$h"
  ASAN_OPTIONS=detect_leaks=1 nice -n 10 ./"fuzz_$h" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="crashes/$h/" "corpus/$h" "seeds/$h" >"fuzz_$h.log" 2>&1 &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
printf '%-14s %12s %8s %8s %s\n' harness executions cov ft result
for h in "${harnesses[@]}"; do
  # A harness stopped by a finding prints no final stats: its last status line stands.
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "fuzz_$h.log" | awk '{print $2}' | tail -1 || true)
  last=$(grep -E '^#[0-9]+.*cov:' "fuzz_$h.log" | tail -1 || true)
  [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$last")
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$last")
  result=ok
  grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "fuzz_$h.log" &&
    result="FAILED (see build-fuzz/fuzz/fuzz_$h.log)"
  printf '%-14s %12s %8s %8s %s\n' "$h" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit $status

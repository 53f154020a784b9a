#!/usr/bin/env bash
# Fails, naming each file and the command that fixes it, when a C++ file differs from .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format-14}
mapfile -t files < <(git ls-files '*.cpp' '*.h')
bad=()
for f in "${files[@]}"; do
  if ! "$format" --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "FAILED: ${#bad[@]} file(s) not formatted as .clang-format says:" >&2
  printf '  %s\n' "${bad[@]}" >&2
  echo "Fix with: $format -i ${bad[*]}" >&2
  exit 1
fi
echo "Formatting: ${#files[@]} C++ files as .clang-format says."

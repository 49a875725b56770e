#!/usr/bin/env bash
# The manual comparison: every ELF file under a directory (default
# /usr/lib/x86_64-linux-gnu) read by xol-dump and by llvm-readobj, file
# header, section headers, program headers and notes compared.  Prints one
# line per file that differs or is not read, then the totals.
#
#   tests/elf/compare-system-files.sh [BUILD_DIR] [DIRECTORY]
set -euo pipefail
build=${1:-build/default}
dir=${2:-/usr/lib/x86_64-linux-gnu}
list=$(mktemp)
trap 'rm -f "$list"' EXIT
find "$dir" -type f -size +0 2>/dev/null | while read -r f; do
  head -c4 "$f" 2>/dev/null | grep -q $'^\x7fELF' && echo "$f"
done > "$list"
cd "$build"
XOL_ELF_COMPARE_LIST="$list" ./tests/test-elf --gtest_filter=ElfRead.ManualComparisonList |
  grep -E '^(files|DIFF|UNREAD)'

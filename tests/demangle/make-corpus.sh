#!/usr/bin/env bash
# Prints the demangling corpus: every distinct _Z symbol of the LLVM
# libraries on this machine (the static archives, and the dynamic symbols
# of libLLVM and libclang-cpp), without symbol versions.
#
#   tests/demangle/make-corpus.sh > corpus.txt
#   python3 tests/demangle/differential.py build/default/xol-demangle corpus.txt
set -euo pipefail
nm=${LLVM_NM:-llvm-nm}
{
  for f in /usr/lib/llvm-14/lib/*.a; do "$nm" --no-sort "$f"; done
  for f in /usr/lib/x86_64-linux-gnu/libLLVM-14.so.1 /usr/lib/x86_64-linux-gnu/libclang-cpp.so.14; do
    [ -e "$f" ] && "$nm" -D --no-sort "$f"
  done
} 2>/dev/null | awk 'NF >= 2 { print $NF }' | sed 's/@.*//' | grep '^_Z' | LC_ALL=C sort -u

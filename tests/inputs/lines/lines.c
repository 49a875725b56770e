/* Line-lookup input in C: statics, always_inline chains, a header of an
   include directory, a loop, a global. */
#include <stdio.h>
#include "lines-helper.h"

int table[16];
static int seed = 7;

static inline __attribute__((always_inline)) int leaf(int x) {
  return x * x + seed;
}

static inline __attribute__((always_inline)) int middle(int x) {
  int y = leaf(x);
  return helper_mix(y, x) + leaf(y);
}

static __attribute__((noinline)) int walk(int n) {
  int s = 0;
  for (int i = 0; i < n; i++) {
    table[i & 15] += middle(i);
    s += table[(i * 7) & 15];
  }
  return s;
}

int main(int argc, char **argv) {
  (void)argv;
  int r = walk(argc + 3);
  printf("%d\n", middle(r));
  return 0;
}

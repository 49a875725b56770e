// Line-lookup input in C++: out-of-class members, a static member, a
// template, namespaces and nested always_inline calls.
#include <stdio.h>

namespace geo {
struct Box {
  int v;
  int get() const;
  static int twice(int x);
  template <typename T> T scale(T t) const { return t * v; }
};
int Box::get() const { return v + 1; }
int Box::twice(int x) { return 2 * x; }
}  // namespace geo

static inline __attribute__((always_inline)) int inner(int x) { return x * 3 + 1; }
static inline __attribute__((always_inline)) int outer(int x) {
  return inner(x) + inner(x + 1);
}
static int counter;

int compute(int n) {
  int s = 0;
  for (int i = 0; i < n; i++) s += outer(i) ^ counter++;
  return s;
}

int main(int argc, char **) {
  geo::Box b{argc};
  printf("%d %d %d %f\n", b.get(), geo::Box::twice(argc), compute(argc), b.scale(1.5));
  return 0;
}

// A lambda handed to a template and inlined into it at -O2: the lambda's
// entry carries its linkage name before the DW_AT_specification that
// names the class member, and its code lies in several pieces.
template <typename F>
static int find_first(const int *v, int n, F pred) {
  for (int i = 0; i < n; i++)
    if (pred(v[i])) return i;
  return -1;
}

int lookup_value(const int *v, int n, int key) {
  return find_first(v, n, [key](int x) { return x == key || x * 3 == key; });
}

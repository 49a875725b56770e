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

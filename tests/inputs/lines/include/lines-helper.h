/* A header of inline code, so that line rows point into a file of an
   include directory. */
static inline __attribute__((always_inline)) int helper_mix(int a, int b) {
  int r = a * 31;
  r ^= b;
  return r + (a > b ? 1 : 2);
}

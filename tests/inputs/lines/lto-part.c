/* The other unit of the -flto program (see lto-main.c). */
static int scale = 5;
int part_step(int x) {
  int y = x * scale;
  return y ^ (x >> 1);
}

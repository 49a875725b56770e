/* With lto-part.c under -flto: part_step is inlined into main across
   units, so main's unit refers to the other unit's entries. */
#include <stdio.h>
int part_step(int x);
int main(int argc, char **argv) {
  (void)argv;
  int s = 0;
  for (int i = 0; i < argc * 4; i++) s += part_step(i);
  printf("%d\n", s);
  return 0;
}

/* A C11 client of the installed interface: includes every public header and
   calls into the shared library. */
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <xol/sundry.h>

int main(void)
{
  char *s = xstrdup("xol");
  int ok = strcmp(s, "xol") == 0;
  free(s);
  if (!ok)
    {
      fprintf(stderr, "xstrdup failed\n");
      return 1;
    }
  return 0;
}

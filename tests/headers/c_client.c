/* A C11 client of the installed interface: calls into the shared library
   through the support utilities' headers. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xol/htab.h>
#include <xol/objalloc.h>
#include <xol/sundry.h>

/* A failed check is only counted, so one run reports every mismatch. */
static int failures;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    failures++;
  }
}

int main(void) {
  char *s = xstrdup("xol");
  check(strcmp(s, "xol") == 0, "xstrdup");
  free(s);

  /* The argument list ends at a null pointer; the cast matters because a bare NULL may be passed
     as an int to a variadic function. */
  char *joined = concat("/usr/", "lib/", "libxol.so", (const char *)NULL);
  check(strcmp(lbasename(joined), "libxol.so") == 0, "concat and lbasename");
  check(filename_hash("A\\B") == filename_hash("a/b"), "filename_hash");

  struct objalloc *o = objalloc_create();
  check(o != NULL, "objalloc_create");
  char *a = (char *)objalloc_quick_alloc(o, 3);
  char *b = (char *)objalloc_quick_alloc(o, 0);
  check(b == a + 8, "objalloc_quick_alloc rounds to 8");
  /* Freeing a block also releases what was allocated after it, so b goes with a. */
  objalloc_free_block(o, a);
  check(o->bytes_left == 4048, "objalloc_free_block");
  objalloc_free(o);

  /* With no delete function the table never frees its entries: joined stays the caller's and must
     outlive the table. */
  htab *t = htab_create(0, htab_hash_string, filename_eq, NULL);
  *htab_find_slot(t, joined, HTAB_ADD) = joined;
  check(htab_find(t, "/usr/lib/libxol.so") == joined, "htab_find");
  check(htab_size(t) == 7 && htab_elements(t) == 1, "htab_size");
  htab_delete(t);
  free(joined);

  check(htab_hash_string("abc") == 0xfffee375u, "htab_hash_string");
  check(iterative_hash("abc", 3, 0) == 0x251e4793u, "iterative_hash");
  check((_sch_istable['a' & 0xff] & SCH_LOWER) && _sch_toupper['q' & 0xff] == 'Q' &&
            _hex_value['f' & 0xff] == 15 && _hex_value[0xe9] == 99,
        "character tables");
  /* Returning the count itself could wrap to a zero exit status at 256 failures. */
  return failures != 0;
}

/* A linker plug-in for the tests of the "plugin" target, built by the
   tests with clang -shared -fPIC.  Compile-time switches pick how "onload"
   behaves:
     FAKE_NO_ONLOAD      no "onload" at all
     FAKE_NO_HOOK        "onload" registers no claim-file hook
     FAKE_ONLOAD_RESULT  what "onload" returns (default 0)
     FAKE_NAME           the name written to the log when "onload" runs
     FAKE_RECYCLE        each claim reuses the record and name storage (for
                         the fuzz target, which holds one file at a time)

   The hook claims a file whose bytes hold a script line
     XOLFAKE status claimed action [name:kind ...] ;
   status is what the hook returns, claimed the flag it sets, and action:
     add    report the symbols
     none   report nothing
     other  report them for another handle
     neg    report a count of -1
     nulls  report a count of 1 without records
     move   report them and leave the file position moved
     msg    print "%s and %d" through the message callback, then report
   When the environment names a log (XOL_FAKE_LOG), each "onload" appends
   "onload NAME" and each claim "claim NAME FD-IS-OPEN OFFSET SIZE POS",
   POS being the file position the hook found. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef FAKE_ONLOAD_RESULT
#define FAKE_ONLOAD_RESULT 0
#endif
#ifndef FAKE_NAME
#define FAKE_NAME "fake"
#endif

struct input_file {
  const char *name;
  int fd;
  int64_t offset;
  int64_t filesize;
  void *handle;
};

struct symbol {
  const char *name;
  const char *version;
  int def;
  int visibility;
  uint64_t size;
  const char *comdat_key;
  int resolution;
};

struct tv {
  int tag;
  union {
    intptr_t value;
    void *pointer;
  } u;
};

typedef int (*claim_hook)(const struct input_file *, int *);
static int (*message)(int, const char *, ...);
static int (*register_claim_file)(claim_hook);
static int (*add_symbols)(void *, int, const struct symbol *);

/* Kept for the life of the process, as the interface asks. */
static struct symbol records[4096];
static char names[65536];
static int used_records, used_names;

static void log_line(const char *text) {
  const char *path = getenv("XOL_FAKE_LOG");
  if (path == NULL) return;
  FILE *f = fopen(path, "a");
  if (f == NULL) return;
  fputs(text, f);
  fputc('\n', f);
  fclose(f);
}

static int claim(const struct input_file *file, int *claimed) {
  char line[256];
  off_t pos = lseek(file->fd, 0, SEEK_CUR);
  snprintf(line, sizeof line, "claim %s %d %lld %lld %lld", file->name ? file->name : "(null)",
           fcntl(file->fd, F_GETFD) != -1, (long long)file->offset, (long long)file->filesize,
           (long long)pos);
  log_line(line);
#ifdef FAKE_RECYCLE
  used_records = used_names = 0;
#endif
  if (file->filesize <= 0 || file->filesize > (1 << 20)) return 0;
  char *bytes = malloc((size_t)file->filesize + 1);
  if (bytes == NULL) return 0;
  ssize_t got = pread(file->fd, bytes, (size_t)file->filesize, file->offset);
  if (got < 0) got = 0;
  bytes[got] = 0;
  const char *script = NULL;
  for (ssize_t i = 0; i + 8 <= got && script == NULL; i++)
    if (memcmp(bytes + i, "XOLFAKE ", 8) == 0) script = bytes + i + 8;
  int status = 0;
  if (script != NULL) {
    int flag = 0, n = 0;
    char action[16] = "";
    if (sscanf(script, "%d %d %15s%n", &status, &flag, action, &n) == 3) {
      const char *p = script + n;
      int first = used_records, count = 0;
      char name[128];
      int kind, m;
      while (sscanf(p, " %127[^: ;]:%d%n", name, &kind, &m) == 2 && used_records < 4096) {
        size_t len = strlen(name) + 1;
        /* The last byte stays 0, so every name ends inside the store. */
        if (used_names + len >= sizeof names) break;
        memcpy(names + used_names, name, len);
        memset(&records[used_records], 0, sizeof records[0]);
        records[used_records].name = names + used_names;
        records[used_records].def = kind;
        used_names += (int)len;
        used_records++;
        count++;
        p += m;
      }
      if (strcmp(action, "msg") == 0) message(2, "%s and %d", "hello", 42);
      if (strcmp(action, "other") == 0)
        add_symbols(&records[0], count, &records[first]);
      else if (strcmp(action, "neg") == 0)
        add_symbols(file->handle, -1, &records[first]);
      else if (strcmp(action, "nulls") == 0)
        add_symbols(file->handle, 1, NULL);
      else if (strcmp(action, "none") != 0)
        add_symbols(file->handle, count, &records[first]);
      if (strcmp(action, "move") == 0) lseek(file->fd, 3, SEEK_SET);
      *claimed = flag;
    }
  }
  free(bytes);
  return status;
}

#ifndef FAKE_NO_ONLOAD
int onload(struct tv *vector) {
  log_line("onload " FAKE_NAME);
  for (struct tv *t = vector; t->tag != 0; t++) {
    if (t->tag == 11) message = (int (*)(int, const char *, ...))t->u.pointer;
    if (t->tag == 5) register_claim_file = (int (*)(claim_hook))t->u.pointer;
    if (t->tag == 8) add_symbols = (int (*)(void *, int, const struct symbol *))t->u.pointer;
  }
#ifndef FAKE_NO_HOOK
  register_claim_file(claim);
#endif
  return FAKE_ONLOAD_RESULT;
}
#endif

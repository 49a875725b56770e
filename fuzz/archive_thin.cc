// Fuzz target for thin and nested thin archives and the open-file cache.
// A thin archive names files of the host, so the input is written into a
// private directory made once (mode 0700) as "fuzz.a" and as "a.o"; beside
// it lie "b.o" (a bare ELF object header) and "n.a" (a thin archive naming
// "b.o").  "fuzz.a" is then opened by name and walked: each member opened,
// its status taken and, for the first few, recognised as an object and
// read; the symbol map's members fetched by index.  Inputs whose bytes
// could name a file outside the directory (a '/' followed by a name
// character, as in "../x" or "/dev/...") are skipped: only plain names in
// the directory are ever opened.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <xol/xol.h>

#include "fuzz/walk.h"

namespace {

std::string directory;

void write_file(const std::string &name, const void *data, size_t size) {
  std::string path = directory + "/" + name;
  FILE *fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, fp) != size) std::abort();
  std::fclose(fp);
}

void remove_directory() {
  for (const char *name : {"fuzz.a", "a.o", "b.o", "n.a"})
    std::remove((directory + "/" + name).c_str());
  rmdir(directory.c_str());
}

// The directory goes under $TMPDIR, else in memory (/dev/shm) when the
// host has it, else under /tmp: every input is written there twice, and a
// disk makes that the cost of the run.
void make_directory() {
  const char *tmp = std::getenv("TMPDIR");
  struct stat st;
  std::string base =
      tmp != nullptr && tmp[0] == '/' ? tmp
      : stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0
          ? "/dev/shm"
          : "/tmp";
  std::string templ = base + "/xol-thin-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  directory = templ;
  std::atexit(remove_directory);
  // An ELF64 little-endian x86-64 relocatable header without sections.
  unsigned char elf[64] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  elf[16] = 1;   // ET_REL
  elf[18] = 62;  // EM_X86_64
  elf[20] = 1;   // EV_CURRENT
  elf[52] = 64;  // e_ehsize
  elf[58] = 64;  // e_shentsize
  write_file("b.o", elf, sizeof elf);
  char nested[8 + 60 + 1];
  std::snprintf(nested, sizeof nested, "!<thin>\n%-16s%-12s%-6s%-6s%-8s%-10zu`\n", "b.o/", "0", "0",
                "0", "644", sizeof elf);
  write_file("n.a", nested, 8 + 60);
}

bool names_only_plain_files(const uint8_t *data, size_t size) {
  for (size_t i = 0; i + 1 < size; i++)
    if (data[i] == '/') {
      unsigned char c = data[i + 1];
      if (c == '.' || c == '_' || c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return false;
    }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (make_directory(), xol_fuzz::silence_errors(), true);
  (void)ready;
  if (!names_only_plain_files(data, size)) return 0;
  write_file("fuzz.a", data, size);
  write_file("a.o", data, size);
  std::string path = directory + "/fuzz.a";
  xol *abfd = xol_openr(path.c_str(), nullptr);
  if (abfd == nullptr) return 0;
  if (xol_check_format(abfd, xol_format_archive)) {
    xol *prev = nullptr;
    for (int i = 0; i < 64; ++i) {
      xol *m = xol_openr_next_archived_file(abfd, prev);
      if (m == nullptr) break;
      struct stat st;
      (void)xol_stat_arch_elt(m, &st);
      if (i < 8) {
        if (xol_check_format(m, xol_format_object))
          xol_fuzz::read_object(m, size);
        else if (xol_check_format(m, xol_format_archive))
          xol_fuzz::walk_members(m, 8, size, 1);
      }
      prev = m;
    }
    xol_archive_symbol *e = nullptr;
    int visited = 0;
    for (uint64_t i = xol_get_next_mapent(abfd, UINT64_MAX, &e); i != UINT64_MAX && visited < 256;
         i = xol_get_next_mapent(abfd, i, &e), ++visited)
      (void)_xol_generic_get_elt_at_index(abfd, i);
  }
  xol_close(abfd);
  return 0;
}

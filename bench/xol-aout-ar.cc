// xol-aout-ar OUT MEMBER...: writes the a.out objects MEMBER... as the
// BSD archive OUT, with a symbol map, through the library (llvm-ar
// writes no map for members it cannot read).  A benchmark helper.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include <xol/xol.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: xol-aout-ar OUT MEMBER...\n");
    return 2;
  }
  xol_init();
  std::vector<xol *> members;
  for (int i = 2; i < argc; i++) {
    xol *m = xol_openr(argv[i], "a.out-i386-linux");
    if (m == nullptr || !xol_check_format(m, xol_format_object)) {
      std::fprintf(stderr, "xol-aout-ar: %s: %s\n", argv[i], xol_errmsg(xol_get_error()));
      return 1;
    }
    if (!members.empty()) members.back()->next_member = m;
    members.push_back(m);
  }
  unlink(argv[1]);
  xol *arch = xol_openw(argv[1], "a.out-i386-linux");
  bool ok = arch != nullptr && xol_set_format(arch, xol_format_archive);
  if (ok) {
    arch->has_symbol_map = 1;
    ok = xol_set_archive_head(arch, members[0]) && xol_close(arch);
  }
  if (!ok) std::fprintf(stderr, "xol-aout-ar: %s: %s\n", argv[1], xol_errmsg(xol_get_error()));
  for (xol *m : members) xol_close(m);
  return ok ? 0 : 1;
}

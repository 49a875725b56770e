// xol-lines: source lines of addresses, through the library's line lookup.
//
//   xol-lines [--inlines] [--section NAME] FILE [ADDRESS...]
//
// Addresses (hexadecimal, with or without 0x) come from the command line
// or, when there are none, one per line from standard input.  For each the
// tool prints the function name and "file:line" ("??" where unknown), with
// --inlines then the calling function and call site of each level of
// inlining, and an empty line.  Without --section an address is looked up
// in the allocated section that holds it; with --section it is an offset
// into that section (for relocatable objects, whose sections all start at
// 0).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <xol/xol.h>

namespace {

struct Options {
  bool inlines = false;
  const char *section = nullptr;
};

xol_section *section_of(xol *abfd, uint64_t address, uint64_t *offset) {
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    if ((s->flags & SECF_ALLOC) == 0) continue;
    if (s->vma <= address && address - s->vma < s->size) {
      *offset = address - s->vma;
      return s;
    }
  }
  return nullptr;
}

void print_frame(const char *function, const char *file, unsigned line) {
  std::printf("%s\n", function != nullptr ? function : "??");
  if (file != nullptr)
    std::printf("%s:%u\n", file, line);
  else
    std::printf("??:%u\n", line);
}

void lookup(xol *abfd, xol_symbol **symbols, const Options &opt, uint64_t address) {
  uint64_t offset = address;
  xol_section *s = opt.section != nullptr ? xol_get_section_by_name(abfd, opt.section)
                                          : section_of(abfd, address, &offset);
  const char *file = nullptr, *function = nullptr;
  unsigned line = 0;
  if (s == nullptr || !xol_find_nearest_line(abfd, s, symbols, offset, &file, &function, &line)) {
    print_frame(nullptr, nullptr, 0);
    std::printf("\n");
    return;
  }
  print_frame(function, file, line);
  if (opt.inlines)
    while (xol_find_inliner_info(abfd, &file, &function, &line)) print_frame(function, file, line);
  std::printf("\n");
}

bool parse_address(const char *text, uint64_t *out) {
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == 0) return false;
  char *end;
  *out = std::strtoull(text, &end, 16);
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  return *end == 0;
}

int usage() {
  std::fprintf(stderr, "usage: xol-lines [--inlines] [--section NAME] FILE [ADDRESS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  const char *file = nullptr;
  std::vector<const char *> addresses;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--inlines") == 0 || std::strcmp(argv[i], "-i") == 0)
      opt.inlines = true;
    else if (std::strcmp(argv[i], "--section") == 0 && i + 1 < argc)
      opt.section = argv[++i];
    else if (argv[i][0] == '-' && argv[i][1] != 0)
      return usage();
    else if (file == nullptr)
      file = argv[i];
    else
      addresses.push_back(argv[i]);
  }
  if (file == nullptr) return usage();
  xol_set_error_program_name("xol-lines");
  xol *abfd = xol_openr(file, nullptr);
  if (abfd == nullptr || !xol_check_format(abfd, xol_format_object)) {
    xol_perror(file);
    if (abfd != nullptr) xol_close(abfd);
    return 1;
  }
  if (opt.section != nullptr && xol_get_section_by_name(abfd, opt.section) == nullptr) {
    std::fprintf(stderr, "xol-lines: %s: no section %s\n", file, opt.section);
    xol_close(abfd);
    return 1;
  }
  xol_symbol **symbols = nullptr;
  int64_t bound = xol_get_symtab_upper_bound(abfd);
  if (bound > 0) {
    symbols = static_cast<xol_symbol **>(std::malloc(static_cast<size_t>(bound)));
    if (symbols != nullptr && xol_canonicalize_symtab(abfd, symbols) < 0) {
      std::free(symbols);
      symbols = nullptr;
    }
  }
  int status = 0;
  uint64_t address;
  if (!addresses.empty()) {
    for (const char *a : addresses) {
      if (!parse_address(a, &address)) {
        std::fprintf(stderr, "xol-lines: bad address %s\n", a);
        status = 1;
        continue;
      }
      lookup(abfd, symbols, opt, address);
    }
  } else {
    char buf[256];
    while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
      if (!parse_address(buf, &address)) continue;
      lookup(abfd, symbols, opt, address);
    }
  }
  // The line answers live in the descriptor: close it after the last one.
  xol_close(abfd);
  std::free(symbols);
  return status;
}

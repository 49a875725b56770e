// xol-nm: lists the symbols of object files, shared objects and the
// members of archives as "llvm-nm --no-sort" does, for timing the
// library's symbol reading beside llvm-nm (bench/run).
//
//   xol-nm [-D] [--plugin PATH] FILE...
//
// -D lists the dynamic symbols, with their versions.  --plugin names the
// linker plug-in that reads bitcode objects (the "plugin" target); the
// program's name is passed as well, for the search of its plug-in
// directory.  With more than one
// file, or for an archive, each object's list follows a line
// "\nNAME:" (the member's name for archive members).  Section and file
// symbols are left out, as llvm-nm leaves them out without -a.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <xol/xol.h>

#include "tools/xol-dump-symbols.h"

namespace {

bool dynamic = false;
bool failed = false;
std::vector<xol_symbol *> symbols;
std::string out;

void flush_out() {
  std::fwrite(out.data(), 1, out.size(), stdout);
  out.clear();
}

void list_object(xol *abfd, const char *header) {
  if (header != nullptr) {
    out += '\n';
    out += header;
    out += ":\n";
  }
  if (!xol_dump::read_symbols(abfd, dynamic, &symbols)) {
    if (!dynamic || xol_get_error() != xol_error_invalid_operation) failed = true;
    return;
  }
  unsigned digits = xol_dump::address_digits(abfd);
  char buf[24];
  for (xol_symbol *sym : symbols) {
    if ((sym->flags & (SYMF_SECTION_SYM | SYMF_FILE)) != 0) continue;
    xol_symbol_summary info;
    xol_get_symbol_info(abfd, sym, &info);
    // "%0*llx %c " or blanks for an undefined symbol, without printf.
    if (xol_is_undefined_symclass(info.symbol_class)) {
      std::memset(buf, ' ', digits);
    } else {
      uint64_t v = info.value;
      for (unsigned i = digits; i-- > 0; v >>= 4) buf[i] = "0123456789abcdef"[v & 0xf];
    }
    buf[digits] = ' ';
    buf[digits + 1] = info.symbol_class;
    buf[digits + 2] = ' ';
    out.append(buf, digits + 3);
    out += sym->name;
    if (dynamic) out += xol_dump::version_suffix(abfd, sym);
    out += '\n';
  }
  if (out.size() > (1u << 16)) flush_out();
}

void list_file(const char *name, bool headers) {
  xol *abfd = xol_openr(name, nullptr);
  if (abfd == nullptr) {
    std::fprintf(stderr, "xol-nm: %s: %s\n", name, xol_errmsg(xol_get_error()));
    failed = true;
    return;
  }
  if (xol_check_format(abfd, xol_format_archive)) {
    for (xol *member = xol_openr_next_archived_file(abfd, nullptr); member != nullptr;) {
      if (xol_check_format(member, xol_format_object)) list_object(member, member->filename);
      xol *next = xol_openr_next_archived_file(abfd, member);
      member = next;
    }
  } else if (xol_check_format(abfd, xol_format_object)) {
    list_object(abfd, headers ? name : nullptr);
  } else {
    std::fprintf(stderr, "xol-nm: %s: %s\n", name, xol_errmsg(xol_get_error()));
    failed = true;
  }
  flush_out();
  xol_close(abfd);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<const char *> files;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-D") == 0)
      dynamic = true;
    else if (std::strcmp(argv[i], "--no-sort") == 0)
      continue;
    else if (std::strcmp(argv[i], "--plugin") == 0 && i + 1 < argc)
      xol_plugin_set_plugin(argv[++i]);
    else
      files.push_back(argv[i]);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: xol-nm [-D] [--plugin PATH] FILE...\n");
    return 2;
  }
  xol_init();
  xol_set_error_program_name("xol-nm");
  xol_plugin_set_program_name(argv[0]);
  for (const char *f : files) list_file(f, files.size() > 1);
  return failed ? 1 : 0;
}

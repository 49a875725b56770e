/*
 * Builds the target vectors, the toy object format and the comparison tools that archive tests
 * use. A tobj string written to a file is recognised by tobj_object_p, and its symbols then reach
 * the library through tobj_upper and tobj_canon. Each target function hands out one vector derived
 * from the x86-64 ELF one; open_archive puts it on a descriptor before the format check. walk and
 * map_of then flatten the library's view into plain values, in the same shape as what
 * llvm_ar_names and llvm_armap parse from the LLVM tools.
 */
#include "helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/testutil.h"
#include "core/archive-internal.h"

namespace archive_test {
namespace {

// ---- TOBJ: a text object format for map tests ----

struct TobjSym {
  char kind;
  std::string name;
};

struct TobjData {
  std::vector<TobjSym> *syms;
};

// Reads from the current file position and sets wrong_format on a mismatch.
const xol_target *tobj_object_p(xol *abfd) {
  char magic[5];
  if (xol_bread(magic, 5, abfd) != 5 || memcmp(magic, "TOBJ\n", 5) != 0) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  std::string text;
  char buf[256];
  int64_t n;
  while ((n = xol_bread(buf, sizeof buf, abfd)) > 0) text.append(buf, static_cast<size_t>(n));
  auto *syms = new std::vector<TobjSym>;
  std::istringstream in(text);
  std::string line;
  // A usable line has a kind, a separator and at least one name character: "G foo" gives kind G
  // and name "foo". Shorter lines are dropped, and the separator itself is not checked.
  while (std::getline(in, line))
    if (line.size() > 2) syms->push_back({line[0], line.substr(2)});
  // The symbol list lives in the descriptor's memory as a pointer; the
  // vector itself is freed by free_cached_info / close.
  auto *d = static_cast<TobjData *>(xol_zalloc(abfd, sizeof(TobjData)));
  d->syms = syms;
  abfd->format_data = d;
  abfd->flags |= FILEF_HAS_SYMBOLS;
  return abfd->target;
}

std::vector<TobjSym> *tobj_syms(xol *abfd) {
  auto *d = static_cast<TobjData *>(abfd->format_data);
  return d != nullptr ? d->syms : nullptr;
}

// An archive's format_data has another type, hence the format check before the cast. Clearing the
// pointer lets free_cached_info be followed by close, since the second delete then gets null.
void drop_syms(xol *abfd) {
  if (abfd->format == xol_format_object && abfd->format_data != nullptr) {
    delete tobj_syms(abfd);
    static_cast<TobjData *>(abfd->format_data)->syms = nullptr;
  }
}

bool tobj_free(xol *abfd) {
  drop_syms(abfd);
  return _xol_free_cached_info(abfd);
}

// The list goes first, while format_data can still be read.
bool tobj_close(xol *abfd) {
  drop_syms(abfd);
  return _xol_archive_close_and_cleanup(abfd);
}

// The bound is in bytes and counts the closing null: two symbols need three pointers. Without a
// list it is -1.
int64_t tobj_upper(xol *abfd) {
  auto *s = tobj_syms(abfd);
  return s ? static_cast<int64_t>((s->size() + 1) * sizeof(xol_symbol *)) : -1;
}

// The names point into the strings of the vector, so the symbols must not be used after drop_syms
// has run.
int64_t tobj_canon(xol *abfd, xol_symbol **out) {
  auto *s = tobj_syms(abfd);
  if (s == nullptr) return -1;
  auto *recs = static_cast<xol_symbol *>(xol_zalloc(abfd, (s->size() + 1) * sizeof(xol_symbol)));
  for (size_t i = 0; i < s->size(); ++i) {
    xol_symbol *sym = &recs[i];
    sym->owner = abfd;
    sym->name = (*s)[i].name.c_str();
    switch ((*s)[i].kind) {
      case 'G':
        sym->flags = SYMF_GLOBAL;
        sym->section = xol_abs_section_ptr;
        break;
      case 'W':
        sym->flags = SYMF_WEAK;
        sym->section = xol_abs_section_ptr;
        break;
      case 'L':
        sym->flags = SYMF_LOCAL;
        sym->section = xol_abs_section_ptr;
        break;
      // Undefined and common symbols carry no flags; the section alone tells them apart.
      case 'U':
        sym->flags = 0;
        sym->section = xol_und_section_ptr;
        break;
      case 'C':
        sym->flags = 0;
        sym->section = xol_com_section_ptr;
        break;
    }
    out[i] = sym;
  }
  out[s->size()] = nullptr;
  return static_cast<int64_t>(s->size());
}

// A vector of BASE's constants with the generic archive slots of the
// flavour and the TOBJ object reader.
xol_target with_archive_slots(const xol_target &base, bool bsd) {
  // Works on a copy, leaving BASE as it was. The TOBJ readers are assigned after the generic slots
  // so that they win where both set the same one.
  xol_target t = base;
  xol_ar::set_generic_archive_slots(t, bsd);
  t.check_format[xol_format_object] = tobj_object_p;
  t.close_and_cleanup = tobj_close;
  t.free_cached_info = tobj_free;
  t.get_symtab_upper_bound = tobj_upper;
  t.canonicalize_symtab = tobj_canon;
  return t;
}

xol_target make_sysv() { return with_archive_slots(xol_elf64_x86_64_vec, false); }

xol_target make_bsd() {
  xol_target t = with_archive_slots(xol_elf64_x86_64_vec, true);
  t.ar_pad_char = ' ';
  return t;
}

xol_target make_sym64() {
  xol_target t = with_archive_slots(xol_elf64_x86_64_vec, false);
  t.slurp_armap = xol_elf64_archive_slurp_armap;
  t.write_armap = xol_elf64_archive_write_armap;
  return t;
}

xol_target make_bsd44() {
  xol_target t = make_bsd();
  t.construct_extended_name_table = _xol_archive_bsd44_construct_extended_name_table;
  t.write_ar_hdr = _xol_bsd44_write_ar_hdr;
  return t;
}

}  // namespace

// Built on the first call and kept until exit, so a descriptor can hold the pointer.
const xol_target *sysv_target() {
  static const xol_target t = make_sysv();
  return &t;
}
const xol_target *bsd_target() {
  static const xol_target t = make_bsd();
  return &t;
}
const xol_target *sym64_target() {
  static const xol_target t = make_sym64();
  return &t;
}
const xol_target *bsd44_target() {
  static const xol_target t = make_bsd44();
  return &t;
}

std::string tobj(const std::vector<std::pair<char, std::string>> &symbols) {
  std::string s = "TOBJ\n";
  for (auto &[k, n] : symbols) s += std::string(1, k) + " " + n + "\n";
  return s;
}

xol *open_with(const std::string &path, const xol_target *target) {
  xol *abfd = xol_openr(path.c_str(), nullptr);
  if (abfd == nullptr) return nullptr;
  abfd->target = target;
  abfd->target_defaulted = 0;
  return abfd;
}

xol *open_archive(const std::string &path, const xol_target *target) {
  xol *abfd = open_with(path, target);
  if (abfd == nullptr) return nullptr;
  if (!xol_check_format(abfd, xol_format_archive)) {
    xol_close(abfd);
    return nullptr;
  }
  return abfd;
}

// A failed seek gives an empty string, just as an empty member does; a read error ends the data
// early.
std::string member_bytes(xol *member) {
  std::string out;
  if (xol_seek(member, 0, SEEK_SET) != 0) return out;
  char buf[4096];
  int64_t n;
  while ((n = xol_bread(buf, sizeof buf, member)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::vector<Member> walk(xol *archive, xol_error *error) {
  std::vector<Member> out;
  xol *prev = nullptr;
  // Keeps an error left by an earlier call from being reported as the end of this walk.
  xol_set_error(xol_error_no_error);
  for (;;) {
    xol *m = xol_openr_next_archived_file(archive, prev);
    if (m == nullptr) break;
    auto *md = static_cast<xol_member_data *>(m->member_data);
    // entry_offset is where the data starts, after the 60-byte header and any name stored behind
    // it. With a 12-byte name and data at 80, the header is at 80 - 60 - 12 = 8.
    int64_t off = static_cast<int64_t>(m->entry_offset) - 60 - static_cast<int64_t>(md->extra_size);
    out.push_back({md->name, member_bytes(m), off});
    prev = m;
    // Bounds the walk should damaged headers lead back to an earlier member.
    if (out.size() > 100000) break;
  }
  if (error) *error = xol_get_error();
  return out;
}

std::vector<std::pair<std::string, std::string>> map_of(xol *archive) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!archive->has_symbol_map) return out;
  xol_archive_symbol *e = nullptr;
  // UINT64_MAX both asks for the first entry and marks the end.
  for (uint64_t i = xol_get_next_mapent(archive, UINT64_MAX, &e); i != UINT64_MAX;
       i = xol_get_next_mapent(archive, i, &e)) {
    xol *m = _xol_get_elt_at_filepos(archive, e->member_offset);
    // An offset that opens no member shows up as a mismatch in the comparison.
    std::string member = m ? static_cast<xol_member_data *>(m->member_data)->name : "<bad>";
    out.emplace_back(e->name, member);
  }
  return out;
}

namespace {

// Level 0 means not recognised, 1 recognised, 2 symbols read as well. The result is cached, so the
// compiler runs once.
int probe_elf() {
  static int level = -1;
  if (level >= 0) return level;
  level = 0;
  std::string obj = xol_test::compile("int probe_symbol(void){return 0;}", tmp("probe/probe.o"));
  xol *abfd = xol_openr(obj.c_str(), nullptr);
  if (abfd == nullptr) return level;
  if (xol_check_format(abfd, xol_format_object)) {
    level = 1;
    int64_t bound = xol_get_symtab_upper_bound(abfd);
    if (bound > 0) {
      std::vector<xol_symbol *> syms(static_cast<size_t>(bound) / sizeof(xol_symbol *) + 1);
      // A negative count on failure skips the loop and leaves level at 1.
      int64_t n = xol_canonicalize_symtab(abfd, syms.data());
      for (int64_t i = 0; i < n; ++i)
        if (syms[i] != nullptr && syms[i]->name != nullptr &&
            strcmp(syms[i]->name, "probe_symbol") == 0)
          level = 2;
    }
  }
  xol_set_error(xol_error_no_error);
  xol_close(abfd);
  return level;
}

}  // namespace

bool elf_objects_readable() { return probe_elf() >= 1; }
bool elf_symbols_readable() { return probe_elf() >= 2; }

std::string tmp(const std::string &name) {
  std::string path = xol_test::temp_path(name);
  size_t slash = path.rfind('/');
  std::string dir = path.substr(0, slash);
  xol_test::run("mkdir -p " + q(dir));
  return path;
}

std::string q(const std::string &s) {
  std::string r = "'";
  for (char c : s) {
    // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

std::vector<std::string> llvm_ar_names(const std::string &path) {
  std::string out = xol_test::run_output("llvm-ar t " + q(path));
  std::vector<std::string> names;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) names.push_back(line);
  return names;
}

std::vector<std::pair<std::string, std::string>> llvm_armap(const std::string &path) {
  // Only the map: the listing stops at the first empty line.
  std::string out =
      xol_test::run_output("llvm-nm --print-armap " + q(path) + " 2>/dev/null | sed '/^$/q'");
  std::vector<std::pair<std::string, std::string>> map;
  std::istringstream in(out);
  std::string line;
  bool in_map = false;
  while (std::getline(in, line)) {
    if (line == "Archive map") {
      in_map = true;
      continue;
    }
    if (!in_map) continue;
    if (line.empty()) break;
    // Splits at the last " in ", so a symbol name containing it stays whole: "foo in a.o" gives
    // "foo" and "a.o".
    size_t at = line.rfind(" in ");
    if (at == std::string::npos) continue;
    map.emplace_back(line.substr(0, at), line.substr(at + 4));
  }
  return map;
}

}  // namespace archive_test

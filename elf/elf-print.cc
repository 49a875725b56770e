// ELF private data printing: the program headers, the dynamic section and
// the version tables of a file as object dumpers show them, and the ELF
// form of one symbol line (section, size or common alignment, version,
// visibility, name).
#include "core/messages.h"
#include "elf/elf-output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace xol_elf {
namespace {

// One row of the tag table. The string flag decides how print_dynamic shows d_val: true means an
// offset into the linked string table, printed as text; false means a plain number, printed in
// hex.
struct DynTag {
  uint64_t tag;
  const char *name;
  bool string;
};

// Row order does not matter, since find_tag scans from the top, but a tag should appear once
// because the first match wins. Tag 0 has no row: the walk in print_dynamic stops there before the
// lookup.
constexpr DynTag kDynTags[] = {
    {1, "NEEDED", true},
    {2, "PLTRELSZ", false},
    {3, "PLTGOT", false},
    {4, "HASH", false},
    {5, "STRTAB", false},
    {6, "SYMTAB", false},
    {7, "RELA", false},
    {8, "RELASZ", false},
    {9, "RELAENT", false},
    {10, "STRSZ", false},
    {11, "SYMENT", false},
    {12, "INIT", false},
    {13, "FINI", false},
    {14, "SONAME", true},
    {15, "RPATH", true},
    {16, "SYMBOLIC", false},
    {17, "REL", false},
    {18, "RELSZ", false},
    {19, "RELENT", false},
    {20, "PLTREL", false},
    {21, "DEBUG", false},
    {22, "TEXTREL", false},
    {23, "JMPREL", false},
    {24, "BIND_NOW", false},
    {25, "INIT_ARRAY", false},
    {26, "FINI_ARRAY", false},
    {27, "INIT_ARRAYSZ", false},
    {28, "FINI_ARRAYSZ", false},
    {29, "RUNPATH", true},
    {30, "FLAGS", false},
    {32, "PREINIT_ARRAY", false},
    {33, "PREINIT_ARRAYSZ", false},
    {0x6ffffdf8, "CHECKSUM", false},
    {0x6ffffdf9, "PLTPADSZ", false},
    {0x6ffffdfa, "MOVEENT", false},
    {0x6ffffdfb, "MOVESZ", false},
    {0x6ffffdfc, "FEATURE", false},
    {0x6ffffdfd, "POSFLAG_1", false},
    {0x6ffffdfe, "SYMINSZ", false},
    {0x6ffffdff, "SYMINENT", false},
    {0x6ffffef5, "GNU_HASH", false},
    {0x6ffffefa, "CONFIG", true},
    {0x6ffffefb, "DEPAUDIT", true},
    {0x6ffffefc, "AUDIT", true},
    {0x6ffffefd, "PLTPAD", false},
    {0x6ffffefe, "MOVETAB", false},
    {0x6ffffeff, "SYMINFO", false},
    {0x6ffffff0, "VERSYM", false},
    {0x6ffffff9, "RELACOUNT", false},
    {0x6ffffffa, "RELCOUNT", false},
    {0x6ffffffb, "FLAGS_1", false},
    {0x6ffffffc, "VERDEF", false},
    {0x6ffffffd, "VERDEFNUM", false},
    {0x6ffffffe, "VERNEED", false},
    {0x6fffffff, "VERNEEDNUM", false},
    {0x7ffffffd, "AUXILIARY", true},
    {0x7ffffffe, "USED", false},
    {0x7fffffff, "FILTER", true},
};

// Null for a tag without a row, such as 31, which makes print_dynamic ask the back end and then
// fall back to hex.
const DynTag *find_tag(uint64_t tag) {
  for (const DynTag &d : kDynTags)
    if (d.tag == tag) return &d;
  return nullptr;
}

// The smallest n with 2**n at least v: 0 and 1 give 0, 24 gives 5, 0x1000 gives 12. The bound of
// 64 keeps the shift defined, so a v above 2**63 gives 64.
unsigned log2_up(uint64_t v) {
  unsigned n = 0;
  while (n < 64 && (uint64_t{1} << n) < v) n++;
  return n;
}

// Needs a non-null program header array; the caller tests for that first. Each header takes two
// lines of output, and a type without a name is shown as its number.
void print_phdrs(xol *abfd, FILE *f) {
  elf_file_data *t = tdata(abfd);
  std::fprintf(f, "\nProgram Header:\n");
  for (uint32_t i = 0; i < t->elf_header.e_phnum; i++) {
    const elf_internal_phdr &p = t->program_headers[i];
    const char *name = elf_segment_type_name(p.p_type);
    char buf[32];
    if (name == nullptr) {
      std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(p.p_type));
      name = buf;
    }
    std::fprintf(f, "%8s off    0x", name);
    xol_fprintf_vma(abfd, f, p.p_offset);
    std::fprintf(f, " vaddr 0x");
    xol_fprintf_vma(abfd, f, p.p_vaddr);
    std::fprintf(f, " paddr 0x");
    xol_fprintf_vma(abfd, f, p.p_paddr);
    std::fprintf(f, " align 2**%u\n", log2_up(p.p_align));
    std::fprintf(f, "         filesz 0x");
    xol_fprintf_vma(abfd, f, p.p_filesz);
    std::fprintf(f, " memsz 0x");
    xol_fprintf_vma(abfd, f, p.p_memsz);
    std::fprintf(f, " flags %c%c%c", (p.p_flags & ELF_PF_R) ? 'r' : '-',
                 (p.p_flags & ELF_PF_W) ? 'w' : '-', (p.p_flags & ELF_PF_X) ? 'x' : '-');
    // Bits beyond r, w and x follow the letters in hex: flags of 0x100005 show as "r-x 100000".
    // The 32-bit mask matches the width of p_flags in the file.
    uint64_t rest = p.p_flags & 0xffffffffu & ~uint64_t{ELF_PF_R | ELF_PF_W | ELF_PF_X};
    if (rest != 0) std::fprintf(f, " %lx", static_cast<unsigned long>(rest));
    std::fprintf(f, "\n");
  }
}

// Returns false if the contents cannot be read, the section has index 0 or a string cannot be
// found; rows already written stay in the output. Once the read succeeds buf belongs to this
// function, so each later exit has to free it.
bool print_dynamic(xol *abfd, FILE *f, xol_section *s) {
  elf_file_data *t = tdata(abfd);
  const elf_size_info *si = size_info(abfd);
  std::fprintf(f, "\nDynamic Section:\n");
  unsigned char *buf = nullptr;
  if (!xol_malloc_and_get_section(abfd, s, &buf)) return false;
  // For a dynamic section, sh_link is the section index of the string table its string tags point
  // into.
  uint32_t link = sdata(s)->this_hdr.sh_link;
  if (sdata(s)->this_idx == 0) {
    std::free(buf);
    return false;
  }
  const elf_backend_record *be = backend(abfd);
  // The walk ends at DT_NULL or at the end of the contents.
  for (uint64_t off = 0; off + si->sizeof_dyn <= s->size; off += si->sizeof_dyn) {
    elf_internal_dyn dyn;
    // The loop condition lets only whole records through, so a short tail is ignored: 40 bytes of
    // 16-byte entries are read at offsets 0 and 16.
    si->swap_dyn_in(abfd, buf + off, &dyn);
    if (dyn.d_tag == 0) break;
    const DynTag *d = find_tag(static_cast<uint64_t>(dyn.d_tag));
    char name[32];
    const char *text = d != nullptr ? d->name : nullptr;
    // The back end is asked only about tags the table lacks, and an empty name from it counts as
    // no name.
    if (text == nullptr && be->get_target_dtag != nullptr) {
      text = be->get_target_dtag(static_cast<uint64_t>(dyn.d_tag));
      if (text != nullptr && *text == '\0') text = nullptr;
    }
    if (text == nullptr) {
      std::snprintf(name, sizeof name, "0x%lx", static_cast<unsigned long>(dyn.d_tag));
      text = name;
    }
    std::fprintf(f, "  %-20s ", text);
    // d is null for tags named by the back end or by number, so their values are printed in hex.
    if (d != nullptr && d->string) {
      const char *str = link < t->num_sections ? xol_elf_string_from_elf_section(
                                                     abfd, link, static_cast<unsigned>(dyn.d_val))
                                               : nullptr;
      if (str == nullptr) {
        std::free(buf);
        return false;
      }
      std::fprintf(f, "%s", str);
    } else {
      std::fprintf(f, "0x");
      xol_fprintf_vma(abfd, f, dyn.d_val);
    }
    std::fprintf(f, "\n");
  }
  std::free(buf);
  return true;
}

// Passing null to %s is undefined, so names that may be missing from the version tables go through
// here.
const char *or_corrupt(const char *s) { return s != nullptr ? s : "<corrupt>"; }

// Prints only what is already loaded: a table that is still null is skipped silently, so the
// caller has to read the tables first.
void print_versions(xol *abfd, FILE *f) {
  elf_file_data *t = tdata(abfd);
  if (t->dynverdef_section != 0 && t->verdef != nullptr) {
    std::fprintf(f, "\nVersion definitions:\n");
    for (uint32_t i = 0; i < t->verdef_count; i++) {
      const elf_internal_verdef &d = t->verdef[i];
      std::fprintf(f, "%d 0x%2.2x 0x%8.8lx %s\n", d.vd_ndx, d.vd_flags,
                   static_cast<unsigned long>(d.vd_hash), or_corrupt(d.vd_nodename));
      // The first auxiliary entry holds the version's own name, printed above, so the list starts
      // at the second, the first of its parent versions. A vd_cnt of 1 means no parents and no
      // extra line.
      if (d.vd_cnt > 1 && d.vd_auxptr != nullptr) {
        std::fprintf(f, "\t");
        for (const elf_internal_verdaux *a = d.vd_auxptr->vda_nextptr; a != nullptr;
             a = a->vda_nextptr)
          std::fprintf(f, "%s ", or_corrupt(a->vda_nodename));
        std::fprintf(f, "\n");
      }
    }
  }
  if (t->dynverref_section != 0 && t->verref != nullptr) {
    std::fprintf(f, "\nVersion References:\n");
    for (const elf_internal_verneed *n = t->verref; n != nullptr; n = n->vn_nextref) {
      std::fprintf(f, "  required from %s:\n", or_corrupt(n->vn_filename));
      for (const elf_internal_vernaux *a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr)
        std::fprintf(f, "    0x%8.8lx 0x%2.2x %2.2d %s\n", static_cast<unsigned long>(a->vna_hash),
                     a->vna_flags, a->vna_other, or_corrupt(a->vna_nodename));
    }
  }
}

// The name of version index V of ABFD, or null.
const char *version_name(xol *abfd, unsigned v) {
  elf_file_data *t = tdata(abfd);
  // Indices 0 and 1 are reserved, for local and for unversioned global symbols, so they are
  // answered before the tables are searched.
  if (v == 0) return "";
  if (v == 1) return "Base";
  // Definitions count from 1 and the array from 0, so index 2 reads verdef[1]. Higher indices are
  // matched against vna_other in the needed versions.
  if (v <= t->verdef_count && t->verdef != nullptr) return t->verdef[v - 1].vd_nodename;
  for (const elf_internal_verneed *n = t->verref; n != nullptr; n = n->vn_nextref)
    for (const elf_internal_vernaux *a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr)
      if (a->vna_other == v) return a->vna_nodename;
  return nullptr;
}

}  // namespace
}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

// A file that is not ELF prints nothing and succeeds, and absent headers, dynamic section or
// version tables are no error. False means that a part which is present could not be read.
bool _xol_elf_print_private_xol_data(xol *abfd, FILE *f) {
  if (!is_elf(abfd)) return true;
  elf_file_data *t = tdata(abfd);
  if (t->program_headers != nullptr && t->elf_header.e_phnum != 0) print_phdrs(abfd, f);
  xol_section *dyn = xol_get_section_by_name(abfd, ".dynamic");
  if (dyn != nullptr && !print_dynamic(abfd, f, dyn)) return false;
  // A section index without a parsed table means the tables have not been read yet. This has to
  // come before print_versions, which would otherwise leave them out.
  if ((t->dynverdef_section != 0 && t->verdef == nullptr) ||
      (t->dynverref_section != 0 && t->verref == nullptr))
    if (!_xol_elf_slurp_version_tables(abfd, false)) return false;
  print_versions(abfd, f);
  return true;
}

void xol_elf_print_symbol(xol *abfd, FILE *f, xol_symbol *sym, xol_print_symbol_kind how) {
  const char *name = sym->name != nullptr ? sym->name : "";
  if (how == xol_print_symbol_name) {
    std::fprintf(f, "%s", name);
    return;
  }
  if (how == xol_print_symbol_more) {
    std::fprintf(f, "elf ");
    xol_fprintf_vma(abfd, f, sym->value);
    std::fprintf(f, " %lx", static_cast<unsigned long>(sym->flags));
    return;
  }
  const elf_backend_record *be = backend(abfd);
  const char *shown = nullptr;
  // A back end that returns a string here replaces the standard value and flags columns, and its
  // string is printed last in place of the symbol's name.
  if (be->print_symbol_all != nullptr) shown = be->print_symbol_all(abfd, f, sym);
  if (shown == nullptr) {
    xol_print_symbol_vandf(abfd, f, sym);
    shown = name;
  }
  std::fprintf(f, " %s\t", sym->section != nullptr ? sym->section->name : "(*none*)");
  const elf_symbol *es = elf_symbol_of(sym);
  // For a common symbol st_value holds the alignment, which is shown instead of the size. A symbol
  // without ELF data shows 0.
  uint64_t v = 0;
  if (es != nullptr)
    v = sym->section != nullptr && xol_is_com_section(sym->section) ? es->internal_elf_sym.st_value
                                                                    : es->internal_elf_sym.st_size;
  xol_fprintf_vma(abfd, f, v);
  elf_file_data *t = tdata(abfd);
  if (es != nullptr && t != nullptr && t->dynversym_section != 0 &&
      (t->dynverdef_section != 0 || t->dynverref_section != 0)) {
    // The version word carries a hidden bit above the index: 0x8002 is index 2, hidden.
    const char *vn = version_name(abfd, es->version & ELF_VERSYM_VERSION);
    if (vn == nullptr) vn = "";
    if (es->version & ELF_VERSYM_HIDDEN) {
      // Parentheses mark a hidden version. The padding makes both forms 13 columns wide for names
      // of up to ten characters: a name of 9 takes 12 columns with its space and parentheses, plus
      // one blank.
      int len = static_cast<int>(std::strlen(vn));
      std::fprintf(f, " (%s)", vn);
      for (int i = len; i < 10; i++) std::fputc(' ', f);
    } else {
      std::fprintf(f, "  %-11s", vn);
    }
  }
  if (es != nullptr) {
    // The whole byte is compared, not just the visibility bits, so 2 prints .hidden but 0x82
    // prints as a number.
    unsigned other = es->internal_elf_sym.st_other;
    switch (other) {
      case 0: break;
      case 1: std::fprintf(f, " .internal"); break;
      case 2: std::fprintf(f, " .hidden"); break;
      case 3: std::fprintf(f, " .protected"); break;
      default: std::fprintf(f, " 0x%02x", other); break;
    }
  }
  std::fprintf(f, " %s", shown);
}

}  // extern "C"

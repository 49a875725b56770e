// Descriptor accessors and front-end queries: small operations that read
// or set one property of a descriptor, a section or a target.  Many have
// an ELF case whose value lives in the ELF back-end record (page sizes,
// machine codes, sign extension, the class) or in the ELF per-file data
// (GP value and size, the segment map, the file header).
//
// The page-size setters write the back-end records, which are therefore
// process-wide writable state shared by every vector that uses a record.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xol/arch.h>
#include <xol/demangle.h>
#include <xol/descriptor.h>
#include <xol/elf.h>
#include <xol/error.h>
#include <xol/reloc.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>

namespace {

constexpr uint32_t kShtSymtab = 2;

// True also promises a non-null back-end record, so this test must pass before record() is used;
// record() casts and dereferences nothing itself, but its callers read through the result at once.
bool is_elf_target(const xol_target *t) {
  return t != nullptr && t->flavour == xol_flavour_elf && t->backend_record != nullptr;
}

const elf_backend_record *record(const xol_target *t) {
  return static_cast<const elf_backend_record *>(t->backend_record);
}

// The ELF per-file data, or null for a null descriptor, a non-ELF target or a format other than
// object. The format test matters because format_data holds a different record in other formats,
// an archive's for example, and the cast would misread it. The result can also be null when
// format_data was not set, so callers test it.
elf_file_data *elf_data(const xol *abfd) {
  if (abfd == nullptr || abfd->format != xol_format_object || abfd->target == nullptr ||
      abfd->target->flavour != xol_flavour_elf)
    return nullptr;
  return static_cast<elf_file_data *>(abfd->format_data);
}

bool starts_with(const char *s, const char *prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Sets a page size in the record of the target NAME and along its chain
// of opposite-endian targets.
void set_pagesize(const char *name, uint64_t size, bool max) {
  const xol_target *first = xol_find_target(name, nullptr);
  // The walk ends at a null link or on coming back to the first target. Two vectors that name each
  // other are therefore visited once each, and a null result from the lookup changes nothing.
  for (const xol_target *t = first; t != nullptr;) {
    if (is_elf_target(t)) {
      // The records are writable objects; vectors only hold them as const.
      auto *r = const_cast<elf_backend_record *>(record(t));
      if (max)
        r->maxpagesize = size;
      else
        r->commonpagesize = size;
    }
    t = t->opposite_endian_target;
    if (t == first) break;
  }
}

// Returns a malloc block that the caller frees, or null when memory runs out.
char *heap_copy(const char *s) {
  size_t n = std::strlen(s) + 1;
  char *p = static_cast<char *>(std::malloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

}  // namespace

extern "C" {

bool xol_set_file_flags(xol *abfd, uint32_t flags) {
  // Flags can be set only on an object descriptor that is not open purely for reading. The format
  // is tested first, so a descriptor failing both tests reports the wrong format.
  if (abfd->format != xol_format_object) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  if (abfd->direction == xol_direction_read) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  abfd->flags = flags;
  if ((flags & ~abfd->target->object_flags) != 0) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  return true;
}

bool xol_set_start_address(xol *abfd, xol_vma address) {
  abfd->start_address = address;
  return true;
}

// Stores the caller's array pointer without copying it, so the array has to stay alive for as long
// as the section's relocations are used.
void xol_set_reloc(xol *abfd, xol_section *section, xol_reloc **relocs, unsigned int count) {
  (void)abfd;
  section->output_relocs = relocs;
  section->reloc_count = count;
}

int xol_get_arch_size(xol *abfd) {
  if (is_elf_target(abfd->target) && record(abfd->target)->size_info != nullptr)
    return record(abfd->target)->size_info->arch_size;
  return -1;
}

// Whether addresses are sign-extended: 1 or 0, or -1 with an error set when it is not known. ELF
// targets answer from their back-end record; the others are recognised by target name, so renaming
// a vector in the list below changes its answer.
int xol_get_sign_extend_vma(xol *abfd) {
  const xol_target *t = abfd->target;
  if (is_elf_target(t)) return record(t)->sign_extend_vma;
  const char *name = t->name;
  static const char *const sign_extending[] = {"pe-i386",
                                               "pei-i386",
                                               "pe-x86-64",
                                               "pei-x86-64",
                                               "pe-arm-wince-little",
                                               "pei-arm-wince-little",
                                               "aixcoff-rs6000"};
  // This is a prefix match, so "coff-go32-exe" counts as well, while the names in the table must
  // match in full.
  if (starts_with(name, "coff-go32")) return 1;
  for (const char *n : sign_extending)
    if (std::strcmp(name, n) == 0) return 1;
  if (starts_with(name, "mach-o")) return 0;
  xol_set_error(xol_error_wrong_format);
  return -1;
}

unsigned int xol_get_gp_size(xol *abfd) {
  elf_file_data *d = elf_data(abfd);
  return d != nullptr ? d->gp_size : 0;
}

void xol_set_gp_size(xol *abfd, unsigned int size) {
  // Without ELF data the size is dropped silently, and xol_get_gp_size then goes on returning 0.
  if (elf_data(abfd) != nullptr) elf_data(abfd)->gp_size = size;
}

// A result of 0 can be a real GP value or mean that there is no ELF data; callers cannot tell the
// two apart. A null descriptor is accepted here, whereas the setter aborts on one.
xol_vma _xol_get_gp_value(xol *abfd) {
  elf_file_data *d = elf_data(abfd);
  return d != nullptr ? d->gp : 0;
}

void _xol_set_gp_value(xol *abfd, xol_vma value) {
  if (abfd == nullptr) _xol_abort(__FILE__, __LINE__, __func__);
  if (elf_data(abfd) != nullptr) elf_data(abfd)->gp = value;
}

// Follows strtoull: base 0 picks hexadecimal, octal or decimal from the prefix, a value too large
// gives the maximum with errno set to ERANGE, and a non-null end receives the first character not
// used.
xol_vma xol_scan_vma(const char *string, const char **end, int base) {
  return std::strtoull(string, const_cast<char **>(end), base);
}

// Replaces the machine code in the file header with the back end's main code (0) or one of its two
// alternates (1 and 2). On false the header is left as it was.
bool xol_alt_mach_code(xol *abfd, int alternative) {
  elf_file_data *d = elf_data(abfd);
  if (d == nullptr || !is_elf_target(abfd->target)) return false;
  const elf_backend_record *r = record(abfd->target);
  uint32_t code;
  switch (alternative) {
    case 0: code = r->elf_machine_code; break;
    case 1: code = r->elf_machine_alt1; break;
    case 2: code = r->elf_machine_alt2; break;
    default: return false;
  }
  // Zero marks an alternate that the record does not define; storing it would leave the file with
  // no machine.
  if (code == 0) return false;
  d->elf_header.e_machine = static_cast<uint16_t>(code);
  return true;
}

// Returns 0 when the name finds no target or the target is not ELF, so 0 must not be used as a
// page size.
uint64_t xol_emul_get_maxpagesize(const char *name) {
  const xol_target *t = xol_find_target(name, nullptr);
  return is_elf_target(t) ? record(t)->maxpagesize : 0;
}

uint64_t xol_emul_get_commonpagesize(const char *name) {
  const xol_target *t = xol_find_target(name, nullptr);
  return is_elf_target(t) ? record(t)->commonpagesize : 0;
}

void xol_emul_set_maxpagesize(const char *name, uint64_t size) { set_pagesize(name, size, true); }

void xol_emul_set_commonpagesize(const char *name, uint64_t size) {
  set_pagesize(name, size, false);
}

// Appends one program header request to the output's segment map. Calls add segments in order, so
// the order of the calls is the order of the list.
bool xol_record_phdr(xol *abfd, uint64_t type, bool flags_valid, uint64_t flags, bool at_valid,
                     xol_vma at, bool includes_filehdr, bool includes_phdrs, unsigned int count,
                     xol_section **sections) {
  // Other formats have no segment map here, so the request counts as done and callers need not
  // test the flavour first.
  if (!is_elf_target(abfd->target)) return true;
  auto *d = static_cast<elf_file_data *>(abfd->format_data);
  if (d == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  // The output record is made by the first request that needs it. It is zeroed, so its segment map
  // starts as an empty list.
  if (d->output == nullptr) {
    d->output = static_cast<elf_output_data *>(xol_zalloc(abfd, sizeof(elf_output_data)));
    if (d->output == nullptr) return false;
  }
  uint64_t bytes;
  // The block is one map record plus room for count section pointers; with 8-byte pointers, three
  // sections add 24 bytes. An overflow in either step is refused, since a wrapped size would give
  // a block too small for the copy below.
  if (__builtin_mul_overflow(uint64_t{count}, sizeof(xol_section *), &bytes) ||
      __builtin_add_overflow(bytes, sizeof(elf_segment_map), &bytes)) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  // The zeroed block leaves next null, which the walk to the tail on later calls relies on, and
  // the fields not set below at 0.
  auto *m = static_cast<elf_segment_map *>(xol_zalloc(abfd, bytes));
  if (m == nullptr) return false;
  m->p_type = type;
  m->p_flags = flags;
  m->p_paddr = at;
  // The record's bits as the ELF layout reads them: 1 flags valid, 2
  // physical address valid, 4 and 8 alignment and size valid (not asked
  // for here), 16 includes the file header, 32 the program headers.
  m->bits = (flags_valid ? 1u : 0u) | (at_valid ? 2u : 0u) | (includes_filehdr ? 16u : 0u) |
            (includes_phdrs ? 32u : 0u);
  m->count = count;
  // With a count of 0 the sections pointer is not touched and may be null.
  if (count != 0) std::memcpy(m->sections, sections, count * sizeof(xol_section *));
  elf_segment_map **link = &d->output->segment_map;
  while (*link != nullptr) link = &(*link)->next;
  *link = m;
  return true;
}

// Demangles the core of a symbol name and puts its decorations back. With options that print
// parameters, "._Z3foov@V1" splits into ".", "_Z3foov" and "@V1" and comes back as ".foo()@V1".
// The caller frees the result. Null means that the name did not demangle or that memory ran out.
char *xol_demangle(xol *abfd, const char *name, int options) {
  bool skipped_leading = false;
  if (abfd != nullptr && *name != 0 && abfd->target != nullptr &&
      abfd->target->symbol_leading_char != 0 &&
      *name == static_cast<char>(abfd->target->symbol_leading_char)) {
    ++name;
    skipped_leading = true;
  }
  // Leading '.' and '$' stay in front of the demangled text.
  const char *body = name;
  while (*body == '.' || *body == '$') ++body;
  // Measured after the target's leading character was skipped, so that character does not reappear
  // in the result.
  const size_t prefix_len = static_cast<size_t>(body - name);
  // Everything from the first '@' (a symbol version) follows it.
  const char *at = std::strchr(body, '@');
  const size_t body_len = at != nullptr ? static_cast<size_t>(at - body) : std::strlen(body);
  char *core = static_cast<char *>(std::malloc(body_len + 1));
  if (core == nullptr) return nullptr;
  std::memcpy(core, body, body_len);
  core[body_len] = 0;
  char *demangled = cplus_demangle(core, options);
  std::free(core);
  // If a leading character was removed, the caller still gets the shortened name, because its own
  // copy differs from it; otherwise null tells it to keep the name it has.
  if (demangled == nullptr) return skipped_leading ? heap_copy(name) : nullptr;
  const char *suffix = at != nullptr ? at : "";
  // With nothing to put back, the demangler's own block passes to the caller without another copy.
  if (prefix_len == 0 && *suffix == 0) return demangled;
  const size_t dlen = std::strlen(demangled), slen = std::strlen(suffix);
  char *out = static_cast<char *>(std::malloc(prefix_len + dlen + slen + 1));
  if (out != nullptr) {
    std::memcpy(out, name, prefix_len);
    std::memcpy(out + prefix_len, demangled, dlen);
    std::memcpy(out + prefix_len + dlen, suffix, slen + 1);
  }
  std::free(demangled);
  return out;
}

// Finds the symbol that names a section group: the group header's sh_link gives the symbol table's
// section index and sh_info the symbol's index in it. The symbols array must be the one read from
// that table, in table order.
xol_symbol *xol_group_signature(xol_section *group, xol_symbol **symbols) {
  if (group == nullptr || group->owner == nullptr || group->format_data == nullptr) return nullptr;
  xol *abfd = group->owner;
  elf_file_data *d = elf_data(abfd);
  if (d == nullptr || symbols == nullptr || d->section_headers == nullptr) return nullptr;
  const elf_internal_shdr &hdr = static_cast<elf_section_data *>(group->format_data)->this_hdr;
  if (hdr.sh_link >= d->num_sections) return nullptr;
  const elf_internal_shdr *symtab = d->section_headers[hdr.sh_link];
  // Index 0 is the reserved null symbol and names no group. The quotient is the number of entries:
  // a 240-byte table with 24-byte entries holds 10, so 1 to 9 are accepted.
  if (symtab == nullptr || symtab->sh_type != kShtSymtab || hdr.sh_info == 0 ||
      symtab->sh_entsize == 0 || hdr.sh_info >= symtab->sh_size / symtab->sh_entsize)
    return nullptr;
  // The array leaves out the null symbol, so symbol 1 of the file is element 0.
  return symbols[hdr.sh_info - 1];
}

}  // extern "C"

// The relocation tables of the x86 ELF back ends.
//
// Each machine's table is data (x86-64-relocs.def, i386-relocs.def): one
// row per relocation with its name, ELF type, field size and width,
// pc-relativity, overflow rule, masks and generic code.  From the rows come
// the type enumerations below, the howto rows that canonical relocations
// point to, the index from ELF type to row, and the code map that
// reloc_type_lookup searches; the lookups of both machines are one piece of
// code over a RelocTable.
#ifndef XOL_X86_ELF_X86_RELOCS_H
#define XOL_X86_ELF_X86_RELOCS_H

#include <array>
#include <cstddef>
#include <cstdint>

#include <xol/elf.h>
#include <xol/reloc.h>

namespace xol_x86 {

// The ELF relocation types of the two machines.
enum X86_64RelocType : uint32_t {
#define RELOC(name, type, ...) name = type,
#define ALT(...)
#include "x86/x86-64-relocs.def"
#undef RELOC
#undef ALT
};

enum I386RelocType : uint32_t {
#define RELOC(name, type, ...) name = type,
#include "x86/i386-relocs.def"
#undef RELOC
};

// What a row's special function is.
enum class Apply : uint8_t { generic, none, vtable };

// One row of a machine's table.
struct RelocRow {
  const char *name;
  uint32_t type;
  int32_t size;  // the howto size code: 0 = 1 byte, 1 = 2, 2 = 4, 4 = 8
  uint32_t bits;
  bool pc_relative;
  xol_overflow_check overflow;
  uint64_t mask;  // source and destination
  bool partial_inplace;
  Apply apply;
  xol_reloc_code code;   // 0: no generic code
  xol_reloc_code code2;  // a second generic code for the type, or 0
  bool alternate;        // a second description of a type listed earlier
};

// The howto of a row.
constexpr xol_reloc_howto howto_of(const RelocRow &r) {
  xol_reloc_special_function fn = r.apply == Apply::generic  ? xol_elf_generic_reloc
                                  : r.apply == Apply::vtable ? _xol_elf_rel_vtable_reloc_fn
                                                             : nullptr;
  return xol_reloc_howto{r.type, 0,          r.size,       r.bits, r.pc_relative,
                         0,      r.overflow, fn,           r.name, r.partial_inplace,
                         r.mask, r.mask,     r.pc_relative};
}

// ELF relocation types fit the low byte of r_info.
constexpr unsigned kTypeLimit = 256;

// A machine's table: the rows, their howtos in the same order, and the row
// of each ELF type (-1 for a type without one).
template <size_t N>
struct RelocTable {
  std::array<RelocRow, N> rows;
  std::array<xol_reloc_howto, N> howto;
  std::array<int16_t, kTypeLimit> row_of_type;

  constexpr explicit RelocTable(const RelocRow (&r)[N]) : rows{}, howto{}, row_of_type{} {
    for (int16_t &x : row_of_type) x = -1;
    for (size_t i = 0; i < N; i++) {
      rows[i] = r[i];
      howto[i] = howto_of(r[i]);
      if (!r[i].alternate && r[i].type < kTypeLimit && row_of_type[r[i].type] < 0)
        row_of_type[r[i].type] = static_cast<int16_t>(i);
    }
  }
  // The row of the first alternate description of TYPE, or -1.
  constexpr int alternate_row(uint32_t type) const {
    for (size_t i = 0; i < N; i++)
      if (rows[i].alternate && rows[i].type == type) return static_cast<int>(i);
    return -1;
  }
};

// A table's view for the shared lookups.
struct RelocTableView {
  const RelocRow *rows;
  const xol_reloc_howto *howto;
  const int16_t *row_of_type;
  unsigned count;
};

template <size_t N>
constexpr RelocTableView view(const RelocTable<N> &t) {
  return {t.rows.data(), t.howto.data(), t.row_of_type.data(), static_cast<unsigned>(N)};
}

extern const RelocTableView x86_64_relocs;
extern const RelocTableView i386_relocs;

// The tables' howto rows, for tests and the link hooks.
extern const xol_reloc_howto *const x86_64_howto_table;
extern const unsigned x86_64_howto_count;
extern const xol_reloc_howto *const i386_howto_table;
extern const unsigned i386_howto_count;

// The shared lookups: the row of an ELF type (null when it has none), the
// ELF type of a generic code (-1 when none), and the first row of a name,
// compared ignoring case (null when none).
const xol_reloc_howto *howto_of_type(const RelocTableView &t, unsigned type);
int type_of_code(const RelocTableView &t, xol_reloc_code code);
const xol_reloc_howto *howto_of_name(const RelocTableView &t, const char *name);
// The NONE row after "%B: invalid relocation type %d".
const xol_reloc_howto *invalid_type(const RelocTableView &t, xol *abfd, unsigned type);

// The global symbol H that a relocation of SEC in INPUT names, followed
// through indirect and warning links into *OUT, with its size, its
// section and its output address.  A defined symbol whose section has no
// output section is left unresolved; an undefined weak one is 0.  In a
// final link any other undefined symbol goes to the undefined-symbol
// callback (fatal for a hidden or protected one, or when unresolved
// symbols are errors).  False when H or its target is missing (a bad
// value) or the callback stops the link.
bool resolve_global(xol_link_info *info, xol *input, xol_section *sec, const elf_internal_rela *rel,
                    elf_link_hash_entry *h, elf_link_hash_entry **out, xol_section **sym_sec,
                    xol_vma *relocation, uint64_t *st_size, bool *unresolved);

}  // namespace xol_x86

extern "C" {
const xol_reloc_howto *elf_x86_64_rtype_to_howto(xol *abfd, unsigned int r_type);
bool elf_x86_64_info_to_howto(xol *abfd, xol_reloc *cache_ptr, elf_internal_rela *dst);
const xol_reloc_howto *elf_x86_64_reloc_type_lookup(xol *abfd, xol_reloc_code code);
const xol_reloc_howto *elf_x86_64_reloc_name_lookup(xol *abfd, const char *name);

const xol_reloc_howto *elf_i386_rtype_to_howto(xol *abfd, unsigned int r_type);
bool elf_i386_info_to_howto(xol *abfd, xol_reloc *cache_ptr, elf_internal_rela *dst);
const xol_reloc_howto *elf_i386_reloc_type_lookup(xol *abfd, xol_reloc_code code);
const xol_reloc_howto *elf_i386_reloc_name_lookup(xol *abfd, const char *name);
}

#endif

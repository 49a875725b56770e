/* Relocations: the canonical relocation record, the howto that describes
   one relocation type of a target, the status every relocation operation
   answers, and the generic relocation engine that applies a relocation to
   section contents (for a final result or for relocatable output).

   Formats read their own relocation records into xol_reloc; each points to
   a static howto of its target.  The engine reads a field of the howto's
   size in the target's data byte order, shifts the value into place, tests
   it for overflow as the howto asks and writes the field back. */
#ifndef XOL_RELOC_H
#define XOL_RELOC_H

#include <xol/common.h>
#include <xol/reloc-codes.h>

XOL_BEGIN_DECLS

/* How a relocated value is judged to fit its field. */
typedef enum xol_overflow_check {
  xol_overflow_check_none = 0,
  /* The value fits an n-bit field either as signed or as unsigned: an n-bit
     bitfield accepts -2^n .. 2^n - 1 (and values that wrap the address
     space). */
  xol_overflow_check_bitfield = 1,
  xol_overflow_check_signed = 2,
  xol_overflow_check_unsigned = 3
} xol_overflow_check;

/* The result of every relocation operation. */
typedef enum xol_reloc_status {
  xol_reloc_status_ok = 0,
  xol_reloc_status_overflow = 1,
  /* The field does not lie within the section (or the caller's buffer);
     nothing was changed. */
  xol_reloc_status_out_of_range = 2,
  /* From a howto's special function: let the generic engine do the work. */
  xol_reloc_status_continue = 3,
  xol_reloc_status_not_supported = 4,
  xol_reloc_status_other = 5,
  xol_reloc_status_undefined = 6,
  xol_reloc_status_dangerous = 7
} xol_reloc_status;

/* One relocation in canonical form. */
struct xol_reloc {
  /* The slot that holds the pointer to the symbol the relocation refers to. */
  xol_symbol **symbol;
  /* Position of the field in the section, in bytes. */
  xol_vma offset;
  xol_vma addend;
  const xol_reloc_howto *howto;
};

/* A howto's special function, called first by the engine with (input,
   relocation, symbol, data, input section, output or null, out error
   message).  xol_reloc_status_continue hands control back to the engine. */
typedef xol_reloc_status (*xol_reloc_special_function)(xol *input, xol_reloc *reloc,
                                                       xol_symbol *symbol, void *data,
                                                       xol_section *input_section, xol *output,
                                                       char **error_message);

/* The description of one relocation type. */
struct xol_reloc_howto {
  /* The format's relocation number. */
  uint32_t type;
  /* The value is shifted right by this many bits before insertion. */
  uint32_t rightshift;
  /* Field size code: 0 one byte, 1 two bytes, 2 four bytes, 3 no field,
     4 eight bytes, 8 sixteen bytes, -1 two bytes and -2 four bytes with the
     value negated. */
  int32_t size;
  /* Number of significant bits of the value, for the overflow tests. */
  uint32_t bitsize;
  /* The value is relative to the field's own address. */
  uint32_t pc_relative;
  /* The shifted value is shifted left by this many bits into the field. */
  uint32_t bitpos;
  xol_overflow_check overflow_check;
  xol_reloc_special_function special_function;
  const char *name;
  /* The addend is stored in the field rather than in the relocation. */
  bool partial_inplace;
  /* Bits of the field that hold an addend to be added. */
  uint64_t src_mask;
  /* Bits of the field that are replaced. */
  uint64_t dst_mask;
  /* For pc-relative types: the field's own offset is subtracted too. */
  bool pcrel_offset;
};

/* Bytes of the field a howto patches: 1, 2, 4, 0, 8 or 16. */
XOL_API unsigned int xol_get_reloc_size(const xol_reloc_howto *howto);

/* Whether VALUE, shifted right by RIGHTSHIFT, fits a BITSIZE-bit field
   under CHECK on a target with ADDRSIZE-bit addresses. */
XOL_API xol_reloc_status xol_check_overflow(xol_overflow_check check, unsigned int bitsize,
                                            unsigned int rightshift, unsigned int addrsize,
                                            xol_vma value);

/* Applies RELOC to DATA, the contents of INPUT_SECTION, for a final result
   (OUTPUT null), or adjusts it for relocatable output into OUTPUT. */
XOL_API xol_reloc_status xol_perform_relocation(xol *input, xol_reloc *reloc, void *data,
                                                xol_section *input_section, xol *output,
                                                char **error_message);

/* The variant used when writing relocatable output from contents held in
   memory: DATA_START holds the section's bytes from section offset
   DATA_START_OFFSET to the end of the section. */
XOL_API xol_reloc_status xol_install_relocation(xol *output, xol_reloc *reloc, void *data_start,
                                                xol_vma data_start_offset,
                                                xol_section *input_section, char **error_message);

/* Final-link relocation of the field at OFFSET of CONTENTS (the contents of
   INPUT_SECTION) with VALUE + ADDEND. */
XOL_API xol_reloc_status _xol_final_link_relocate(const xol_reloc_howto *howto, xol *input,
                                                  xol_section *input_section, uint8_t *contents,
                                                  xol_vma offset, xol_vma value, xol_vma addend);

/* Patches the field at LOCATION with RELOCATION as HOWTO says.  The caller
   guarantees that the whole field lies in its buffer. */
XOL_API xol_reloc_status _xol_relocate_contents(const xol_reloc_howto *howto, xol *input,
                                                xol_vma relocation, uint8_t *location);

/* Clears the howto's destination bits of the field at LOCATION (sets them
   in ".debug_ranges", where 0 would end a range list). */
XOL_API void _xol_clear_contents(const xol_reloc_howto *howto, xol *input,
                                 xol_section *input_section, uint8_t *location);

/* The printable name of a generic relocation code, or null above
   XOL_RELOC_UNUSED. */
XOL_API const char *xol_get_reloc_code_name(xol_reloc_code code);

/* The howto ABFD's target gives for a generic code, or for a relocation
   name; null when it has none. */
XOL_API const xol_reloc_howto *xol_reloc_type_lookup(xol *abfd, xol_reloc_code code);
XOL_API const xol_reloc_howto *xol_reloc_name_lookup(xol *abfd, const char *name);

/* Slot filler: the howto of XOL_RELOC_CTOR for 32-bit addresses; null for
   every other code and address size. */
XOL_API const xol_reloc_howto *xol_default_reloc_type_lookup(xol *abfd, xol_reloc_code code);

/* Slot fillers of the link group. */
XOL_API bool xol_generic_relax_section(xol *abfd, xol_section *section, xol_link_info *info,
                                       bool *again);
XOL_API bool xol_generic_gc_sections(xol *abfd, xol_link_info *info);
XOL_API bool xol_generic_merge_sections(xol *abfd, xol_link_info *info);
struct xol_flag_info;
XOL_API bool xol_generic_lookup_section_flags(xol_link_info *info, struct xol_flag_info *flaginfo,
                                              xol_section *section);

/* Slot filler: the contents of the input section of LINK_ORDER with its
   relocations applied, in DATA (allocated with malloc when DATA is null;
   the caller frees it).  With RELOCATABLE the relocations are adjusted and
   appended to the output section's output_relocs. */
XOL_API uint8_t *xol_generic_get_relocated_section_contents(xol *abfd, xol_link_info *info,
                                                            xol_link_order *link_order,
                                                            uint8_t *data, bool relocatable,
                                                            xol_symbol **symbols);

/* Gives SECTION the output relocations RELOCS (COUNT of them). */
XOL_API void xol_set_reloc(xol *abfd, xol_section *section, xol_reloc **relocs, unsigned int count);

XOL_END_DECLS

#endif

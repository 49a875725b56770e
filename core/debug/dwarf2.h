// The DWARF 2-4 reader's state, shared by its three files:
// dwarf2-units.cc (attribute values, abbreviations, range lists, unit
// headers and a unit's functions and variables), dwarf2-lines.cc (line
// programs) and dwarf2-lookup.cc (the cache, temporary section addresses,
// the lookups and clean-up).
//
// Everything a lookup answers points into the cache, which lives in the
// descriptor's memory; the section buffers are heap blocks freed at
// clean-up.  Every read goes through a Cursor, which refuses to step past
// the end of its buffer: a truncated or inconsistent file stops the
// decoding of what it damaged, never reads outside the buffers.
#ifndef XOL_CORE_DEBUG_DWARF2_H
#define XOL_CORE_DEBUG_DWARF2_H

#include <cstddef>
#include <cstdint>

#include <xol/debug.h>
#include <xol/descriptor.h>
#include <xol/section.h>
#include <xol/symbol.h>

namespace xol_debug {

// DWARF constants the reader uses.
enum : uint32_t {
  DW_TAG_entry_point = 0x03,
  DW_TAG_compile_unit = 0x11,
  DW_TAG_inlined_subroutine = 0x1d,
  DW_TAG_subprogram = 0x2e,
  DW_TAG_variable = 0x34,

  DW_AT_location = 0x02,
  DW_AT_name = 0x03,
  DW_AT_stmt_list = 0x10,
  DW_AT_low_pc = 0x11,
  DW_AT_high_pc = 0x12,
  DW_AT_comp_dir = 0x1b,
  DW_AT_abstract_origin = 0x31,
  DW_AT_decl_file = 0x3a,
  DW_AT_decl_line = 0x3b,
  DW_AT_external = 0x3f,
  DW_AT_specification = 0x47,
  DW_AT_ranges = 0x55,
  DW_AT_call_file = 0x58,
  DW_AT_call_line = 0x59,
  DW_AT_linkage_name = 0x6e,
  DW_AT_MIPS_linkage_name = 0x2007,

  DW_FORM_addr = 0x01,
  DW_FORM_block2 = 0x03,
  DW_FORM_block4 = 0x04,
  DW_FORM_data2 = 0x05,
  DW_FORM_data4 = 0x06,
  DW_FORM_data8 = 0x07,
  DW_FORM_string = 0x08,
  DW_FORM_block = 0x09,
  DW_FORM_block1 = 0x0a,
  DW_FORM_data1 = 0x0b,
  DW_FORM_flag = 0x0c,
  DW_FORM_sdata = 0x0d,
  DW_FORM_strp = 0x0e,
  DW_FORM_udata = 0x0f,
  DW_FORM_ref_addr = 0x10,
  DW_FORM_ref1 = 0x11,
  DW_FORM_ref2 = 0x12,
  DW_FORM_ref4 = 0x13,
  DW_FORM_ref8 = 0x14,
  DW_FORM_ref_udata = 0x15,
  DW_FORM_indirect = 0x16,
  DW_FORM_sec_offset = 0x17,
  DW_FORM_exprloc = 0x18,
  DW_FORM_flag_present = 0x19,
  DW_FORM_ref_sig8 = 0x20,
  DW_FORM_GNU_ref_alt = 0x1f20,
  DW_FORM_GNU_strp_alt = 0x1f21,

  DW_OP_addr = 0x03,
};

constexpr unsigned kAbbrevBuckets = 121;

// A bounded reader over [pos, end).  A read that does not fit sets `bad`
// and returns 0; callers test `bad` after a group of reads.
struct Cursor {
  const unsigned char *pos;
  const unsigned char *end;
  const xol *file;  // byte order
  bool bad = false;

  size_t left() const { return pos <= end ? static_cast<size_t>(end - pos) : 0; }
  bool take(size_t n) {
    if (bad || n > left()) {
      bad = true;
      pos = end;
      return false;
    }
    return true;
  }
  uint64_t u8();
  uint64_t u16();
  uint64_t u32();
  uint64_t u64();
  uint64_t uint(unsigned bytes);  // 1, 2, 4 or 8
  // A unit's initial length: 4 bytes, or 0xffffffff and 8 bytes for 64-bit
  // DWARF.  With OLD_64BIT_FORM a zero word is the older 64-bit escape, a
  // 4-byte length following it.  *OFFSET_SIZE gets 4 or 8.
  uint64_t initial_length(unsigned *offset_size, bool old_64bit_form);
  uint64_t uleb();
  int64_t sleb();
  // A NUL-terminated string in place; null for a string without its NUL.
  const char *cstr();
  void skip(uint64_t n);
};

struct dwarf2_range {
  dwarf2_range *next;
  uint64_t low;
  uint64_t high;  // exclusive; 0 in an empty first range
};

struct dwarf2_attr_spec {
  uint32_t name;
  uint32_t form;
  int64_t implicit;
};

struct dwarf2_abbrev {
  uint32_t number;
  uint32_t tag;
  uint32_t has_children;
  uint32_t attr_count;
  dwarf2_attr_spec *attrs;  // heap
  dwarf2_abbrev *next;
};

struct dwarf2_line_file {
  const char *name;
  uint32_t dir;
  uint32_t time;
  uint32_t size;
};

struct dwarf2_line_row {
  dwarf2_line_row *prev;
  uint64_t address;
  const char *file_name;
  uint32_t line;
  uint32_t column;
  uint32_t discriminator;
  uint8_t op_index;
  uint8_t end_sequence;
};

struct dwarf2_function;

struct dwarf2_sequence {
  uint64_t low;
  dwarf2_sequence *prev;
  dwarf2_line_row *last_row;
  // The rows in ascending order, made on the first lookup into the
  // sequence so that a lookup is a binary search rather than a walk down
  // the list.
  dwarf2_line_row **rows;
  uint32_t row_count;
};

// One range of one function, for the lookup by address: sorted by `low`,
// with `max_high` the highest `high` of this and every earlier entry, so
// that a search can stop at the first entry before which nothing reaches
// the address.  `order` is the function's place in the unit's list.
struct dwarf2_function_range {
  uint64_t low;
  uint64_t high;
  uint64_t max_high;
  dwarf2_function *function;
  uint32_t order;
};

struct dwarf2_line_table {
  xol *file;
  uint32_t file_count;
  uint32_t dir_count;
  uint32_t sequence_count;
  const char *comp_dir;
  const char **dirs;        // heap
  dwarf2_line_file *files;  // heap
  dwarf2_sequence *sequences;
  dwarf2_line_row *insert_hint;
  dwarf2_sequence *current;  // while decoding
};

struct dwarf2_function {
  dwarf2_function *prev;
  dwarf2_function *caller;
  const char *caller_file;
  int32_t caller_line;
  const char *file;
  int32_t line;
  int32_t tag;
  const char *name;
  dwarf2_range ranges;
  xol_section *section;
};

struct dwarf2_variable {
  dwarf2_variable *prev;
  const char *file;
  int32_t line;
  int32_t tag;
  const char *name;
  uint64_t addr;
  xol_section *section;
  unsigned stack : 1;
};

struct dwarf2_cache;

struct dwarf2_unit {
  dwarf2_unit *next;
  dwarf2_unit *prev;
  xol *file;
  dwarf2_range ranges;
  const char *name;
  dwarf2_abbrev **abbrevs;
  int32_t error;
  const char *comp_dir;
  int32_t has_lines;
  const unsigned char *unit_start;
  const unsigned char *section_start;
  uint64_t line_offset;
  const unsigned char *first_child;
  const unsigned char *end;
  dwarf2_line_table *line_table;
  dwarf2_function *functions;
  dwarf2_variable *variables;
  dwarf2_cache *cache;
  uint32_t version;
  uint8_t addr_size;
  uint8_t offset_size;
  uint64_t base_address;
  int32_t hashed;
  dwarf2_function_range *function_ranges;
  uint64_t function_range_count;
  bool function_ranges_built;
  // The buffer the unit's entries lie in (the info buffer or the
  // alternate file's ".debug_info"), for checking entry offsets.
  const unsigned char *buffer_start;
  const unsigned char *buffer_end;
};

struct dwarf2_placed {
  xol_section *section;
  xol_vma address;
};

struct dwarf2_name_node {
  dwarf2_name_node *next;
  void *item;
};

struct dwarf2_name_table;

struct dwarf2_cache {
  dwarf2_unit *units;
  dwarf2_unit *last_unit;
  const dwarf_debug_section *section_names;
  const unsigned char *info_ptr;
  const unsigned char *info_end;
  xol *debug_file;
  xol_section *info_section;
  const unsigned char *info_section_start;
  xol *alt_file;
  unsigned char *alt_str;
  uint64_t alt_str_size;
  unsigned char *alt_info;
  uint64_t alt_info_size;
  // The alternate file's abbreviations, for its entries.
  unsigned char *alt_abbrev;
  uint64_t alt_abbrev_size;
  unsigned char *info_memory;
  xol_symbol **symbols;
  unsigned char *abbrev;
  uint64_t abbrev_size;
  unsigned char *line;
  uint64_t line_size;
  unsigned char *str;
  uint64_t str_size;
  unsigned char *ranges;
  uint64_t ranges_size;
  dwarf2_function *inliner_chain;
  uint32_t placed_count;
  dwarf2_placed *placed;
  int32_t lookup_count;
  dwarf2_name_table *function_names;
  dwarf2_name_table *variable_names;
  dwarf2_unit *hashed_units;
  int32_t name_table_status;
  bool close_on_cleanup;
  bool placed_built;
  bool alt_tried;
};

// An attribute value while it is read.
struct AttrValue {
  uint32_t name;
  uint32_t form;
  uint64_t u;
  int64_t s;
  const char *str;
  const unsigned char *block;
  uint64_t block_size;
};

// dwarf2-units.cc
bool read_debug_section(xol *abfd, dwarf2_cache *cache, int row, xol_symbol **symbols,
                        uint64_t offset, unsigned char **buffer, uint64_t *size);
uint64_t read_address(const dwarf2_unit *unit, Cursor &c);
bool read_form_value(dwarf2_unit *unit, uint32_t name, uint32_t form, int64_t implicit, Cursor &c,
                     AttrValue *value);
bool add_range(dwarf2_unit *unit, dwarf2_range *list, uint64_t low, uint64_t high);
bool range_holds(const dwarf2_range *list, uint64_t address);
// Parses the unit at cache->info_ptr; null for an empty unit, or on
// failure (message reported, *FAILED set).  Either way info_ptr moves past
// the unit, so that a rejected unit is never read again from its middle.
dwarf2_unit *parse_unit(dwarf2_cache *cache, bool *failed);
bool scan_unit_for_symbols(dwarf2_unit *unit);
bool open_alt_file(dwarf2_cache *cache, xol *from);
bool is_info_section_name(const dwarf_debug_section *names, const char *name, bool exact);
char *alloc_string(xol *abfd, const char *s);
char *concat_path(xol *abfd, const char *a, const char *b, const char *c);

// dwarf2-lines.cc
dwarf2_line_table *decode_line_program(dwarf2_unit *unit);
const char *make_file_name(dwarf2_line_table *table, uint64_t file);

// Reports a message of the catalogue through the error handler.
void report(const char *format, ...) __attribute__((__format__(__printf__, 1, 2)));

}  // namespace xol_debug

#endif

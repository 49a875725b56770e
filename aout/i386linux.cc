// The i386 Linux a.out target, "a.out-i386-linux".
//
// Linux a.out files are little-endian, with 4096-byte pages, a 32-byte
// header and machine number 100.  Text starts in the file right after the
// header, except in an old-style ZMAGIC file (entry & 0xfff below 32),
// whose text starts on the 1024-byte block after it.  QMAGIC files and
// new-style ZMAGIC files count the header inside the first text page, so
// their text section is the header's text size less 32 bytes.  Data,
// text relocations, data relocations, symbols and strings follow in that
// order.
#include <cstring>

#include "aout/aout-internal.h"
#include "core/archive-internal.h"
#include "core/target-internal.h"

using namespace xol_aout;

namespace {

// Both the page size and, as kPage - 1, the mask that rounds an address move down to whole pages,
// so it must stay a power of two.
constexpr uint64_t kPage = 4096;
constexpr uint64_t kHeader = AOUT_EXEC_HEADER_SIZE;
constexpr uint64_t kOldZmagicText = 1024;

// Where the text starts in the file and how many of its bytes the file
// holds beyond the header, by the header's magic and entry.
struct TextPlace {
  uint64_t file_offset;
  uint64_t bytes;
  // True when exec.text counts the header; bytes is then exec.text - kHeader, and the text's
  // address has to allow for the header too.
  bool header_inside;
};
// Reading and writing both take the text's place from here, so the two sides agree on every later
// file position. A QMAGIC text of 0x3000 gives offset 32 and 0x2fe0 bytes, ending at 0x3000 in the
// file. The subtraction is unsigned and wraps for a text below 32, which i386linux_place rejects
// before it uses the result.
TextPlace text_place(const aout_exec_header &exec) {
  unsigned magic = exec.info & 0xffff;
  // Only the entry's offset within its page decides: 0x1020 leaves 0x20, which is not below 32, so
  // the header is inside the text; 0x1000 leaves 0 and means the old layout with text at 1024.
  bool new_zmagic = magic == ZMAGIC && (exec.entry & 0xfff) >= kHeader;
  if (magic == QMAGIC || new_zmagic) return {kHeader, exec.text - kHeader, true};
  if (magic == ZMAGIC) return {kOldZmagicText, exec.text, false};
  return {kHeader, exec.text, false};
}

// Places the sections of a file being read.
const xol_target *i386linux_place(xol *abfd) {
  aout_file_data *ad = aout_data(abfd);
  const aout_exec_header &exec = *ad->exec_header;
  unsigned magic = exec.info & 0xffff;
  xol_section *text = ad->text_section, *data = ad->data_section, *bss = ad->bss_section;
  TextPlace place = text_place(exec);
  // A header counted inside text needs a text at least as large as the
  // header; a smaller one would wrap the text size.
  if (place.header_inside && exec.text < kHeader) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  // t stays the header's own text size, with the 32 header bytes where they are counted, while
  // text->size excludes them. The data addresses below are computed from t.
  uint64_t t = exec.text, d = exec.data;
  text->size = place.bytes;
  // The header takes the first 32 bytes of the page at 0x1000, so text begins at 0x1020. With t =
  // 0x2800, text ends at 0x3800 and data goes to 0x3000 + 0x1000 = 0x4000.
  if (magic == QMAGIC) {
    text->vma = 0x1020;
    data->vma = align_up(t, kPage) + 0x1000;
  } else if (place.header_inside) {
    // Text lies at file offset 32 and address 32, so the two match. It ends at address t, and data
    // starts on the next page boundary, or at t itself if t is already a multiple of 4096.
    text->vma = kHeader;
    data->vma = align_up(t, kPage);
  } else if (magic == ZMAGIC || magic == NMAGIC) {
    text->vma = 0;
    data->vma = align_up(t, kPage);
  } else {
    // Here data follows text with no rounding: t = 0x1234 puts data at 0x1234, where the
    // page-aligned branches would give 0x2000 or more.
    text->vma = 0;
    data->vma = t;
  }
  // In each case this equals data->vma + d. For QMAGIC, text->vma + text->size is 0x1000 + t,
  // which rounds up to the data address. A change to one of the addresses above must keep this sum
  // in step.
  bss->vma = magic == OMAGIC || magic == AOUT_OMAGIC_ALT
                 ? t + d
                 : align_up(text->vma + text->size, kPage) + d;
  const aout_backend_record *be = backend(abfd);
  if (be != nullptr && be->text_address_from_entry && text->vma < exec.entry) {
    // Moving by whole pages keeps each section's offset within its page. An entry of 0x8048074 and
    // text at 0x1020 differ by 0x8047054, which is cut to 0x8047000, so text lands at 0x8048020.
    // kLinuxBackend leaves text_address_from_entry at 0, so with that record nothing moves.
    uint64_t move = (exec.entry - text->vma) & ~(kPage - 1);
    text->vma += move;
    data->vma += move;
    bss->vma += move;
  }
  // The load addresses are copied only now, so that they include any move made above.
  text->lma = text->vma;
  data->lma = data->vma;
  bss->lma = bss->vma;

  // File positions; a sum that wraps cannot name a place in any file.
  uint64_t pos = place.file_offset, tr_at, dr_at, sym_at, str_at;
  text->file_offset = static_cast<int64_t>(pos);
  // Each sum is the start of the next part, and pos itself advances from the text to the data. For
  // a QMAGIC file with text and data of 0x1000 each, trsize 16, drsize 8 and syms 24, the
  // positions are 0x1000, 0x2000, 0x2010, 0x2018 and 0x2030. Without wrapping the sums never
  // decrease, so testing str_at against INT64_MAX covers the casts of all the earlier ones.
  if (__builtin_add_overflow(pos, place.bytes, &pos) || __builtin_add_overflow(pos, d, &tr_at) ||
      __builtin_add_overflow(tr_at, exec.trsize, &dr_at) ||
      __builtin_add_overflow(dr_at, exec.drsize, &sym_at) ||
      __builtin_add_overflow(sym_at, exec.syms, &str_at) || str_at > uint64_t{INT64_MAX}) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  data->file_offset = static_cast<int64_t>(pos);
  text->reloc_file_offset = static_cast<int64_t>(tr_at);
  data->reloc_file_offset = static_cast<int64_t>(dr_at);
  ad->symbol_file_offset = static_cast<int64_t>(sym_at);
  ad->string_file_offset = static_cast<int64_t>(str_at);

  // This comes before the alignment step below, which reads abfd->arch.
  xol_default_set_arch_mach(abfd, xol_arch_i386, 0);
  // The division drops a partial entry at the end of a table: 20 bytes of 8-byte entries count as
  // 2. reloc_entry_size must be nonzero by the time this runs.
  text->reloc_count = static_cast<unsigned>(exec.trsize / ad->reloc_entry_size);
  data->reloc_count = static_cast<unsigned>(exec.drsize / ad->reloc_entry_size);
  if (abfd->arch != nullptr) {
    // An align power of 2 gives the mask 3. The alignment is set on all three sections or on none:
    // a bss of 6 bytes leaves text and data as they were too.
    uint64_t mask = (uint64_t{1} << abfd->arch->section_align_power) - 1;
    if ((text->size & mask) == 0 && (data->size & mask) == 0 && (bss->size & mask) == 0)
      text->alignment_power = data->alignment_power = bss->alignment_power =
          abfd->arch->section_align_power;
  }
  return abfd->target;
}

// The three table positions of an output from its exec header.
void table_positions(const aout_exec_header &exec, uint64_t *tr_at, uint64_t *dr_at,
                     uint64_t *sym_at) {
  // The header must already hold its final magic, entry and sizes, since the entry can shift a
  // ZMAGIC text from 32 to 1024. These sums are not checked for wrapping, unlike those in
  // i386linux_place.
  TextPlace place = text_place(exec);
  *tr_at = place.file_offset + place.bytes + exec.data;
  *dr_at = *tr_at + exec.trsize;
  *sym_at = *dr_at + exec.drsize;
}

// The range test comes before the cast, because a position above INT64_MAX would turn into a
// negative offset.
bool seek_to(xol *abfd, uint64_t pos) {
  return pos <= uint64_t{INT64_MAX} && xol_seek(abfd, static_cast<int64_t>(pos), SEEK_SET) == 0;
}

}  // namespace

extern "C" {

bool i386linux_set_sizes(xol *abfd) {
  aout_file_data *ad = aout_data(abfd);
  ad->page_size = kPage;
  ad->segment_size = kPage;
  ad->zmagic_text_offset = kOldZmagicText;
  ad->exec_header_size = kHeader;
  return true;
}

const xol_target *i386linux_object_p(xol *abfd) {
  unsigned char raw[AOUT_EXEC_HEADER_SIZE];
  if (xol_bread(raw, sizeof raw, abfd) != static_cast<int64_t>(sizeof raw)) {
    // A failed read keeps its system call error; a file that is merely too short for a header is
    // reported as the wrong format.
    if (xol_get_error() != xol_error_system_call) xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  uint32_t info = static_cast<uint32_t>(abfd->target->header_get32(raw));
  // The low 16 bits are the magic and the next 8 the machine: 0x006400cc splits into magic 0xcc
  // and machine 0x64, which is 100. The top byte is not looked at here.
  unsigned magic = info & 0xffff, machine = (info >> 16) & 0xff;
  if (magic != QMAGIC && magic != OMAGIC && magic != NMAGIC && magic != ZMAGIC) return nullptr;
  // Machine 0 is accepted as well, for headers that name no machine.
  if (machine != 0 && machine != AOUT_MACHINE_I386) return nullptr;
  aout_exec_header exec;
  aout_32_swap_exec_header_in(abfd, raw, &exec);
  return aout_32_some_aout_object_p(abfd, &exec, i386linux_place);
}

bool i386linux_mkobject(xol *abfd) { return aout_32_mkobject(abfd); }

// The header's fields are completed first, because table_positions derives every later seek from
// them. Symbols are written before the relocations although they follow them in the file, which
// works because each table is preceded by its own seek.
bool i386linux_write_object_contents(xol *abfd) {
  aout_file_data *ad = aout_data(abfd);
  if (ad == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  aout_exec_header *exec = ad->exec_header;
  // Replaces only the machine byte, bits 16 to 23; the magic below it and the bits above it are
  // kept.
  exec->info = (exec->info & ~uint64_t{0xff0000}) | (uint64_t{AOUT_MACHINE_I386} << 16);
  ad->reloc_entry_size = AOUT_STD_RELOC_SIZE;
  // A zero header size is taken to mean that the format's sizes have not been set yet.
  if (ad->exec_header_size == 0) i386linux_set_sizes(abfd);
  // The layout has to be settled before the header is written. The two results are needed only to
  // satisfy the call.
  if (ad->magic == aout_magic_undecided) {
    uint64_t text_size;
    int64_t text_end;
    if (!aout_32_adjust_sizes_and_vmas(abfd, &text_size, &text_end)) return false;
  }
  exec->syms = uint64_t{abfd->symbol_count} * AOUT_NLIST_SIZE;
  // text_place reads the entry for ZMAGIC, so this must be stored before table_positions runs.
  exec->entry = abfd->start_address;
  exec->trsize = uint64_t{ad->text_section->reloc_count} * AOUT_STD_RELOC_SIZE;
  exec->drsize = uint64_t{ad->data_section->reloc_count} * AOUT_STD_RELOC_SIZE;
  unsigned char raw[AOUT_EXEC_HEADER_SIZE];
  aout_32_swap_exec_header_out(abfd, exec, raw);
  if (xol_seek(abfd, 0, SEEK_SET) != 0 || xol_bwrite(raw, sizeof raw, abfd) != 32) return false;
  uint64_t tr_at, dr_at, sym_at;
  table_positions(*exec, &tr_at, &dr_at, &sym_at);
  // The output symbols are the client's table (xol_set_symtab).
  if (abfd->symbol_count != 0 && abfd->symbols != nullptr) {
    if (!seek_to(abfd, sym_at) || !aout_32_write_syms(abfd)) return false;
  }
  // Every table must be written: a failure of the text relocations is not
  // hidden by a good data table.
  if (!seek_to(abfd, tr_at) || !aout_32_squirt_out_relocs(abfd, ad->text_section)) return false;
  if (!seek_to(abfd, dr_at) || !aout_32_squirt_out_relocs(abfd, ad->data_section)) return false;
  return true;
}

bool i386linux_close_and_cleanup(xol *abfd) {
  aout_32_xol_free_cached_info(abfd);
  return _xol_archive_close_and_cleanup(abfd);
}

// The subformat belongs to the whole file, so the section arguments are ignored and repeating the
// copy for each section changes nothing. Between different flavours nothing is copied, yet the
// result is still true so that a conversion can go on.
bool i386linux_copy_private_section_data(xol *input, xol_section *, xol *output, xol_section *) {
  if (input->target->flavour == xol_flavour_aout && output->target->flavour == xol_flavour_aout &&
      input->format_data != nullptr && output->format_data != nullptr)
    aout_data(output)->subformat = aout_data(input)->subformat;
  return true;
}

// The positions of the relocation and symbol tables of a linked output.
bool i386linux_positions(xol *output, int64_t *tr_at, int64_t *dr_at, int64_t *sym_at) {
  uint64_t t, d, s;
  table_positions(*aout_data(output)->exec_header, &t, &d, &s);
  *tr_at = static_cast<int64_t>(t);
  *dr_at = static_cast<int64_t>(d);
  *sym_at = static_cast<int64_t>(s);
  return true;
}

// A linked output is always QMAGIC.
bool i386linux_final_link(xol *output, xol_link_info *info) {
  aout_file_data *ad = aout_data(output);
  if (ad == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  // Set before the shared linker runs, and it overrides whatever subformat the output had.
  ad->subformat = aout_subformat_qmagic;
  return aout_32_final_link(output, info, i386linux_positions);
}

// The Linux table: the a.out table with room for the fix-up list.
xol_hash_entry *i386linux_link_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                            const char *string) {
  // An entry passed in was allocated by the caller, perhaps as part of a larger type, and is only
  // initialised. The size allocated here must match the entry size given to
  // aout_32_link_hash_table_init.
  if (entry == nullptr) {
    entry = static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(aout_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  return aout_32_link_hash_newfunc(entry, table, string);
}

xol_link_hash_table *i386linux_link_hash_table_create(xol *abfd) {
  // calloc leaves the fields beyond root zeroed. The block is freed here if the initialisation
  // fails; on success it passes to the caller as a pointer to the generic table nested inside it.
  auto *table =
      static_cast<i386linux_link_hash_table *>(std::calloc(1, sizeof(i386linux_link_hash_table)));
  if (table == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  if (!aout_32_link_hash_table_init(&table->root, abfd, i386linux_link_hash_newfunc,
                                    sizeof(aout_link_hash_entry))) {
    std::free(table);
    return nullptr;
  }
  return &table->root.root;
}

}  // extern "C"

namespace {

// The initialisers are positional, so their order must follow the fields of aout_backend_record;
// the name comments are not checked by the compiler.
constexpr aout_backend_record kLinuxBackend = {
    /* zmagic_text_to_data */ 1,
    /* header_counted_in_text */ 0,
    /* text_address_from_entry */ 0,
    /* default_text_address */ 0,
    i386linux_set_sizes,
    /* header_outside_text_size */ 0,
    /* add_dynamic_symbols_hook */ nullptr,
    i386linux_add_one_symbol,
    /* link_dynamic_object_hook */ nullptr,
    /* write_dynamic_symbol_hook */ nullptr,
    /* check_dynamic_reloc_hook */ nullptr,
    i386linux_finish_dynamic_link,
};

// Starts from a table of stubs and replaces the slots this format supports, so a slot not assigned
// here keeps its stub. Being constexpr, it can call only functions usable at compile time.
constexpr xol_target make_i386linux() {
  xol_target t = xol_core::stub_target("a.out-i386-linux", xol_flavour_aout);
  xol_core::set_byte_order(t, xol_endian_little, xol_endian_little);
  t.object_flags = 0x1ff;
  t.section_flags = 0x137;
  t.symbol_leading_char = '_';
  t.ar_pad_char = ' ';
  t.ar_max_namelen = 15;
  t.match_priority = 0;
  t.check_format[xol_format_object] = i386linux_object_p;
  t.set_format[xol_format_object] = i386linux_mkobject;
  t.write_contents[xol_format_object] = i386linux_write_object_contents;
  xol_ar::set_generic_archive_slots(t, true);
  t.close_and_cleanup = i386linux_close_and_cleanup;
  t.free_cached_info = aout_32_xol_free_cached_info;
  t.new_section_hook = aout_32_new_section_hook;
  t.get_section_contents = _xol_generic_get_section_contents;
  t.get_section_contents_in_window = _xol_generic_get_section_contents_in_window;
  t.copy_private_xol_data = xol_core::stub_for<decltype(t.copy_private_xol_data)>::succeed;
  t.init_private_section_data = _xol_generic_init_private_section_data;
  t.copy_private_section_data = i386linux_copy_private_section_data;
  t.copy_private_symbol_data = xol_core::stub_for<decltype(t.copy_private_symbol_data)>::succeed;
  t.copy_private_header_data = xol_core::stub_for<decltype(t.copy_private_header_data)>::succeed;
  t.print_private_xol_data = xol_core::stub_for<decltype(t.print_private_xol_data)>::succeed;
  t.get_symtab_upper_bound = aout_32_get_symtab_upper_bound;
  t.canonicalize_symtab = aout_32_canonicalize_symtab;
  t.make_empty_symbol = aout_32_make_empty_symbol;
  t.print_symbol = aout_32_print_symbol;
  t.get_symbol_info = aout_32_get_symbol_info;
  t.is_local_label_name = xol_generic_is_local_label_name;
  t.get_lineno = aout_32_get_lineno;
  t.find_nearest_line = aout_32_find_nearest_line;
  t.find_nearest_line_discriminator = _xol_generic_find_nearest_line_discriminator;
  t.find_line = _xol_generic_find_line;
  t.find_inliner_info = xol_core::stub_for<decltype(t.find_inliner_info)>::succeed;
  t.make_debug_symbol = nullptr;
  t.read_minisymbols = aout_32_read_minisymbols;
  t.minisymbol_to_symbol = aout_32_minisymbol_to_symbol;
  t.get_reloc_upper_bound = aout_32_get_reloc_upper_bound;
  t.canonicalize_reloc = aout_32_canonicalize_reloc;
  t.reloc_type_lookup = aout_32_reloc_type_lookup;
  t.reloc_name_lookup = aout_32_reloc_name_lookup;
  t.set_arch_mach = aout_32_set_arch_mach;
  t.set_section_contents = aout_32_set_section_contents;
  t.sizeof_headers = aout_32_sizeof_headers;
  t.link_hash_table_create = i386linux_link_hash_table_create;
  t.link_hash_table_free = _xol_generic_link_hash_table_free;
  t.link_add_symbols = aout_32_link_add_symbols;
  t.link_just_syms = _xol_generic_link_just_syms;
  t.copy_link_hash_symbol_type = _xol_generic_copy_link_hash_symbol_type;
  t.final_link = i386linux_final_link;
  t.link_split_section = _xol_generic_link_split_section;
  t.section_already_linked = _xol_generic_section_already_linked;
  t.define_common_symbol = xol_generic_define_common_symbol;
  // The dynamic symbol and relocation queries answer -1 for every file, without looking at their
  // arguments.
  t.get_dynamic_symtab_upper_bound = [](xol *) -> int64_t { return -1; };
  t.canonicalize_dynamic_symtab = [](xol *, xol_symbol **) -> int64_t { return -1; };
  t.get_synthetic_symtab = [](xol *, int64_t, xol_symbol **, int64_t, xol_symbol **,
                              xol_symbol **) -> int64_t { return -1; };
  t.get_dynamic_reloc_upper_bound = [](xol *) -> int64_t { return -1; };
  t.canonicalize_dynamic_reloc = [](xol *, xol_reloc **, xol_symbol **) -> int64_t { return -1; };
  t.backend_record = &kLinuxBackend;
  return t;
}

}  // namespace

extern "C" {

// A const object at namespace scope would otherwise have internal linkage, so extern is what lets
// other units refer to it. constinit makes the build fail if the table would need initialising at
// run time.
extern const constinit xol_target i386linux_vec = make_i386linux();

}  // extern "C"

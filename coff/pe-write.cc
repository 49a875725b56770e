// Writing a PE image (or a PE-target COFF object) in two phases.
//
// Layout, done once when the first contents are stored or at the final
// write: the sections are sorted by address and numbered, and every
// section with contents gets a file position aligned to the file
// alignment (512 outside a link), its size padded to that alignment.
// Closing the descriptor then writes the section headers, the symbol and
// string tables, line numbers and relocations, the file header and, for
// executables, the optional header; the image checksum comes last.
//
// File order: the 152-byte file header, the optional header, the section
// headers, the contents, then from the relocation base (the end of the
// contents rounded up to 4) the relocations, the line numbers, the
// symbol table and the string table.
#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <cstdio>
#include <vector>
#include <xol/link.h>

#include "coff/coff-internal.h"

namespace xol_coff {

namespace {

bool is_named(const xol_section *s, const char *name) { return std::strcmp(s->name, name) == 0; }

bool starts_with(const char *name, const char *prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

bool is_debug_name(const char *name) {
  return starts_with(name, ".debug") || starts_with(name, ".zdebug") ||
         starts_with(name, ".gnu.linkonce.wi.") || starts_with(name, ".gnu.linkonce.wt.") ||
         starts_with(name, ".stab");
}

uint64_t align_up(uint64_t x, uint64_t to) { return to <= 1 ? x : (x + to - 1) / to * to; }

// The largest alignment power the section headers' 4-bit field holds
// (the field stores the power plus one, at most 14).
constexpr unsigned kMaxAlignmentPower = 13;

xol_section *out_section(xol_section *s) {
  return s->output_section != nullptr ? s->output_section : s;
}

pe_section_data *make_pe_section_data(xol *abfd, xol_section *s) {
  auto *cs = static_cast<coff_section_data *>(s->format_data);
  if (cs == nullptr) {
    cs = static_cast<coff_section_data *>(xol_zalloc(abfd, sizeof(coff_section_data)));
    if (cs == nullptr) return nullptr;
    s->format_data = cs;
  }
  if (cs->pe_data == nullptr)
    cs->pe_data = static_cast<pe_section_data *>(xol_zalloc(abfd, sizeof(pe_section_data)));
  return cs->pe_data;
}

pe_section_data *section_pe_data(const xol_section *s) {
  auto *cs = static_cast<const coff_section_data *>(s->format_data);
  return cs != nullptr ? cs->pe_data : nullptr;
}

bool seek_to(xol *abfd, uint64_t pos) {
  return pos <= static_cast<uint64_t>(INT64_MAX) &&
         xol_seek(abfd, static_cast<int64_t>(pos), SEEK_SET) == 0;
}

bool write_all(xol *abfd, const void *data, uint64_t size) {
  return xol_bwrite(data, size, abfd) == static_cast<int64_t>(size);
}

// Refuses an alignment the section header cannot state.
bool alignment_fits(xol *abfd, const xol_section *s) {
  if (s->alignment_power <= kMaxAlignmentPower) return true;
  COFF_REPORT("%B: section %s: alignment 2**%u does not fit a section header", abfd, s->name,
              s->alignment_power);
  xol_set_error(xol_error_bad_value);
  return false;
}

// The section header's Characteristics for the section flags.
uint32_t sec_to_styp(const xol_section *s) {
  uint32_t flags = s->flags;
  const bool debug = is_debug_name(s->name);
  if (debug) flags = (flags & (SECF_LINK_ONCE | SECF_DUPLICATES)) | SECF_DEBUGGING | SECF_READONLY;
  uint32_t styp = 0;
  if (flags & SECF_CODE) styp |= IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE;
  if (flags & (SECF_DATA | SECF_DEBUGGING)) styp |= IMAGE_SCN_CNT_INITIALIZED_DATA;
  if ((flags & SECF_ALLOC) && !(flags & SECF_LOAD)) styp |= IMAGE_SCN_CNT_UNINITIALIZED_DATA;
  if (flags & (SECF_IS_COMMON | SECF_LINK_ONCE | SECF_DUPLICATES)) styp |= IMAGE_SCN_LNK_COMDAT;
  if (flags & SECF_DEBUGGING) styp |= IMAGE_SCN_MEM_DISCARDABLE;
  if ((flags & (SECF_EXCLUDE | SECF_BIT9)) && !debug) styp |= IMAGE_SCN_LNK_REMOVE;
  if (!(flags & SECF_COFF_NOREAD)) styp |= IMAGE_SCN_MEM_READ;
  if (!(flags & SECF_READONLY)) styp |= IMAGE_SCN_MEM_WRITE;
  if (flags & SECF_COFF_SHARED) styp |= IMAGE_SCN_MEM_SHARED;
  styp |= (s->alignment_power + 1) << 20 & IMAGE_SCN_ALIGN_MASK;
  return styp;
}

uint8_t comdat_selection(uint32_t flags) {
  switch (flags & SECF_DUPLICATES) {
    case SECF_LINK_DUPLICATES_ONE_ONLY: return IMAGE_COMDAT_SELECT_NODUPLICATES;
    case SECF_LINK_DUPLICATES_SAME_SIZE: return IMAGE_COMDAT_SELECT_SAME_SIZE;
    case SECF_LINK_DUPLICATES_SAME_CONTENTS: return IMAGE_COMDAT_SELECT_EXACT_MATCH;
    default: return IMAGE_COMDAT_SELECT_ANY;
  }
}

// A COMDAT section's definition symbol (a static symbol of type 0 named
// like the section, with its section aux entry) gets the selection of
// the section's duplicate rule and moves in front of the section's other
// symbols, where readers look for it.
void place_comdat_symbol(xol *abfd, xol_section *s) {
  xol_symbol **syms = abfd->symbols;
  if (syms == nullptr) return;
  uint32_t first = abfd->symbol_count;
  for (uint32_t i = 0; i < abfd->symbol_count; i++) {
    xol_symbol *sym = syms[i];
    if (sym->section == nullptr || out_section(sym->section) != s) continue;
    if (first == abfd->symbol_count) first = i;
    coff_symbol *cs = coff_symbol_from(abfd, sym);
    if (cs == nullptr || cs->native == nullptr || sym->name == nullptr ||
        std::strcmp(sym->name, s->name) != 0)
      continue;
    const coff_internal_syment &e = cs->native->u.syment;
    if (e.storage_class != C_STAT || e.type != 0 || e.aux_count == 0) continue;
    cs->native[1].u.auxent.section.comdat_selection = comdat_selection(s->flags);
    std::memmove(syms + first + 1, syms + first, (i - first) * sizeof *syms);
    syms[first] = sym;
    return;
  }
}

// The section-definition entries of symbols read from another file name
// a section by its number in that file (the associated section of an
// associative COMDAT, clang's own number otherwise); the output numbers
// its sections afresh (sorted, empty ones without a header), so each
// such number is turned into the number of that section's output.
void renumber_section_definitions(xol *abfd) {
  for (uint32_t i = 0; i < abfd->symbol_count; i++) {
    xol_symbol *sym = abfd->symbols[i];
    coff_symbol *cs = coff_symbol_from(abfd, sym);
    if (cs == nullptr || cs->native == nullptr || sym->owner == abfd || sym->owner == nullptr)
      continue;
    const coff_internal_syment &e = cs->native->u.syment;
    if (e.storage_class != C_STAT || e.type != 0 || e.aux_count == 0 || e.section_number <= 0)
      continue;
    uint16_t &number = cs->native[1].u.auxent.section.associated_section;
    if (number == 0) continue;
    xol_section *in = coff_section_from_xol_index(sym->owner, number);
    if (in == nullptr || in->owner != sym->owner) continue;
    xol_section *out = in->output_section;
    if (out == nullptr || out->owner != abfd) continue;
    number = static_cast<uint16_t>(out->target_index);
  }
}

// The PE image checksum: the file as
// 16-bit little-endian words (an odd last byte counting as a word) summed
// with end-around carry into 16 bits, plus the file length, with the
// CheckSum field itself taken as zero.  The file is read back in large
// blocks.
class WordReader {
 public:
  explicit WordReader(xol *abfd) : abfd_(abfd) {}
  // The next word in *WORD; false at the end or on a failed read (ok()).
  bool next(uint32_t *word) {
    if (at_ + 1 >= have_ && !refill()) return false;
    if (at_ + 1 < have_) {
      *word = buffer_[at_] | static_cast<uint32_t>(buffer_[at_ + 1]) << 8;
      at_ += 2;
    } else {
      *word = buffer_[at_];
      at_ += 1;
    }
    return true;
  }
  bool ok() const { return ok_; }
  uint64_t bytes_read() const { return total_; }

 private:
  bool refill() {
    size_t left = have_ - at_;
    std::memmove(buffer_, buffer_ + at_, left);
    have_ = left;
    at_ = 0;
    if (!eof_) {
      int64_t n = xol_bread(buffer_ + have_, sizeof buffer_ - have_, abfd_);
      if (n < 0) {
        ok_ = false;
        return false;
      }
      if (static_cast<size_t>(n) < sizeof buffer_ - have_) eof_ = true;
      have_ += static_cast<size_t>(n);
      total_ += static_cast<uint64_t>(n);
    }
    return have_ > 0;
  }
  xol *abfd_;
  unsigned char buffer_[1 << 16];
  size_t have_ = 0, at_ = 0;
  uint64_t total_ = 0;
  bool eof_ = false, ok_ = true;
};

bool write_checksum(xol *abfd) {
  L16 lfanew;
  if (!seek_to(abfd, 60) || xol_bread(&lfanew, 2, abfd) != 2) return false;
  const uint64_t field = static_cast<uint64_t>(lfanew.get()) + 88;
  L32 word;
  word.set(0);
  if (!seek_to(abfd, field) || !write_all(abfd, &word, 4) || !seek_to(abfd, 0)) return false;
  auto reader = std::make_unique<WordReader>(abfd);
  uint32_t sum = 0, w;
  while (reader->next(&w)) {
    sum += w;
    sum = (sum + (sum >> 16)) & 0xffff;
  }
  if (!reader->ok()) return false;
  word.set(static_cast<uint32_t>(sum + reader->bytes_read()));
  return seek_to(abfd, field) && write_all(abfd, &word, 4);
}

}  // namespace

}  // namespace xol_coff

using namespace xol_coff;

extern "C" {

bool coff_compute_section_file_positions(xol *abfd) {
  coff_backend_record *be = backend(abfd);
  pe_file_data *pe = pe_data(abfd);
  uint64_t pos = be->filehdr_size;
  if (abfd->start_address != 0) abfd->flags |= FILEF_EXECUTABLE;
  const bool exec = (abfd->flags & FILEF_EXECUTABLE) != 0;
  // The file alignment: a link's own; an executable's FileAlignment when
  // it is one the format allows (a power of two from 512 to 64K), so that
  // a copied image agrees with the alignment its header states; else 512.
  const uint64_t file_alignment = pe->optional_header.FileAlignment;
  uint64_t page = 512;
  if (pe->coff.link_info != nullptr)
    page = file_alignment != 0 ? file_alignment : 1;
  else if (exec && file_alignment >= 512 && file_alignment <= 0x10000 &&
           (file_alignment & (file_alignment - 1)) == 0)
    page = file_alignment;
  if (exec) pos += be->aouthdr_size;
  if (pe->optional_header.SectionAlignment < 4096) abfd->flags &= ~FILEF_DEMAND_PAGED;

  std::vector<xol_section *> order;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) order.push_back(s);
  std::stable_sort(order.begin(), order.end(),
                   [](const xol_section *a, const xol_section *b) { return a->vma < b->vma; });
  xol_section *prev = nullptr;
  for (xol_section *s : order) {
    s->prev = prev;
    if (prev != nullptr)
      prev->next = s;
    else
      abfd->sections = s;
    prev = s;
  }
  if (prev != nullptr) prev->next = nullptr;
  abfd->last_section = prev;

  int number = 1;
  for (xol_section *s : order) {
    if (s->size == 0) {
      s->target_index = 1;
      continue;
    }
    s->target_index = number++;
  }
  if (number >= 32768) {
    xol_set_error(xol_error_file_too_big);
    COFF_REPORT("%B: too many sections (%d)", abfd, number);
    return false;
  }

  pos += static_cast<uint64_t>(be->scnhdr_size) * order.size();
  xol_section *previous = nullptr;
  bool pad = false;
  for (xol_section *s : order) {
    pe_section_data *psd = make_pe_section_data(abfd, s);
    if (psd == nullptr) return false;
    if (psd->virtual_size == 0) psd->virtual_size = s->size;
    if (s->flags & SECF_HAS_CONTENTS) s->raw_size = s->size;
    if (!(s->flags & SECF_HAS_CONTENTS) || s->size == 0) continue;
    if (!alignment_fits(abfd, s)) return false;
    const uint64_t align = uint64_t(1) << s->alignment_power;
    if (exec) {
      uint64_t aligned = align_up(pos, align);
      if (previous != nullptr) previous->size += aligned - pos;
      pos = aligned;
    }
    if ((abfd->flags & FILEF_DEMAND_PAGED) && (s->flags & SECF_ALLOC)) pos += (s->vma - pos) % page;
    s->file_offset = static_cast<int64_t>(pos);
    const uint64_t old_size = s->size;
    s->size = align_up(s->size, page);
    if (!exec) {
      s->size = align_up(s->size, align);
    } else {
      uint64_t end = pos + s->size;
      s->size += align_up(end, align) - end;
    }
    pos = static_cast<uint64_t>(s->file_offset) + s->size;
    pad = s->size != old_size || psd->virtual_size < s->size;
    if (is_named(s, ".lib")) {
      s->vma = s->lma = 0;
      s->vma_set = 1;
    }
    previous = s;
    // Every file position of the headers is a 32-bit field.
    if (pos > 0xffffffffu) {
      xol_set_error(xol_error_file_too_big);
      return false;
    }
  }
  if (pad) {
    unsigned char zero = 0;
    if (!seek_to(abfd, pos - 1) || !write_all(abfd, &zero, 1)) return false;
  }
  pe->coff.relocation_base = align_up(pos, 4);
  abfd->output_started = 1;
  return true;
}

bool coff_set_section_contents(xol *abfd, xol_section *section, const void *data, int64_t offset,
                               uint64_t count) {
  if (!abfd->output_started && !backend(abfd)->compute_section_file_positions(abfd)) return false;
  if (is_named(section, ".lib")) {
    // Each record of a shared-library section starts with its length in
    // 32-bit words (that word included); the load address counts the
    // records.
    View bytes(data, count);
    uint64_t at = 0, records = 0;
    while (at < count) {
      const L32 *word = bytes.at<L32>(at);
      uint32_t words = word != nullptr ? word->get() : 0;
      uint64_t size = 0;
      if (word == nullptr ||
          (words != 0 && (mul_overflows(words, 4, &size) || size > count - at))) {
        COFF_REPORT("%B: section .lib: record at offset %lu runs past the end of the data", abfd,
                    static_cast<unsigned long>(at));
        xol_set_error(xol_error_bad_value);
        return false;
      }
      if (words == 0) break;
      records++;
      at += size;
    }
    section->lma += records;
  }
  if (section->file_offset == 0) return true;
  if (count == 0) return true;
  uint64_t pos;
  if (offset < 0 || add_overflows(static_cast<uint64_t>(section->file_offset),
                                  static_cast<uint64_t>(offset), &pos)) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  return seek_to(abfd, pos) && write_all(abfd, data, count);
}

int coff_sizeof_headers(xol *abfd, xol_link_info *info) {
  coff_backend_record *be = backend(abfd);
  uint64_t size = be->filehdr_size;
  if (info == nullptr || !info->relocatable) size += be->aouthdr_size;
  size += static_cast<uint64_t>(be->scnhdr_size) * abfd->section_count;
  return static_cast<int>(size);
}

void *coff_alloc_and_read(xol *abfd, uint64_t pos, uint64_t size) {
  uint64_t end;
  if (add_overflows(pos, size, &end) || end > file_size(abfd)) {
    xol_set_error(xol_error_file_truncated);
    return nullptr;
  }
  void *buffer = xol_alloc(abfd, size != 0 ? size : 1);
  if (buffer == nullptr) return nullptr;
  if (!read_at(abfd, pos, buffer, size)) return nullptr;
  return buffer;
}

bool coff_write_object_contents(xol *abfd) {
  coff_backend_record *be = backend(abfd);
  pe_file_data *pe = pe_data(abfd);
  coff_file_data *cf = &pe->coff;
  const bool x86_64 = is_x86_64(abfd);
  xol_set_error(xol_error_system_call);
  coff_count_linenumbers(abfd);
  if (!abfd->output_started && !be->compute_section_file_positions(abfd)) return false;
  const bool exec = (abfd->flags & FILEF_EXECUTABLE) != 0;
  // After a final link the symbol table, line numbers and relocations are
  // in the file already, at the positions the link fixed: the headers
  // only describe them.
  const bool linked = cf->link_info != nullptr && abfd->symbol_count == 0;
  const uint64_t linked_symbols_at = cf->symbol_file_offset;

  // Relocations from the relocation base, section by section (a section
  // of 0xffff or more first holds the overflow record with the count),
  // then the line numbers, then the symbol table.
  uint64_t relocs = 0;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
    relocs += s->reloc_count + (s->reloc_count >= 0xffff ? 1 : 0);
  uint64_t at = cf->relocation_base + kRelocSize * relocs;
  for (xol_section *s = abfd->sections; s != nullptr && !linked; s = s->next) {
    if (s->lineno_count == 0) {
      s->lineno_file_offset = 0;
      continue;
    }
    s->lineno_file_offset = static_cast<int64_t>(at);
    s->moving_lineno_offset = static_cast<int64_t>(at);
    at += static_cast<uint64_t>(be->lineno_size) * s->lineno_count;
  }
  const uint64_t symbols_at = linked ? linked_symbols_at : at;
  at = cf->relocation_base;
  for (xol_section *s = abfd->sections; s != nullptr && !linked; s = s->next) {
    if (s->reloc_count == 0) {
      s->reloc_file_offset = 0;
      continue;
    }
    s->reloc_file_offset = static_cast<int64_t>(at);
    at += static_cast<uint64_t>(be->reloc_size) * (s->reloc_count + (s->reloc_count > 0xfffe));
  }
  if (symbols_at > 0xffffffffu) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }

  if (!seek_to(abfd, be->filehdr_size + (exec ? be->aouthdr_size : 0))) return false;
  uint64_t string_offset = 4;
  bool long_names = false, has_lines = false, has_debug = false;
  unsigned written = 0;
  xol_section *text = nullptr, *data = nullptr, *bss = nullptr;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    if (is_named(s, ".reloc")) pe->reloc_section_present = 1;
    coff_internal_scnhdr h{};
    std::strncpy(h.name, s->name, sizeof h.name);
    const size_t len = std::strlen(s->name);
    if (be->long_section_names && len > 8) {
      if (string_offset > 9999999) {
        xol_set_error(xol_error_file_too_big);
        COFF_REPORT("%B: section %s: string table overflow at offset %ld", abfd, s->name,
                    static_cast<long>(string_offset));
        return false;
      }
      char buf[16];
      std::snprintf(buf, sizeof buf, "/%lu", static_cast<unsigned long>(string_offset));
      std::memset(h.name, 0, sizeof h.name);
      std::memcpy(h.name, buf, std::strlen(buf));
      string_offset += len + 1;
      long_names = true;
    }
    const bool lib = is_named(s, ".lib");
    pe_section_data *psd = section_pe_data(s);
    h.virtual_address = lib ? 0 : s->vma;
    h.physical_address = psd != nullptr ? psd->virtual_size : 0;
    h.size = s->size;
    h.contents_offset = s->size == 0 || !(s->flags & (SECF_LOAD | SECF_HAS_CONTENTS))
                            ? 0
                            : static_cast<uint64_t>(s->file_offset);
    h.relocs_offset = static_cast<uint64_t>(s->reloc_file_offset);
    h.linenos_offset = static_cast<uint64_t>(s->lineno_file_offset);
    h.reloc_count = s->reloc_count;
    h.lineno_count = s->lineno_count;
    if (s->lineno_count != 0) has_lines = true;
    if (!alignment_fits(abfd, s)) return false;
    h.characteristics = sec_to_styp(s);
    // A COMDAT section whose selection is "no duplicates" or "associative"
    // reads without SECF_LINK_ONCE; its PE flags (copied from the input)
    // still say COMDAT, and a copy keeps it one.
    if (psd != nullptr && (psd->pe_flags & IMAGE_SCN_LNK_COMDAT) != 0)
      h.characteristics |= IMAGE_SCN_LNK_COMDAT;
    if ((s->flags & SECF_DEBUGGING || is_debug_name(s->name)) && !is_named(s, ".reloc"))
      has_debug = true;
    if (is_named(s, ".text"))
      text = s;
    else if (is_named(s, ".data"))
      data = s;
    else if (is_named(s, ".bss"))
      bss = s;
    if (s->size != 0) {
      unsigned char buf[kSectionHeaderSize];
      // A header whose counts do not fit fails the write.
      if (be->swap_scnhdr_out(abfd, &h, buf) == 0) return false;
      if (!write_all(abfd, buf, be->scnhdr_size)) return false;
      written++;
    }
    if (s->flags & SECF_LINK_ONCE) place_comdat_symbol(abfd, s);
  }

  coff_internal_filehdr fh{};
  uint16_t characteristics = 0;
  if (!pe->reloc_section_present) characteristics |= IMAGE_FILE_RELOCS_STRIPPED;
  if (!has_lines) characteristics |= IMAGE_FILE_LINE_NUMS_STRIPPED;
  if (exec) characteristics |= IMAGE_FILE_EXECUTABLE_IMAGE;
  if (!has_debug) characteristics |= IMAGE_FILE_DEBUG_STRIPPED;
  if (pe->real_flags & IMAGE_FILE_LARGE_ADDRESS_AWARE)
    characteristics |= IMAGE_FILE_LARGE_ADDRESS_AWARE;
  if (!x86_64) characteristics |= IMAGE_FILE_32BIT_MACHINE;
  fh.Machine = abfd->arch != nullptr && abfd->arch->arch == xol_arch_i386
                   ? (x86_64 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386)
                   : 0;
  fh.NumberOfSections = static_cast<uint16_t>(written);
  fh.SizeOfOptionalHeader = static_cast<uint16_t>(exec ? be->aouthdr_size : 0);

  // The symbol table, line numbers and relocations.
  cf->symbol_file_offset = symbols_at;
  if (!linked) cf->entry_count = 0;
  int first_undef = 0;
  if (linked) {
    // Written by the link, the string table included.
  } else if (abfd->symbol_count != 0) {
    renumber_section_definitions(abfd);
    if (!coff_renumber_symbols(abfd, &first_undef)) return false;
    coff_mangle_symbols(abfd);
    if (!coff_write_symbols(abfd)) return false;
    cf->strings_written = 1;
    if (!coff_write_linenumbers(abfd)) return false;
  } else if (long_names && !cf->strings_written) {
    // No symbols, but the long section names need the string table.
    if (!coff_write_symbols(abfd)) return false;
    cf->strings_written = 1;
  }
  const uint64_t entries = cf->entry_count;
  std::unordered_map<std::string_view, xol_symbol *> undefined;
  bool undefined_made = false;
  for (xol_section *s = abfd->sections; s != nullptr && !linked; s = s->next) {
    if (s->reloc_count == 0) continue;
    if (!seek_to(abfd, static_cast<uint64_t>(s->reloc_file_offset))) return false;
    unsigned char buf[kRelocSize];
    if (s->reloc_count >= 0xffff) {
      coff_internal_reloc first{};
      first.virtual_address = static_cast<uint64_t>(s->reloc_count) + 1;
      be->swap_reloc_out(abfd, &first, buf);
      if (!write_all(abfd, buf, be->reloc_size)) return false;
    }
    for (unsigned i = 0; i < s->reloc_count; i++) {
      xol_reloc *q = s->output_relocs != nullptr ? s->output_relocs[i] : nullptr;
      if (q == nullptr) {
        xol_set_error(xol_error_bad_value);
        return false;
      }
      xol_symbol *sym = q->symbol != nullptr ? *q->symbol : nullptr;
      if (sym != nullptr && sym->owner != abfd && sym->name != nullptr &&
          abfd->symbols != nullptr) {
        // A symbol of another descriptor: its namesake among the output's
        // undefined symbols (the first of that name) stands for it.
        if (!undefined_made) {
          for (uint32_t j = static_cast<uint32_t>(first_undef); j < abfd->symbol_count; j++)
            if (abfd->symbols[j]->name != nullptr)
              undefined.emplace(abfd->symbols[j]->name, abfd->symbols[j]);
          undefined_made = true;
        }
        auto found = undefined.find(sym->name);
        if (found != undefined.end()) sym = found->second;
      }
      coff_internal_reloc r{};
      r.virtual_address = q->offset + s->vma;
      if (sym == nullptr || sym == xol_abs_section_ptr->symbol) {
        r.symbol_index = -1;
      } else if (sym->scratch.i < entries) {
        r.symbol_index = static_cast<int64_t>(sym->scratch.i);
      } else {
        xol_set_error(xol_error_bad_value);
        COFF_REPORT("%B: reloc against a non-existant symbol index: %ld", abfd,
                    static_cast<long>(sym->scratch.i));
        return false;
      }
      r.type = q->howto != nullptr ? static_cast<uint16_t>(q->howto->type) : 0;
      be->swap_reloc_out(abfd, &r, buf);
      if (!write_all(abfd, buf, be->reloc_size)) return false;
    }
  }

  fh.PointerToSymbolTable = entries != 0 || long_names ? symbols_at : 0;
  if (entries == 0) characteristics |= IMAGE_FILE_LOCAL_SYMS_STRIPPED;
  fh.NumberOfSymbols = static_cast<int64_t>(entries);
  fh.Characteristics = characteristics;

  // The optional header's generic part.
  coff_internal_aouthdr a{};
  a.magic = x86_64 ? kMagicPe32Plus : kMagicPe32;
  if (text != nullptr) {
    a.text_size = text->size;
    if (text->size != 0) a.text_start = text->vma;
  }
  if (data != nullptr) {
    a.data_size = data->size;
    a.data_start = data->vma;
  }
  if (bss != nullptr) {
    a.bss_size = bss->size;
    if (bss->size != 0 && bss->vma < a.data_start) a.data_start = bss->vma;
  }
  a.entry = abfd->start_address;

  unsigned char header[kFileHeaderSize + sizeof(ExtOptional64)];
  if (!seek_to(abfd, 0)) return false;
  if (be->swap_filehdr_out(abfd, &fh, header) != be->filehdr_size ||
      !write_all(abfd, header, be->filehdr_size))
    return false;
  if (exec) {
    if (be->swap_aouthdr_out(abfd, &a, header) != be->aouthdr_size ||
        !write_all(abfd, header, be->aouthdr_size))
      return false;
    if (!write_checksum(abfd)) return false;
  }
  return true;
}

}  // extern "C"

// Relocated contents of a debugging section.
//
// In a relocatable object the references of ".debug_info", ".debug_line"
// and their neighbours to code and to other debugging sections are
// relocations, so the stored bytes are mostly zeros.  A debug reader gets
// the contents with those relocations applied by linking the one section
// onto itself: a link information record whose callbacks stay quiet, one
// indirect link order covering the section, and the target's
// relocated-contents operation.  Every debugging section (and every
// section without an output section) is made its own output section at
// offset 0 for the call, so a reference to ".debug_abbrev" becomes an
// offset into it and a reference to code becomes the code section's
// current address plus the offset; a reader that gives code sections
// temporary addresses first sees them in the result.
//
// The generic relocated-contents operation resolves relocations against
// the canonical symbols it is handed, so no link hash table is needed for
// the call and the symbols' scratch words are not touched.  The section's
// relocations are read afresh against those symbols and the section's
// cached ones are left as they were.
#include <cstdlib>
#include <cstring>

#include <xol/debug.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/link.h>
#include <xol/reloc.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>

namespace {

bool quiet_true_name(xol_link_info *, const char *, xol *, xol_section *, xol_vma, bool) {
  return true;
}
bool quiet_overflow(xol_link_info *, xol_link_hash_entry *, const char *, const char *, xol_vma,
                    xol *, xol_section *, xol_vma) {
  return true;
}
bool quiet_dangerous(xol_link_info *, const char *, xol *, xol_section *, xol_vma) { return true; }
bool quiet_unattached(xol_link_info *, const char *, xol *, xol_section *, xol_vma) { return true; }
void quiet_einfo(const char *, ...) {}

xol_link_callbacks quiet_callbacks() {
  xol_link_callbacks c{};
  c.undefined_symbol = quiet_true_name;
  c.reloc_overflow = quiet_overflow;
  c.reloc_dangerous = quiet_dangerous;
  c.unattached_reloc = quiet_unattached;
  c.einfo = quiet_einfo;
  return c;
}

const xol_link_callbacks kQuiet = quiet_callbacks();

struct SavedOutput {
  xol_section *output_section;
  uint64_t output_offset;
};

}  // namespace

extern "C" unsigned char *xol_simple_get_relocated_section_contents(xol *abfd, xol_section *section,
                                                                    unsigned char *buffer,
                                                                    xol_symbol **symbols) {
  const uint32_t kinds = abfd->flags & (FILEF_HAS_RELOCS | FILEF_EXECUTABLE | FILEF_DYNAMIC);
  if (kinds != FILEF_HAS_RELOCS || (section->flags & SECF_RELOCS) == 0) {
    unsigned char *data = buffer;
    if (!xol_get_full_section_contents(abfd, section, &data)) return nullptr;
    return data;
  }

  // The buffer comes from the contents reader, which checks the sizes a
  // file claims against what the file can hold before allocating.
  unsigned char *data = buffer;
  if (data == nullptr) {
    if (!xol_get_full_section_contents(abfd, section, &data)) return nullptr;
    if (data == nullptr) {
      data = static_cast<unsigned char *>(std::malloc(1));
      if (data == nullptr) {
        xol_set_error(xol_error_no_memory);
        return nullptr;
      }
    }
  }

  auto *saved =
      static_cast<SavedOutput *>(std::calloc(abfd->section_count + 1, sizeof(SavedOutput)));
  xol_symbol **own_symbols = nullptr;
  unsigned char *result = nullptr;
  if (saved == nullptr) {
    xol_set_error(xol_error_no_memory);
    if (data != buffer) std::free(data);
    return nullptr;
  }

  uint32_t n = 0;
  for (xol_section *s = abfd->sections; s != nullptr && n <= abfd->section_count; s = s->next) {
    saved[n++] = {s->output_section, s->output_offset};
    if ((s->flags & SECF_DEBUGGING) != 0 || s->output_section == nullptr) {
      s->output_section = s;
      s->output_offset = 0;
    }
  }

  if (symbols == nullptr) {
    int64_t bound = xol_get_symtab_upper_bound(abfd);
    if (bound >= 0) {
      own_symbols = static_cast<xol_symbol **>(std::malloc(bound > 0 ? bound : sizeof(void *)));
      if (own_symbols == nullptr) xol_set_error(xol_error_no_memory);
    }
    if (own_symbols != nullptr && xol_canonicalize_symtab(abfd, own_symbols) < 0) {
      std::free(own_symbols);
      own_symbols = nullptr;
    }
    symbols = own_symbols;
  }

  if (symbols != nullptr) {
    xol_link_info info{};
    info.output = abfd;
    info.inputs = abfd;
    info.inputs_tail = &abfd->next_link_input;
    info.callbacks = &kQuiet;
    xol_link_order order{};
    order.type = xol_link_order_type_indirect;
    order.offset = 0;
    order.size = section->size;
    order.section = section;
    // The relocations are read for this call against SYMBOLS; ones cached
    // by an earlier reader point into that reader's symbol array.
    xol_reloc *cached = section->relocs;
    section->relocs = nullptr;
    result =
        abfd->target->get_relocated_section_contents(abfd, &info, &order, data, false, symbols);
    section->relocs = cached;
  }

  n = 0;
  for (xol_section *s = abfd->sections; s != nullptr && n <= abfd->section_count; s = s->next) {
    s->output_section = saved[n].output_section;
    s->output_offset = saved[n].output_offset;
    ++n;
  }
  std::free(saved);
  std::free(own_symbols);
  if (result == nullptr && data != buffer) std::free(data);
  return result;
}

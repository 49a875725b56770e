// Fuzz target: PE image recognition by both PE targets (Import Library
// Format members included, alone or in an archive), section headers, the
// COFF symbol table with its aux entries through the accessors, line
// numbers, COMDAT sections, symbol printing, the nearest-line lookup,
// relocations, the private-data dump, and a copy written to memory (as
// xol-copy makes it) and read back, and a link of the input beside a
// fixed import-library member into memory, relocatable and final.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <algorithm>
#include <vector>

#include <xol/coff.h>
#include <xol/section.h>
#include <xol/target.h>
#include <xol/xol.h>

#include "fuzz/link_callbacks.h"
#include "fuzz/walk.h"

namespace {

// Drives the PE code with each input under both PE targets. A non-empty input is first linked
// beside a fixed import member, once final and once relocatable, into an output held in memory
// that is read back if the link succeeds. The input is then opened by itself: a PE file is read
// through read_coff, reopened and copied in memory, while an archive has its first members read in
// turn. Links and copies share a size budget made from these two constants, so that a small input
// with huge declared sizes costs little.
constexpr uint64_t kCapFactor = 64, kCapBase = 1 << 20;

// The bytes the copy's layout gives the sections: each padded to the
// file alignment and aligned.  Inputs whose copy would be far larger than
// themselves are not copied.
bool is_x86_64_target(const xol *abfd) { return abfd->target->symbol_leading_char == 0; }

// Each section is charged its size, 512 bytes of file padding and its full alignment: 100 bytes at
// alignment_power 4 cost 100 + 512 + 16 = 628. Even empty sections cost something, so their number
// is bounded too. Testing the size and the running total at every step keeps the sum from
// wrapping.
bool within_cap(xol *ibfd, uint64_t cap) {
  uint64_t total = 0;
  for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
    if (s->size > cap || s->alignment_power > 13) return false;
    total += s->size + 512 + (uint64_t(1) << s->alignment_power);
    if (total > cap) return false;
  }
  return true;
}

// Builds the output in dependent steps: header fields, sections, private data, symbols,
// relocations, and contents last, when every size and count is already set. The symbol and
// relocation arrays are allocated on obfd, not held in local vectors, because the output still
// refers to them after this function returns. False means the output is incomplete and must be
// dropped by the caller.
bool copy(xol *ibfd, xol *obfd, uint64_t cap) {
  if (!xol_set_format(obfd, xol_format_object)) return false;
  // FILEF_IN_MEMORY belongs to the output and has to survive the assignment; from the input come
  // just the flags that the output's target supports.
  obfd->flags = (obfd->flags & FILEF_IN_MEMORY) | (ibfd->flags & obfd->target->object_flags);
  obfd->start_address = ibfd->start_address;
  // The casts rely on both files being PE with their format data set up: the output has the
  // input's target, and xol_set_format has run above.
  static_cast<pe_file_data *>(obfd->format_data)->optional_header =
      static_cast<pe_file_data *>(ibfd->format_data)->optional_header;
  int64_t bound = xol_get_symtab_upper_bound(ibfd);
  if (bound < 0) return false;
  // The bound is in bytes. The 8 extra keep the request above zero when the bound is 0.
  auto *syms = static_cast<xol_symbol **>(xol_alloc(obfd, static_cast<uint64_t>(bound) + 8));
  if (syms == nullptr) return false;
  int64_t nsyms = xol_canonicalize_symtab(ibfd, syms);
  if (nsyms < 0) return false;
  for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
    xol_section *o = xol_make_section_anyway_with_flags(obfd, s->name, s->flags);
    if (o == nullptr || !xol_set_section_size(obfd, o, s->size)) return false;
    o->vma = s->vma;
    o->lma = s->lma;
    o->alignment_power = s->alignment_power;
    // This link from input to output section is what the symbol filter and the relocation and
    // contents loops below go by.
    s->output_section = o;
    s->output_offset = 0;
    if (!xol_copy_private_section_data(ibfd, s, obfd, o)) return false;
  }
  if (!xol_copy_private_header_data(ibfd, obfd) || !xol_copy_private_xol_data(ibfd, obfd))
    return false;
  auto **out = static_cast<xol_symbol **>(
      xol_alloc2(obfd, static_cast<uint64_t>(nsyms) + 1, sizeof(xol_symbol *)));
  if (out == nullptr) return false;
  unsigned n = 0;
  for (int64_t i = 0; i < nsyms; i++) {
    xol_section *sec = syms[i]->section;
    // Drops a symbol whose section belongs to a file but was given no output section. Sections
    // without an owner, such as the absolute one, have no counterpart to look for, so their
    // symbols stay.
    if (sec->owner != nullptr && sec->output_section == nullptr) continue;
    out[n++] = syms[i];
  }
  out[n] = nullptr;
  if (!xol_set_symtab(obfd, out, n)) return false;
  for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
    xol_section *o = s->output_section;
    int64_t bytes = (s->flags & SECF_RELOCS) ? xol_get_reloc_upper_bound(ibfd, s) : 0;
    // With no relocations, a failed bound or a table above the cap, the section is still copied,
    // but its flag must go so that the output does not announce relocations it lacks.
    if (bytes <= 0 || static_cast<uint64_t>(bytes) > cap) {
      o->flags &= ~SECF_RELOCS;
      continue;
    }
    auto **rel = static_cast<xol_reloc **>(xol_alloc(obfd, static_cast<uint64_t>(bytes)));
    // A failed allocation is folded into the same negative count as a failed read, and both end
    // the copy.
    int64_t count = rel != nullptr ? xol_canonicalize_reloc(ibfd, s, rel, syms) : -1;
    if (count < 0) return false;
    xol_set_reloc(obfd, o, count > 0 ? rel : nullptr, static_cast<unsigned>(count));
  }
  for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
    if (!(s->flags & SECF_HAS_CONTENTS) || s->size == 0) continue;
    std::vector<unsigned char> buf(s->size);
    // A section that cannot be read is left unwritten and the copy goes on; a failed write ends
    // it.
    if (!xol_get_section_contents(ibfd, s, buf.data(), 0, s->size)) continue;
    if (!xol_set_section_contents(obfd, s->output_section, buf.data(), 0, s->size)) return false;
  }
  return true;
}

void copy_to_memory(xol *ibfd, size_t size) {
  // A 1000-byte input may grow to 1048576 + 64 * 1000 = 1112576 bytes.
  uint64_t cap = kCapBase + kCapFactor * size;
  if (!within_cap(ibfd, cap)) return;
  xol *obfd = xol_create("fuzz-copy", nullptr);
  if (obfd == nullptr) return;
  obfd->target = ibfd->target;
  // The order matters: the output must be writable before copy sets its format, and can be read
  // back only after copy has filled it.
  if (xol_make_writable(obfd) && copy(ibfd, obfd, cap) && xol_make_readable(obfd)) {
    for (xol_section *s = obfd->sections; s != nullptr; s = s->next) {
      unsigned char buf[64];
      uint64_t n = s->size < sizeof buf ? s->size : sizeof buf;
      xol_get_section_contents(obfd, s, buf, 0, n);
    }
    xol_close(obfd);
  } else {
    xol_close_all_done(obfd);
  }
}

// Serves input files, archive members and the linker's own output alike. n stays -1 when the
// symbol table has no valid bound and is negative when reading it fails; the symbol loop is then
// skipped and the line lookups get a null table, but the sections are still read.
void read_coff(xol *abfd, size_t size) {
  std::vector<xol_symbol *> syms;
  int64_t bytes = xol_get_symtab_upper_bound(abfd);
  int64_t n = -1;
  if (bytes >= 0) {
    syms.resize(static_cast<size_t>(bytes) / sizeof(xol_symbol *) + 1);
    n = xol_canonicalize_symtab(abfd, syms.data());
  }
  for (int64_t i = 0; i < n; i++) {
    coff_internal_syment se;
    // A symbol without a COFF entry is passed over entirely, printing included.
    if (!xol_coff_get_syment(abfd, syms[i], &se)) continue;
    for (int k = 0; k < se.aux_count; k++) {
      coff_internal_auxent aux;
      xol_coff_get_auxent(abfd, syms[i], k, &aux);
    }
    xol_print_symbol(abfd, xol_fuzz::sink(), syms[i], xol_print_symbol_all);
    xol_symbol_summary info;
    xol_get_symbol_info(abfd, syms[i], &info);
  }
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    coff_comdat_info *c = xol_coff_get_comdat_section(abfd, s);
    if (c != nullptr) (void)std::strlen(c->name);
    const char *file, *function;
    unsigned line;
    // Looks up the start, a point 16 bytes in, which lies past the end of a shorter section, and
    // the offset just past the last byte.
    for (xol_vma offset : {static_cast<xol_vma>(0), static_cast<xol_vma>(0x10), s->size})
      xol_find_nearest_line(abfd, s, n > 0 ? syms.data() : nullptr, offset, &file, &function,
                            &line);
    unsigned char buf[64];
    uint64_t len = s->size < sizeof buf ? s->size : sizeof buf;
    xol_get_section_contents(abfd, s, buf, 0, len);
  }
  xol_fuzz::read_tables(abfd, size);
  xol_print_private_xol_data(abfd, xol_fuzz::sink());
}

// A short import member (Import Library Format) for ExitProcess in
// kernel32.dll; the machine is filled in per target.
std::vector<uint8_t> import_member(bool x86_64) {
  // sizeof counts the inner and the final terminator: 11 + 1 + 12 + 1 = 25 bytes, so the member is
  // 20 + 25 = 45 bytes long. The length fits the single byte stored at m[12]; longer names
  // totalling 256 or more would need the next byte as well.
  const char names[] = "ExitProcess\0kernel32.dll";
  std::vector<uint8_t> m(20, 0);
  m[2] = m[3] = 0xff;
  uint16_t machine = x86_64 ? 0x8664 : 0x14c;
  // Low byte first: 0x8664 is stored as 0x64, 0x86.
  m[6] = machine & 0xff;
  m[7] = machine >> 8;
  m[12] = sizeof names;
  m[18] = 4;  // code, imported by name
  m.insert(m.end(), names, names + sizeof names);
  return m;
}

// Unlike the shared take_element, also offers the member's sections to the link-once check, which
// link_to_memory does itself for plain objects.
bool take_member(xol_link_info *info, xol *member, const char *, xol **) {
  *info->inputs_tail = member;
  info->inputs_tail = &member->next_link_input;
  for (xol_section *s = member->sections; s != nullptr; s = s->next)
    xol_section_already_linked(member, s, info);
  return true;
}

// Output sections named after the inputs' up to "$", at most 16, placed
// one after another; false when the image would pass CAP.
bool lay_out(xol *output, xol_link_info *info, bool relocatable, uint64_t cap) {
  std::vector<xol_section *> outs;
  uint64_t base = relocatable ? 0 : (is_x86_64_target(output) ? 0x140000000ull : 0x400000);
  uint64_t rva = 0x1000;
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) {
    for (xol_section *s = in->sections; s != nullptr; s = s->next) {
      // A section that was settled before the layout, as a discarded duplicate is, keeps what it
      // has.
      if (s->output_section != nullptr) continue;
      // Output sections start on 4 KiB boundaries, so a stricter alignment could not be kept.
      if (s->alignment_power > 12 || s->size > cap) {
        s->output_section = xol_abs_section_ptr;
        continue;
      }
      std::string name(s->name);
      // ".text$mn" becomes ".text"; without a "$", find returns npos and the whole name is kept.
      name = name.substr(0, name.find('$'));
      xol_section *o = nullptr;
      for (xol_section *c : outs)
        if (name == c->name) o = c;
      if (o == nullptr) {
        if (outs.size() == 16) {
          s->output_section = xol_abs_section_ptr;
          continue;
        }
        // The name is copied into the output's memory because the local string ends with this
        // iteration while the section keeps the pointer. The first input section of a name decides
        // the flags; later ones do not change them.
        o = xol_make_section_anyway_with_flags(
            output,
            static_cast<const char *>(
                std::memcpy(xol_alloc(output, name.size() + 1), name.c_str(), name.size() + 1)),
            s->flags & (SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS | SECF_CODE | SECF_DATA |
                        SECF_READONLY));
        if (o == nullptr) return false;
        o->size = 0;
        outs.push_back(o);
      }
      uint64_t a = uint64_t(1) << s->alignment_power;
      // With o->size 0x15 and a 16-byte alignment, at is (0x15 + 0xf) & ~0xf = 0x20.
      uint64_t at = (o->size + a - 1) & ~(a - 1);
      if (at + s->size > cap) return false;
      s->output_section = o;
      s->output_offset = at;
      o->size = at + s->size;
      o->alignment_power = std::max(o->alignment_power, s->alignment_power);
      xol_link_order *p = xol_new_link_order(output, o);
      if (p == nullptr) return false;
      p->type = xol_link_order_type_indirect;
      p->offset = at;
      p->size = s->size;
      p->section = s;
    }
  }
  uint64_t total = 0;
  for (xol_section *o : outs) {
    o->vma = o->lma = base + rva;
    // A section of 0x1234 bytes at rva 0x1000 moves the next one to 0x3000. An empty section does
    // not advance rva, so the next one shares its address.
    rva += (o->size + 0xfff) & ~uint64_t(0xfff);
    total += o->size + 0x1000;
    if (total > cap) return false;
  }
  return true;
}

// The input must not be empty, since its last byte picks the options; the caller checks this. Each
// step runs only while ok holds, but the cleanup is reached on every path.
void link_to_memory(const uint8_t *data, size_t size, const char *target, bool relocatable) {
  const uint64_t cap = kCapBase + kCapFactor * size;
  xol_fuzz::Input in{data, size};
  xol *input = xol_openr_iovec("fuzz.obj", target, xol_fuzz::open_input, &in, xol_fuzz::pread_input,
                               nullptr, xol_fuzz::stat_input);
  std::vector<uint8_t> member = import_member(std::strcmp(target, "pei-x86-64") == 0);
  xol_fuzz::Input fixed_in{member.data(), member.size()};
  xol *fixed = xol_openr_iovec("kernel32.dll", target, xol_fuzz::open_input, &fixed_in,
                               xol_fuzz::pread_input, nullptr, xol_fuzz::stat_input);
  xol *output = xol_create("fuzz-link", nullptr);
  xol_link_callbacks cb = xol_fuzz::permissive_callbacks();
  cb.add_archive_element = take_member;
  xol_link_info info{};
  info.callbacks = &cb;
  info.inputs_tail = &info.inputs;
  info.relocatable = relocatable;
  info.executable = !relocatable;
  info.pe_auto_import = 1;
  // Bits 0 and 1 act independently: a last byte of 3 discards all locals and strips debugging
  // symbols, 2 only strips.
  info.discard = data[size - 1] & 1 ? xol_discard_mode_all : xol_discard_mode_none;
  info.strip = data[size - 1] & 2 ? xol_strip_mode_debugger : xol_strip_mode_none;
  bool ok =
      input != nullptr && fixed != nullptr && output != nullptr &&
      (xol_check_format(input, xol_format_object) || xol_check_format(input, xol_format_archive)) &&
      xol_check_format(fixed, xol_format_object);
  ok = ok && xol_find_target(target, nullptr) != nullptr;
  if (ok) {
    // The output is of the named PE target whatever the input turned out
    // to be (an archive of other objects, say).
    output->target = xol_find_target(target, nullptr);
    // The target has to be assigned before this chain, because is_x86_64_target reads it to choose
    // the machine.
    ok = xol_make_writable(output) && xol_set_format(output, xol_format_object) &&
         xol_set_arch_mach(output, xol_arch_i386,
                           is_x86_64_target(output) ? XOL_MACH_X86_64 : XOL_MACH_I386) &&
         xol_section_already_linked_table_init();
  }
  info.output = output;
  if (ok) info.hash = xol_link_hash_table_create(output);
  ok = ok && info.hash != nullptr;
  for (xol *f : {fixed, input}) {
    if (!ok) break;
    // An archive is not listed itself; its members are appended by take_member while
    // xol_link_add_symbols runs.
    if (f->format == xol_format_object) {
      *info.inputs_tail = f;
      info.inputs_tail = &f->next_link_input;
      for (xol_section *s = f->sections; s != nullptr; s = s->next)
        xol_section_already_linked(f, s, &info);
    }
    ok = xol_link_add_symbols(f, &info);
  }
  bool linked = false;
  if (ok) {
    // Needs the format data made by xol_set_format. ImageBase must equal the base lay_out uses,
    // and SectionAlignment its 0x1000 rounding, or the section addresses would not fit the header.
    // A relocatable link keeps its commons unplaced.
    if (!relocatable) {
      pe_optional_header &h = static_cast<pe_file_data *>(output->format_data)->optional_header;
      h.ImageBase = is_x86_64_target(output) ? 0x140000000ull : 0x400000;
      h.SectionAlignment = 0x1000;
      h.FileAlignment = 0x200;
      h.Subsystem = 3;
      xol_link_hash_traverse(info.hash, xol_fuzz::define_common, &info);
    }
    linked = lay_out(output, &info, relocatable, cap) && xol_final_link(output, &info);
  }
  if (info.hash != nullptr) xol_link_hash_table_free(output, info.hash);
  xol_section_already_linked_table_free();
  if (output != nullptr) {
    // Only a complete link is read back, through the same reader as the inputs.
    if (linked && xol_make_readable(output)) {
      read_coff(output, size);
      xol_close(output);
    } else {
      xol_close_all_done(output);
    }
  }
  // Members the archive walk took are closed with their archive.
  if (fixed != nullptr) xol_close(fixed);
  if (input != nullptr) xol_close(input);
}

// Recognition has to come first, since it may settle on a target other than the one named, and the
// flavour is then that target's.
bool is_pe(xol *abfd) {
  return xol_check_format(abfd, xol_format_object) && abfd->target->flavour == xol_flavour_coff;
}

}  // namespace

// Allocations the output's memory cannot make fail as they would on the
// host, instead of ending the run.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
  for (const char *target : {"pei-x86-64", "pei-i386"}) {
    if (size != 0)
      for (bool relocatable : {false, true}) link_to_memory(data, size, target, relocatable);
    xol_fuzz::Input in{data, size};
    xol *abfd = xol_openr_iovec("fuzz.exe", target, xol_fuzz::open_input, &in,
                                xol_fuzz::pread_input, nullptr, xol_fuzz::stat_input);
    if (abfd == nullptr) return 0;
    if (is_pe(abfd)) {
      read_coff(abfd, size);
      // The copy reads the input afresh: the relocations read above point
      // into that reading's symbol array.
      xol_close(abfd);
      abfd = xol_openr_iovec("fuzz.exe", target, xol_fuzz::open_input, &in, xol_fuzz::pread_input,
                             nullptr, xol_fuzz::stat_input);
      if (abfd == nullptr) return 0;
      if (is_pe(abfd)) copy_to_memory(abfd, size);
    } else if (xol_check_format(abfd, xol_format_archive)) {
      // An import library: its first members one by one, each closed
      // once the next is open (the next is found from its position).
      xol *m = xol_openr_next_archived_file(abfd, nullptr);
      // Stops after 16 members; the one already opened as next is then closed below the loop.
      for (int i = 0; m != nullptr && i < 16; i++) {
        if (is_pe(m)) read_coff(m, size);
        xol *next = xol_openr_next_archived_file(abfd, m);
        xol_close(m);
        m = next;
      }
      if (m != nullptr) xol_close(m);
    }
    xol_close(abfd);
  }
  return 0;
}

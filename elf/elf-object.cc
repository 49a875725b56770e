// ELF object and core recognition, the per-file data constructors, the
// string-table reader, the linking of sections after reading and the
// core-file queries.
//
// A recogniser reads the file header, checks it against the target vector
// and its back-end record, reads every section header (objects) or
// program header (cores) into the per-file data, then turns them into
// sections (elf-sections.cc, elf-phdrs-notes.cc).  The two classes differ
// only in record sizes, so each recogniser is one template over the class
// traits.
//
// Extended numbering (gABI): when a file has 0xff00 or more sections,
// e_shnum is 0 and section header 0's sh_size holds the count; an
// e_shstrndx of SHN_XINDEX (0xffff) means header 0's sh_link holds the
// index; an e_phnum of PN_XNUM (0xffff) means header 0's sh_info holds the
// program-header count.
//
// Every count read from the file is checked against the file's size
// before it sizes an allocation.
#include "core/messages.h"
#include "elf/elf-constants.h"
#include "elf/elf-internal.h"

#include "core/compress-internal.h"

#include <xol/archive.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace xol_elf {

int64_t file_size(xol *abfd) {
  struct stat st;
  if (xol_stat(abfd, &st) != 0) return -1;
  return st.st_size;
}

namespace {

// Reads the start of the file into BUF; a short read is "wrong format"
// unless the host failed.
bool read_header(xol *abfd, void *buf, size_t size) {
  if (xol_seek(abfd, 0, SEEK_SET) != 0 ||
      xol_bread(buf, size, abfd) != static_cast<int64_t>(size)) {
    if (xol_get_error() != xol_error_system_call) xol_set_error(xol_error_wrong_format);
    return false;
  }
  return true;
}

bool ident_ok(const unsigned char *id, unsigned elf_class) {
  return id[0] == 0x7f && id[1] == 'E' && id[2] == 'L' && id[3] == 'F' &&
         id[ELF_EI_CLASS] == elf_class;
}

// EI_DATA must agree with the vector's header byte order.
bool byte_order_ok(const xol *abfd, const unsigned char *id) {
  switch (id[ELF_EI_DATA]) {
    case ELF_DATA2LSB: return abfd->target->header_byte_order == xol_endian_little;
    case ELF_DATA2MSB: return abfd->target->header_byte_order == xol_endian_big;
    default: return false;
  }
}

bool machine_matches(const elf_backend_record *be, unsigned machine) {
  return machine == be->elf_machine_code ||
         (be->elf_machine_alt1 != 0 && machine == be->elf_machine_alt1) ||
         (be->elf_machine_alt2 != 0 && machine == be->elf_machine_alt2);
}

const xol_target *wrong(void) {
  xol_set_error(xol_error_wrong_format);
  return nullptr;
}

constexpr uint32_t kMaxSections = 53687091;
constexpr uint32_t kMaxCorePhdrs = 0x3ffffff;

// Reads and swaps the COUNT program headers at PHOFF.  The table must lie
// inside the file before anything is allocated for it.
template <typename C>
bool read_phdrs(xol *abfd, elf_file_data *t, uint64_t phoff, uint32_t count) {
  uint64_t bytes, end;
  int64_t fsize = file_size(abfd);
  if (mul_overflows(count, sizeof(typename C::Phdr), &bytes) || add_overflows(phoff, bytes, &end) ||
      (fsize >= 0 && end > static_cast<uint64_t>(fsize))) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  auto *ph = static_cast<elf_internal_phdr *>(xol_zalloc2(abfd, count, sizeof(elf_internal_phdr)));
  if (ph == nullptr) return false;
  if (xol_seek(abfd, static_cast<int64_t>(phoff), SEEK_SET) != 0) return false;
  bool big = big_endian(abfd), sext = sign_extend(abfd);
  for (uint32_t i = 0; i < count; i++) {
    typename C::Phdr x;
    if (xol_bread(&x, sizeof x, abfd) != static_cast<int64_t>(sizeof x)) return false;
    swap_phdr_in<C>(big, sext, x, &ph[i]);
  }
  t->program_headers = ph;
  return true;
}

template <typename C>
const xol_target *object_p(xol *abfd) {
  using Ehdr = typename C::Ehdr;
  using Shdr = typename C::Shdr;
  Ehdr x;
  if (!read_header(abfd, &x, sizeof x)) return nullptr;
  if (!ident_ok(x.e_ident, C::elf_class) || x.e_ident[ELF_EI_VERSION] != ELF_EV_CURRENT)
    return wrong();
  if (!byte_order_ok(abfd, x.e_ident)) return wrong();

  const xol_target *target = abfd->target;
  const elf_backend_record *be = backend(abfd);
  if (!target->set_format[xol_format_object](abfd)) return nullptr;
  elf_file_data *t = tdata(abfd);
  elf_internal_ehdr *h = &t->elf_header;
  bool big = big_endian(abfd), sext = sign_extend(abfd);
  swap_ehdr_in<C>(big, sext, x, h);

  if (h->e_type == ELF_ET_CORE) return wrong();
  if (h->e_shoff == 0 && h->e_type == ELF_ET_REL) return wrong();
  if (h->e_shentsize != sizeof(Shdr) && h->e_shnum != 0) return wrong();
  if (h->e_shoff == 0 && h->e_shnum != 0) return wrong();
  if (be->size_info->arch_size != C::arch_size) return wrong();
  if (!machine_matches(be, h->e_machine) && be->elf_machine_code != 0) return wrong();

  if (h->e_type == ELF_ET_EXEC)
    abfd->flags |= FILEF_EXECUTABLE;
  else if (h->e_type == ELF_ET_DYN)
    abfd->flags |= FILEF_DYNAMIC;
  if (h->e_phnum != 0) abfd->flags |= FILEF_DEMAND_PAGED;

  if (!xol_default_set_arch_mach(abfd, static_cast<xol_architecture>(be->arch), 0)) {
    if (be->elf_machine_code != 0) return nullptr;
  } else if (be->elf_machine_code != 0 && be->elf_osabi != 0 &&
             be->elf_osabi != h->e_ident[ELF_EI_OSABI]) {
    return wrong();
  }

  elf_internal_shdr shdr0{};
  // The section header table, read in one piece: at once when the header
  // gives its size, else (the count is in header 0) once header 0 is read.
  View table;
  if (h->e_shoff != 0) {
    Shdr xs;
    uint64_t bytes, end;
    if (h->e_shnum > 1 && h->e_shnum <= kMaxSections &&
        !mul_overflows(h->e_shnum, sizeof(Shdr), &bytes) &&
        !add_overflows(h->e_shoff, bytes, &end)) {
      table = View::read(abfd, h->e_shoff, bytes);
      if (!table) return nullptr;
      std::memcpy(&xs, table.data(), sizeof xs);
    } else if (!read_bytes(abfd, h->e_shoff, &xs, sizeof xs)) {
      return nullptr;
    }
    swap_shdr_in<C>(big, sext, xs, &shdr0);
    if (h->e_shnum == 0) {
      if (shdr0.sh_size > 0xffffffffu || shdr0.sh_size == 0 || shdr0.sh_size >= 0xffffff00u)
        return wrong();
      h->e_shnum = static_cast<uint32_t>(shdr0.sh_size);
    }
    if (h->e_shstrndx == ELF_SHN_XINDEX_EXT) h->e_shstrndx = shdr0.sh_link;
    if (h->e_phnum == ELF_PN_XNUM && shdr0.sh_info != 0) h->e_phnum = shdr0.sh_info;
    if (h->e_shnum != 1) {
      if (h->e_shnum > kMaxSections) return wrong();
      uint64_t where = h->e_shoff + static_cast<uint64_t>(h->e_shnum - 1) * sizeof(Shdr);
      if (where <= h->e_shoff) return wrong();
      // The file must hold every header.
      if (!table && !read_bytes(abfd, where, &xs, sizeof xs)) return nullptr;
    }
  }

  if (h->e_shnum != 0 && h->e_shoff != 0) {
    uint32_t n = h->e_shnum;
    // Every header is filled in below.
    auto *hdrs = static_cast<elf_internal_shdr *>(xol_alloc2(abfd, n, sizeof(elf_internal_shdr)));
    auto **ptrs =
        static_cast<elf_internal_shdr **>(xol_alloc2(abfd, n, sizeof(elf_internal_shdr *)));
    if (hdrs == nullptr || ptrs == nullptr) return nullptr;
    t->section_headers = ptrs;
    t->num_sections = n;
    hdrs[0] = shdr0;
    ptrs[0] = &hdrs[0];
    // The whole table at once (the file was seen to hold it above).
    if (n > 1 && !table) {
      table = View::read(abfd, h->e_shoff, static_cast<uint64_t>(n) * sizeof(Shdr));
      if (!table) return nullptr;
    }
    const Shdr *xs = n > 1 ? table.array<Shdr>(0, n) : nullptr;
    if (n > 1 && xs == nullptr) return nullptr;
    for (uint32_t i = 1; i < n; i++) {
      elf_internal_shdr *s = &hdrs[i];
      swap_shdr_in<C>(big, sext, xs[i], s);
      ptrs[i] = s;
      if (s->sh_link >= n) {
        bool ordered = s->sh_link == ELF_SHN_BEFORE || s->sh_link == ELF_SHN_AFTER;
        switch (be->elf_machine_code) {
          case ELF_EM_SPARC:
          case ELF_EM_386:
          case ELF_EM_486:
          case ELF_EM_OLD_SPARCV9:
          case ELF_EM_SPARC32PLUS:
          case ELF_EM_SPARCV9:
          case ELF_EM_X86_64: break;
          default: ordered = false;
        }
        if (!ordered) return wrong();
      }
      if (((s->sh_flags & ELF_SHF_INFO_LINK) || s->sh_type == ELF_SHT_RELA ||
           s->sh_type == ELF_SHT_REL) &&
          s->sh_info >= n)
        return wrong();
      if (s->sh_size != 0 && (s->sh_flags & ELF_SHF_ALLOC) && s->sh_type != ELF_SHT_NOBITS &&
          be->minpagesize != 0 && ((s->sh_addr - s->sh_offset) % be->minpagesize) != 0)
        abfd->flags &= ~FILEF_DEMAND_PAGED;
    }
  }

  if (t->num_sections != 0) {
    if (h->e_shstrndx >= t->num_sections) {
      xol_core::report("warning: %s has a corrupt string table index - ignoring", abfd->filename);
      h->e_shstrndx = 0;
    }
  } else if (h->e_shstrndx != 0) {
    return wrong();
  }

  if (h->e_phnum != 0) {
    if (!read_phdrs<C>(abfd, t, h->e_phoff, h->e_phnum)) return nullptr;
  } else {
    t->program_headers = nullptr;
  }

  if (h->e_shstrndx != 0 && h->e_shoff != 0) {
    for (uint32_t i = 1; i < t->num_sections; i++)
      if (!xol_section_from_shdr(abfd, i)) return nullptr;
    if (!_xol_elf_setup_sections(abfd)) return wrong();
  }

  if (be->object_p != nullptr && !be->object_p(abfd)) return wrong();
  abfd->start_address = h->e_entry;

  // A relocation section of a debugging section is debugging information
  // too.
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    elf_section_data *d = sdata(s);
    if (d == nullptr) continue;
    const elf_internal_shdr &hd = d->this_hdr;
    if ((hd.sh_type == ELF_SHT_REL || hd.sh_type == ELF_SHT_RELA) && hd.sh_info != 0) {
      xol_section *target_sec = xol_section_from_elf_index(abfd, hd.sh_info);
      if (target_sec != nullptr && (target_sec->flags & SECF_DEBUGGING)) s->flags |= SECF_DEBUGGING;
    }
  }
  return target;
}

template <typename C>
const xol_target *core_file_p(xol *abfd) {
  using Ehdr = typename C::Ehdr;
  using Shdr = typename C::Shdr;
  using Phdr = typename C::Phdr;
  Ehdr x;
  if (!read_header(abfd, &x, sizeof x)) return nullptr;
  if (!ident_ok(x.e_ident, C::elf_class)) return wrong();
  if (!byte_order_ok(abfd, x.e_ident)) return wrong();

  const xol_target *target = abfd->target;
  const elf_backend_record *be = backend(abfd);
  if (!target->set_format[xol_format_core](abfd)) return nullptr;
  elf_file_data *t = tdata(abfd);
  elf_internal_ehdr *h = &t->elf_header;
  bool big = big_endian(abfd), sext = sign_extend(abfd);
  swap_ehdr_in<C>(big, sext, x, h);

  if (!machine_matches(be, h->e_machine)) {
    if (be->elf_machine_code != 0) return wrong();
    // A generic vector leaves the core to a vector of the search list that
    // knows the machine.
    for (const xol_target *const *tp = xol_target_vector; *tp != nullptr; tp++) {
      const xol_target *v = *tp;
      if (v->flavour != xol_flavour_elf || v->backend_record == nullptr) continue;
      const elf_backend_record *vb = backend(v);
      if (vb->size_info == nullptr || vb->size_info->arch_size != C::arch_size) continue;
      if (vb->elf_machine_code != 0 && machine_matches(vb, h->e_machine)) return wrong();
    }
  }

  if (h->e_phoff == 0 || h->e_type != ELF_ET_CORE || h->e_phentsize != sizeof(Phdr)) return wrong();

  if (h->e_shoff != 0 && h->e_phnum == ELF_PN_XNUM) {
    Shdr xs;
    if (!read_bytes(abfd, h->e_shoff, &xs, sizeof xs)) return nullptr;
    elf_internal_shdr s0;
    swap_shdr_in<C>(big, sext, xs, &s0);
    if (s0.sh_info != 0) h->e_phnum = s0.sh_info;
  }
  if (h->e_phnum >= 2) {
    if (h->e_phnum > kMaxCorePhdrs) return wrong();
    uint64_t where = h->e_phoff + static_cast<uint64_t>(h->e_phnum - 1) * sizeof(Phdr);
    if (where <= h->e_phoff) return wrong();
    Phdr xp;
    if (!read_bytes(abfd, where, &xp, sizeof xp)) return nullptr;
  }
  if (xol_seek(abfd, static_cast<int64_t>(h->e_phoff), SEEK_SET) != 0) return wrong();
  if (h->e_phnum != 0 && !read_phdrs<C>(abfd, t, h->e_phoff, h->e_phnum)) return nullptr;

  if (!xol_default_set_arch_mach(abfd, static_cast<xol_architecture>(be->arch), 0) &&
      be->elf_machine_code != 0)
    return nullptr;
  if (be->object_p != nullptr && !be->object_p(abfd)) return wrong();

  // Note segments become pseudo-sections, one or more for each note.  In a
  // sound core each note segment has bytes of its own, so together they
  // fit in the file; many headers over one region would otherwise make
  // sections in proportion to the product of the two.  (A segment that
  // runs past the end of the file is refused by the note reader itself.)
  int64_t fsize = file_size(abfd);
  uint64_t note_bytes = 0;
  for (uint32_t i = 0; i < h->e_phnum; i++) {
    const elf_internal_phdr &p = t->program_headers[i];
    uint64_t end;
    if (p.p_type == ELF_PT_NOTE && fsize >= 0 && !add_overflows(p.p_offset, p.p_filesz, &end) &&
        end <= static_cast<uint64_t>(fsize) &&
        (add_overflows(note_bytes, p.p_filesz, &note_bytes) ||
         note_bytes > static_cast<uint64_t>(fsize)))
      return wrong();
    if (!xol_section_from_phdr(abfd, &t->program_headers[i], static_cast<int>(i))) return nullptr;
  }

  uint64_t expected = 0;
  for (uint32_t i = 0; i < h->e_phnum; i++) {
    const elf_internal_phdr &p = t->program_headers[i];
    uint64_t end;
    if (p.p_filesz == 0) continue;
    if (add_overflows(p.p_offset, p.p_filesz, &end)) end = UINT64_MAX;
    if (end > expected) expected = end;
  }
  int64_t found = file_size(abfd);
  if (found >= 0 && static_cast<uint64_t>(found) < expected)
    xol_core::report("Warning: %B is truncated: expected core file size >= %lu, found: %lu.", abfd,
                     static_cast<unsigned long>(expected), static_cast<unsigned long>(found));

  abfd->start_address = h->e_entry;
  return target;
}

bool matches_executable(xol *core, xol *exec) {
  if (core->target != exec->target) {
    xol_set_error(xol_error_system_call);
    return false;
  }
  elf_file_data *t = tdata(core);
  if (t == nullptr || t->core == nullptr || t->core->program == nullptr) return true;
  const char *name = exec->filename ? exec->filename : "";
  const char *slash = std::strrchr(name, '/');
  if (slash != nullptr) name = slash + 1;
  return std::strcmp(t->core->program, name) == 0;
}

// A group whose relocation sections were not made into sections (their
// relocations hang on the sections they relocate) lists fewer members than
// it stores.  What a client reads as the group's contents is then the flag
// word and the members that remain, in their stored order and in the
// file's byte order: the group section holds them in memory, as long as
// the reduced size says.  Member slots point into the one array of section
// headers, so a slot's position in it is the member's section index.
bool hold_group_without_relocs(xol *abfd, elf_internal_shdr *gh) {
  elf_file_data *t = tdata(abfd);
  xol_section *gsec = gh->xol_section;
  auto *out = static_cast<unsigned char *>(xol_alloc(abfd, gsec->size));
  if (out == nullptr) return false;
  bool big = big_endian(abfd);
  auto put = [&](uint64_t at, uint32_t word) {
    if (big) word = __builtin_bswap32(word);
    std::memcpy(out + at, &word, 4);
  };
  uint32_t flags;
  std::memcpy(&flags, gh->contents, 4);
  put(0, flags);
  const elf_internal_shdr *base = t->section_headers[0];
  auto **slots = reinterpret_cast<elf_internal_shdr **>(gh->contents);
  uint64_t n = gh->sh_size / 4, at = 4;
  for (uint64_t k = 1; k < n && at + 4 <= gsec->size; k++) {
    const elf_internal_shdr *m = slots[k];
    bool member_kept = m == nullptr || m == base || m->xol_section != nullptr ||
                       (m->sh_type != ELF_SHT_REL && m->sh_type != ELF_SHT_RELA);
    if (!member_kept) continue;
    uint64_t index = 0;
    if (m != nullptr && m >= base && m < base + t->num_sections)
      index = static_cast<uint64_t>(m - base);
    put(at, static_cast<uint32_t>(index));
    at += 4;
  }
  gsec->contents = out;
  gsec->flags |= SECF_IN_MEMORY;
  return true;
}

}  // namespace
}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

bool xol_elf_allocate_object(xol *abfd, size_t size, elf_target_id id) {
  // A block smaller than the record would be used as the whole record: the
  // request is reported and the record's size allocated instead.
  if (size < sizeof(elf_file_data)) {
    XOL_ASSERT(size >= sizeof(elf_file_data));
    size = sizeof(elf_file_data);
  }
  void *p = xol_zalloc(abfd, size);
  if (p == nullptr) return false;
  abfd->format_data = p;
  elf_file_data *t = static_cast<elf_file_data *>(p);
  t->object_id = id;
  if (abfd->direction != xol_direction_read) {
    auto *o = static_cast<elf_output_data *>(xol_zalloc(abfd, sizeof(elf_output_data)));
    if (o == nullptr) return false;
    o->program_header_size = -1;
    t->output = o;
  }
  return true;
}

bool _xol_elf_close_and_cleanup(xol *abfd) {
  if (abfd->format == xol_format_object && abfd->format_data != nullptr) {
    elf_file_data *t = tdata(abfd);
    _xol_elf_free_line_info(abfd);
    // The symbol summary the COMDAT matching cached.
    std::free(t->symbol_buffer);
    t->symbol_buffer = nullptr;
    if (t->output != nullptr && t->output->shstrtab != nullptr) {
      _xol_elf_strtab_free(t->output->shstrtab);
      t->output->shstrtab = nullptr;
    }
    // Debugging sections compressed on reading hold their new contents in
    // heap blocks of their own.
    if (xol_core::sections_made_in_memory != 0)
      xol_core::free_section_heap_contents(abfd, abfd->sections);
  }
  return _xol_archive_close_and_cleanup(abfd);
}

bool xol_elf_make_object(xol *abfd) {
  return xol_elf_allocate_object(abfd, sizeof(elf_file_data), backend(abfd)->target_id);
}

bool xol_elf_mkcorefile(xol *abfd) {
  if (!abfd->target->set_format[xol_format_object](abfd)) return false;
  auto *c = static_cast<elf_core_data *>(xol_zalloc(abfd, sizeof(elf_core_data)));
  if (c == nullptr) return false;
  tdata(abfd)->core = c;
  return true;
}

const xol_target *xol_elf64_object_p(xol *abfd) { return object_p<ElfClass64>(abfd); }
const xol_target *xol_elf32_object_p(xol *abfd) { return object_p<ElfClass32>(abfd); }
const xol_target *xol_elf64_core_file_p(xol *abfd) { return core_file_p<ElfClass64>(abfd); }
const xol_target *xol_elf32_core_file_p(xol *abfd) { return core_file_p<ElfClass32>(abfd); }

static elf_core_data *core_of(xol *abfd) {
  elf_file_data *t = tdata(abfd);
  return t != nullptr ? t->core : nullptr;
}

const char *xol_elf64_core_file_failing_command(xol *abfd) {
  elf_core_data *c = core_of(abfd);
  return c ? c->command : nullptr;
}
int xol_elf64_core_file_failing_signal(xol *abfd) {
  elf_core_data *c = core_of(abfd);
  return c ? c->signal : 0;
}
int xol_elf64_core_file_pid(xol *abfd) {
  elf_core_data *c = core_of(abfd);
  return c ? c->pid : 0;
}
bool xol_elf64_core_file_matches_executable_p(xol *core, xol *exec) {
  return matches_executable(core, exec);
}
const char *xol_elf32_core_file_failing_command(xol *abfd) {
  return xol_elf64_core_file_failing_command(abfd);
}
int xol_elf32_core_file_failing_signal(xol *abfd) {
  return xol_elf64_core_file_failing_signal(abfd);
}
int xol_elf32_core_file_pid(xol *abfd) { return xol_elf64_core_file_pid(abfd); }
bool xol_elf32_core_file_matches_executable_p(xol *core, xol *exec) {
  return matches_executable(core, exec);
}

// The string at OFFSET of string table SHINDEX when the table is not read
// yet or the offset is bad: the table is read, or the fault reported.
__attribute__((noinline, cold)) static char *string_from_unread_table(xol *abfd,
                                                                      unsigned int shindex,
                                                                      unsigned int offset) {
  elf_file_data *t = tdata(abfd);
  if (t == nullptr || t->section_headers == nullptr || shindex >= t->num_sections) return nullptr;
  elf_internal_shdr *hdr = t->section_headers[shindex];
  // Only a string table is read as strings: other kinds of section keep
  // contents of their own (group members, symbols) that are not
  // NUL-terminated text.
  if (hdr->sh_type != ELF_SHT_STRTAB) {
    xol_core::report("%B: bad string table [%u]", abfd, shindex);
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  if (hdr->contents == nullptr) {
    if (hdr->sh_size == 0 || hdr->sh_size == UINT64_MAX) return nullptr;
    int64_t fsize = file_size(abfd);
    uint64_t end;
    if (add_overflows(hdr->sh_offset, hdr->sh_size, &end) ||
        (fsize >= 0 && end > static_cast<uint64_t>(fsize))) {
      xol_set_error(xol_error_file_truncated);
      hdr->sh_size = 0;
      return nullptr;
    }
    auto *buf = static_cast<unsigned char *>(xol_alloc(abfd, hdr->sh_size + 1));
    if (buf == nullptr) return nullptr;
    if (xol_seek(abfd, static_cast<int64_t>(hdr->sh_offset), SEEK_SET) != 0) return nullptr;
    if (xol_bread(buf, hdr->sh_size, abfd) != static_cast<int64_t>(hdr->sh_size)) {
      if (xol_get_error() != xol_error_system_call) xol_set_error(xol_error_file_truncated);
      hdr->sh_size = 0;
      return nullptr;
    }
    buf[hdr->sh_size] = '\0';
    hdr->contents = buf;
  }
  if (offset < hdr->sh_size) return reinterpret_cast<char *>(hdr->contents) + offset;
  const char *name;
  if (shindex == t->elf_header.e_shstrndx && offset == hdr->sh_name)
    name = ".shstrtab";
  else {
    name = xol_elf_string_from_elf_section(abfd, t->elf_header.e_shstrndx, hdr->sh_name);
    if (name == nullptr) name = "";
  }
  xol_core::report("%B: invalid string offset %u >= %lu for section `%s'", abfd, offset,
                   static_cast<unsigned long>(hdr->sh_size), name);
  return nullptr;
}

char *xol_elf_string_from_elf_section(xol *abfd, unsigned int shindex, unsigned int offset) {
  if (offset == 0) return const_cast<char *>("");
  // Most calls find their table read and the offset inside it.
  elf_file_data *t = tdata(abfd);
  if (t != nullptr && t->section_headers != nullptr && shindex < t->num_sections) {
    const elf_internal_shdr *hdr = t->section_headers[shindex];
    if (hdr->sh_type == ELF_SHT_STRTAB && hdr->contents != nullptr && offset < hdr->sh_size)
      return reinterpret_cast<char *>(hdr->contents) + offset;
  }
  return string_from_unread_table(abfd, shindex, offset);
}

bool _xol_elf_setup_sections(xol *abfd) {
  elf_file_data *t = tdata(abfd);
  const elf_backend_record *be = backend(abfd);
  bool result = true;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    elf_section_data *d = sdata(s);
    if (d == nullptr || !(d->this_hdr.sh_flags & ELF_SHF_LINK_ORDER)) continue;
    uint32_t link = d->this_hdr.sh_link;
    if (link == 0) {
      if (be->link_order_error_handler != nullptr)
        be->link_order_error_handler(
            xol_core::translate("%B: warning: sh_link not set for section `%A'"), abfd, s);
      continue;
    }
    if (link < t->num_sections && t->section_headers[link]->xol_section != nullptr) {
      d->linked_to = t->section_headers[link]->xol_section;
    } else {
      xol_core::report("%B: sh_link [%d] in section `%A' is incorrect", s->owner, s,
                       static_cast<int>(link));
      d->linked_to = nullptr;
      result = false;
    }
  }
  if (t->group_count == UINT32_MAX) return result;
  for (uint32_t g = 0; g < t->group_count; g++) {
    elf_internal_shdr *gh = t->group_sections[g];
    if (gh == nullptr || gh->contents == nullptr || gh->xol_section == nullptr) continue;
    xol_section *gsec = gh->xol_section;
    auto **slots = reinterpret_cast<elf_internal_shdr **>(gh->contents);
    uint64_t n = gh->sh_size / 4;
    bool dropped = false;
    for (uint64_t k = 1; k < n; k++) {
      elf_internal_shdr *m = slots[k];
      // A member index that was out of range points to header 0 and has
      // been reported already; the rest of the group still counts.
      if (m == nullptr || m == t->section_headers[0]) continue;
      if (m->xol_section != nullptr) {
        sdata(m->xol_section)->sec_group = gsec;
      } else if (m->sh_type == ELF_SHT_REL || m->sh_type == ELF_SHT_RELA) {
        gsec->size -= 4;
        dropped = true;
      } else {
        const char *mname =
            xol_elf_string_from_elf_section(abfd, t->elf_header.e_shstrndx, m->sh_name);
        xol_core::report("%B: unknown [%d] section `%s' in group [%s]", abfd,
                         static_cast<int>(m->sh_type), mname ? mname : "", gsec->name);
        result = false;
      }
    }
    if (dropped && !hold_group_without_relocs(abfd, gh)) return false;
  }
  return result;
}

bool _xol_elf_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t mach) {
  const elf_backend_record *be = backend(abfd);
  if (static_cast<uint32_t>(arch) != be->arch && arch != xol_arch_unknown &&
      be->arch != xol_arch_unknown)
    return false;
  return xol_default_set_arch_mach(abfd, arch, mach);
}

}  // extern "C"

// ELF sections from section headers.
//
// After the recogniser has read every section header, each is processed
// by type: most become a generic section with flags, addresses, size and
// alignment; the symbol tables, string tables and version tables take
// their roles in the per-file data; relocation sections are attached to
// the section they relocate; SHT_GROUP sections are read and their members
// chained into circular lists.  Processing one header can require another
// first (a string table its symbol table, a relocation section its target
// section), so the dispatch recurses; a process-wide loop guard stops link
// cycles in crafted files.
//
// This file also holds the special-section tables, which give well-known
// section names their ELF type and flags when sections are made for
// output, and the per-section data constructor.
#include "core/messages.h"
#include "elf/elf-constants.h"
#include "elf/elf-internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace xol_elf {
namespace {

// Whether NAME begins with PREFIX, compared a character at a time: a
// section's name usually differs from a prefix within its first few
// characters, sooner than a call to strncmp returns.
bool has_prefix(const char *name, const char *prefix) {
  for (; *prefix != '\0'; name++, prefix++)
    if (*name != *prefix) return false;
  return true;
}

constexpr uint64_t W = ELF_SHF_WRITE, A = ELF_SHF_ALLOC, X = ELF_SHF_EXECINSTR, TLS = ELF_SHF_TLS,
                   EXCL = ELF_SHF_EXCLUDE, SHR = ELF_SHF_SHARABLE;

#define ROW(name, rule, type, flags) \
  { name, sizeof(name) - 1, rule, type, flags }
#define END \
  { nullptr, 0, 0, 0, 0 }

const elf_special_section special_b[] = {ROW(".bss", -2, ELF_SHT_NOBITS, W + A), END};
const elf_special_section special_c[] = {ROW(".comment", 0, ELF_SHT_PROGBITS, 0), END};
const elf_special_section special_d[] = {ROW(".data", -2, ELF_SHT_PROGBITS, W + A),
                                         ROW(".data1", 0, ELF_SHT_PROGBITS, W + A),
                                         ROW(".debug", 0, ELF_SHT_PROGBITS, 0),
                                         ROW(".debug_line", 0, ELF_SHT_PROGBITS, 0),
                                         ROW(".debug_info", 0, ELF_SHT_PROGBITS, 0),
                                         ROW(".debug_abbrev", 0, ELF_SHT_PROGBITS, 0),
                                         ROW(".debug_aranges", 0, ELF_SHT_PROGBITS, 0),
                                         ROW(".dynamic", 0, ELF_SHT_DYNAMIC, A),
                                         ROW(".dynstr", 0, ELF_SHT_STRTAB, A),
                                         ROW(".dynsym", 0, ELF_SHT_DYNSYM, A),
                                         END};
const elf_special_section special_f[] = {ROW(".fini", 0, ELF_SHT_PROGBITS, A + X),
                                         ROW(".fini_array", 0, ELF_SHT_FINI_ARRAY, W + A), END};
const elf_special_section special_g[] = {
    ROW(".gnu.linkonce.b", -2, ELF_SHT_NOBITS, W + A),
    ROW(".gnu.lto_", -1, ELF_SHT_PROGBITS, EXCL),
    ROW(".got", 0, ELF_SHT_PROGBITS, W + A),
    ROW(".gnu_object_only", 0, ELF_SHT_GNU_OBJECT_ONLY, EXCL),
    ROW(".gnu.version", 0, ELF_SHT_GNU_VERSYM, 0),
    ROW(".gnu.version_d", 0, ELF_SHT_GNU_VERDEF, 0),
    ROW(".gnu.version_r", 0, ELF_SHT_GNU_VERNEED, 0),
    ROW(".gnu.liblist", 0, ELF_SHT_GNU_LIBLIST, A),
    ROW(".gnu.conflict", 0, ELF_SHT_RELA, A),
    ROW(".gnu.hash", 0, ELF_SHT_GNU_HASH, A),
    ROW(".gnu.linkonce.shrb", -2, ELF_SHT_NOBITS, W + A + SHR),
    ROW(".gnu.linkonce.shrd", -2, ELF_SHT_PROGBITS, W + A + SHR),
    END};
const elf_special_section special_h[] = {ROW(".hash", 0, ELF_SHT_HASH, A), END};
const elf_special_section special_i[] = {ROW(".init", 0, ELF_SHT_PROGBITS, A + X),
                                         ROW(".init_array", 0, ELF_SHT_INIT_ARRAY, W + A),
                                         ROW(".interp", 0, ELF_SHT_PROGBITS, 0), END};
const elf_special_section special_l[] = {ROW(".line", 0, ELF_SHT_PROGBITS, 0), END};
const elf_special_section special_n[] = {ROW(".note.GNU-stack", 0, ELF_SHT_PROGBITS, 0),
                                         ROW(".note", -1, ELF_SHT_NOTE, 0), END};
const elf_special_section special_p[] = {ROW(".preinit_array", 0, ELF_SHT_PREINIT_ARRAY, W + A),
                                         ROW(".plt", 0, ELF_SHT_PROGBITS, A + X), END};
const elf_special_section special_r[] = {
    ROW(".rodata", -2, ELF_SHT_PROGBITS, A), ROW(".rodata1", 0, ELF_SHT_PROGBITS, A),
    ROW(".rela", -1, ELF_SHT_RELA, 0), ROW(".rel", -1, ELF_SHT_REL, 0), END};
const elf_special_section special_s[] = {ROW(".shstrtab", 0, ELF_SHT_STRTAB, 0),
                                         ROW(".strtab", 0, ELF_SHT_STRTAB, 0),
                                         ROW(".symtab", 0, ELF_SHT_SYMTAB, 0),
                                         {".stabstr", 5, 3, ELF_SHT_STRTAB, 0},
                                         ROW(".sharable_bss", -2, ELF_SHT_NOBITS, W + A + SHR),
                                         ROW(".sharable_data", -2, ELF_SHT_PROGBITS, W + A + SHR),
                                         END};
const elf_special_section special_t[] = {ROW(".text", -2, ELF_SHT_PROGBITS, A + X),
                                         ROW(".tbss", -2, ELF_SHT_NOBITS, W + A + TLS),
                                         ROW(".tdata", -2, ELF_SHT_PROGBITS, W + A + TLS), END};
const elf_special_section special_z[] = {ROW(".zdebug_line", 0, ELF_SHT_PROGBITS, 0),
                                         ROW(".zdebug_info", 0, ELF_SHT_PROGBITS, 0),
                                         ROW(".zdebug_abbrev", 0, ELF_SHT_PROGBITS, 0),
                                         ROW(".zdebug_aranges", 0, ELF_SHT_PROGBITS, 0), END};

// Indexed by the name's second character, 'b' to 'z'.
const elf_special_section *const special_by_letter[] = {
    special_b, special_c, special_d, nullptr,   special_f, special_g, special_h,
    special_i, nullptr,   nullptr,   special_l, nullptr,   special_n, nullptr,
    special_p, nullptr,   special_r, special_s, special_t, nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   special_z};

// Process-wide loop guard of section-header processing.
struct LoopGuard {
  unsigned depth = 0;
  xol *owner = nullptr;
  unsigned char *marks = nullptr;
} guard;

// Makes the section of a header at INDEX, with the header's name.
bool make(xol *abfd, elf_internal_shdr *hdr, const char *name, unsigned index) {
  return _xol_elf_make_section_from_shdr(abfd, hdr, name, static_cast<int>(index));
}

// The symbol table that group signatures are read from, kept whole for the
// file whose groups are being set up: a file with many groups would
// otherwise read its table once per group, a few bytes at a time.  It is
// kept after that for the reading of the file's symbols, which takes it.
struct SignatureTable {
  const xol *owner = nullptr;
  uint32_t id = 0;
  uint64_t offset = 0, size = 0;
  View symbols;
} signatures;

// The name of the group signature: symbol SYMNDX of the symbol table at
// SYMTAB_INDEX, which must lie inside the table.
const char *symbol_name_at(xol *abfd, unsigned symtab_index, uint32_t symndx) {
  elf_internal_shdr *sh = tdata(abfd)->section_headers[symtab_index];
  const elf_size_info *si = backend(abfd)->size_info;
  uint64_t entsize = si->sizeof_sym;
  if (sh->sh_entsize != entsize || symndx >= sh->sh_size / entsize) return nullptr;
  SignatureTable &st = signatures;
  if (st.owner != abfd || st.id != abfd->id || st.offset != sh->sh_offset ||
      st.size != sh->sh_size || !st.symbols) {
    st = SignatureTable{};
    st.symbols = View::read(abfd, sh->sh_offset, sh->sh_size);
    if (!st.symbols) return nullptr;
    st.owner = abfd;
    st.id = abfd->id;
    st.offset = sh->sh_offset;
    st.size = sh->sh_size;
  }
  // A signature's section index is not needed: an index escape without its
  // SHT_SYMTAB_SHNDX word is read through the generic path, which reports it.
  const unsigned char *ext = st.symbols.data() + symndx * entsize;
  elf_internal_sym isym;
  if (!si->swap_symbol_in(abfd, ext, nullptr, &isym)) {
    unsigned char esym[sizeof(ElfClass64::Sym)], eshndx[4];
    if (xol_elf_get_elf_syms(abfd, sh, 1, symndx, &isym, esym, eshndx) == nullptr) return nullptr;
  }
  return xol_elf_sym_name(abfd, sh, &isym, nullptr);
}

}  // namespace

View take_group_symbols(const xol *abfd, uint64_t offset, uint64_t size) {
  SignatureTable &st = signatures;
  if (st.owner != abfd || st.id != abfd->id || st.offset != offset || st.size != size ||
      !st.symbols.is_copy())
    return {};
  View v = std::move(st.symbols);
  st = SignatureTable{};
  return v;
}

namespace {

// Where the last lookup of a section's groups ended in the member index
// PAIRS: only a hint, checked before it is used.
struct MemberHint {
  const elf_group_member *pairs = nullptr;
  uint64_t next = 0;
} member_hint;

// Indexes the members of the group sections just read: one pair of
// member header and group per group that lists the member (a member listed
// twice in one group counts once), sorted by header and then by group, so
// each section finds its groups without a walk over every group.
bool index_group_members(xol *abfd) {
  elf_file_data *t = tdata(abfd);
  uint64_t total = 0;
  for (uint32_t g = 0; g < t->group_count; g++) total += t->group_sections[g]->sh_size / 4 - 1;
  if (total == 0) return true;
  auto *pairs = static_cast<elf_group_member *>(xol_alloc2(abfd, total, sizeof(elf_group_member)));
  if (pairs == nullptr) return false;
  uint64_t used = 0;
  for (uint32_t g = 0; g < t->group_count; g++) {
    elf_internal_shdr *gh = t->group_sections[g];
    auto **slots = reinterpret_cast<elf_internal_shdr **>(gh->contents);
    uint64_t n = gh->sh_size / 4;
    for (uint64_t k = 1; k < n; k++) pairs[used++] = {slots[k], g};
  }
  std::sort(pairs, pairs + used, [](const elf_group_member &a, const elf_group_member &b) {
    if (a.member != b.member) return std::less<const void *>()(a.member, b.member);
    return a.group < b.group;
  });
  uint64_t kept = 0;
  for (uint64_t i = 0; i < used; i++)
    if (kept == 0 || pairs[kept - 1].member != pairs[i].member ||
        pairs[kept - 1].group != pairs[i].group)
      pairs[kept++] = pairs[i];
  t->group_members = pairs;
  t->group_member_count = kept;
  return true;
}

// Whether a header is a group section that can be read: a flag word and
// at least one member, in 4-byte entries.
bool usable_group(const elf_internal_shdr *s) {
  return s->sh_type == ELF_SHT_GROUP && s->sh_size >= 8 && s->sh_entsize == 4 &&
         s->sh_size % 4 == 0;
}

// Reads the contents of the group section S into memory, as sh_size / 4
// eight-byte slots: slot 0 the flag word, then a pointer to each member's
// header (header 0 for an index out of range).  GROUP_BYTES counts the
// bytes of the groups read so far: the group sections of a sound file
// have bytes of their own, so together they fit in the file; without this
// check, many headers over one region would each be read and widened, far
// beyond the size of the file.  False when the group cannot be read (the
// error is reported and set).
bool read_group(xol *abfd, elf_internal_shdr *s, int64_t fsize, uint64_t *group_bytes,
                const View &span, uint64_t span_start) {
  elf_file_data *t = tdata(abfd);
  uint32_t num = t->num_sections;
  // The in-memory form takes 8 bytes per 4-byte word; a size the file
  // cannot hold is refused before anything is allocated.
  uint64_t end, doubled, total;
  if (add_overflows(s->sh_offset, s->sh_size, &end) ||
      (fsize >= 0 && end > static_cast<uint64_t>(fsize)) ||
      mul_overflows(s->sh_size, 2, &doubled) || add_overflows(*group_bytes, s->sh_size, &total) ||
      (fsize >= 0 && total > static_cast<uint64_t>(fsize))) {
    xol_core::report("%B: Corrupt size field in group section header: 0x%lx", abfd,
                     static_cast<unsigned long>(s->sh_size));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // Every slot is written below.
  auto *mem = static_cast<unsigned char *>(xol_alloc(abfd, doubled));
  if (mem == nullptr) {
    xol_core::report("%B: Corrupt size field in group section header: 0x%lx", abfd,
                     static_cast<unsigned long>(s->sh_size));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (s->sh_offset >= span_start && span.fits(s->sh_offset - span_start, s->sh_size)) {
    std::memcpy(mem, span.data() + (s->sh_offset - span_start), s->sh_size);
  } else if (!read_bytes(abfd, s->sh_offset, mem, s->sh_size)) {
    xol_core::report("%B: invalid size field in group section header: 0x%lx", abfd,
                     static_cast<unsigned long>(s->sh_size));
    xol_set_error(xol_error_bad_value);
    s->contents = nullptr;
    return false;
  }
  s->contents = mem;
  *group_bytes = total;
  bool big = big_endian(abfd);
  uint64_t words = s->sh_size / 4;
  auto **slots = reinterpret_cast<elf_internal_shdr **>(mem);
  // From the last word to the second: each 4-byte word becomes an 8-byte
  // pointer at twice its offset, so no word is overwritten before it is
  // read.
  for (uint64_t k = words; k-- > 1;) {
    uint32_t idx;
    std::memcpy(&idx, mem + 4 * k, 4);
    if (big) idx = __builtin_bswap32(idx);
    if (idx >= num) {
      xol_core::report("%B: invalid SHT_GROUP entry", abfd);
      idx = 0;
    }
    slots[k] = t->section_headers[idx];
  }
  uint32_t flags;
  std::memcpy(&flags, mem, 4);
  if (big) flags = __builtin_bswap32(flags);
  std::memset(mem, 0, 8);
  std::memcpy(mem, &flags, 4);
  if (s->xol_section != nullptr && (flags & ELF_GRP_COMDAT))
    s->xol_section->flags |= SECF_LINK_ONCE;
  return true;
}

// Reads every usable group section of the file, the first time a section
// of a group is met: group_sections and group_count, and the index of
// their members.  A file without any usable group has group_count all
// ones.
bool read_groups(xol *abfd) {
  elf_file_data *t = tdata(abfd);
  uint32_t num = t->num_sections;
  uint32_t count = 0;
  for (uint32_t i = 1; i < num; i++)
    if (usable_group(t->section_headers[i])) count++;
  if (count == 0) {
    t->group_count = UINT32_MAX;
    return true;
  }
  auto **groups = static_cast<elf_internal_shdr **>(xol_zalloc2(abfd, count, sizeof(void *)));
  if (groups == nullptr) return false;
  t->group_sections = groups;
  uint32_t kept = 0;
  int64_t fsize = file_size(abfd);
  uint64_t group_bytes = 0;
  // Compilers put the group sections side by side, so the range from the
  // first to the end of the last is read in one piece when it lies in the
  // file and holds little else; each group is then copied from it.
  uint64_t lo = UINT64_MAX, hi = 0, bytes = 0;
  for (uint32_t i = 1; i < num; i++) {
    const elf_internal_shdr *s = t->section_headers[i];
    uint64_t end;
    if (!usable_group(s) || add_overflows(s->sh_offset, s->sh_size, &end)) continue;
    lo = std::min(lo, s->sh_offset);
    hi = std::max(hi, end);
    bytes += s->sh_size;
  }
  View span;
  if (count > 1 && lo < hi && fsize >= 0 && hi <= static_cast<uint64_t>(fsize) &&
      hi - lo <= 2 * bytes + 4096) {
    // Failing, each group is read by itself, which reports what it finds.
    xol_error before = xol_get_error();
    span = View::read(abfd, lo, hi - lo);
    if (!span) xol_set_error(before);
  }
  for (uint32_t i = 1; i < num; i++) {
    elf_internal_shdr *s = t->section_headers[i];
    if (usable_group(s) && read_group(abfd, s, fsize, &group_bytes, span, lo)) groups[kept++] = s;
  }
  if (kept == 0) {
    t->group_sections = nullptr;
    t->group_count = UINT32_MAX;
    xol_core::report("%B: no valid group sections found", abfd);
    xol_set_error(xol_error_bad_value);
    return true;
  }
  t->group_count = kept;
  return index_group_members(abfd);
}

// Puts NEWSECT into the group GH lists it in: into the circular list of an
// earlier member that already has one (taking its group name), or as the
// first member, named by the group's signature symbol.
bool join_group(xol *abfd, elf_internal_shdr *gh, xol_section *newsect) {
  elf_file_data *t = tdata(abfd);
  auto **slots = reinterpret_cast<elf_internal_shdr **>(gh->contents);
  uint64_t n = gh->sh_size / 4;
  xol_section *first = nullptr;
  for (uint64_t j = 1; j < n; j++) {
    xol_section *s = slots[j]->xol_section;
    if (s != nullptr && s != newsect && sdata(s)->next_in_group != nullptr) {
      first = s;
      break;
    }
  }
  elf_section_data *nd = sdata(newsect);
  if (first != nullptr) {
    elf_section_data *fd = sdata(first);
    nd->next_in_group = fd->next_in_group;
    fd->next_in_group = newsect;
    nd->group.name = fd->group.name;
  } else {
    uint32_t link = gh->sh_link;
    if (link >= t->num_sections || t->section_headers[link]->sh_type != ELF_SHT_SYMTAB)
      return false;
    if (!xol_section_from_shdr(abfd, link)) return false;
    const char *sig = symbol_name_at(abfd, link, gh->sh_info);
    if (sig == nullptr) return false;
    nd->group.name = sig;
    nd->next_in_group = newsect;
  }
  if (gh->xol_section != nullptr) sdata(gh->xol_section)->next_in_group = newsect;
  return true;
}

// Group setup for a section whose header has SHF_GROUP: the groups are
// read on first use, then the section joins each group that lists it, in
// the order of the group sections.
bool setup_group(xol *abfd, elf_internal_shdr *hdr, xol_section *newsect) {
  elf_file_data *t = tdata(abfd);
  if (t->group_count == 0 && !read_groups(abfd)) return false;
  if (t->group_count != UINT32_MAX) {
    elf_group_member *pairs = t->group_members;
    uint64_t count = t->group_member_count;
    // The first pair of HDR: a few steps on from where the last lookup
    // left off when that reaches the place (sections are mostly set up in
    // the order of their headers, which is the order of the pairs, with
    // the members that are relocations between them), else a binary
    // search.
    std::less<const void *> before;
    uint64_t lo = member_hint.pairs == pairs ? member_hint.next : 0;
    for (int step = 0; step < 4 && lo < count && before(pairs[lo].member, hdr); step++) lo++;
    if (lo > count || (lo < count && before(pairs[lo].member, hdr)) ||
        (lo > 0 && !before(pairs[lo - 1].member, hdr))) {
      lo = 0;
      uint64_t hi = count;
      while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (before(pairs[mid].member, hdr))
          lo = mid + 1;
        else
          hi = mid;
      }
    }
    uint64_t p = lo;
    for (; p < count && pairs[p].member == hdr; p++)
      if (!join_group(abfd, t->group_sections[pairs[p].group], newsect)) return false;
    member_hint.pairs = pairs;
    member_hint.next = p;
  }
  if (sdata(newsect)->group.name == nullptr) {
    xol_core::report("%B: no group info for section %A", abfd, newsect);
    return false;
  }
  return true;
}

// The program headers of one file ordered for address lookups: the
// PT_LOAD (or, for thread-local sections, PT_TLS) headers sorted by
// p_vaddr, with the running maximum of their ends, so that the headers
// that may hold an address are found without walking them all.
struct LmaIndex {
  uint32_t id = 0;
  const elf_internal_phdr *ph = nullptr;
  uint32_t n = 0;
  bool none = true;  // every p_paddr 0 and several loads: no load addresses
  struct Sorted {
    std::vector<uint32_t> order;
    std::vector<uint64_t> max_end;
  } loads, tls;
};

const LmaIndex &lma_index(const xol *abfd, const elf_internal_phdr *ph, uint32_t n) {
  // One file's index at a time: sections are read file by file.
  static LmaIndex index;
  if (index.id == abfd->id && index.ph == ph && index.n == n) return index;
  index = LmaIndex{};
  index.id = abfd->id;
  index.ph = ph;
  index.n = n;
  bool all_zero = true;
  unsigned loads = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (ph[i].p_paddr != 0) all_zero = false;
    if (ph[i].p_type == ELF_PT_LOAD && ph[i].p_memsz != 0) loads++;
  }
  index.none = all_zero && loads > 1;
  for (LmaIndex::Sorted *s : {&index.loads, &index.tls}) {
    uint32_t type = s == &index.loads ? ELF_PT_LOAD : ELF_PT_TLS;
    for (uint32_t i = 0; i < n; i++)
      if (ph[i].p_type == type) s->order.push_back(i);
    std::stable_sort(s->order.begin(), s->order.end(),
                     [&](uint32_t a, uint32_t b) { return ph[a].p_vaddr < ph[b].p_vaddr; });
    uint64_t m = 0;
    for (uint32_t i : s->order) {
      uint64_t end;
      if (__builtin_add_overflow(ph[i].p_vaddr, ph[i].p_memsz, &end)) end = UINT64_MAX;
      m = std::max(m, end);
      s->max_end.push_back(m);
    }
  }
  return index;
}

// The load address of an allocated section from the program headers: the
// first header (in file order) that holds the section.
void set_lma(xol *abfd, elf_internal_shdr *hdr, xol_section *sec) {
  elf_file_data *t = tdata(abfd);
  uint32_t n = t->elf_header.e_phnum;
  elf_internal_phdr *ph = t->program_headers;
  if (n == 0 || ph == nullptr) return;
  const LmaIndex &index = lma_index(abfd, ph, n);
  if (index.none) return;
  bool tls = hdr->sh_flags & ELF_SHF_TLS;
  const LmaIndex::Sorted &s = tls ? index.tls : index.loads;
  // Headers starting at or below the address, back while one of them can
  // still reach it.
  size_t k = static_cast<size_t>(
      std::upper_bound(s.order.begin(), s.order.end(), hdr->sh_addr,
                       [&](uint64_t a, uint32_t i) { return a < ph[i].p_vaddr; }) -
      s.order.begin());
  uint32_t best = UINT32_MAX;
  while (k > 0 && s.max_end[k - 1] >= hdr->sh_addr) {
    uint32_t i = s.order[--k];
    const elf_internal_phdr &p = ph[i];
    if (i >= best) continue;
    if (hdr->sh_type != ELF_SHT_NOBITS &&
        !(hdr->sh_offset >= p.p_offset && hdr->sh_offset - p.p_offset <= p.p_filesz))
      continue;
    if (!(hdr->sh_addr >= p.p_vaddr && hdr->sh_addr - p.p_vaddr <= p.p_memsz)) continue;
    best = i;
  }
  if (best == UINT32_MAX) return;
  const elf_internal_phdr &p = ph[best];
  if (sec->flags & SECF_LOAD)
    sec->lma = p.p_paddr + (hdr->sh_offset - p.p_offset);
  else
    sec->lma = hdr->sh_addr + (p.p_paddr - p.p_vaddr);
}

bool debug_name(const char *name) {
  auto starts = [&](const char *p) { return has_prefix(name, p); };
  if (name[0] == '\0') return false;
  switch (name[1]) {
    case 'd': return starts(".debug");
    case 'g': return starts(".gnu.linkonce.wi.");
    case 'l': return starts(".line");
    case 's': return starts(".stab");
    case 't': return starts(".trv_index");
    case 'z': return starts(".zdebug");
    default: return false;
  }
}

// Size checks shared by both kinds of symbol table.
bool symtab_sizes_ok(xol *abfd, elf_internal_shdr *hdr, bool *empty_fixed) {
  *empty_fixed = false;
  if (hdr->sh_entsize != backend(abfd)->size_info->sizeof_sym) return false;
  uint64_t need;
  if (mul_overflows(hdr->sh_info, hdr->sh_entsize, &need) || need > hdr->sh_size) {
    if (hdr->sh_size != 0) return false;
    hdr->sh_info = 0;
    *empty_fixed = true;
  }
  return true;
}

bool already_done(const elf_file_data *t, const elf_internal_shdr *hdr, unsigned index);
bool from_shdr(xol *abfd, unsigned index);

}  // namespace
}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

const elf_special_section _xol_elf_x86_64_special_sections[] = {
    ROW(".gnu.linkonce.lb", -2, ELF_SHT_NOBITS, W + A + ELF_SHF_X86_64_LARGE),
    ROW(".gnu.linkonce.lr", -2, ELF_SHT_PROGBITS, A + ELF_SHF_X86_64_LARGE),
    ROW(".gnu.linkonce.lt", -2, ELF_SHT_PROGBITS, A + X + ELF_SHF_X86_64_LARGE),
    ROW(".lbss", -2, ELF_SHT_NOBITS, W + A + ELF_SHF_X86_64_LARGE),
    ROW(".ldata", -2, ELF_SHT_PROGBITS, W + A + ELF_SHF_X86_64_LARGE),
    ROW(".lrodata", -2, ELF_SHT_PROGBITS, A + ELF_SHF_X86_64_LARGE),
    END};

const elf_special_section *_xol_elf_get_special_section(const char *name,
                                                        const elf_special_section *spec,
                                                        bool rela) {
  if (name == nullptr || spec == nullptr) return nullptr;
  size_t len = std::strlen(name);
  for (; spec->prefix != nullptr; spec++) {
    size_t plen = static_cast<size_t>(spec->prefix_length);
    if (len < plen || std::memcmp(name, spec->prefix, plen) != 0) continue;
    int32_t rule = spec->suffix_length;
    if (rule == 0) {
      if (len != plen) continue;
    } else if (rule == -2) {
      if (len != plen && name[plen] != '.') continue;
    } else if (rule == -1) {
      if (spec->sh_type == ELF_SHT_REL && rela) continue;
    } else {
      size_t slen = static_cast<size_t>(rule);
      if (len < plen + slen || std::memcmp(name + len - slen, spec->prefix + plen, slen) != 0)
        continue;
    }
    return spec;
  }
  return nullptr;
}

const elf_special_section *_xol_elf_get_sec_type_attr(xol *abfd, xol_section *sec) {
  const char *name = sec->name;
  if (name == nullptr || name[0] != '.' || name[1] == '\0') return nullptr;
  const elf_backend_record *be = backend(abfd);
  bool rela = sec->use_rela;
  if (be->special_sections != nullptr) {
    const elf_special_section *r = _xol_elf_get_special_section(name, be->special_sections, rela);
    if (r != nullptr) return r;
  }
  char c = name[1];
  if (c < 'b' || c > 'z') return nullptr;
  return _xol_elf_get_special_section(name, special_by_letter[c - 'b'], rela);
}

int xol_elf_get_default_section_type(uint32_t flags) {
  if ((flags & SECF_ALLOC) && !(flags & (SECF_LOAD | SECF_HAS_CONTENTS))) return ELF_SHT_NOBITS;
  return ELF_SHT_PROGBITS;
}

bool _xol_elf_new_section_hook(xol *abfd, xol_section *sec) {
  const elf_backend_record *be = backend(abfd);
  if (sec->format_data == nullptr) {
    void *d = xol_zalloc(abfd, sizeof(elf_section_data));
    if (d == nullptr) return false;
    sec->format_data = d;
  }
  elf_section_data *d = sdata(sec);
  sec->use_rela = be->default_use_rela;
  if ((abfd->direction != xol_direction_read || (sec->flags & SECF_LINKER_CREATED)) &&
      be->get_sec_type_attr != nullptr) {
    const elf_special_section *r = be->get_sec_type_attr(abfd, sec);
    if (r != nullptr && (sec->flags == 0 || (sec->flags & SECF_LINKER_CREATED) ||
                         r->sh_type == ELF_SHT_INIT_ARRAY || r->sh_type == ELF_SHT_FINI_ARRAY)) {
      d->this_hdr.sh_type = r->sh_type;
      d->this_hdr.sh_flags = r->sh_flags;
    }
  }
  return _xol_generic_new_section_hook(abfd, sec);
}

xol_symbol *_xol_elf_make_empty_symbol(xol *abfd) {
  auto *s = static_cast<elf_symbol *>(xol_zalloc(abfd, sizeof(elf_symbol)));
  if (s == nullptr) return nullptr;
  s->symbol.owner = abfd;
  return &s->symbol;
}

xol_section *xol_section_from_elf_index(xol *abfd, unsigned int index) {
  elf_file_data *t = tdata(abfd);
  if (index >= t->num_sections) return nullptr;
  return t->section_headers[index]->xol_section;
}

bool xol_elf_is_group_section(xol *abfd, const xol_section *sec) {
  return sec->format_data != nullptr && sdata(sec)->next_in_group != nullptr;
}

bool _xol_elf_make_section_from_shdr(xol *abfd, elf_internal_shdr *hdr, const char *name,
                                     int shindex) {
  if (hdr->xol_section != nullptr) return true;
  xol_section *sec = xol_make_section_anyway(abfd, name);
  if (sec == nullptr) return false;
  elf_section_data *d = sdata(sec);
  d->this_hdr = *hdr;
  d->this_hdr.xol_section = sec;
  hdr->xol_section = sec;
  d->this_idx = static_cast<uint32_t>(shindex);
  sec->file_offset = static_cast<int64_t>(hdr->sh_offset);
  sec->vma = hdr->sh_addr;
  sec->lma = hdr->sh_addr;
  if (!xol_set_section_size(abfd, sec, hdr->sh_size)) return false;
  sec->alignment_power = align_power(hdr->sh_addralign);

  uint32_t flags = 0;
  if (hdr->sh_type == ELF_SHT_NOBITS) {
    if (hdr->sh_flags & ELF_SHF_ALLOC) flags |= SECF_ALLOC;
  } else {
    flags |= SECF_HAS_CONTENTS;
    if (hdr->sh_type == ELF_SHT_GROUP) flags |= SECF_GROUP | SECF_EXCLUDE;
    if (hdr->sh_flags & ELF_SHF_ALLOC) flags |= SECF_ALLOC | SECF_LOAD;
  }
  if (!(hdr->sh_flags & ELF_SHF_WRITE)) flags |= SECF_READONLY;
  if (hdr->sh_flags & ELF_SHF_EXECINSTR)
    flags |= SECF_CODE;
  else if (flags & SECF_LOAD)
    flags |= SECF_DATA;
  if (hdr->sh_flags & ELF_SHF_MERGE) {
    flags |= SECF_MERGE;
    sec->entsize = static_cast<unsigned>(hdr->sh_entsize);
    if (hdr->sh_flags & ELF_SHF_STRINGS) flags |= SECF_STRINGS;
  }
  sec->flags = flags;
  if ((hdr->sh_flags & ELF_SHF_GROUP) && !setup_group(abfd, hdr, sec)) return false;
  if (hdr->sh_flags & ELF_SHF_TLS) flags |= SECF_THREAD_LOCAL;
  if (hdr->sh_flags & ELF_SHF_EXCLUDE) flags |= SECF_EXCLUDE;
  flags |= sec->flags & SECF_LINK_ONCE;

  if (!(flags & SECF_ALLOC) && debug_name(name)) flags |= SECF_DEBUGGING;
  if (has_prefix(name, ".gnu.linkonce") && d->next_in_group == nullptr) flags |= SECF_LINK_ONCE;

  const elf_backend_record *be = backend(abfd);
  if (be->section_flags != nullptr && !be->section_flags(&flags, hdr)) return false;
  if (!xol_set_section_flags(abfd, sec, flags)) return false;

  if (hdr->sh_type == ELF_SHT_NOTE && hdr->sh_size != 0) {
    View notes = View::read(abfd, hdr->sh_offset, hdr->sh_size);
    if (!notes) return false;
    // The parser only reads the notes.
    if (!elf_note_buffer_parse(abfd,
                               reinterpret_cast<char *>(const_cast<unsigned char *>(notes.data())),
                               hdr->sh_size, hdr->sh_offset))
      return false;
  }
  if (flags & SECF_ALLOC) set_lma(abfd, hdr, sec);

  // Debugging sections are compressed or decompressed as the descriptor
  // asks, renamed ".zdebug_*" or ".debug_*" to match.  A section is stored
  // compressed when its header says SHF_COMPRESSED (an ELF compression
  // header leads its bytes; a section without bytes in the file has none)
  // or when its bytes begin with "ZLIB".
  bool zdebug = has_prefix(name, ".zdebug_") && name[8] != '\0';
  bool debug = has_prefix(name, ".debug_") && name[7] != '\0';
  if ((flags & SECF_DEBUGGING) && (zdebug || debug) &&
      (abfd->flags & (FILEF_COMPRESS_DEBUG | FILEF_DECOMPRESS_DEBUG))) {
    bool flagged = (hdr->sh_flags & ELF_SHF_COMPRESSED) != 0 && hdr->sh_type != ELF_SHT_NOBITS;
    bool compressed = sec->size != 0 && (flagged || xol_is_section_compressed(abfd, sec));
    if (!compressed) {
      if ((abfd->flags & FILEF_COMPRESS_DEBUG) && sec->size != 0) {
        if (!xol_init_section_compress_status(abfd, sec)) {
          xol_core::report("%B: unable to initialize compress status for section %s", abfd, name);
          return false;
        }
        if (!zdebug) {
          size_t len = std::strlen(name);
          auto *nn = static_cast<char *>(xol_alloc(abfd, len + 2));
          if (nn == nullptr) return false;
          nn[0] = '.';
          nn[1] = 'z';
          std::memcpy(nn + 2, name + 1, len);
          xol_rename_section(abfd, sec, nn);
        }
      }
    } else if (abfd->flags & FILEF_DECOMPRESS_DEBUG) {
      if (!xol_init_section_decompress_status(abfd, sec)) {
        xol_core::report("%B: unable to initialize decompress status for section %s", abfd, name);
        return false;
      }
      if (zdebug) {
        size_t len = std::strlen(name);
        auto *nn = static_cast<char *>(xol_alloc(abfd, len));
        if (nn == nullptr) return false;
        nn[0] = '.';
        std::memcpy(nn + 1, name + 2, len - 1);
        xol_rename_section(abfd, sec, nn);
      }
    }
  }
  return true;
}

bool xol_section_from_shdr(xol *abfd, unsigned int shindex) {
  elf_file_data *t = tdata(abfd);
  if (shindex >= t->num_sections) return false;
  if (already_done(t, t->section_headers[shindex], shindex)) return true;
  // The loop guard: from the fourth nested call on, a section met again
  // on the current chain is a cycle.
  if (guard.owner != abfd) {
    guard.owner = abfd;
    guard.marks = nullptr;
  }
  guard.depth++;
  bool marked = false;
  if (guard.depth > 3) {
    if (guard.marks == nullptr)
      guard.marks = static_cast<unsigned char *>(xol_zalloc(abfd, t->num_sections));
    if (guard.marks != nullptr) {
      if (guard.marks[shindex]) {
        xol_core::report("%B: warning: loop in section dependencies detected", abfd);
        if (--guard.depth == 0) guard.owner = nullptr, guard.marks = nullptr;
        return false;
      }
      guard.marks[shindex] = 1;
      marked = true;
    }
  }
  bool ok = from_shdr(abfd, shindex);
  if (marked && guard.marks != nullptr) guard.marks[shindex] = 0;
  if (--guard.depth == 0) {
    guard.owner = nullptr;
    guard.marks = nullptr;
  }
  return ok;
}

}  // extern "C"

namespace xol_elf {
namespace {

// The section-header processor, one function per kind of header.  Each
// takes the header at INDEX with its NAME, gives it its role in the
// per-file data and makes its section (or none), and returns false when
// the file must not be read.

// SHT_DYNAMIC: a section, whose string-table link is checked and, when it
// names something else than a string table, mended from the dynamic symbol
// table's.
bool dynamic_from_shdr(xol *abfd, elf_internal_shdr *hdr, const char *name, unsigned index) {
  elf_file_data *t = tdata(abfd);
  uint32_t num = t->num_sections;
  if (!make(abfd, hdr, name, index)) return false;
  uint32_t link = hdr->sh_link;
  if (link >= num) {
    unsigned arch = abfd->arch ? abfd->arch->arch : 0;
    return (arch == xol_arch_i386 || arch == kArchSparc) &&
           (link == ELF_SHN_BEFORE || link == ELF_SHN_AFTER);
  }
  if (t->section_headers[link]->sh_type == ELF_SHT_STRTAB) return true;
  uint32_t fixed = 0;
  if (t->dynsymtab_section != 0) {
    fixed = t->dynsymtab_hdr.sh_link;
  } else {
    for (uint32_t i = 1; i < num; i++)
      if (t->section_headers[i]->sh_type == ELF_SHT_DYNSYM) {
        fixed = t->section_headers[i]->sh_link;
        break;
      }
  }
  hdr->sh_link = fixed;
  sdata(hdr->xol_section)->this_hdr.sh_link = fixed;
  return true;
}

// The SHT_SYMTAB_SHNDX header that extends the symbol table at INDEX, found
// above it first and then below it, is processed.
bool symtab_shndx_of(xol *abfd, unsigned index) {
  elf_file_data *t = tdata(abfd);
  uint32_t num = t->num_sections;
  if (t->symtab_shndx_section != 0 && t->symtab_shndx_hdr.sh_link == index) return true;
  auto extends = [&](uint32_t i) {
    return t->section_headers[i]->sh_type == ELF_SHT_SYMTAB_SHNDX &&
           t->section_headers[i]->sh_link == index;
  };
  for (uint32_t i = index + 1; i < num; i++)
    if (extends(i)) return xol_section_from_shdr(abfd, i);
  for (uint32_t i = 1; i < index; i++)
    if (extends(i)) return xol_section_from_shdr(abfd, i);
  return true;
}

// SHT_SYMTAB: the file's symbol table, kept in the per-file data (a section
// only in a shared object that loads it), then its index extension.
bool symtab_from_shdr(xol *abfd, elf_internal_shdr *hdr, const char *name, unsigned index) {
  elf_file_data *t = tdata(abfd);
  if (t->symtab_section == index) return true;
  bool fixed;
  if (!symtab_sizes_ok(abfd, hdr, &fixed)) return false;
  if (fixed) return true;
  XOL_ASSERT(t->symtab_section == 0);
  t->symtab_section = index;
  t->symtab_hdr = *hdr;
  t->section_headers[index] = hdr = &t->symtab_hdr;
  abfd->flags |= FILEF_HAS_SYMBOLS;
  if ((abfd->flags & FILEF_DYNAMIC) && (hdr->sh_flags & ELF_SHF_ALLOC) &&
      !make(abfd, hdr, name, index))
    return false;
  return symtab_shndx_of(abfd, index);
}

// SHT_DYNSYM: the dynamic symbol table, kept in the per-file data and made
// a section.
bool dynsym_from_shdr(xol *abfd, elf_internal_shdr *hdr, const char *name, unsigned index) {
  elf_file_data *t = tdata(abfd);
  if (t->dynsymtab_section == index) return true;
  bool fixed;
  if (!symtab_sizes_ok(abfd, hdr, &fixed)) return false;
  if (fixed) return true;
  XOL_ASSERT(t->dynsymtab_section == 0);
  t->dynsymtab_section = index;
  t->dynsymtab_hdr = *hdr;
  t->section_headers[index] = hdr = &t->dynsymtab_hdr;
  abfd->flags |= FILEF_HAS_SYMBOLS;
  return make(abfd, hdr, name, index);
}

// SHT_SYMTAB_SHNDX: the symbol table's index extension, no section.
bool shndx_from_shdr(xol *abfd, elf_internal_shdr *hdr, unsigned index) {
  elf_file_data *t = tdata(abfd);
  if (t->symtab_shndx_section == index) return true;
  XOL_ASSERT(t->symtab_shndx_section == 0);
  t->symtab_shndx_section = index;
  t->symtab_shndx_hdr = *hdr;
  t->section_headers[index] = &t->symtab_shndx_hdr;
  return true;
}

// The string table at INDEX as the symbol table's (no section) or the
// dynamic symbol table's (a section).
bool as_strtab(xol *abfd, unsigned index) {
  elf_file_data *t = tdata(abfd);
  t->strtab_hdr = *t->section_headers[index];
  t->section_headers[index] = &t->strtab_hdr;
  return true;
}
bool as_dynstrtab(xol *abfd, const char *name, unsigned index) {
  elf_file_data *t = tdata(abfd);
  t->dynstrtab_hdr = *t->section_headers[index];
  t->section_headers[index] = &t->dynstrtab_hdr;
  return make(abfd, &t->dynstrtab_hdr, name, index);
}

// SHT_STRTAB: the section-name table, the string table of a symbol table
// (found by processing the header that links to it when neither symbol
// table is known yet), or an ordinary section.
bool strtab_from_shdr(xol *abfd, elf_internal_shdr *hdr, const char *name, unsigned index) {
  elf_file_data *t = tdata(abfd);
  uint32_t num = t->num_sections;
  if (hdr->xol_section != nullptr) return true;
  if (t->elf_header.e_shstrndx == index) {
    t->shstrtab_hdr = *hdr;
    t->section_headers[index] = &t->shstrtab_hdr;
    return true;
  }
  if (t->symtab_section != 0 && t->symtab_hdr.sh_link == index) return as_strtab(abfd, index);
  if (t->dynsymtab_section != 0 && t->dynsymtab_hdr.sh_link == index)
    return as_dynstrtab(abfd, name, index);
  if ((t->symtab_section != 0 && t->dynsymtab_section != 0) || num <= 1)
    return make(abfd, hdr, name, index);
  for (uint32_t i = 1; i < num; i++) {
    if (t->section_headers[i]->sh_link != index) continue;
    if (i == index) return false;
    if (!xol_section_from_shdr(abfd, i)) return false;
    if (t->symtab_section == i) return as_strtab(abfd, index);
    if (t->dynsymtab_section == i) return as_dynstrtab(abfd, name, index);
    break;
  }
  return make(abfd, hdr, name, index);
}

// Processes the symbol table a relocation header links to.  In a
// relocatable file whose link names no symbol table, the file's only
// symbol table (static or dynamic), if it has just one, is taken.
bool reloc_symtab(xol *abfd, elf_internal_shdr *hdr) {
  elf_file_data *t = tdata(abfd);
  uint32_t num = t->num_sections;
  uint32_t ltype = t->section_headers[hdr->sh_link]->sh_type;
  if (ltype == ELF_SHT_SYMTAB || ltype == ELF_SHT_DYNSYM)
    return xol_section_from_shdr(abfd, hdr->sh_link);
  if (t->elf_header.e_type != ELF_ET_REL) return true;
  uint32_t found = 0, count = 0;
  for (uint32_t i = 1; i < num; i++) {
    uint32_t ty = t->section_headers[i]->sh_type;
    if (ty == ELF_SHT_SYMTAB || ty == ELF_SHT_DYNSYM) {
      found = i;
      count++;
    }
  }
  if (count != 1) return true;
  hdr->sh_link = found;
  return xol_section_from_shdr(abfd, found);
}

// Hangs the relocation header at INDEX on the section it relocates (its
// sh_info): the section's REL or RELA slot takes a copy of the header, and
// the section counts the relocations.  No section of its own.
bool attach_relocs(xol *abfd, elf_internal_shdr *hdr, unsigned index) {
  elf_file_data *t = tdata(abfd);
  if (!xol_section_from_shdr(abfd, hdr->sh_info)) return false;
  xol_section *target_sec = xol_section_from_elf_index(abfd, hdr->sh_info);
  if (target_sec == nullptr) return false;
  elf_section_data *td = sdata(target_sec);
  elf_reloc_data *rd = hdr->sh_type == ELF_SHT_REL ? &td->rel : &td->rela;
  if (rd->hdr != nullptr) return false;
  auto *copy = static_cast<elf_internal_shdr *>(xol_alloc(abfd, sizeof(elf_internal_shdr)));
  if (copy == nullptr) return false;
  *copy = *hdr;
  rd->hdr = copy;
  t->section_headers[index] = copy;
  uint64_t count = hdr->sh_size / hdr->sh_entsize;
  target_sec->reloc_count += static_cast<unsigned>(count);
  target_sec->flags |= SECF_RELOCS;
  target_sec->relocs = nullptr;
  target_sec->reloc_file_offset = static_cast<int64_t>(hdr->sh_offset);
  // The section's relocations are written back as they were read: RELA
  // when it has a RELA section, REL when it has only REL ones.
  if (hdr->sh_type == ELF_SHT_RELA && hdr->sh_size != 0)
    target_sec->use_rela = 1;
  else if (hdr->sh_type == ELF_SHT_REL && hdr->sh_size != 0 && td->rela.hdr == nullptr)
    target_sec->use_rela = 0;
  abfd->flags |= FILEF_HAS_RELOCS;
  return true;
}

// SHT_REL and SHT_RELA: relocations against the symbol table for another
// section are attached to it; any other relocation header (dynamic
// relocations, a bad link) is an ordinary section.
bool reloc_from_shdr(xol *abfd, elf_internal_shdr *hdr, const char *name, unsigned index) {
  elf_file_data *t = tdata(abfd);
  const elf_size_info *si = backend(abfd)->size_info;
  uint32_t num = t->num_sections;
  uint64_t want = hdr->sh_type == ELF_SHT_REL ? si->sizeof_rel : si->sizeof_rela;
  if (hdr->sh_entsize != want) return false;
  if (hdr->sh_link >= num) {
    xol_core::report("%B: invalid link %lu for reloc section %s (index %u)", abfd,
                     static_cast<unsigned long>(hdr->sh_link), name, index);
    return make(abfd, hdr, name, index);
  }
  if (!reloc_symtab(abfd, hdr)) return false;
  bool for_section = hdr->sh_link == t->symtab_section && t->symtab_section != 0 &&
                     hdr->sh_info != 0 && hdr->sh_info < num &&
                     t->section_headers[hdr->sh_info]->sh_type != ELF_SHT_REL &&
                     t->section_headers[hdr->sh_info]->sh_type != ELF_SHT_RELA;
  if (!for_section) return make(abfd, hdr, name, index);
  return attach_relocs(abfd, hdr, index);
}

// The version tables: sections whose headers the per-file data also keeps.
bool version_from_shdr(xol *abfd, elf_internal_shdr *hdr, const char *name, unsigned index) {
  elf_file_data *t = tdata(abfd);
  switch (hdr->sh_type) {
    case ELF_SHT_GNU_VERDEF:
      t->dynverdef_section = index;
      t->dynverdef_hdr = *hdr;
      break;
    case ELF_SHT_GNU_VERNEED:
      t->dynverref_section = index;
      t->dynverref_hdr = *hdr;
      break;
    default:  // ELF_SHT_GNU_VERSYM: one 16-bit entry per dynamic symbol
      if (hdr->sh_entsize != 2) return false;
      t->dynversym_section = index;
      t->dynversym_hdr = *hdr;
      break;
  }
  return make(abfd, hdr, name, index);
}

// SHT_GROUP: a section; once its members are read (setup_group), a COMDAT
// group is link-once and its next_in_group leads into its members' list.
bool group_from_shdr(xol *abfd, elf_internal_shdr *hdr, const char *name, unsigned index) {
  if (hdr->sh_size < 4 || hdr->sh_size % 4 != 0 || hdr->sh_entsize != 4) return false;
  if (!make(abfd, hdr, name, index)) return false;
  if (hdr->contents == nullptr || hdr->sh_size <= 4) return true;
  auto **slots = reinterpret_cast<elf_internal_shdr **>(hdr->contents);
  uint32_t flags;
  std::memcpy(&flags, hdr->contents, 4);
  if (flags & ELF_GRP_COMDAT) hdr->xol_section->flags |= SECF_LINK_ONCE;
  for (uint64_t k = hdr->sh_size / 4; k-- > 1;) {
    xol_section *m = slots[k]->xol_section;
    if (m != nullptr && sdata(m)->next_in_group != nullptr) {
      sdata(hdr->xol_section)->next_in_group = m;
      break;
    }
  }
  return true;
}

// The types the generic cases do not know: the object-attribute section,
// then whatever the back end's hook claims, then the reserved ranges
// (application types are sections unless allocated, processor types are
// refused, OS types are sections unless they must be understood).
bool other_from_shdr(xol *abfd, elf_internal_shdr *hdr, const char *name, unsigned index) {
  const elf_backend_record *be = backend(abfd);
  uint32_t type = hdr->sh_type;
  if (type == be->obj_attrs_section_type) {
    if (!make(abfd, hdr, name, index)) return false;
    _xol_elf_parse_attributes(abfd, hdr);
    return true;
  }
  if (be->section_from_shdr != nullptr &&
      be->section_from_shdr(abfd, hdr, name, static_cast<int>(index)))
    return true;
  if (type >= ELF_SHT_LOUSER) {
    if (hdr->sh_flags & ELF_SHF_ALLOC) {
      xol_core::report(
          "%B: don't know how to handle allocated, application specific section `%s' [0x%8x]", abfd,
          name, type);
      return false;
    }
    return make(abfd, hdr, name, index);
  }
  if (type >= ELF_SHT_LOPROC) {
    xol_core::report("%B: don't know how to handle processor specific section `%s' [0x%8x]", abfd,
                     name, type);
    return false;
  }
  if (type >= ELF_SHT_LOOS) {
    if (hdr->sh_flags & ELF_SHF_OS_NONCONFORMING) {
      xol_core::report("%B: don't know how to handle OS specific section `%s' [0x%8x]", abfd, name,
                       type);
      return false;
    }
    return make(abfd, hdr, name, index);
  }
  xol_core::report("%B: don't know how to handle section `%s' [0x%8x]", abfd, name, type);
  return false;
}

// Whether a header of TYPE is only made a section (the first group of
// cases below).
bool plain_section_type(uint32_t type) {
  switch (type) {
    case ELF_SHT_PROGBITS:
    case ELF_SHT_HASH:
    case ELF_SHT_NOTE:
    case ELF_SHT_NOBITS:
    case ELF_SHT_INIT_ARRAY:
    case ELF_SHT_FINI_ARRAY:
    case ELF_SHT_PREINIT_ARRAY:
    case ELF_SHT_GNU_HASH:
    case ELF_SHT_GNU_LIBLIST:
    case ELF_SHT_RELR: return true;
    default: return false;
  }
}

// Relocation headers ask again for their symbol table and for the section
// they apply to, which are usually done by then: a plain section already
// made, or the symbol table already taken, has nothing left to do (its name
// was found the first time).
bool already_done(const elf_file_data *t, const elf_internal_shdr *hdr, unsigned index) {
  return (hdr->xol_section != nullptr && plain_section_type(hdr->sh_type)) ||
         (hdr->sh_type == ELF_SHT_SYMTAB && t->symtab_section == index && index != 0);
}

bool from_shdr(xol *abfd, unsigned index) {
  elf_file_data *t = tdata(abfd);
  elf_internal_shdr *hdr = t->section_headers[index];
  const char *name = xol_elf_string_from_elf_section(abfd, t->elf_header.e_shstrndx, hdr->sh_name);
  if (name == nullptr) return false;

  switch (hdr->sh_type) {
    case ELF_SHT_NULL:
    case ELF_SHT_SHLIB: return true;
    case ELF_SHT_PROGBITS:
    case ELF_SHT_HASH:
    case ELF_SHT_NOTE:
    case ELF_SHT_NOBITS:
    case ELF_SHT_INIT_ARRAY:
    case ELF_SHT_FINI_ARRAY:
    case ELF_SHT_PREINIT_ARRAY:
    case ELF_SHT_GNU_HASH:
    case ELF_SHT_GNU_LIBLIST:
    case ELF_SHT_RELR: return make(abfd, hdr, name, index);
    case ELF_SHT_DYNAMIC: return dynamic_from_shdr(abfd, hdr, name, index);
    case ELF_SHT_SYMTAB: return symtab_from_shdr(abfd, hdr, name, index);
    case ELF_SHT_DYNSYM: return dynsym_from_shdr(abfd, hdr, name, index);
    case ELF_SHT_SYMTAB_SHNDX: return shndx_from_shdr(abfd, hdr, index);
    case ELF_SHT_STRTAB: return strtab_from_shdr(abfd, hdr, name, index);
    case ELF_SHT_REL:
    case ELF_SHT_RELA: return reloc_from_shdr(abfd, hdr, name, index);
    case ELF_SHT_GNU_VERDEF:
    case ELF_SHT_GNU_VERNEED:
    case ELF_SHT_GNU_VERSYM: return version_from_shdr(abfd, hdr, name, index);
    case ELF_SHT_GROUP: return group_from_shdr(abfd, hdr, name, index);
    default: return other_from_shdr(abfd, hdr, name, index);
  }
}

}  // namespace
}  // namespace xol_elf

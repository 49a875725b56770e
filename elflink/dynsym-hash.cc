// The dynamic symbol table and its two hash tables, sized once the output
// sections are laid out and before the final link writes them.
//
// Dynamic symbols are numbered in four runs after the null symbol: the
// section symbols of a shared object (one per allocated output section
// the back end keeps), the global entries forced local, the local
// symbols of inputs given a dynamic index, then every other entry.  The
// loader finds a name through either table:
//
//   .hash (SHT_HASH)       {nbucket, nchain}, nbucket bucket words and one
//                          chain word per dynamic symbol, each naming the
//                          next symbol with the same hash mod nbucket.  The
//                          buckets and chains are written with the symbols.
//   .gnu.hash              {nbuckets, symoffset, bloom_size, bloom_shift},
//   (SHT_GNU_HASH)         a Bloom filter of address-sized words, one word
//                          per bucket naming its first symbol, then one
//                          hash word per hashed symbol, bit 0 set on the
//                          last symbol of each bucket.  The hashed symbols
//                          must be numbered bucket by bucket from
//                          symoffset, so this table is built whole here
//                          and the symbols are renumbered into its order.
//
// Both hash the name up to its first '@'.  Once the numbering is fixed the
// dynamic string table is finalised and every string index recorded
// until now (dynamic entries, symbols, version records) becomes its byte
// offset.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <xol/bytes.h>
#include <xol/elf.h>
#include <xol/error.h>
#include <xol/section.h>

#include "elf/elf-constants.h"
#include "elf/elf-internal.h"
#include "elflink/elflink.h"

using namespace xol_elflink;

namespace {

// The bucket counts of the SysV table without the optimising search:
// primes, roughly doubling.
constexpr uint64_t kBucketCounts[] = {3,   17,   37,   67,   97,   131,   197,  263,
                                      521, 1031, 2053, 4099, 8209, 16411, 32771};

// The page the cost of a larger table is measured against.
constexpr uint64_t kTargetPageSize = 4096;

bool hash_accepts(const xol *output, elf_link_hash_entry *h) {
  const elf_backend_record *be = xol_elf::backend(output);
  return be->hash_symbol != nullptr ? be->hash_symbol(h) : _xol_elf_hash_symbol(h);
}

// A missing linker section or a broken invariant: reported as an
// internal inconsistency, and the step fails.
bool inconsistent(int line) {
  xol_assert(__FILE__, line);
  xol_set_error(xol_error_invalid_operation);
  return false;
}

// NAME up to its first '@' goes to HASH; false when the copy that needs
// cannot be made.
template <typename Fn>
bool hash_unversioned(const char *name, Fn hash, uint32_t *out) {
  const char *at = std::strchr(name, '@');
  if (at == nullptr) {
    *out = hash(name);
    return true;
  }
  size_t n = static_cast<size_t>(at - name);
  auto *copy = static_cast<char *>(std::malloc(n + 1));
  if (copy == nullptr) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  std::memcpy(copy, name, n);
  copy[n] = '\0';
  *out = hash(copy);
  std::free(copy);
  return true;
}

void put_word(const xol *output, unsigned size, uint64_t value, unsigned char *p) {
  bool big = xol_elf::big_endian(output);
  switch (size) {
    case 1: *p = static_cast<unsigned char>(value); break;
    case 2: big ? xol_putb16(value, p) : xol_putl16(value, p); break;
    case 4: big ? xol_putb32(value, p) : xol_putl32(value, p); break;
    default: big ? xol_putb64(value, p) : xol_putl64(value, p); break;
  }
}

struct Numbering {
  xol_link_info *info;
  uint64_t count;
};

bool number_forced_local(xol_link_hash_entry *e, void *data) {
  auto *n = static_cast<Numbering *>(data);
  elf_link_hash_entry *h = elf_entry(e);
  if (h->forced_local && h->dynindx != -1) h->dynindx = static_cast<int64_t>(++n->count);
  return true;
}

bool number_global(xol_link_hash_entry *e, void *data) {
  auto *n = static_cast<Numbering *>(data);
  elf_link_hash_entry *h = elf_entry(e);
  if (!h->forced_local && h->dynindx != -1) h->dynindx = static_cast<int64_t>(++n->count);
  return true;
}

// The SysV hash of every dynamic symbol, kept in the entry for the final
// link and collected for the bucket choice.
struct SysvCollect {
  std::vector<uint64_t> values;
  bool failed = false;
};

bool elf_collect_sysv_hash(xol_link_hash_entry *e, void *data) {
  auto *c = static_cast<SysvCollect *>(data);
  elf_link_hash_entry *h = elf_entry(e);
  if (h->dynindx == -1) return true;
  uint32_t v;
  if (!hash_unversioned(h->root.root.string, xol_elf_hash, &v)) {
    c->failed = true;
    return false;
  }
  h->u.dynhash_value = v;
  c->values.push_back(v);
  return true;
}

struct QorState {
  xol *output;
  uint64_t dynsymcount;
  uint64_t *hashcodes;  // in collection order
  uint64_t *by_index;   // at each hashed symbol's dynamic index
  uint64_t nhashed = 0;
  uint64_t first_hashed = ~uint64_t{0};
  // Placing: the table being filled.
  uint64_t nbuckets = 0, symoffset = 0, bloom_size = 0;
  unsigned word_log2 = 0, bloom_shift = 0;
  uint64_t *bloom = nullptr, *counts = nullptr, *next_index = nullptr;
  unsigned char *chains = nullptr;
  uint64_t next_unhashed = 0;
  bool failed = false;
};

bool elf_collect_qor_hash(xol_link_hash_entry *e, void *data) {
  auto *s = static_cast<QorState *>(data);
  elf_link_hash_entry *h = elf_entry(e);
  if (h->dynindx == -1 || !hash_accepts(s->output, h)) return true;
  if (static_cast<uint64_t>(h->dynindx) >= s->dynsymcount) {
    s->failed = !inconsistent(__LINE__);
    return false;
  }
  uint32_t v;
  if (!hash_unversioned(h->root.root.string, xol_elf_qor_hash, &v)) {
    s->failed = true;
    return false;
  }
  auto index = static_cast<uint64_t>(h->dynindx);
  s->hashcodes[s->nhashed++] = v;
  s->by_index[index] = v;
  if (index < s->first_hashed) s->first_hashed = index;
  return true;
}

bool elf_place_in_qor_hash(xol_link_hash_entry *e, void *data) {
  auto *s = static_cast<QorState *>(data);
  elf_link_hash_entry *h = elf_entry(e);
  if (h->dynindx == -1) return true;
  auto index = static_cast<uint64_t>(h->dynindx);
  if (!hash_accepts(s->output, h)) {
    // Unhashed symbols among the hashed ones move below symoffset.
    if (index >= s->first_hashed) h->dynindx = static_cast<int64_t>(s->next_unhashed++);
    return true;
  }
  uint64_t v = s->by_index[index];
  uint64_t bucket = v % s->nbuckets;
  uint64_t bits = uint64_t{1} << s->word_log2;
  uint64_t word = (v >> s->word_log2) % s->bloom_size;
  s->bloom[word] |= uint64_t{1} << (v % bits);
  s->bloom[word] |= uint64_t{1} << ((v >> s->bloom_shift) % bits);
  uint64_t slot = s->next_index[bucket] - s->symoffset;
  uint64_t chain = v & ~uint64_t{1};
  if (s->counts[bucket] == 1) chain |= 1;
  put_word(s->output, 4, chain, s->chains + 4 * slot);
  --s->counts[bucket];
  h->dynindx = static_cast<int64_t>(s->next_index[bucket]++);
  return true;
}

struct DynstrFinal {
  elf_strtab *dynstr;
};

bool elf_finalize_dynstr_index(xol_link_hash_entry *e, void *data) {
  auto *f = static_cast<DynstrFinal *>(data);
  elf_link_hash_entry *h = elf_entry(e);
  if (h->dynindx != -1) h->dynstr_index = _xol_elf_strtab_offset(f->dynstr, h->dynstr_index);
  return true;
}

// The Bloom filter's size: log2 of its bits for N hashed symbols.
unsigned bloom_log2(uint64_t n, bool is64) {
  unsigned l = 1;
  for (uint64_t v = n; v >= 2; v >>= 1) ++l;
  unsigned b = l < 3 ? 5 : ((n >> (l - 2)) & 1) != 0 ? l + 3 : l + 2;
  if (is64 && b == 5) b = 6;
  return b;
}

// The section NAME of DYNOBJ; null after reporting when it is missing.
xol_section *linker_section(xol *dynobj, const char *name, int line) {
  xol_section *s = xol_get_linker_section(dynobj, name);
  if (s == nullptr) inconsistent(line);
  return s;
}

unsigned char *zeroed_contents(xol *output, xol_section *s, uint64_t size) {
  s->size = size;
  auto *p = static_cast<unsigned char *>(xol_zalloc(output, size));
  s->contents = p;
  return p;
}

bool build_sysv_hash(xol *output, xol_link_info *info, elf_link_hash_table *t) {
  SysvCollect c;
  xol_link_hash_traverse(&t->root, elf_collect_sysv_hash, &c);
  if (c.failed) return false;
  uint64_t nbucket = elf_choose_bucket_count(info, c.values.data(), c.values.size(), false);
  if (nbucket == 0) return false;
  t->bucketcount = nbucket;
  xol_section *s = linker_section(t->dynobj, ".hash", __LINE__);
  if (s == nullptr) return false;
  uint64_t entsize = xol_elf::sdata(s)->this_hdr.sh_entsize;
  if (entsize != 1 && entsize != 2 && entsize != 4 && entsize != 8) return inconsistent(__LINE__);
  unsigned char *p = zeroed_contents(output, s, (2 + nbucket + t->dynsymcount) * entsize);
  if (p == nullptr) return false;
  put_word(output, static_cast<unsigned>(entsize), nbucket, p);
  put_word(output, static_cast<unsigned>(entsize), t->dynsymcount, p + entsize);
  return true;
}

bool write_qor_table(QorState &s, xol_section *sec, elf_link_hash_table *t) {
  const elf_size_info *si = xol_elf::backend(s.output)->size_info;
  bool is64 = si->elf_class == ELF_CLASS64;
  unsigned addr_bytes = si->arch_size / 8u;
  if (s.nhashed == 0) {
    // No hashed symbol: one empty bucket, one empty Bloom word.
    if (s.first_hashed != ~uint64_t{0}) return inconsistent(__LINE__);
    unsigned char *p = zeroed_contents(s.output, sec, 20 + addr_bytes);
    if (p == nullptr) return false;
    put_word(s.output, 4, 1, p);
    put_word(s.output, 4, 1, p + 4);
    put_word(s.output, 4, 1, p + 8);
    return true;
  }
  s.symoffset = t->dynsymcount - s.nhashed;
  s.word_log2 = is64 ? 6 : 5;
  s.bloom_shift = bloom_log2(s.nhashed, is64);
  s.bloom_size = uint64_t{1} << (s.bloom_shift - s.word_log2);
  uint64_t bloom_bytes = (uint64_t{1} << s.bloom_shift) / 8;
  auto *block = static_cast<uint64_t *>(std::calloc(s.bloom_size + 2 * s.nbuckets, 8));
  if (block == nullptr) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  s.bloom = block;
  s.counts = block + s.bloom_size;
  s.next_index = s.counts + s.nbuckets;
  for (uint64_t i = 0; i < s.nhashed; ++i) ++s.counts[s.hashcodes[i] % s.nbuckets];
  uint64_t next = s.symoffset;
  for (uint64_t i = 0; i < s.nbuckets; ++i) {
    if (s.counts[i] == 0) continue;
    s.next_index[i] = next;
    next += s.counts[i];
  }
  bool ok = next == t->dynsymcount || inconsistent(__LINE__);
  unsigned char *p = nullptr;
  if (ok) {
    p = zeroed_contents(s.output, sec, 16 + bloom_bytes + 4 * (s.nbuckets + s.nhashed));
    ok = p != nullptr;
  }
  if (ok) {
    put_word(s.output, 4, s.nbuckets, p);
    put_word(s.output, 4, s.symoffset, p + 4);
    put_word(s.output, 4, s.bloom_size, p + 8);
    put_word(s.output, 4, s.bloom_shift, p + 12);
    unsigned char *buckets = p + 16 + bloom_bytes;
    for (uint64_t i = 0; i < s.nbuckets; ++i)
      put_word(s.output, 4, s.counts[i] != 0 ? s.next_index[i] : 0, buckets + 4 * i);
    s.chains = buckets + 4 * s.nbuckets;
    s.next_unhashed = s.first_hashed;
    xol_link_hash_traverse(&t->root, elf_place_in_qor_hash, &s);
    for (uint64_t i = 0; i < s.bloom_size; ++i)
      put_word(s.output, addr_bytes, s.bloom[i], p + 16 + i * addr_bytes);
  }
  std::free(block);
  return ok;
}

bool build_qor_hash(xol *output, xol_link_info *info, elf_link_hash_table *t) {
  QorState s{};
  s.output = output;
  s.dynsymcount = t->dynsymcount;
  uint64_t n = t->dynsymcount != 0 ? t->dynsymcount : 1;
  auto *block = static_cast<uint64_t *>(std::calloc(2 * n, sizeof(uint64_t)));
  if (block == nullptr) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  s.hashcodes = block;
  s.by_index = block + n;
  xol_link_hash_traverse(&t->root, elf_collect_qor_hash, &s);
  bool ok = !s.failed;
  if (ok) {
    s.nbuckets = elf_choose_bucket_count(info, s.hashcodes, s.nhashed, true);
    ok = s.nbuckets != 0;
  }
  xol_section *sec = ok ? linker_section(t->dynobj, ".gnu.hash", __LINE__) : nullptr;
  ok = sec != nullptr && write_qor_table(s, sec, t);
  std::free(block);
  return ok;
}

bool is_string_tag(int64_t tag) {
  switch (tag) {
    case xol_elf::ELF_DT_NEEDED:
    case xol_elf::ELF_DT_SONAME:
    case xol_elf::ELF_DT_RPATH:
    case xol_elf::ELF_DT_RUNPATH:
    case xol_elf::ELF_DT_FILTER:
    case xol_elf::ELF_DT_AUXILIARY:
    case xol_elf::ELF_DT_AUDIT:
    case xol_elf::ELF_DT_DEPAUDIT: return true;
    default: return false;
  }
}

// The string indices of the dynamic entries become offsets, DT_STRSZ the
// final size.
bool finalize_dynamic_entries(elf_link_hash_table *t, uint64_t strsz) {
  xol_section *dyn = linker_section(t->dynobj, ".dynamic", __LINE__);
  if (dyn == nullptr) return false;
  const elf_size_info *si = xol_elf::backend(t->dynobj)->size_info;
  if (dyn->size != 0 && dyn->contents == nullptr) return inconsistent(__LINE__);
  for (uint64_t off = 0; off + si->sizeof_dyn <= dyn->size; off += si->sizeof_dyn) {
    elf_internal_dyn d{};
    si->swap_dyn_in(t->dynobj, dyn->contents + off, &d);
    if (d.d_tag == xol_elf::ELF_DT_STRSZ)
      d.d_val = strsz;
    else if (is_string_tag(d.d_tag))
      d.d_val = _xol_elf_strtab_offset(t->dynstr, d.d_val);
    else
      continue;
    si->swap_dyn_out(t->dynobj, &d, dyn->contents + off);
  }
  return true;
}

// The version records written by the sizing of the dynamic sections name
// their strings by index; each walk follows the chain of records it
// wrote, within the section.
void finalize_verdefs(xol *output, elf_strtab *dynstr, xol_section *s) {
  uint64_t off = 0;
  elf_internal_verdef def{};
  do {
    if (s->contents == nullptr || off + ELF_SIZEOF_VERDEF > s->size) return;
    _xol_elf_swap_verdef_in(output, s->contents + off, &def);
    off += ELF_SIZEOF_VERDEF;
    if (def.vd_aux != ELF_SIZEOF_VERDEF) continue;  // shares the next definition's auxiliary
    for (unsigned i = 0; i < def.vd_cnt; ++i, off += ELF_SIZEOF_VERDAUX) {
      if (off + ELF_SIZEOF_VERDAUX > s->size) return;
      elf_internal_verdaux aux{};
      _xol_elf_swap_verdaux_in(output, s->contents + off, &aux);
      aux.vda_name = _xol_elf_strtab_offset(dynstr, aux.vda_name);
      _xol_elf_swap_verdaux_out(output, &aux, s->contents + off);
    }
  } while (def.vd_next != 0);
}

void finalize_verrefs(xol *output, elf_strtab *dynstr, xol_section *s) {
  uint64_t off = 0;
  elf_internal_verneed need{};
  do {
    if (s->contents == nullptr || off + ELF_SIZEOF_VERNEED > s->size) return;
    _xol_elf_swap_verneed_in(output, s->contents + off, &need);
    need.vn_file = _xol_elf_strtab_offset(dynstr, need.vn_file);
    _xol_elf_swap_verneed_out(output, &need, s->contents + off);
    off += ELF_SIZEOF_VERNEED;
    for (unsigned i = 0; i < need.vn_cnt; ++i, off += ELF_SIZEOF_VERNAUX) {
      if (off + ELF_SIZEOF_VERNAUX > s->size) return;
      elf_internal_vernaux aux{};
      _xol_elf_swap_vernaux_in(output, s->contents + off, &aux);
      aux.vna_name = _xol_elf_strtab_offset(dynstr, aux.vna_name);
      _xol_elf_swap_vernaux_out(output, &aux, s->contents + off);
    }
  } while (need.vn_next != 0);
}

bool finalize_dynstr(xol *output, xol_link_info *info, elf_link_hash_table *t) {
  _xol_elf_strtab_finalize(t->dynstr);
  uint64_t size = _xol_elf_strtab_size(t->dynstr);
  if (!finalize_dynamic_entries(t, size)) return false;
  for (elf_dynamic_local_record *r = t->dynlocal; r != nullptr; r = r->next)
    r->symbol->st_name =
        static_cast<uint32_t>(_xol_elf_strtab_offset(t->dynstr, r->symbol->st_name));
  DynstrFinal f{t->dynstr};
  xol_link_hash_traverse(&t->root, elf_finalize_dynstr_index, &f);
  elf_file_data *td = xol_elf::tdata(output);
  if (td->verdef_count != 0)
    if (xol_section *s = xol_get_linker_section(t->dynobj, ".gnu.version_d"))
      finalize_verdefs(output, t->dynstr, s);
  if (td->verref_count != 0)
    if (xol_section *s = xol_get_linker_section(t->dynobj, ".gnu.version_r"))
      finalize_verrefs(output, t->dynstr, s);
  xol_section *s = linker_section(t->dynobj, ".dynstr", __LINE__);
  if (s == nullptr) return false;
  s->size = size;
  for (uint32_t i = 0; i <= info->spare_dynamic_tags; ++i)
    if (!_xol_elf_add_dynamic_entry(info, xol_elf::ELF_DT_NULL, 0)) return false;
  return true;
}

}  // namespace

extern "C" {

uint64_t elf_renumber_dynamic_symbols(xol *output, xol_link_info *info,
                                      uint64_t *section_sym_count) {
  elf_link_hash_table *t = elf_table(info);
  Numbering n{info, 0};
  if (t == nullptr) return 0;
  const elf_backend_record *be = xol_elf::backend(output);
  bool section_syms = info->shared || t->is_relocatable_executable;
  for (xol_section *s = output->sections; s != nullptr; s = s->next) {
    elf_section_data *d = xol_elf::sdata(s);
    if (d == nullptr) continue;
    bool numbered =
        section_syms && (s->flags & (SECF_ALLOC | SECF_EXCLUDE)) == SECF_ALLOC &&
        !(be->omit_section_dynsym != nullptr ? be->omit_section_dynsym(output, info, s)
                                             : _xol_elf_link_omit_section_dynsym(output, info, s));
    d->dynindx = numbered ? static_cast<uint32_t>(++n.count) : 0;
  }
  if (section_sym_count != nullptr) *section_sym_count = n.count;
  xol_link_hash_traverse(&t->root, number_forced_local, &n);
  for (elf_dynamic_local_record *r = t->dynlocal; r != nullptr; r = r->next)
    r->dynindx = static_cast<int64_t>(++n.count);
  xol_link_hash_traverse(&t->root, number_global, &n);
  // The null symbol, when there is any symbol at all.
  if (n.count != 0) ++n.count;
  t->dynsymcount = n.count;
  return n.count;
}

uint64_t elf_choose_bucket_count(xol_link_info *info, const uint64_t *hashcodes, uint64_t n,
                                 bool for_qor_hash) {
  if (!info->optimize) {
    uint64_t best = 1;
    for (uint64_t b : kBucketCounts)
      if (b <= n) best = b;
    return for_qor_hash && best < 2 ? 2 : best;
  }
  // No hashed symbol leaves nothing to search: one bucket.
  if (n == 0) return 1;
  elf_link_hash_table *t = elf_table(info);
  unsigned entsize = t != nullptr && t->dynobj != nullptr
                         ? xol_elf::backend(t->dynobj)->size_info->sizeof_hash_entry
                         : 4;
  uint64_t dynsymcount = t != nullptr ? t->dynsymcount : n;
  uint64_t minsize = n / 4;
  if (minsize == 0) minsize = 1;
  if (for_qor_hash && minsize < 2) minsize = 2;
  uint64_t maxsize = 2 * n;
  uint64_t best_size = maxsize;
  if (for_qor_hash && (maxsize & 31) == 0) ++best_size;
  auto *counts = static_cast<uint64_t *>(std::calloc(maxsize, sizeof(uint64_t)));
  if (counts == nullptr) {
    xol_set_error(xol_error_no_memory);
    return 0;
  }
  uint64_t best_cost = ~uint64_t{0};
  unsigned misses = 0;
  for (uint64_t size = minsize; size < maxsize; ++size) {
    if (for_qor_hash && (size & 31) == 0) continue;
    std::memset(counts, 0, size * sizeof(uint64_t));
    for (uint64_t i = 0; i < n; ++i) ++counts[hashcodes[i] % size];
    uint64_t cost = (2 + dynsymcount) * entsize;
    for (uint64_t j = 0; j < size; ++j) cost += counts[j] * counts[j];
    uint64_t f = size / (kTargetPageSize / entsize) + 1;
    cost *= f * f;
    if (cost < best_cost) {
      best_cost = cost;
      best_size = size;
      misses = 0;
    } else if (++misses == 100) {
      break;
    }
  }
  std::free(counts);
  return best_size;
}

bool xol_elf_size_dynsym_hash_dynstr(xol *output, xol_link_info *info) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) return true;
  const elf_backend_record *be = xol_elf::backend(output);
  if (be->init_index_section != nullptr) be->init_index_section(output, info);
  if (!t->dynamic_sections_created) return true;
  xol *dynobj = t->dynobj;
  if (dynobj == nullptr || t->dynstr == nullptr) return inconsistent(__LINE__);

  uint64_t section_syms = 0;
  uint64_t count = elf_renumber_dynamic_symbols(output, info, &section_syms);

  xol_section *versym = linker_section(dynobj, ".gnu.version", __LINE__);
  if (versym == nullptr) return false;
  if (count != 0 && (versym->flags & SECF_EXCLUDE) == 0) {
    if (zeroed_contents(output, versym, 2 * count) == nullptr) return false;
    if (!_xol_elf_add_dynamic_entry(info, xol_elf::ELF_DT_VERSYM, 0)) return false;
  }

  // The whole table starts zeroed: the null and section symbols are
  // written by the final link, and no slot holds stale memory.
  xol_section *dynsym = linker_section(dynobj, ".dynsym", __LINE__);
  if (dynsym == nullptr) return false;
  uint64_t symsize = be->size_info->sizeof_sym;
  dynsym->size = count * symsize;
  if (count != 0 && zeroed_contents(output, dynsym, count * symsize) == nullptr) return false;

  t->bucketcount = 0;
  if (info->emit_hash && !build_sysv_hash(output, info, t)) return false;
  if (info->emit_qor_hash && !build_qor_hash(output, info, t)) return false;
  return finalize_dynstr(output, info, t);
}

}  // extern "C"

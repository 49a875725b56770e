// Stabs merging: the ".stab" and ".stabstr" sections of the inputs become
// one ".stab" per output section and one shared ".stabstr".
//
// A ".stab" section is a run of 12-byte records:
//
//   0  n_strx   4 bytes, string offset from the unit's string base
//   4  n_type   1 byte
//   5  n_other  1 byte
//   6  n_desc   2 bytes
//   8  n_value  4 bytes
//
// Each compilation unit starts with an N_UNDF header whose n_value is the
// size of the unit's strings: the next unit's strings follow.  A block
// N_BINCL ... N_EINCL holds the stabs of an included file; a second input
// with the same block (same strings, type numbers aside) gets an N_EXCL
// record carrying the block's checksum instead.  Registering reads both
// sections, gives every kept record its index in the shared strings, and
// marks the records removed; writing compacts the kept records.
//
// Every string index and every string read is bounded by the string
// section: a bad file gives the invalid-index message, never a read past
// the section.
#include <xol/merge.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <xol/bytes.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/section.h>
#include <xol/target.h>

#include "core/messages.h"

namespace {

// Section sizes and raw offsets must be multiples of this. Registering leaves a .stab of any other
// length alone, so the loops below never see part of a record.
constexpr uint64_t kStabSize = 12;
constexpr unsigned kStrdxOff = 0, kTypeOff = 4, kDescOff = 6, kValueOff = 8;
constexpr int N_UNDF = 0x00, N_FUN = 0x24, N_STSYM = 0x26, N_LCSYM = 0x28, N_BINCL = 0x82,
              N_EINCL = 0xa2, N_EXCL = 0xc2;
// Marks a dropped record in stridxs. The string table's add reports failure with the same value,
// so the result of an add is tested before it is stored; a stored index is therefore never
// mistaken for a removal.
constexpr uint64_t kRemoved = UINT64_MAX;

// Anything that is not big-endian, an unknown order included, is handled as little-endian.
bool big_endian(const xol *abfd) { return abfd->target->byte_order == xol_endian_big; }

// The descriptor whose byte order the written records take: the
// output's, or the input's when the output has none (raw formats).
const xol *write_order(const xol *output, const xol_section *stab) {
  if (output->target->byte_order == xol_endian_unknown && stab->owner != nullptr)
    return stab->owner;
  return output;
}

uint64_t get32(const xol *abfd, const unsigned char *p) {
  return big_endian(abfd) ? xol_getb32(p) : xol_getl32(p);
}
void put32(const xol *abfd, uint64_t v, unsigned char *p) {
  big_endian(abfd) ? xol_putb32(v, p) : xol_putl32(v, p);
}
void put16(const xol *abfd, uint64_t v, unsigned char *p) {
  big_endian(abfd) ? xol_putb16(v, p) : xol_putl16(v, p);
}

// One entry for each include file name. As the same name can stand for different contents, totals
// lists every distinct body seen so far. The root has to stay the first member, because pointers
// to it are cast to IncludeEntry and back.
struct IncludeEntry {
  xol_hash_entry root;
  stab_include_total *totals;
};

// A null entry means that the table wants the memory allocated here, at the size of the larger
// type. Clearing totals marks a name with no bodies yet, which the list search in registering
// relies on.
xol_hash_entry *include_newfunc(xol_hash_entry *entry, xol_hash_table *table, const char *s) {
  if (entry == nullptr) {
    entry = static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(IncludeEntry)));
    if (entry == nullptr) return nullptr;
  }
  entry = xol_hash_newfunc(entry, table, s);
  if (entry != nullptr) reinterpret_cast<IncludeEntry *>(entry)->totals = nullptr;
  return entry;
}

// The string at INDEX of the unit strings, bounded by the section (a
// string that runs to the end of the section ends there).
std::string string_at(const unsigned char *strings, uint64_t size, uint64_t index) {
  // INDEX must be below SIZE, or the subtraction in the length limit would wrap. Callers pass only
  // indices that string_index accepted.
  const char *s = reinterpret_cast<const char *>(strings) + index;
  return std::string(s, strnlen(s, size - index));
}

// The string index of a record: base + n_strx, which must lie inside the
// string section.
bool string_index(uint64_t base, uint64_t strx, uint64_t size, uint64_t *index) {
  // With base 100 and a section of 120 bytes, an n_strx of 19 gives 119 and is accepted, while 20
  // gives 120 and is refused. A sum that overflows is refused too.
  return !__builtin_add_overflow(base, strx, index) && *index < size;
}

// Fills cumulative_skips so that entry i is the number of bytes removed before record i. With only
// record 1 of four removed, the entries are 0, 0, 12, 12. The array is allocated once and refilled
// from stridxs on later calls, so a discard after registering counts both kinds of removal.
// Callers come here only after removing at least one record, which the assertion checks.
bool build_skips(xol *abfd, stab_section_info *info, uint64_t count) {
  if (info->cumulative_skips == nullptr) {
    info->cumulative_skips =
        static_cast<uint64_t *>(xol_alloc2(abfd, count ? count : 1, sizeof(uint64_t)));
    if (info->cumulative_skips == nullptr) return false;
  }
  uint64_t offset = 0;
  for (uint64_t i = 0; i < count; ++i) {
    info->cumulative_skips[i] = offset;
    if (info->stridxs[i] == kRemoved) offset += kStabSize;
  }
  if (offset == 0) xol_assert(__FILE__, __LINE__);
  return true;
}

// The checksum of the include whose N_BINCL is record I: the characters of
// its records' strings at nesting 0, type numbers after "(" skipped.
void include_sum(xol *abfd, const unsigned char *stabs, uint64_t count, uint64_t i,
                 const unsigned char *strings, uint64_t size, uint64_t base, std::string *chars,
                 uint64_t *sum) {
  // Depth of nested includes. Records of an inner include are left out, so two copies of an outer
  // file match even if their inner blocks differ; each inner N_BINCL is judged by itself when the
  // main loop reaches it.
  int nest = 0;
  for (uint64_t j = i + 1; j < count; ++j) {
    const unsigned char *r = stabs + j * kStabSize;
    int type = r[kTypeOff];
    if (type == N_UNDF) break;
    if (type == N_EXCL) continue;
    if (type == N_EINCL) {
      // This N_EINCL closes the block being summed; at a greater depth it only closes an inner
      // one.
      if (nest == 0) break;
      --nest;
      continue;
    }
    if (type == N_BINCL) {
      ++nest;
      continue;
    }
    if (nest != 0) continue;
    uint64_t index;
    // A bad index is passed over here without a message. The main loop reports it when it comes to
    // that record.
    if (!string_index(base, get32(abfd, r + kStrdxOff), size, &index)) continue;
    std::string s = string_at(strings, size, index);
    for (size_t k = 0; k < s.size(); ++k) {
      // Characters are added as signed values, so a byte of 0xff lowers the sum by one. The text
      // is gathered as well, since equal sums alone do not prove equal blocks.
      chars->push_back(s[k]);
      *sum += static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(s[k])));
      // The digits after a parenthesis can differ between inputs that include the same file.
      // Skipping them turns "x:(3,12)" into "x:(,12)"; the number after the comma still counts.
      if (s[k] == '(')
        while (k + 1 < s.size() && s[k + 1] >= '0' && s[k + 1] <= '9') ++k;
    }
  }
}

// Removes the records of the include at record I (nesting 0, through its
// N_EINCL); returns the count removed.
uint64_t remove_include(const unsigned char *stabs, uint64_t count, uint64_t i, uint64_t *stridxs) {
  uint64_t removed = 0;
  int nest = 0;
  for (uint64_t j = i + 1; j < count; ++j) {
    int type = stabs[j * kStabSize + kTypeOff];
    // The checksum stopped at the next unit: so does the removal.
    if (type == N_UNDF) break;
    if (type == N_EINCL) {
      if (nest == 0) {
        // Counting only records not yet marked keeps the caller's skip equal to the number of
        // marks, from which the new section size is computed.
        if (stridxs[j] != kRemoved) ++removed;
        stridxs[j] = kRemoved;
        break;
      }
      --nest;
    } else if (type == N_BINCL) {
      ++nest;
    } else if (type != N_EXCL && nest == 0) {
      if (stridxs[j] != kRemoved) ++removed;
      stridxs[j] = kRemoved;
    }
  }
  return removed;
}

}  // namespace

// Registers one input's pair of sections and shrinks the .stab size to the kept records.
// PSTRING_OFFSET, if given, carries the string base from one .stab section to the next that shares
// a string section, so such sections must be registered in the order of their strings.
extern "C" bool _xol_link_section_stabs(xol *abfd, stab_info *sinfo, xol_section *stab,
                                        xol_section *stabstr, void **psecinfo,
                                        uint64_t *pstring_offset) {
  // These sections are not merged. Success is returned with PSECINFO untouched; if the caller had
  // it null, the write function later copies the section unchanged.
  if (stab->size == 0 || stab->size % kStabSize != 0 || stabstr->size == 0 ||
      (stabstr->flags & SECF_RELOCS) != 0 ||
      (stab->output_section != nullptr && xol_is_abs_section(stab->output_section)) ||
      (stabstr->output_section != nullptr && xol_is_abs_section(stabstr->output_section)))
    return true;

  // Becomes true only in the call that creates the shared string section. That call keeps the
  // first N_UNDF header it meets, and all other headers are dropped, since one header describes
  // the merged strings.
  bool first = false;
  if (sinfo->stabstr == nullptr) {
    sinfo->strings = _xol_stringtab_init();
    if (sinfo->strings == nullptr) return false;
    if (_xol_stringtab_add(sinfo->strings, "", true, true) == static_cast<uint64_t>(-1))
      return false;
    if (!xol_hash_table_init(&sinfo->includes, include_newfunc, sizeof(IncludeEntry))) return false;
    sinfo->stabstr = xol_make_section_anyway_with_flags(
        abfd, ".stabstr", SECF_HAS_CONTENTS | SECF_READONLY | SECF_DEBUGGING | SECF_LINKER_CREATED);
    if (sinfo->stabstr == nullptr) return false;
    first = true;
  }

  const uint64_t count = stab->size / kStabSize;
  // Zeroed memory matters: excls and cumulative_skips start as null, and no record starts out
  // marked as removed.
  auto *info = static_cast<stab_section_info *>(xol_zalloc(abfd, sizeof(stab_section_info)));
  if (info == nullptr) return false;
  info->stridxs = static_cast<uint64_t *>(xol_zalloc2(abfd, count, sizeof(uint64_t)));
  if (info->stridxs == nullptr) return false;
  *psecinfo = info;
  // Later steps index records by their place in the input, so the original size is kept here
  // before size shrinks.
  stab->raw_size = stab->size;

  // Both start as null so that one failure path can free the pair even when the second read was
  // never tried.
  unsigned char *stabs = nullptr, *strings = nullptr;
  if (!xol_malloc_and_get_section(abfd, stab, &stabs) ||
      !xol_malloc_and_get_section(abfd, stabstr, &strings)) {
    std::free(stabs);
    std::free(strings);
    return false;
  }
  const uint64_t strsize = stabstr->size;

  uint64_t base = 0;
  uint64_t next_base = pstring_offset != nullptr ? *pstring_offset : 0;
  uint64_t skip = 0;
  bool ok = true;
  for (uint64_t i = 0; ok && i < count; ++i) {
    // An earlier duplicate include in this same loop may have removed this record already.
    if (info->stridxs[i] == kRemoved) continue;
    const unsigned char *r = stabs + i * kStabSize;
    const int type = r[kTypeOff];
    if (type == N_UNDF) {
      // If the first header has an n_value of 0x40, its unit uses base 0 and the next header moves
      // the base to 0x40. This happens before the header may be dropped, because the records after
      // it need the new base either way.
      base = next_base;
      next_base += get32(abfd, r + kValueOff);
      if (pstring_offset != nullptr) *pstring_offset = next_base;
      if (!first) {
        info->stridxs[i] = kRemoved;
        ++skip;
        continue;
      }
      first = false;
    }
    uint64_t index;
    if (!string_index(base, get32(abfd, r + kStrdxOff), strsize, &index)) {
      _xol_error_handler(xol_core::translate("%B(%A+0x%lx): Stabs entry has invalid string index."),
                         abfd, stab, static_cast<unsigned long>(i * kStabSize));
      xol_set_error(xol_error_bad_value);
      ok = false;
      break;
    }
    std::string name = string_at(strings, strsize, index);
    uint64_t at = _xol_stringtab_add(sinfo->strings, name.c_str(), true, true);
    if (at == static_cast<uint64_t>(-1)) {
      ok = false;
      break;
    }
    info->stridxs[i] = at;

    if (type != N_BINCL) continue;
    std::string chars;
    uint64_t sum = 0;
    include_sum(abfd, stabs, count, i, strings, strsize, base, &chars, &sum);
    // The name only selects the entry. A body matches when sum, length and the gathered characters
    // all agree.
    auto *entry = reinterpret_cast<IncludeEntry *>(
        xol_hash_lookup(&sinfo->includes, name.c_str(), true, true));
    auto *excl = static_cast<stab_excl_list *>(xol_alloc(abfd, sizeof(stab_excl_list)));
    if (entry == nullptr || excl == nullptr) {
      ok = false;
      break;
    }
    stab_include_total *t = entry->totals;
    for (; t != nullptr; t = t->next)
      if (t->sum == sum && t->length == chars.size() &&
          std::memcmp(t->symbols, chars.data(), chars.size()) == 0)
        break;
    // Every N_BINCL gets an entry, kept or not, because writing stores the checksum in its n_value
    // in both cases. The offset is that of the input record, before compaction.
    excl->offset = i * kStabSize;
    excl->val = sum;
    excl->type = N_BINCL;
    excl->next = info->excls;
    info->excls = excl;
    if (t == nullptr) {
      t = static_cast<stab_include_total *>(
          xol_hash_allocate(&sinfo->includes, sizeof(stab_include_total)));
      // The characters live in the table's memory, freed with it even
      // when the link fails before the strings are written.
      char *copy = static_cast<char *>(xol_hash_allocate(
          &sinfo->includes, static_cast<unsigned int>(chars.size() ? chars.size() : 1)));
      // The size test must come before the copy: the allocation above took the length cut to an
      // unsigned int, which a huge text would not fit.
      if (t == nullptr || copy == nullptr || chars.size() > UINT32_MAX / 2) {
        xol_set_error(xol_error_no_memory);
        ok = false;
        break;
      }
      std::memcpy(copy, chars.data(), chars.size());
      t->sum = sum;
      t->length = chars.size();
      t->symbols = copy;
      t->next = entry->totals;
      entry->totals = t;
    } else {
      // The block was seen before. Its opening record survives as N_EXCL and only the records
      // behind it are removed.
      excl->type = N_EXCL;
      skip += remove_include(stabs, count, i, info->stridxs);
    }
  }
  std::free(stabs);
  std::free(strings);
  if (!ok) return false;

  stab->size = (count - skip) * kStabSize;
  if (stab->size == 0) stab->flags |= SECF_EXCLUDE | SECF_KEEP;
  // The input's strings now live in the shared table, so its own string section is left out of the
  // output.
  stabstr->flags |= SECF_EXCLUDE | SECF_KEEP;
  // Refreshed after each input, as every registered section may have added strings.
  sinfo->stabstr->size = _xol_stringtab_size(sinfo->strings);
  if (skip != 0 && !build_skips(abfd, info, count)) return false;
  return true;
}

// Removes the stabs of functions and static variables that DELETED reports as gone. It works on
// the input records, so the offsets handed to DELETED are raw ones: the n_value of record 3 is at
// 3 * 12 + 8 = 44. Returns true if records were removed and the skip table was rebuilt.
extern "C" bool _xol_discard_section_stabs(xol *abfd, xol_section *stab, void *psecinfo,
                                           bool (*deleted)(uint64_t, void *), void *cookie) {
  auto *info = static_cast<stab_section_info *>(psecinfo);
  if (stab->size == 0 || stab->size % kStabSize != 0 || info == nullptr ||
      (stab->output_section != nullptr && xol_is_abs_section(stab->output_section)))
    return false;
  // The records as read: the section's size may have shrunk since.
  const uint64_t raw = stab->raw_size > stab->size ? stab->raw_size : stab->size;
  if (raw % kStabSize != 0) return false;
  const uint64_t count = raw / kStabSize;
  auto *stabs = static_cast<unsigned char *>(xol_malloc(raw ? raw : 1));
  if (stabs == nullptr) return false;
  const uint64_t saved = stab->size;
  // The size is raised just for the read, which asks for all raw bytes, and put back before the
  // result is looked at, so a failed read leaves the section as it was.
  stab->size = raw;
  bool read = xol_get_section_contents(abfd, stab, stabs, 0, raw);
  stab->size = saved;
  if (!read) {
    std::free(stabs);
    return false;
  }
  // kKeep and kDeleting hold inside a function, from its named N_FUN to the N_FUN with n_strx 0
  // that ends it. kUnknown holds outside functions.
  enum { kKeep, kDeleting, kUnknown } state = kUnknown;
  uint64_t skip = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (info->stridxs != nullptr && info->stridxs[i] == kRemoved) continue;
    const unsigned char *r = stabs + i * kStabSize;
    const int type = r[kTypeOff];
    bool remove = false;
    if (type == N_FUN) {
      if (get32(abfd, r + kStrdxOff) != 0) {
        state = kKeep;
        if (deleted(i * kStabSize + kValueOff, cookie)) {
          remove = true;
          state = kDeleting;
        }
      } else {
        // An end marker shares the fate of its function. One met with no function open is removed
        // as well.
        remove = state != kKeep;
        state = kUnknown;
      }
    } else if (state == kDeleting) {
      // Everything inside a deleted function goes with it, whatever its type.
      remove = true;
    } else if (state == kUnknown && (type == N_STSYM || type == N_LCSYM)) {
      // Static variables are asked about one by one only outside functions; inside a kept function
      // they stay.
      remove = deleted(i * kStabSize + kValueOff, cookie);
    }
    if (remove) {
      info->stridxs[i] = kRemoved;
      ++skip;
    }
  }
  std::free(stabs);
  if (skip == 0) return false;
  stab->size -= skip * kStabSize;
  if (stab->size == 0) stab->flags |= SECF_EXCLUDE | SECF_KEEP;
  return build_skips(abfd, info, count);
}

// Patches and compacts CONTENTS in place, then writes it. CONTENTS must hold all raw_size bytes of
// the input section, not just the reduced size. Call it before _xol_write_stab_strings, which
// frees the string table whose size is needed here.
extern "C" bool _xol_write_section_stabs(xol *output, stab_info *sinfo, xol_section *stab,
                                         void **psecinfo, unsigned char *contents) {
  auto *info = psecinfo != nullptr ? static_cast<stab_section_info *>(*psecinfo) : nullptr;
  if (info == nullptr)
    return xol_set_section_contents(output, stab->output_section, contents,
                                    static_cast<int64_t>(stab->output_offset), stab->size);
  const uint64_t count = stab->raw_size / kStabSize;
  const xol *order = write_order(output, stab);
  // This has to run before the compaction below, since the entries hold input offsets and the
  // records are still at their input places.
  for (stab_excl_list *e = info->excls; e != nullptr; e = e->next) {
    if (e->offset >= stab->raw_size || e->offset % kStabSize != 0) {
      xol_assert(__FILE__, __LINE__);
      continue;
    }
    unsigned char *r = contents + e->offset;
    put32(order, e->val, r + kValueOff);
    r[kTypeOff] = static_cast<unsigned char>(e->type);
  }
  unsigned char *to = contents;
  bool header_seen = false;
  for (uint64_t i = 0; i < count; ++i) {
    if (info->stridxs[i] == kRemoved) continue;
    unsigned char *r = contents + i * kStabSize;
    // The target never gets ahead of the source, so no record is overwritten before it has been
    // moved.
    if (to != r) std::memmove(to, r, kStabSize);
    put32(order, info->stridxs[i], to + kStrdxOff);
    if (to[kTypeOff] == N_UNDF && !header_seen) {
      header_seen = true;
      if (to != contents) xol_assert(__FILE__, __LINE__);
      // The single remaining header speaks for the whole output: its n_value becomes the size of
      // all shared strings and its n_desc the number of records after it. An output section of 120
      // bytes has 10 records and gets 9.
      put32(order, _xol_stringtab_size(sinfo->strings), to + kValueOff);
      const uint64_t records = stab->output_section->size / kStabSize;
      put16(order, records ? records - 1 : 0, to + kDescOff);
    }
    to += kStabSize;
  }
  // The bytes kept here must agree with the size computed from the removal counts, on which the
  // layout was based.
  if (static_cast<uint64_t>(to - contents) != stab->size) xol_assert(__FILE__, __LINE__);
  return xol_set_section_contents(output, stab->output_section, contents,
                                  static_cast<int64_t>(stab->output_offset), stab->size);
}

// Writes the shared strings at their place in the output and then releases the string and include
// tables. Clearing the pointer makes a second call return at once instead of freeing again.
extern "C" bool _xol_write_stab_strings(xol *output, stab_info *sinfo) {
  if (sinfo->stabstr == nullptr || sinfo->strings == nullptr) return true;
  xol_section *s = sinfo->stabstr;
  if (s->output_section == nullptr || xol_is_abs_section(s->output_section)) return true;
  if (s->output_section->size < s->output_offset + _xol_stringtab_size(sinfo->strings))
    xol_assert(__FILE__, __LINE__);
  int64_t pos;
  if (__builtin_add_overflow(s->output_section->file_offset, static_cast<int64_t>(s->output_offset),
                             &pos) ||
      xol_seek(output, pos, SEEK_SET) != 0)
    return false;
  if (!_xol_stringtab_emit(output, sinfo->strings)) return false;
  _xol_stringtab_free(sinfo->strings);
  sinfo->strings = nullptr;
  xol_hash_table_free(&sinfo->includes);
  return true;
}

// Maps an offset in the input .stab to its place after removal, or to -1 if its record was
// dropped. With record 1 removed, offset 44 lies in record 3, whose skip is 12, and gives 32.
extern "C" xol_vma _xol_stab_section_offset(xol_section *stab, void *psecinfo, xol_vma offset) {
  auto *info = static_cast<stab_section_info *>(psecinfo);
  if (info == nullptr) return offset;
  // Offsets at or past the end keep their distance from it: with a raw size of 120 and a size of
  // 96, 124 becomes 100.
  if (offset >= stab->raw_size) return offset - stab->raw_size + stab->size;
  // No skip table means that no record was removed, so offsets are unchanged.
  if (info->cumulative_skips == nullptr) return offset;
  const uint64_t i = offset / kStabSize;
  if (info->stridxs[i] == kRemoved) return static_cast<xol_vma>(-1);
  return offset - info->cumulative_skips[i];
}

namespace {

struct StabName {
  int type;
  const char *name;
};

// Names are stored without the N_ prefix. The lookup scans from the start and does not depend on
// the order of entries.
constexpr StabName kStabNames[] = {
    {0x0a, "INDR"},   {0x14, "SETA"},    {0x16, "SETT"},  {0x18, "SETD"},   {0x1a, "SETB"},
    {0x1c, "SETV"},   {0x1e, "WARNING"}, {0x20, "GSYM"},  {0x22, "FNAME"},  {0x24, "FUN"},
    {0x26, "STSYM"},  {0x28, "LCSYM"},   {0x2a, "MAIN"},  {0x2c, "ROSYM"},  {0x2e, "BNSYM"},
    {0x30, "PC"},     {0x32, "NSYMS"},   {0x34, "NOMAP"}, {0x38, "OBJ"},    {0x3c, "OPT"},
    {0x40, "RSYM"},   {0x42, "M2C"},     {0x44, "SLINE"}, {0x46, "DSLINE"}, {0x48, "BSLINE"},
    {0x4a, "DEFD"},   {0x4c, "FLINE"},   {0x4e, "ENSYM"}, {0x50, "EHDECL"}, {0x54, "CATCH"},
    {0x60, "SSYM"},   {0x62, "ENDM"},    {0x64, "SO"},    {0x66, "OSO"},    {0x6c, "ALIAS"},
    {0x80, "LSYM"},   {0x82, "BINCL"},   {0x84, "SOL"},   {0xa0, "PSYM"},   {0xa2, "EINCL"},
    {0xa4, "ENTRY"},  {0xc0, "LBRAC"},   {0xc2, "EXCL"},  {0xc4, "SCOPE"},  {0xd0, "PATCH"},
    {0xe0, "RBRAC"},  {0xe2, "BCOMM"},   {0xe4, "ECOMM"}, {0xe8, "ECOML"},  {0xea, "WITH"},
    {0xf0, "NBTEXT"}, {0xf2, "NBDATA"},  {0xf4, "NBBSS"}, {0xf6, "NBSTS"},  {0xf8, "NBLCS"},
    {0xfe, "LENG"},
};

}  // namespace

// Gives "FUN" for 0x24 and null for a type not in the table, such as 0 for N_UNDF, so callers must
// test the result. The names are string literals and must not be freed.
extern "C" const char *xol_get_stab_name(int type) {
  for (const StabName &n : kStabNames)
    if (n.type == type) return n.name;
  return nullptr;
}

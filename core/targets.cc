// Target selection: the search list, the default and associated vectors,
// lookup of a target by name or by configuration triplet ("x86_64-pc-
// linux-gnu"), the environment variable QORTARGET, and the name listings.
//
// Ten further ELF vectors (the FreeBSD, Solaris, Native Client and VxWorks
// variants) are exported by their format but stand in no list: name
// lookup does not find them and recognition does not probe them.
#include <fnmatch.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <xol/arch.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/target.h>

namespace {

// Order counts: name lookup and xol_search_for_target take the first hit. The first entry also
// stands in when no default is set. The list ends at the null.
const xol_target *const search_list[] = {
    &xol_elf64_x86_64_vec,
    &xol_elf32_i386_vec,
    &xol_elf32_x86_64_vec,
    &i386linux_vec,
    &i386pei_vec,
    &x86_64pei_vec,
    &xol_elf64_l1om_vec,
    &xol_elf64_k1om_vec,
    &xol_elf64_little_generic_vec,
    &xol_elf64_big_generic_vec,
    &xol_elf32_little_generic_vec,
    &xol_elf32_big_generic_vec,
    &plugin_vec,
    &srec_vec,
    &symbolsrec_vec,
    &verilog_vec,
    &tekhex_vec,
    &binary_vec,
    &ihex_vec,
    nullptr,
};

const xol_target *const no_associated_targets[] = {nullptr};

// Configuration triplets, matched as shell patterns in order.  A row
// without a target takes the target of the next row that has one.
struct triplet_row {
  const char *pattern;
  const xol_target *target;
};
// A row without a target borrows from the rows below, so moving one can change its target:
// "i686-pc-sysv4" takes that of the sysv5 row. For the same reason the last row needs a target.
// The aout row must precede the plain linux row, which would otherwise claim
// "i686-pc-linux-gnu-aout".
const triplet_row triplets[] = {
    {"i[34567]86-*-sysv4*", nullptr},
    {"i[34567]86-*-unixware*", nullptr},
    {"i[34567]86-*-elf", nullptr},
    {"i[34567]86-*-sco3.2v5*", nullptr},
    {"i[34567]86-*-dgux*", nullptr},
    {"i[34567]86-*-sysv5*", &xol_elf32_i386_vec},
    {"i[34567]86-*-kaos*", &xol_elf32_i386_vec},
    {"i[34567]86-*-nto*", &xol_elf32_i386_vec},
    {"i[34567]86-*-aros*", &xol_elf32_i386_vec},
    {"i[34567]86-*-chorus*", &xol_elf32_i386_vec},
    {"i[34567]86-*-dicos*", &xol_elf32_i386_vec},
    {"i[34567]86-*-rtems*", &xol_elf32_i386_vec},
    {"i[34567]86-*-dragonfly*", &xol_elf32_i386_vec},
    {"i[34567]86-*-netbsdelf*", nullptr},
    {"i[34567]86-*-netbsd*-qor*", nullptr},
    {"i[34567]86-*-knetbsd*-qor", &xol_elf32_i386_vec},
    {"i[34567]86-*-openbsd*", &xol_elf32_i386_vec},
    {"i[34567]86-*-netware*", &xol_elf32_i386_vec},
    {"i[34567]86-*-linux*aout*", &i386linux_vec},
    {"i[34567]86-*-linux-*", &xol_elf32_i386_vec},
    {"x86_64-*-dicos*", &xol_elf64_x86_64_vec},
    {"x86_64-*-elf*", &xol_elf64_x86_64_vec},
    {"x86_64-*-dragonfly*", &xol_elf64_x86_64_vec},
    {"x86_64-*-netbsd*", nullptr},
    {"x86_64-*-openbsd*", &xol_elf64_x86_64_vec},
    {"x86_64-*-linux-*", &xol_elf64_x86_64_vec},
    {"x86_64-*-rdos*", &xol_elf64_x86_64_vec},
    {"i[34567]86-*-lynxos*", &xol_elf32_i386_vec},
    {"i[34567]86-*-qor*", &xol_elf32_i386_vec},
    {"i[34567]86-*-moss*", &xol_elf32_i386_vec},
    {"i[34567]86-*-beoself*", nullptr},
    {"i[34567]86-*-beos*", &xol_elf32_i386_vec},
    {"i[34567]86-*-interix*", &i386pei_vec},
    {"i[34567]86-*-rdos*", &xol_elf32_i386_vec},
    {"i[34567]86-*-chaos", &xol_elf32_i386_vec},
};
constexpr size_t triplet_count = sizeof triplets / sizeof triplets[0];
static_assert(triplet_count == 35);

// An exact vector name wins over a triplet pattern. NAME must not be null.
const xol_target *lookup_name(const char *name) {
  for (const xol_target *const *t = xol_target_vector; *t != nullptr; t++)
    if (std::strcmp((*t)->name, name) == 0) return *t;
  for (size_t i = 0; i < triplet_count; i++) {
    if (fnmatch(triplets[i].pattern, name, 0) != 0) continue;
    // For "x86_64-pc-netbsd" the matching row has no target, and the next one, openbsd, supplies
    // xol_elf64_x86_64_vec.
    for (size_t j = i; j < triplet_count; j++)
      if (triplets[j].target != nullptr) return triplets[j].target;
  }
  xol_set_error(xol_error_invalid_target);
  return nullptr;
}

// Whether ENTRY ("i386:x86-64") names TEXT ("x86-64"): TEXT stands at its
// start or right after a ':' and reaches its end.
bool arch_entry_matches(const char *entry, const std::string &text) {
  size_t length = std::strlen(entry);
  // Without this test TAIL could point before ENTRY.
  if (text.size() > length) return false;
  const char *tail = entry + length - text.size();
  if (text.compare(tail) != 0) return false;
  // The start of the entry is tested first, so tail[-1] is read only inside the string. "86-64"
  // fails against "i386:x86-64", since an 'x' stands before it.
  return tail == entry || tail[-1] == ':';
}

const char *find_arch_entry(const char **list, const std::string &text) {
  for (const char **entry = list; *entry != nullptr; entry++)
    if (arch_entry_matches(*entry, text)) return *entry;
  return nullptr;
}

}  // namespace

extern "C" {

const xol_target *const *xol_target_vector = search_list;
// A const object at namespace scope has internal linkage in C++, so extern is needed to export it.
// The count includes the null terminator: 20 for 19 targets.
extern const size_t _xol_target_vector_entries = sizeof search_list / sizeof search_list[0];
// Entry 0 is writable and changes through xol_set_default_target.
const xol_target *xol_default_vector[2] = {&xol_elf64_x86_64_vec, nullptr};
const xol_target *const *xol_associated_vector = no_associated_targets;

// A null NAME falls back to QORTARGET. If that is unset too, or the name found is "default", the
// default vector is used. target_defaulted tells which way the descriptor got its target.
const xol_target *xol_find_target(const char *name, xol *abfd) {
  if (name == nullptr) name = std::getenv("QORTARGET");
  if (name == nullptr || std::strcmp(name, "default") == 0) {
    const xol_target *target =
        xol_default_vector[0] != nullptr ? xol_default_vector[0] : xol_target_vector[0];
    if (abfd != nullptr) {
      abfd->target = target;
      abfd->target_defaulted = 1;
    }
    return target;
  }
  // Cleared before the lookup: a failed lookup leaves the old target in place but the flag at 0.
  if (abfd != nullptr) abfd->target_defaulted = 0;
  const xol_target *target = lookup_name(name);
  if (target == nullptr) return nullptr;
  if (abfd != nullptr) abfd->target = target;
  return target;
}

// Accepts triplets as well as names, and keeps the old default when the lookup fails. "default"
// has no special meaning here.
bool xol_set_default_target(const char *name) {
  if (xol_default_vector[0] != nullptr && std::strcmp(xol_default_vector[0]->name, name) == 0)
    return true;
  const xol_target *target = lookup_name(name);
  if (target == nullptr) return false;
  xol_default_vector[0] = target;
  return true;
}

const xol_target *xol_get_target_info(const char *name, xol *abfd, bool *is_bigendian,
                                      int *underscoring, const char **default_arch) {
  // The outputs get neutral values first, so they are defined even when the lookup fails; -1 then
  // marks the underscoring as unknown.
  if (is_bigendian != nullptr) *is_bigendian = false;
  if (underscoring != nullptr) *underscoring = -1;
  if (default_arch != nullptr) *default_arch = nullptr;
  const xol_target *target = xol_find_target(name, abfd);
  if (target == nullptr) return nullptr;
  if (is_bigendian != nullptr) *is_bigendian = target->byte_order == xol_endian_big;
  if (underscoring != nullptr) *underscoring = target->symbol_leading_char;
  if (default_arch == nullptr) return target;

  const char **list = xol_arch_list();
  if (list == nullptr) return target;
  const char *hyphen = std::strchr(target->name, '-');
  if (hyphen == nullptr) {
    *default_arch = find_arch_entry(list, target->name);
  } else {
    // The part after the first '-', then ever shorter prefixes of it.
    std::string part(hyphen + 1);
    // For a target named "elf64-x86-64-freebsd" this tries "x86-64-freebsd", then "x86-64", which
    // matches an entry "i386:x86-64". Each pass cuts at the last '-', so the loop ends.
    for (;;) {
      const char *found = find_arch_entry(list, part);
      if (found != nullptr) {
        *default_arch = found;
        break;
      }
      size_t cut = part.rfind('-');
      if (cut == std::string::npos) break;
      part.resize(cut);
    }
  }
  // Frees the array alone. *default_arch may still point at one of its strings, which must outlive
  // it.
  std::free(list);
  return target;
}

// The caller releases the array with free; the names stay the property of the vectors.
const char **xol_target_list(void) {
  size_t count = 0;
  while (xol_target_vector[count] != nullptr) count++;
  auto **names = static_cast<const char **>(std::malloc((count + 1) * sizeof(char *)));
  if (names == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  size_t n = 0;
  for (size_t i = 0; i < count; i++) {
    // Lets a list repeat its first target further down without naming it twice: A, B, A gives A,
    // B. Other duplicates are kept.
    if (i > 0 && xol_target_vector[i] == xol_target_vector[0]) continue;
    names[n++] = xol_target_vector[i]->name;
  }
  names[n] = nullptr;
  return names;
}

// Stops at the first target for which SEARCH_FUNC returns nonzero. Null means none did, and no
// error is set here.
const xol_target *xol_search_for_target(int (*search_func)(const xol_target *, void *),
                                        void *data) {
  for (const xol_target *const *t = xol_target_vector; *t != nullptr; t++)
    if (search_func(*t, data) != 0) return *t;
  return nullptr;
}

const char *xol_format_string(xol_format format) {
  switch (format) {
    case xol_format_unknown: return "unknown";
    case xol_format_object: return "object";
    case xol_format_archive: return "archive";
    case xol_format_core: return "core";
    default: return "invalid";
  }
}

void xol_init(void) {}

}  // extern "C"

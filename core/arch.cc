// Architecture records: the x86, L1OM, K1OM and plug-in chains, the
// default "unknown" record, lookup by number and by name, the
// compatibility rules and the padding fills.
//
// The chains are constant data.  A descriptor's record is chosen by its
// reader (from the file's machine field) or by a client through
// set_arch_mach; the printable names ("i386:x86-64", ...) are what tools
// show as the architecture.
#include <xol/arch.h>

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/target.h>

namespace {

// One 32-bit x86 Intel-syntax record and so on are written out in full:
// the table is the documentation of what each record holds.
constexpr xol_arch_info make_record(
    int word_bits, uint64_t mach, xol_architecture arch, const char *arch_name,
    const char *printable_name, bool is_default,
    const xol_arch_info *(*compatible)(const xol_arch_info *, const xol_arch_info *),
    void *(*fill)(uint64_t, bool, bool), const xol_arch_info *next) {
  // One width serves for both words and addresses, so the x64-32 records also report 64-bit
  // addresses. The alignment power 3 means 8 bytes.
  return xol_arch_info{
      .bits_per_word = word_bits,
      .bits_per_address = word_bits,
      .bits_per_byte = 8,
      .arch = arch,
      .mach = mach,
      .arch_name = arch_name,
      .printable_name = printable_name,
      .section_align_power = 3,
      .is_default = is_default,
      .compatible = compatible,
      .scan = xol_default_scan,
      .fill = fill,
      .next = next,
  };
}

}  // namespace

extern "C" {

// The x86 chain, defined from its tail so that each record can name the
// next one.
static const xol_arch_info x64_32_intel_arch = make_record(
    64, XOL_MACH_X64_32 | XOL_MACH_INTEL_SYNTAX, xol_arch_i386, "i386:intel", "i386:x64-32:intel",
    false, xol_i386_compatible, xol_arch_i386_long_nop_fill, nullptr);
static const xol_arch_info x86_64_intel_arch = make_record(
    64, XOL_MACH_X86_64 | XOL_MACH_INTEL_SYNTAX, xol_arch_i386, "i386:intel", "i386:x86-64:intel",
    false, xol_i386_compatible, xol_arch_i386_long_nop_fill, &x64_32_intel_arch);
// This record shares its arch_name with the two 64-bit Intel-syntax records, and only this one is
// a default, so the name "i386:intel" selects the 32-bit form.
static const xol_arch_info i386_intel_arch = make_record(
    32, XOL_MACH_I386 | XOL_MACH_INTEL_SYNTAX, xol_arch_i386, "i386:intel", "i386:intel", true,
    xol_i386_compatible, xol_arch_i386_short_nop_fill, &x86_64_intel_arch);
// Its word size is 32, the same as i386, so the width test in xol_default_compatible lets the two
// combine.
static const xol_arch_info i8086_arch =
    make_record(32, XOL_MACH_I8086, xol_arch_i386, "i8086", "i8086", false, xol_i386_compatible,
                xol_arch_i386_short_nop_fill, &i386_intel_arch);
static const xol_arch_info x64_32_arch =
    make_record(64, XOL_MACH_X64_32, xol_arch_i386, "i386", "i386:x64-32", false,
                xol_i386_compatible, xol_arch_i386_long_nop_fill, &i8086_arch);
static const xol_arch_info x86_64_arch =
    make_record(64, XOL_MACH_X86_64, xol_arch_i386, "i386", "i386:x86-64", false,
                xol_i386_compatible, xol_arch_i386_long_nop_fill, &x64_32_arch);
// Head of the chain, and so the first x86 record a search sees. The Intel-syntax i386 record
// further down is marked default too; a lookup with machine 0 returns this one only because it
// comes first.
extern const xol_arch_info xol_i386_arch =
    make_record(32, XOL_MACH_I386, xol_arch_i386, "i386", "i386", true, xol_i386_compatible,
                xol_arch_i386_short_nop_fill, &x86_64_arch);

static const xol_arch_info l1om_intel_arch =
    make_record(64, XOL_MACH_L1OM | XOL_MACH_INTEL_SYNTAX, xol_arch_l1om, "l1om:intel",
                "l1om:intel", true, xol_default_compatible, xol_arch_i386_short_nop_fill, nullptr);
extern const xol_arch_info xol_l1om_arch =
    make_record(64, XOL_MACH_L1OM, xol_arch_l1om, "l1om", "l1om", true, xol_default_compatible,
                xol_arch_i386_short_nop_fill, &l1om_intel_arch);

static const xol_arch_info k1om_intel_arch =
    make_record(64, XOL_MACH_K1OM | XOL_MACH_INTEL_SYNTAX, xol_arch_k1om, "k1om:intel",
                "k1om:intel", true, xol_default_compatible, xol_arch_i386_short_nop_fill, nullptr);
extern const xol_arch_info xol_k1om_arch =
    make_record(64, XOL_MACH_K1OM, xol_arch_k1om, "k1om", "k1om", true, xol_default_compatible,
                xol_arch_i386_short_nop_fill, &k1om_intel_arch);

// The only record of its chain. Its padding is zeros for code as well as data, as it has no
// instruction set of its own.
extern const xol_arch_info xol_plugin_arch =
    make_record(32, 0, xol_arch_plugin, "plugin", "plugin", true, xol_default_compatible,
                xol_arch_default_fill, nullptr);

// This record is in none of the chains, so no lookup by number or name returns it. A descriptor
// gets it from xol_default_set_arch_mach when the requested machine is not found.
extern const xol_arch_info xol_default_arch_struct = {
    .bits_per_word = 32,
    .bits_per_address = 32,
    .bits_per_byte = 8,
    .arch = xol_arch_unknown,
    .mach = 0,
    .arch_name = "unknown",
    .printable_name = "unknown",
    .section_align_power = 2,
    .is_default = true,
    .compatible = xol_default_compatible,
    .scan = xol_default_scan,
    .fill = xol_arch_default_fill,
    .next = nullptr,
};

}  // extern "C"

namespace {

// The order here is the search order and also the order of the names in xol_arch_list.
constexpr const xol_arch_info *chains[] = {&xol_i386_arch, &xol_l1om_arch, &xol_k1om_arch,
                                           &xol_plugin_arch};

// Returns the first record the predicate accepts, chain by chain, or null. A predicate that keeps
// returning false visits every record, which is how xol_arch_list counts and collects.
template <typename F>
const xol_arch_info *find_record(F &&predicate) {
  for (const xol_arch_info *head : chains)
    for (const xol_arch_info *info = head; info != nullptr; info = info->next)
      if (predicate(info)) return info;
  return nullptr;
}

// Processor numbers accepted by the numeric form of a name ("68020"),
// with the architecture and machine each stands for.  None of these
// architectures has a record here, so a numeric name never matches; the
// table is kept so that the rule is complete.
struct processor_number {
  unsigned long number;
  // Compared with the record's architecture number as a plain integer, so these values depend on
  // the numbering of xol_architecture.
  int arch;
  unsigned long mach;
};
constexpr processor_number processor_numbers[] = {
    {1, 2, 1},       {3, 2, 3},       {4, 2, 4},        {5, 2, 5},      {6, 2, 6},
    {7, 2, 7},       {8, 2, 8},       {68000, 2, 1},    {68010, 2, 3},  {68020, 2, 4},
    {68030, 2, 5},   {68040, 2, 6},   {68060, 2, 7},    {68332, 2, 8},  {5200, 2, 10},
    {5206, 2, 12},   {5307, 2, 12},   {5282, 2, 16},    {5407, 2, 18},  {32000, 12, 32000},
    {3000, 8, 3000}, {4000, 8, 4000}, {6000, 25, 6000}, {7410, 36, 45}, {7708, 36, 48},
    {7729, 36, 61},  {7750, 36, 64},
};

// The x86 no-op instructions of 1 to 10 bytes.
constexpr unsigned char nop_patterns[10][10] = {
    {0x90},
    {0x66, 0x90},
    {0x0f, 0x1f, 0x00},
    {0x0f, 0x1f, 0x40, 0x00},
    {0x0f, 0x1f, 0x44, 0x00, 0x00},
    {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00},
    {0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00},
    {0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
};

}  // namespace

extern "C" {

// Machine 0 asks for the architecture's default: (xol_arch_i386, 0) gives the "i386" record. Any
// other number must equal a record's machine exactly, including the Intel-syntax bit.
const xol_arch_info *xol_lookup_arch(xol_architecture arch, uint64_t machine) {
  return find_record([&](const xol_arch_info *info) {
    return info->arch == arch && (info->mach == machine || (machine == 0 && info->is_default));
  });
}

// Each record judges the string with its own scan function and the first to accept wins. For
// "i386:x86-64" the i386 head refuses, as "x86-64" is neither its name nor a number, and the next
// record matches its printable name.
const xol_arch_info *xol_scan_arch(const char *string) {
  return find_record([&](const xol_arch_info *info) { return info->scan(info, string); });
}

// Returns a null-terminated array of printable names. The caller frees the array but not the
// strings, which belong to the constant records.
const char **xol_arch_list(void) {
  size_t count = 0;
  find_record([&](const xol_arch_info *) {
    count++;
    return false;
  });
  // The extra element holds the terminating null. Both walks cover the same constant chains, so
  // the second fills exactly count elements.
  auto **list = static_cast<const char **>(std::malloc((count + 1) * sizeof(char *)));
  if (list == nullptr) return nullptr;
  size_t i = 0;
  find_record([&](const xol_arch_info *info) {
    list[i++] = info->printable_name;
    return false;
  });
  list[i] = nullptr;
  return list;
}

// Picks the record that two descriptors can share, or null. When both architectures are known, the
// function in a's record decides. When one is unknown, the other's record is used, but only if the
// caller accepts unknowns or the unknown side is raw "binary" data. If both are unknown, a counts
// as the unknown side and b's record is returned.
const xol_arch_info *xol_arch_get_compatible(const xol *a, const xol *b, bool accept_unknowns) {
  const xol *unknown;
  const xol *known;
  if (xol_get_arch(a) == xol_arch_unknown) {
    unknown = a;
    known = b;
  } else if (xol_get_arch(b) == xol_arch_unknown) {
    unknown = b;
    known = a;
  } else {
    const xol_arch_info *ai = xol_get_arch_info(a);
    return ai->compatible(ai, xol_get_arch_info(b));
  }
  if (accept_unknowns ||
      (unknown->target != nullptr && std::strcmp(unknown->target->name, "binary") == 0))
    return xol_get_arch_info(known);
  return nullptr;
}

// Keeps the pointer only, so the record must outlive the descriptor; the constant records in the
// chains do.
void xol_set_arch_info(xol *abfd, const xol_arch_info *info) { abfd->arch = info; }
const xol_arch_info *xol_get_arch_info(const xol *abfd) { return abfd->arch; }
// Like the accessors below, this reads through abfd->arch without a null test, so a descriptor
// must hold a record before it is queried.
xol_architecture xol_get_arch(const xol *abfd) { return abfd->arch->arch; }
uint64_t xol_get_mach(const xol *abfd) { return abfd->arch->mach; }
unsigned int xol_arch_bits_per_byte(const xol *abfd) { return abfd->arch->bits_per_byte; }
unsigned int xol_arch_bits_per_address(const xol *abfd) { return abfd->arch->bits_per_address; }
const char *xol_printable_name(const xol *abfd) { return abfd->arch->printable_name; }

bool xol_default_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine) {
  const xol_arch_info *info = xol_lookup_arch(arch, machine);
  if (info != nullptr) {
    abfd->arch = info;
    return true;
  }
  // A failed request still replaces the old record, with the "unknown" one rather than null, so
  // the accessors above keep working.
  abfd->arch = &xol_default_arch_struct;
  xol_set_error(xol_error_bad_value);
  return false;
}

// The result is never null, so it can be printed directly. The unknown architecture also gives
// "UNKNOWN!", since its record is not in the chains.
const char *xol_printable_arch_mach(xol_architecture arch, uint64_t machine) {
  const xol_arch_info *info = xol_lookup_arch(arch, machine);
  return info != nullptr ? info->printable_name : "UNKNOWN!";
}

unsigned int xol_arch_mach_octets_per_byte(xol_architecture arch, uint64_t machine) {
  const xol_arch_info *info = xol_lookup_arch(arch, machine);
  // The records in the chains all have 8-bit bytes, which gives 1; an architecture without a
  // record also counts as 1.
  return info != nullptr ? info->bits_per_byte / 8 : 1;
}

unsigned int xol_octets_per_byte(const xol *abfd) {
  return xol_arch_mach_octets_per_byte(xol_get_arch(abfd), xol_get_mach(abfd));
}

// Two records combine only with the same architecture and word size, so i386 and i386:x86-64 do
// not. Of two that do, the higher machine number wins, and a wins a tie.
const xol_arch_info *xol_default_compatible(const xol_arch_info *a, const xol_arch_info *b) {
  if (a->arch != b->arch || a->bits_per_word != b->bits_per_word) return nullptr;
  return a->mach >= b->mach ? a : b;
}

// x86-64 and x64-32 both have 64-bit words, so the default rule alone would join them. Comparing
// the x64-32 bit keeps their objects apart, while Intel-syntax variants of the same machine still
// combine.
const xol_arch_info *xol_i386_compatible(const xol_arch_info *a, const xol_arch_info *b) {
  const xol_arch_info *result = xol_default_compatible(a, b);
  if (result == nullptr) return nullptr;
  bool a_x32 = (a->mach & XOL_MACH_X64_32) != 0;
  bool b_x32 = (b->mach & XOL_MACH_X64_32) != 0;
  return a_x32 != b_x32 ? nullptr : result;
}

// Tests run from exact to loose: full names first, then spellings built from the architecture and
// printable names, then an abbreviation or a processor number. The comparisons with full names
// ignore case; the final prefix walk does not.
bool xol_default_scan(const xol_arch_info *info, const char *string) {
  if (strcasecmp(string, info->arch_name) == 0 && info->is_default) return true;
  if (strcasecmp(string, info->printable_name) == 0) return true;

  const char *colon = std::strchr(info->printable_name, ':');
  if (colon == nullptr) {
    size_t n = std::strlen(info->arch_name);
    // For a printable name without a colon, the architecture name may stand in front of it, with
    // or without a colon: "l1om:l1om" and "l1oml1om" both select l1om.
    if (strncasecmp(string, info->arch_name, n) == 0) {
      const char *rest = string + n;
      if (*rest == ':') rest++;
      if (strcasecmp(rest, info->printable_name) == 0) return true;
    }
  } else {
    // The colon may be left out: for "i386:x86-64", k is 4, so "i386x86-64" matches on "i386" and
    // then "x86-64".
    size_t k = static_cast<size_t>(colon - info->printable_name);
    if (strncasecmp(string, info->printable_name, k) == 0 && strcasecmp(string + k, colon + 1) == 0)
      return true;
  }

  const char *src = string;
  const char *tst = info->arch_name;
  // Skips what the string shares with the architecture name. If the string ends there, it matches
  // a default record only: "i3" selects i386, and so does "i386:" once the colon is skipped. For
  // "68020" nothing is shared and the digits are read from the start.
  while (*src != '\0' && *tst != '\0' && *src == *tst) {
    src++;
    tst++;
  }
  if (*src == ':') src++;
  if (*src == '\0') return info->is_default;
  if (*src < '0' || *src > '9') return false;

  // The largest number in the table has five digits; anything longer
  // cannot match, so the value stops growing there instead of wrapping.
  unsigned long number = 0;
  for (; *src >= '0' && *src <= '9'; src++)
    if (number < 1000000) number = number * 10 + static_cast<unsigned long>(*src - '0');
  // The first row with this number settles the answer, so a number must not appear in two rows.
  // Both the architecture and the machine have to agree with the record.
  for (const processor_number &row : processor_numbers)
    if (row.number == number)
      return row.arch == static_cast<int>(info->arch) && row.mach == info->mach;
  return false;
}

// Padding of zero bytes, whatever the two flags say. The caller frees the block.
void *xol_arch_default_fill(uint64_t count, bool, bool) {
  // This can be true only where size_t is narrower than 64 bits; there the cast would cut the
  // count short. A count of 0 still gets a one-byte block, so null always means failure.
  if (count > SIZE_MAX) return nullptr;
  return std::calloc(count == 0 ? 1 : static_cast<size_t>(count), 1);
}

// Fills code with no-ops of piece_length bytes and ends with one shorter no-op for the rest, so no
// instruction runs past the end. For 23 bytes with pieces of 10 that is 10, 10 and 3. The caller
// frees the block.
void *xol_arch_i386_fill_with_nops(uint64_t count, bool code, unsigned int piece_length) {
  if (count > SIZE_MAX) return nullptr;
  auto *buffer = static_cast<unsigned char *>(std::malloc(count == 0 ? 1 : count));
  if (buffer == nullptr) return nullptr;
  // Data is padded with zeros. A piece length outside 1 to 10 takes the same path, since the
  // pattern table has no row for it and a length of 0 would keep the loop from ending.
  if (!code || piece_length == 0 || piece_length > 10) {
    std::memset(buffer, 0, count);
    return buffer;
  }
  unsigned char *p = buffer;
  uint64_t left = count;
  while (left >= piece_length) {
    std::memcpy(p, nop_patterns[piece_length - 1], piece_length);
    p += piece_length;
    left -= piece_length;
  }
  // Here left is below piece_length, so at most 9, and row left - 1 holds a no-op of exactly that
  // length.
  if (left != 0) std::memcpy(p, nop_patterns[left - 1], left);
  return buffer;
}

// Uses at most 2-byte no-ops, which need no support for the 0f 1f instructions that early 32-bit
// processors lack. Five bytes of code become 66 90 66 90 90.
void *xol_arch_i386_short_nop_fill(uint64_t count, bool, bool code) {
  return xol_arch_i386_fill_with_nops(count, code, 2);
}

// Used by the 64-bit x86 records, where the long 0f 1f forms exist; fewer instructions then cover
// the same gap.
void *xol_arch_i386_long_nop_fill(uint64_t count, bool, bool code) {
  return xol_arch_i386_fill_with_nops(count, code, 10);
}

}  // extern "C"

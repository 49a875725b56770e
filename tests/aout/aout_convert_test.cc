// An ELF-to-a.out converter written on the public interface only, run over
// i386 objects that clang makes, and checked against llvm-nm and
// llvm-readobj of the ELF original.
//
// The converter makes an OMAGIC object: the ELF code and read-only data
// sections go to text, the other sections with contents to data, the
// others to bss, each input section at its alignment and each segment
// padded to 16 bytes (0xcc in text, as ld.lld fills code, zeros
// elsewhere).  Symbols keep their binding; relocations become "32" or
// "DISP32" records, external for weak, common and undefined targets and
// section-relative otherwise (a.out refers to a defined symbol through its
// section).  a.out keeps addends in the field: a
// section-relative field gets the target's address added, and a
// pc-relative field is made relative to its section's start rather than
// to the field itself (the address of the field is subtracted).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "common/testutil.h"
#include "helpers.h"

namespace {

constexpr const char *kSource = R"(
int global_data = 1;
static int static_data = 2;
int global_bss;
static int static_bss;
int common_sym;
const char *str = "hello";
extern int undefined_data;
extern void undefined_func(void);
__attribute__((weak)) int weak_data = 3;
__attribute__((weak)) void weak_func(void) {}
extern __attribute__((weak)) void weak_undef(void);
const int ro_data = 7;
int *ptr = &global_data;
static char local_buffer[64];
static int static_func(int x) { return x + static_data + static_bss++ + local_buffer[x]; }
int global_func(int x) {
  if (weak_undef) weak_undef();
  undefined_func();
  weak_func();
  return static_func(x) + undefined_data + common_sym + global_bss + str[0] + ro_data;
}
__asm__(".globl abs_sym\n.set abs_sym, 0x1234\n.set local_abs, 0x42\n");
)";

// A switch that compiles to a jump table in read-only data, pointing back
// into text, and tables of function and data pointers.
constexpr const char *kTables = R"(
extern int f0(int), f1(int);
static int g(int x) { return x * 3; }
int (*const fns[])(int) = {f0, f1, g};
static int counter;
int *counters[] = {&counter, &counter + 1};
const char *const names[] = {"zero", "one", "two", "three"};
int dispatch(int k, int x) {
  switch (k) {
    case 0: return f0(x);
    case 1: return f1(x) + 1;
    case 2: return g(x) - 2;
    case 3: return x * 7;
    case 4: return names[x & 3][0];
    case 5: return ++counter;
    default: return -1;
  }
}
)";

enum Segment { kText, kData, kBss };

struct Placement {
  Segment segment;
  uint64_t base;  // offset inside its segment
};

struct Converted {
  std::map<std::string, Placement> sections;  // ELF section name -> place
  uint64_t segment_vma[3];
};

Segment segment_of(const xol_section *s) {
  std::string name = s->name;
  if ((s->flags & SECF_CODE) || name.rfind(".rodata", 0) == 0) return kText;
  return (s->flags & SECF_HAS_CONTENTS) ? kData : kBss;
}

bool handled(const xol_section *s) { return (s->flags & SECF_ALLOC) != 0; }

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

struct Closer {
  void operator()(xol *abfd) const { xol_close(abfd); }
};

// Converts the ELF object IN_PATH into the a.out object OUT_PATH.
Converted convert(const std::string &in_path, const std::string &out_path) {
  Converted result{};
  std::unique_ptr<xol, Closer> in(xol_openr(in_path.c_str(), nullptr));
  EXPECT_TRUE(in != nullptr && xol_check_format(in.get(), xol_format_object));
  xol *ibfd = in.get();
  std::vector<xol_symbol *> isyms(static_cast<size_t>(xol_get_symtab_upper_bound(ibfd)) /
                                  sizeof(xol_symbol *));
  int64_t nsyms = xol_canonicalize_symtab(ibfd, isyms.data());
  EXPECT_GE(nsyms, 0);
  isyms.resize(static_cast<size_t>(nsyms) + 1);

  // Placement and contents.
  std::vector<uint8_t> contents[2];
  uint64_t size[3] = {0, 0, 0};
  for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
    if (!handled(s)) continue;
    Segment seg = segment_of(s);
    uint64_t at = align_up(size[seg], uint64_t{1} << s->alignment_power);
    result.sections[s->name] = {seg, at};
    size[seg] = at + s->size;
    if (seg == kBss) continue;
    contents[seg].resize(at, seg == kText ? 0xcc : 0);
    std::vector<uint8_t> bytes(s->size);
    EXPECT_TRUE(xol_get_section_contents(ibfd, s, bytes.data(), 0, s->size));
    contents[seg].insert(contents[seg].end(), bytes.begin(), bytes.end());
  }
  for (int i = 0; i < 3; i++) size[i] = align_up(size[i], 16);
  contents[kText].resize(size[kText], 0xcc);
  contents[kData].resize(size[kData], 0);
  result.segment_vma[kText] = 0;
  result.segment_vma[kData] = size[kText];
  result.segment_vma[kBss] = size[kText] + size[kData];

  std::unique_ptr<xol, Closer> out(xol_openw(out_path.c_str(), "a.out-i386-linux"));
  EXPECT_NE(out, nullptr);
  xol *obfd = out.get();
  EXPECT_TRUE(xol_set_format(obfd, xol_format_object));
  EXPECT_TRUE(xol_set_arch_mach(obfd, xol_arch_i386, 0));
  xol_section *osec[3];
  const char *names[3] = {".text", ".data", ".bss"};
  const uint32_t flags[3] = {SECF_ALLOC | SECF_LOAD | SECF_CODE | SECF_HAS_CONTENTS,
                             SECF_ALLOC | SECF_LOAD | SECF_DATA | SECF_HAS_CONTENTS, SECF_ALLOC};
  for (int i = 0; i < 3; i++) {
    osec[i] = xol_make_section_with_flags(obfd, names[i], flags[i]);
    EXPECT_TRUE(xol_set_section_size(obfd, osec[i], size[i]));
  }

  // Symbols.
  std::map<const xol_symbol *, xol_symbol *> mapped;
  std::vector<xol_symbol *> osyms;
  for (xol_symbol *s : isyms) {
    if (s == nullptr || (s->flags & (SYMF_SECTION_SYM | SYMF_FILE)) || s->name[0] == '\0')
      continue;
    xol_symbol *o = xol_make_empty_symbol(obfd);
    o->name = s->name;
    o->flags = s->flags & (SYMF_GLOBAL | SYMF_LOCAL | SYMF_WEAK);
    o->value = s->value;
    if (xol_is_und_section(s->section) || xol_is_com_section(s->section) ||
        xol_is_abs_section(s->section)) {
      o->section = s->section;
    } else {
      const Placement &p = result.sections.at(s->section->name);
      o->section = osec[p.segment];
      o->value += p.base;
    }
    mapped[s] = o;
    osyms.push_back(o);
  }

  // Relocations.
  std::vector<xol_reloc> orelocs[2];
  std::vector<xol_symbol *> slots;
  slots.reserve(4096);
  for (auto &v : orelocs) v.reserve(4096);
  for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
    if (!handled(s) || segment_of(s) == kBss) continue;
    int64_t bound = xol_get_reloc_upper_bound(ibfd, s);
    if (bound <= 0) continue;
    std::vector<xol_reloc *> relocs(static_cast<size_t>(bound) / sizeof(xol_reloc *));
    int64_t n = xol_canonicalize_reloc(ibfd, s, relocs.data(), isyms.data());
    const Placement &place = result.sections.at(s->name);
    for (int64_t i = 0; i < n; i++) {
      const xol_reloc *r = relocs[i];
      std::string type = r->howto != nullptr ? r->howto->name : "?";
      bool pcrel = type == "R_386_PC32";
      EXPECT_TRUE(pcrel || type == "R_386_32") << type;
      xol_symbol *target = *r->symbol;
      uint64_t at = place.base + r->offset;
      int64_t adjust = 0;
      xol_symbol *osym;
      // a.out writes a record against a defined, non-weak symbol as one
      // against its section, so such a field gets the address too.
      bool external = (target->flags & SYMF_WEAK) || xol_is_und_section(target->section) ||
                      xol_is_com_section(target->section);
      if (external) {
        osym = mapped.at(target);
      } else if (xol_is_abs_section(target->section)) {
        osym = xol_abs_section_ptr->symbol;
        adjust = static_cast<int64_t>(target->value);
      } else {
        const Placement &tp = result.sections.at(target->section->name);
        osym = osec[tp.segment]->symbol;
        adjust = static_cast<int64_t>(result.segment_vma[tp.segment] + tp.base + target->value);
      }
      if (pcrel) adjust -= static_cast<int64_t>(at);
      uint8_t *field = contents[place.segment].data() + at;
      uint32_t v;
      std::memcpy(&v, field, 4);
      v += static_cast<uint32_t>(adjust);
      std::memcpy(field, &v, 4);
      slots.push_back(osym);
      orelocs[place.segment].push_back(
          {&slots.back(), at, 0, &aout_32_std_howto_table[pcrel ? 6 : 2]});
    }
  }
  std::vector<xol_reloc *> optrs[2];
  for (int i = 0; i < 2; i++) {
    for (xol_reloc &r : orelocs[i]) optrs[i].push_back(&r);
    osec[i]->output_relocs = optrs[i].data();
    osec[i]->reloc_count = static_cast<unsigned>(optrs[i].size());
  }
  if (!orelocs[0].empty() || !orelocs[1].empty()) obfd->flags |= FILEF_HAS_RELOCS;
  EXPECT_TRUE(xol_set_symtab(obfd, osyms.data(), static_cast<unsigned>(osyms.size())));
  for (int i = 0; i < 2; i++)
    if (size[i] != 0)
      EXPECT_TRUE(xol_set_section_contents(obfd, osec[i], contents[i].data(), 0, size[i]));
  EXPECT_TRUE(xol_close(out.release()));
  return result;
}

struct NmRow {
  std::string name;
  char letter;
  uint64_t value;
  std::string section;
};

// llvm-nm -f sysv of PATH.
std::vector<NmRow> nm_rows(const std::string &path) {
  std::vector<NmRow> rows;
  std::istringstream in(xol_test::run_output("llvm-nm -f sysv " + path));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, '|')) {
      part.erase(0, part.find_first_not_of(' '));
      part.erase(part.find_last_not_of(' ') + 1);
      f.push_back(part);
    }
    if (f.size() < 7 || f[2].size() != 1) continue;
    rows.push_back({f[0], f[2][0], f[1].empty() ? 0 : std::stoull(f[1], nullptr, 16), f[6]});
  }
  return rows;
}

struct RelRow {
  std::string section;  // the relocated section
  uint64_t offset;
  std::string type, symbol;
  bool operator<(const RelRow &o) const {
    return std::tie(section, offset, type, symbol) < std::tie(o.section, o.offset, o.type, o.symbol);
  }
};

// llvm-readobj --relocations of PATH.
std::vector<RelRow> readobj_relocs(const std::string &path) {
  std::vector<RelRow> rows;
  std::istringstream in(xol_test::run_output("llvm-readobj --relocations " + path));
  std::string line, section;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string a, b, c;
    ss >> a >> b >> c;
    if (a == "Section" && c.rfind(".rel", 0) == 0) {
      section = c.substr(std::strlen(".rel"));
    } else if (a.rfind("0x", 0) == 0) {
      rows.push_back({section, std::stoull(a, nullptr, 16), b, c});
    }
  }
  return rows;
}

// Converts one clang object and checks the result against llvm-nm and
// llvm-readobj of the original.
void check_conversion(const char *source, const std::string &name, const std::string &flags) {
  std::string elf = xol_test::compile(
      source, name + ".o",
      "--target=i386-linux-gnu -fno-pic -fno-asynchronous-unwind-tables -fno-addrsig " + flags);
  ASSERT_FALSE(elf.empty());
  std::string aout = xol_test::temp_path(name + ".aout");
  Converted conv = convert(elf, aout);

  std::unique_ptr<xol, Closer> in(xol_openr(aout.c_str(), "a.out-i386-linux"));
  ASSERT_TRUE(in != nullptr && xol_check_format(in.get(), xol_format_object));
  auto syms = aout_test::symbols(in.get());
  std::map<std::string, const xol_symbol *> by_name;
  for (const xol_symbol *s : syms) by_name[s->name] = s;

  // Symbols: every one llvm-nm lists, with its class and moved address.
  // Read-only data lives in text here, and a.out has no object type for
  // weak symbols, so R becomes T and V becomes W.
  std::vector<NmRow> rows = nm_rows(elf);
  ASSERT_FALSE(rows.empty());
  std::map<char, char> kLetter = {{'R', 'T'}, {'r', 't'}, {'V', 'W'}, {'v', 'w'}};
  for (const NmRow &row : rows) {
    SCOPED_TRACE(row.name);
    auto it = by_name.find(row.name);
    ASSERT_NE(it, by_name.end());
    const xol_symbol *s = it->second;
    char want = kLetter.count(row.letter) ? kLetter[row.letter] : row.letter;
    EXPECT_EQ(xol_decode_symclass(s), want);
    if (row.letter == 'A' || row.letter == 'a') {
      EXPECT_EQ(s->value, row.value);
    } else if (!xol_is_undefined_symclass(row.letter) && row.letter != 'C') {
      const Placement &p = conv.sections.at(row.section);
      EXPECT_EQ(s->section->vma + s->value, conv.segment_vma[p.segment] + p.base + row.value);
    }
  }
  EXPECT_EQ(syms.size(), rows.size());

  // Relocations: offsets moved by the placement, types renamed, targets
  // kept for weak, common and undefined symbols and replaced by the
  // segment otherwise.
  std::map<std::string, char> letter;
  std::map<std::string, std::string> section_of;
  for (const NmRow &row : rows) {
    letter[row.name] = row.letter;
    section_of[row.name] = row.section;
  }
  const char *segment_names[] = {".text", ".data", ".bss"};
  std::vector<RelRow> want;
  for (const RelRow &r : readobj_relocs(elf)) {
    const Placement &p = conv.sections.at(r.section);
    std::string target = r.symbol;
    bool external = letter.count(target) && std::strchr("UCWVwv", letter[target]) != nullptr;
    if (!external) {
      std::string sec = section_of.count(target) ? section_of[target] : target;
      target = segment_names[conv.sections.at(sec).segment];
    }
    want.push_back({segment_names[p.segment], p.base + r.offset,
                    r.type == "R_386_PC32" ? "DISP32" : "32", target});
  }
  std::vector<RelRow> got;
  syms.push_back(nullptr);
  aout_file_data *ad = aout_data(in.get());
  for (xol_section *s : {ad->text_section, ad->data_section}) {
    std::vector<xol_reloc *> relocs(
        static_cast<size_t>(xol_get_reloc_upper_bound(in.get(), s)) / sizeof(xol_reloc *));
    int64_t n = xol_canonicalize_reloc(in.get(), s, relocs.data(), syms.data());
    ASSERT_GE(n, 0);
    for (int64_t i = 0; i < n; i++)
      got.push_back({s->name, relocs[i]->offset, relocs[i]->howto->name,
                     (*relocs[i]->symbol)->name});
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].section, want[i].section);
    EXPECT_EQ(got[i].offset, want[i].offset);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].symbol, want[i].symbol);
  }

  if (source != kSource) return;
  // A section-relative field holds its target's address: the string
  // pointer points into text, ptr at global_data in data.
  auto field = [&](uint64_t offset) {
    unsigned char word[4];
    EXPECT_TRUE(xol_get_section_contents(in.get(), ad->data_section, word, offset, 4));
    uint32_t v;
    std::memcpy(&v, word, 4);
    return v;
  };
  uint64_t data_base = conv.sections.at(".data").base;
  EXPECT_EQ(field(data_base + 4), conv.segment_vma[kText] + conv.sections.at(".rodata.str1.1").base);
  EXPECT_EQ(field(data_base + 0xc), conv.segment_vma[kData] + data_base);
}

TEST(AoutConvert, SymbolsAndRelocationsAgreeWithTheLlvmTools) {
  struct Case {
    const char *source, *name, *flags;
  } cases[] = {{kSource, "convert-O0", "-O0 -fcommon"},
               {kSource, "convert-O2", "-O2 -fcommon"},
               {kTables, "tables-O2", "-O2"},
               {kTables, "tables-Os", "-Os -ffunction-sections -fdata-sections"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    check_conversion(c.source, c.name, c.flags);
  }
}

}  // namespace

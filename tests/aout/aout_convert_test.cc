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
#include "convert.h"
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

using aout_convert::convert;
using aout_convert::Converted;
using aout_convert::kBss;
using aout_convert::kData;
using aout_convert::kText;
using aout_convert::Placement;
using aout_test::Closer;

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
    return std::tie(section, offset, type, symbol) <
           std::tie(o.section, o.offset, o.type, o.symbol);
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
    std::vector<xol_reloc *> relocs(static_cast<size_t>(xol_get_reloc_upper_bound(in.get(), s)) /
                                    sizeof(xol_reloc *));
    int64_t n = xol_canonicalize_reloc(in.get(), s, relocs.data(), syms.data());
    ASSERT_GE(n, 0);
    for (int64_t i = 0; i < n; i++)
      got.push_back(
          {s->name, relocs[i]->offset, relocs[i]->howto->name, (*relocs[i]->symbol)->name});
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
  EXPECT_EQ(field(data_base + 4),
            conv.segment_vma[kText] + conv.sections.at(".rodata.str1.1").base);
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

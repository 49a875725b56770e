// Symbol tables, symbol versions and relocations read from ELF files,
// compared with what llvm-readobj and llvm-nm say of the same files; the
// hash functions; the symbol cache; and damaged tables.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/reloc.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "elf/elf_compare.h"
#include "elf/versioned_library.h"
#include "tools/xol-dump-symbols.h"

namespace {

using elf_compare::LlvmReloc;
using elf_compare::open_object;
using elf_compare::readobj_relocs;
using elf_compare::shell_quote;
using nlohmann::json;

// The cast is right only for a file that has been recognised as ELF, so call it after open_object
// has succeeded.
elf_file_data *tdata(xol *abfd) { return static_cast<elf_file_data *>(abfd->format_data); }

// ------------------------------------------------------------------
// Inputs: one C file with every kind of symbol, for three ABIs; an
// executable; a shared object with versions of its own and needed ones.
// ------------------------------------------------------------------

const char *kEveryKind =
    "int gdata = 3; static int sdata = 4; int bss_v; static int sbss;\n"
    "__thread int tls_v = 1; static __thread int stls;\n"
    "int common_v; int big_common[100];\n"
    "extern int ext_v; extern int ext_obj __attribute__((weak));\n"
    "__attribute__((weak)) int weak_def(void) { return 1; }\n"
    "extern int weak_undef(void) __attribute__((weak));\n"
    "static int sfunc(void) { return sdata + sbss + stls; }\n"
    "int gfunc(void) { return sfunc() + ext_v + (weak_undef ? weak_undef() : 0) + tls_v\n"
    "  + (&ext_obj ? ext_obj : 0); }\n"
    "static int impl(void) { return 0; }\n"
    "static void *resolve(void) { return (void *)impl; }\n"
    "int ifn(void) __attribute__((ifunc(\"resolve\")));\n"
    "int *ptrs[] = { &gdata, &sdata, &ext_v };\n"
    "void (*fptr)(void) = (void (*)(void))gfunc;\n"
    "asm(\".globl absym\\n.set absym, 0x1234\\n\");\n"
    "asm(\".globl uobj\\n.type uobj, @gnu_unique_object\\n.data\\nuobj: .long 1\\n.size uobj,4\\n\");\n"
    "int main(void) { return gfunc(); }\n";

// Relocatable objects and linked files are kept apart because their symbol values and relocation
// offsets count from different places. lib is also the first entry of linked.
struct Inputs {
  std::vector<std::string> objects, linked;
  std::string lib;
};

const Inputs &inputs() {
  // Built on first use and shared by the tests. objects[0] has to stay the plain x86-64 object, as
  // MaybeFunctionSym relies on it.
  static Inputs in = [] {
    Inputs r;
    // -fcommon turns the uninitialised globals such as common_v and big_common into common
    // symbols; without it they would be ordinary definitions in .bss.
    r.objects.push_back(xol_test::compile(kEveryKind, "kinds64.o", "-fcommon -O1"));
    r.objects.push_back(
        xol_test::compile(kEveryKind, "kinds32.o", "-fcommon -O1 --target=i386-linux-gnu"));
    // x32 pairs ELFCLASS32 with the x86-64 relocation types and explicit addends, while i386 keeps
    // its addends in the section contents. The two 32-bit targets thus take different paths.
    r.objects.push_back(
        xol_test::compile(kEveryKind, "kindsx32.o", "-fcommon -O1 --target=x86_64-linux-gnux32"));
    r.objects.push_back(xol_test::compile(kEveryKind, "kindspic.o", "-fcommon -fPIC -O1"));
    r.objects.push_back(xol_test::compile(kEveryKind, "kinds32pic.o",
                                          "-fcommon -fPIC -O1 --target=i386-linux-gnu"));
    r.lib = elf_test::versioned_library();
    r.linked.push_back(r.lib);
    std::string esrc = xol_test::temp_path("e.c");
    xol_test::write_file(esrc,
                         "#include <stdio.h>\nint counter; int foo(void);\n"
                         "int main(void) { printf(\"%d\\n\", foo() + counter); return 0; }\n");
    // --emit-relocs keeps the static relocations in the executable, which gives compare_relocs
    // linked sections with relocations of their own.
    r.linked.push_back(xol_test::link({esrc, r.lib}, "exe", "-Wl,--emit-relocs"));
    std::string src32 = xol_test::temp_path("s32.c");
    xol_test::write_file(src32,
                         "extern int ext_f(void); extern int ext_d; int local_d = 2;\n"
                         "int *pd = &ext_d; int *pl = &local_d;\n"
                         "int f(void) { return ext_f() + *pd + *pl; }\n");
    // ext_f and ext_d stay undefined in this library, so it gets i386 dynamic relocations, which
    // carry no addend field.
    r.linked.push_back(
        xol_test::link({src32}, "lib32.so", "--target=i386-linux-gnu -nostdlib -shared -fPIC"));
    return r;
  }();
  return in;
}

// ------------------------------------------------------------------
// llvm-readobj's symbols and relocations.
// ------------------------------------------------------------------

json readobj_symbols(const std::string &path) {
  // Returns the symbol lists of one file as JSON, or a null value when the output cannot be used;
  // compare_file stops on null.
  int status = 0;
  std::string text = xol_test::run_output(
      "llvm-readobj --elf-output-style=JSON --symbols --dyn-syms " + shell_quote(path), &status);
  // With exceptions turned off, bad output gives a discarded value, which the next line tests for.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.empty()) return json();
  // The lists are taken from the first member of the first file's object, whatever its key is.
  return j[0].begin().value();
}

const char *binding_name(const xol_symbol *s) {
  // The flags are tried in turn and the first match wins. What has none of the three falls through
  // to Global.
  uint32_t f = s->flags;
  if (f & SYMF_LOCAL) return "Local";
  if (f & SYMF_WEAK) return "Weak";
  if (f & SYMF_UNIQUE) return "Unique";
  return "Global";  // defined globals, and undefined or common ones without a flag
}

const char *type_name(const xol_symbol *s, const elf_internal_sym &isym) {
  // The order matters where a symbol carries several flags: one marked both thread-local and
  // object is reported as TLS, because the object test comes last.
  uint32_t f = s->flags;
  if (f & SYMF_FUNCTION) return "Function";
  if (f & SYMF_SECTION_SYM) return "Section";
  if (f & SYMF_FILE) return "File";
  if (f & SYMF_THREAD_LOCAL) return "TLS";
  if (f & SYMF_INDIRECT_FUNCTION) return "GNU_IFunc";
  // Type 5 is STT_COMMON. It shares the object flag with ordinary data, so the raw ELF type has to
  // tell them apart.
  if (f & SYMF_OBJECT) return (isym.st_info & 0xf) == 5 ? "Common" : "Object";
  return "None";
}

// The symbols of one table against llvm-readobj's list of it.
void compare_symbols(xol *abfd, const json &ref, bool dynamic, const std::string &what) {
  std::vector<xol_symbol *> syms;
  bool have = xol_dump::read_symbols(abfd, dynamic, &syms);
  // llvm-readobj lists nothing here. A missing dynamic table must then be refused, while a missing
  // static one may be refused or come back empty.
  if (ref.is_null() || ref.empty()) {
    if (dynamic)
      EXPECT_FALSE(have) << what;
    else
      EXPECT_TRUE(!have || syms.empty()) << what;
    return;
  }
  ASSERT_TRUE(have) << what;
  // llvm-readobj also lists the null symbol at index 0, which the library leaves out. Entry i is
  // therefore compared with ref[i + 1].
  ASSERT_EQ(syms.size() + 1, ref.size()) << what;
  for (size_t i = 0; i < syms.size(); i++) {
    const json &r = ref[i + 1]["Symbol"];
    const xol_symbol *s = syms[i];
    // The cast reaches the raw ELF fields behind the generic symbol, and holds only because the
    // file is ELF.
    auto *es = reinterpret_cast<const elf_symbol *>(s);
    std::string at = what + " symbol " + std::to_string(i + 1) + " " + s->name;
    std::string name = s->name;
    // For dynamic symbols the reference name includes the version, so the same suffix is added
    // before comparing.
    if (dynamic) name += xol_dump::version_suffix(abfd, s);
    std::string rname = r["Name"]["Value"];
    // llvm-readobj names a section symbol by its section.
    if ((s->flags & SYMF_SECTION_SYM) == 0 || !rname.empty()) EXPECT_EQ(name, rname) << at;
    EXPECT_EQ(binding_name(s), r["Binding"]["Value"].get<std::string>()) << at;
    EXPECT_EQ(type_name(s, es->internal_elf_sym), r["Type"]["Value"].get<std::string>()) << at;
    EXPECT_EQ(es->internal_elf_sym.st_size, r["Size"].get<uint64_t>()) << at;
    uint64_t raw = r["Section"]["RawValue"];
    std::string sect = r["Section"]["Value"];
    uint64_t value = r["Value"];
    // Undefined and common globals carry no binding flag at all.
    if ((sect == "Undefined" || sect == "Common") && r["Binding"]["Value"] == "Global")
      EXPECT_EQ(s->flags & (SYMF_GLOBAL | SYMF_LOCAL), 0u) << at;
    if (sect == "Undefined") {
      EXPECT_EQ(s->section, xol_und_section_ptr) << at;
    } else if (sect == "Absolute") {
      EXPECT_EQ(s->section, xol_abs_section_ptr) << at;
      EXPECT_EQ(s->value, value) << at;
    } else if (sect == "Common") {
      EXPECT_TRUE(xol_is_com_section(s->section)) << at;
      // The value of a common symbol is its size, not the alignment that ELF keeps in st_value:
      // big_common, with 100 ints, has the value 400.
      EXPECT_EQ(s->value, es->internal_elf_sym.st_size) << at;
    } else {
      // Stops here on failure, because the next lines read through this pointer.
      ASSERT_NE(s->section->format_data, nullptr) << at;
      auto *sd = static_cast<elf_section_data *>(s->section->format_data);
      EXPECT_EQ(sd->this_idx, raw) << at;
      EXPECT_EQ(std::string(s->section->name), sect) << at;
      // In linked files st_value is an address while the library's value counts from the section,
      // so the section address is added back: 0x10 in a section at 0x1000 compares with 0x1010. In
      // relocatable objects both count from the section already.
      bool rebased = (abfd->flags & (FILEF_EXECUTABLE | FILEF_DYNAMIC)) != 0;
      EXPECT_EQ(s->value + (rebased ? s->section->vma : 0), value) << at;
    }
    EXPECT_EQ((s->flags & SYMF_DYNAMIC) != 0, dynamic) << at;
  }
}

// The relocations of every section, and the dynamic ones, against
// llvm-readobj -r.
void compare_relocs(xol *abfd, const std::string &path) {
  // The reference is keyed by the name of the relocation section. Static sections are looked up
  // first and the dynamic ones after them, both through check.
  auto ref = readobj_relocs(path);
  std::vector<xol_symbol *> syms, dynsyms;
  // The result is not tested, as a file may lack a static symbol table; the list then holds just
  // the null added below.
  xol_dump::read_symbols(abfd, false, &syms);
  bool have_dyn = xol_dump::read_symbols(abfd, true, &dynsyms);
  // Both lists are closed with a null pointer, as the canonicalize calls take them without a
  // length.
  syms.push_back(nullptr);
  dynsyms.push_back(nullptr);
  // Counts the reference sections that were found with the right number of entries. The comparison
  // at the end catches a section that llvm-readobj lists and the library never offered.
  size_t seen = 0;
  // An ASSERT inside the lambda leaves only the lambda, so the remaining sections are still
  // compared. A section that fails its first two checks is not counted in seen.
  auto check = [&](const std::string &relname, xol_section *target, xol_reloc **rel, int64_t n,
                   bool dynamic) {
    std::string at = path + " " + relname;
    auto it = ref.find(relname);
    ASSERT_NE(it, ref.end()) << at;
    ASSERT_EQ(static_cast<size_t>(n), it->second.size()) << at;
    seen++;
    // Static relocations of linked files count from their target section and need its address
    // added. Dynamic ones hold addresses already, so they are compared as they stand.
    bool rebased = !dynamic && (abfd->flags & (FILEF_EXECUTABLE | FILEF_DYNAMIC)) != 0;
    for (int64_t i = 0; i < n; i++) {
      const LlvmReloc &r = it->second[i];
      std::string ai = at + " #" + std::to_string(i);
      EXPECT_EQ(rel[i]->offset + (rebased ? target->vma : 0), r.offset) << ai;
      ASSERT_NE(rel[i]->howto, nullptr) << ai;
      EXPECT_EQ(std::string(rel[i]->howto->name), r.type) << ai;
      const xol_symbol *s = *rel[i]->symbol;
      // A relocation without a symbol points at the absolute section's symbol, which the reference
      // writes as "-".
      std::string sname = s == xol_abs_section_ptr->symbol ? "-" : s->name;
      if (s != xol_abs_section_ptr->symbol && dynamic) sname += xol_dump::version_suffix(abfd, s);
      // Section symbols are compared by the name of their section, which replaces whatever was put
      // together above.
      if (s != xol_abs_section_ptr->symbol && (s->flags & SYMF_SECTION_SYM))
        sname = s->section->name;
      EXPECT_EQ(sname, r.symbol) << ai;
      // llvm-readobj shows ELFCLASS32 addends as 32-bit numbers.
      uint64_t mask =
          tdata(abfd)->elf_header.e_ident[ELF_EI_CLASS] == ELF_CLASS32 ? 0xffffffffu : ~uint64_t{0};
      // An addend of -4 is 0xfffffffffffffffc in the library and 0xfffffffc in an ELFCLASS32
      // listing, so the mask applies before the comparison. Entries without an addend field must
      // read as 0.
      if (r.has_addend)
        EXPECT_EQ(rel[i]->addend & mask, r.addend) << ai;
      else
        EXPECT_EQ(rel[i]->addend, 0u) << ai;
    }
  };
  for (xol_section *sec = abfd->sections; sec; sec = sec->next) {
    auto *sd = static_cast<elf_section_data *>(sec->format_data);
    // The first test also keeps sections without relocations away from sd, which is used further
    // down without a null check.
    if ((sec->flags & SECF_RELOCS) == 0 || sec->reloc_count == 0) continue;
    // The bound includes room for the closing null pointer, which is why rel[n] can be examined
    // below.
    std::vector<xol_reloc *> rel(xol_get_reloc_upper_bound(abfd, sec) / 8);
    int64_t n = xol_canonicalize_reloc(abfd, sec, rel.data(), syms.data());
    ASSERT_GE(n, 0) << sec->name;
    ASSERT_EQ(rel[n], nullptr);
    // One table per relocation section.
    int64_t nrel = sd->rel.hdr ? sd->rel.hdr->sh_size / sd->rel.hdr->sh_entsize : 0;
    // sh_name is an offset into the section name table, which e_shstrndx selects.
    auto name_of = [&](elf_internal_shdr *h) {
      return std::string(
          xol_elf_string_from_elf_section(abfd, tdata(abfd)->elf_header.e_shstrndx, h->sh_name));
    };
    // A section can have both a REL and a RELA table. The canonical array holds the REL entries
    // first, so it is split at nrel: with 3 REL entries out of 5, the RELA part starts at element
    // 3 and has 2.
    if (sd->rel.hdr) check(name_of(sd->rel.hdr), sec, rel.data(), nrel, false);
    if (sd->rela.hdr) check(name_of(sd->rela.hdr), sec, rel.data() + nrel, n - nrel, false);
  }
  if (have_dyn) {
    int64_t bytes = xol_get_dynamic_reloc_upper_bound(abfd);
    // Even with no dynamic relocations there must be room for the closing null pointer.
    ASSERT_GE(bytes, 8);
    std::vector<xol_reloc *> all(bytes / 8);
    int64_t n = xol_canonicalize_dynamic_reloc(abfd, all.data(), dynsyms.data());
    ASSERT_GE(n, 0);
    // The dynamic relocations come back as one array over all their sections. at moves through it
    // in section order, which must be the order in which the library filled it.
    int64_t at = 0;
    for (xol_section *sec = abfd->sections; sec; sec = sec->next) {
      auto *sd = static_cast<elf_section_data *>(sec->format_data);
      // A dynamic relocation section is a REL or RELA section whose sh_link names the dynamic
      // symbol table. Those with no relocations loaded are passed over.
      if (sd == nullptr || sd->this_hdr.sh_link != tdata(abfd)->dynsymtab_section ||
          (sd->this_hdr.sh_type != ELF_SHT_REL && sd->this_hdr.sh_type != ELF_SHT_RELA) ||
          sec->relocs == nullptr)
        continue;
      check(sec->name, sec, all.data() + at, sec->reloc_count, true);
      at += sec->reloc_count;
    }
    // The sections found here must account for the whole array, with no entry left over.
    EXPECT_EQ(at, n);
  } else {
    // Without dynamic symbols the request itself is an error, not an empty result.
    EXPECT_EQ(xol_get_dynamic_reloc_upper_bound(abfd), -1);
    EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  }
  EXPECT_EQ(seen, ref.size()) << path << ": llvm-readobj lists more relocation sections";
}

void compare_file(const std::string &path) {
  SCOPED_TRACE(path);
  xol *abfd = open_object(path);
  ASSERT_NE(abfd, nullptr) << path;
  // A list that is absent from the reference is passed on as a null value, which compare_symbols
  // takes to mean that the file has no such table.
  json ref = readobj_symbols(path);
  ASSERT_FALSE(ref.is_null());
  compare_symbols(abfd, ref.value("Symbols", json()), false, path + " .symtab");
  compare_symbols(abfd, ref.value("DynamicSymbols", json()), true, path + " .dynsym");
  compare_relocs(abfd, path);
  ASSERT_TRUE(xol_close(abfd));
}

TEST(ElfSymbols, AgreeWithReadobjOnObjectsOfEveryAbi) {
  xol_test::StderrCapture quiet;  // lld-free inputs carry no warnings, but stay quiet
  for (const std::string &p : inputs().objects) compare_file(p);
}

TEST(ElfSymbols, AgreeWithReadobjOnLinkedFiles) {
  for (const std::string &p : inputs().linked) compare_file(p);
}

TEST(ElfSymbols, AgreeWithReadobjOnSystemLibraries) {
  for (const char *p :
       {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libz.so.1",
        "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"})
    if (xol_test::file_exists(p)) compare_file(p);
}

// The back-end defaults for function symbols.
TEST(ElfSymbols, MaybeFunctionSym) {
  xol *abfd = open_object(inputs().objects[0]);
  ASSERT_NE(abfd, nullptr);
  std::vector<xol_symbol *> syms;
  ASSERT_TRUE(xol_dump::read_symbols(abfd, false, &syms));
  xol_section *text = xol_get_section_by_name(abfd, ".text");
  int seen = 0;
  for (xol_symbol *s : syms) {
    // A value no symbol is expected to have, so that the checks below can tell whether the call
    // wrote to it.
    xol_vma off = 12345;
    xol_vma size = _xol_elf_maybe_function_sym(s, text, &off);
    auto *es = reinterpret_cast<elf_symbol *>(s);
    std::string name = s->name;
    // For a function in the given section the result is its size, and the offset is stored through
    // the pointer. For the other symbols checked the size is 0 and the offset stays untouched.
    if (name == "gfunc" || name == "main") {
      EXPECT_EQ(size, es->internal_elf_sym.st_size) << name;
      EXPECT_EQ(off, s->value) << name;
      seen++;
    } else if (name == "gdata" || name == "tls_v" || (s->flags & SYMF_SECTION_SYM)) {
      EXPECT_EQ(size, 0u) << name;  // data, TLS, section symbols, other sections
      EXPECT_EQ(off, 12345u) << name;
    }
  }
  // Makes sure that both functions were met; if the names were missing, the loop would pass
  // without testing them.
  EXPECT_EQ(seen, 2);
  xol_close(abfd);
}

// The manual run over many files: XOL_SYMBOLS_COMPARE_LIST names a file
// with one path per line; each file's symbols, dynamic symbols and
// relocations are compared with llvm-readobj's, and the files that differ
// are listed.
TEST(ElfSymbols, ManualComparisonList) {
  const char *list = std::getenv("XOL_SYMBOLS_COMPARE_LIST");
  if (list == nullptr) GTEST_SKIP() << "set XOL_SYMBOLS_COMPARE_LIST to run";
  std::ifstream in(list);
  std::string path;
  int files = 0, differing = 0;
  // compare_file returns nothing, so whether a file differed is read from the test's own result:
  // its part count grows when a check fails.
  const testing::TestResult *result =
      testing::UnitTest::GetInstance()->current_test_info()->result();
  while (std::getline(in, path)) {
    // Opened once beforehand so that paths which are not readable ELF objects are skipped, where
    // compare_file would report them as failures.
    xol *probe = open_object(path);
    if (probe == nullptr) continue;
    xol_close(probe);
    files++;
    int before = result->total_part_count();
    compare_file(path);
    if (result->total_part_count() != before) {
      differing++;
      std::printf("DIFF %s\n", path.c_str());
    }
  }
  std::printf("files %d, differing %d\n", files, differing);
}

// llvm-nm --no-sort, line for line, static and dynamic.
TEST(ElfSymbols, NmListingMatchesLlvmNm) {
  // Each path comes with a flag saying whether its dynamic symbols are listed too, which is done
  // for the linked files.
  std::vector<std::pair<std::string, bool>> cases;
  for (const std::string &p : inputs().objects) cases.push_back({p, false});
  for (const std::string &p : inputs().linked) cases.push_back({p, true});
  for (auto &[path, dynamic] : cases) {
    for (bool dyn : {false, true}) {
      if (dyn && !dynamic) continue;
      xol *abfd = open_object(path);
      ASSERT_NE(abfd, nullptr);
      std::vector<xol_symbol *> syms;
      ASSERT_TRUE(xol_dump::read_symbols(abfd, dyn, &syms));
      char *buf = nullptr;
      size_t len = 0;
      FILE *fp = open_memstream(&buf, &len);
      xol_dump::print_nm(fp, abfd, syms);
      // buf and len are final only once the stream is closed. The buffer then belongs to the
      // caller, who frees it after copying.
      std::fclose(fp);
      std::string mine(buf, len);
      std::free(buf);
      std::string ref =
          xol_test::run_output(std::string("llvm-nm --no-sort ") + (dyn ? "-D " : "") +
                               shell_quote(path) + " 2>/dev/null");
      // One known difference: the class table names ".init*" and ".fini*"
      // sections code, so symbols of .init_array and .fini_array show as
      // 't' where llvm-nm, going by the flags, shows 'd'.
      std::istringstream a(mine), b(ref);
      std::string la, lb;
      size_t line = 0;
      while (true) {
        bool ga = static_cast<bool>(std::getline(a, la)),
             gb = static_cast<bool>(std::getline(b, lb));
        // Both listings have to end on the same line, so a missing or extra symbol stops the
        // comparison here.
        ASSERT_EQ(ga, gb) << path << " line " << line;
        if (!ga) break;
        ++line;
        // The value has 8 digits in ELFCLASS32 and 16 in ELFCLASS64, so the search from column 8
        // finds the space after either. The class letter is at k + 1 and the name starts at k + 3.
        size_t k = la.find(' ', 8);  // the class letter follows the value
        // Lets a line through only if it differs in the class letter alone, t or T here against d
        // or D there. The text from k + 2 on has to be equal.
        if (la != lb && la.size() == lb.size() && k != std::string::npos &&
            la[k + 1] == 't' + (la[k + 1] < 'a' ? 'T' - 't' : 0) &&
            (lb[k + 1] == 'd' || lb[k + 1] == 'D') &&
            la.compare(k + 2, std::string::npos, lb, k + 2) == 0) {
          // Looks the symbol up again by the name in the line, as the difference is accepted only
          // if its section is one of the two array kinds. The first symbol stands in when no name
          // matches.
          xol_symbol *s = syms[0];
          for (xol_symbol *c : syms)
            if (la.compare(k + 3, std::string::npos, c->name) == 0) s = c;
          std::string sec = s->section->name;
          EXPECT_TRUE(sec.rfind(".init_array", 0) == 0 || sec.rfind(".fini_array", 0) == 0) << la;
          continue;
        }
        EXPECT_EQ(la, lb) << path << (dyn ? " -D" : "");
      }
      xol_close(abfd);
    }
  }
}

// The text of xol-dump: its relocation blocks are llvm-objdump -r's (and
// -R's for dynamic relocations), its symbol table llvm-objdump -t's and
// its symbol lists llvm-nm's.
// The text from FIRST up to the earliest of STOPS (or the end).
std::string block(const std::string &text, const std::string &first,
                  std::initializer_list<const char *> stops) {
  size_t at = text.find(first);
  // A missing heading gives an empty string, so two texts that both lack the block compare as
  // equal.
  if (at == std::string::npos) return "";
  size_t end = std::string::npos;
  // A stop that does not occur gives npos, the largest value, so it never wins over one that does.
  for (const char *stop : stops) end = std::min(end, text.find(stop, at));
  std::string b = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!b.empty() && b.back() == '\n') b.pop_back();
  // Trailing newlines are gone by now, so blocks compare equal however they were closed:
  // "A\nB\n\nC" from "A" to the stop "\n\n" gives "A\nB".
  return b;
}

TEST(ElfSymbols, DumpToolMatchesObjdumpAndNm) {
  std::string tool = xol_test::build_program("xol-dump");
  std::vector<std::string> files = inputs().objects;
  for (const std::string &p : inputs().linked) files.push_back(p);
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    std::string mine = xol_test::run_output(tool + " " + shell_quote(path));
    std::string table = xol_test::run_output("llvm-objdump -t " + shell_quote(path));
    // xol-dump prints more after its symbol table, so its block is cut at the first blank line.
    // The llvm-objdump text runs to its end.
    EXPECT_EQ(block(mine, "SYMBOL TABLE:", {"\n\n"}), block(table, "SYMBOL TABLE:", {}));
    // The inputs are told apart by name: whatever does not end in ".o" counts as linked. The
    // length is tested first so that size() - 2 cannot wrap.
    bool linked = path.size() > 2 && path.compare(path.size() - 2, 2, ".o") != 0;
    if (!linked) {
      // (llvm-objdump -r lists no relocations of linked files.)
      std::string objdump = xol_test::run_output("llvm-objdump -r " + shell_quote(path));
      // There is one block per section with blank lines between them, so the cut is made at the
      // next kind of heading; a blank line would end it after the first section.
      EXPECT_EQ(block(mine, "RELOCATION RECORDS FOR",
                      {"\nDYNAMIC RELOCATION RECORDS", "\nSYMBOL TABLE:"}),
                block(objdump, "RELOCATION RECORDS FOR", {}));
    }
    if (linked) {
      std::string dyn = xol_test::run_output("llvm-objdump -R " + shell_quote(path));
      EXPECT_EQ(block(mine, "DYNAMIC RELOCATION RECORDS", {"\n\n"}),
                block(dyn, "DYNAMIC RELOCATION RECORDS", {}));
      std::string nm =
          xol_test::run_output("llvm-nm --no-sort -D " + shell_quote(path) + " 2>/dev/null");
      // block drops the final newline, so it is taken off the llvm-nm text as well.
      EXPECT_EQ(block(mine, "Dynamic symbols:\n", {"\n\n"}),
                "Dynamic symbols:\n" + nm.substr(0, nm.size() - 1));
    } else {
      // Objects hold no .init_array symbols, where the class letters differ.
      std::string nm =
          xol_test::run_output("llvm-nm --no-sort " + shell_quote(path) + " 2>/dev/null");
      // The search respects case, so "Symbols:" does not match inside "Dynamic symbols:".
      EXPECT_EQ(block(mine, "Symbols:\n", {"\n\n"}), "Symbols:\n" + nm.substr(0, nm.size() - 1));
    }
  }
}

// ------------------------------------------------------------------
// Versions.
// ------------------------------------------------------------------

TEST(ElfVersions, DefinitionsAndNeedsOfALinkedLibrary) {
  xol *abfd = open_object(inputs().lib);
  ASSERT_NE(abfd, nullptr);
  std::vector<xol_symbol *> syms;
  ASSERT_TRUE(xol_dump::read_symbols(abfd, true, &syms));
  elf_file_data *t = tdata(abfd);
  ASSERT_EQ(t->verdef_count, 3u);
  EXPECT_STREQ(t->verdef[0].vd_nodename, "libv.so.1");
  EXPECT_STREQ(t->verdef[1].vd_nodename, "VER_1");
  EXPECT_STREQ(t->verdef[2].vd_nodename, "VER_2");
  // A count of 1 is the definition's own name; a parent version would add a second auxiliary
  // record.
  EXPECT_EQ(t->verdef[2].vd_cnt, 1u);
  EXPECT_EQ(t->verdef[2].vd_auxptr->vda_nextptr, nullptr);
  // The definitions are both an array and a linked list, and the list has to follow the order of
  // the array.
  EXPECT_EQ(t->verdef[0].vd_nextdef, &t->verdef[1]);
  EXPECT_EQ(t->verdef[2].vd_nextdef, nullptr);
  ASSERT_EQ(t->verref_count, 1u);
  EXPECT_STREQ(t->verref[0].vn_filename, "libc.so.6");
  EXPECT_EQ(t->verref[0].vn_nextref, nullptr);
  for (uint32_t i = 0; i < t->verdef_count; i++) {
    // The hash stored in the file must equal the one computed from the name that was read, which
    // ties each name to its own record.
    EXPECT_EQ(t->verdef[i].vd_hash, xol_elf_hash(t->verdef[i].vd_nodename));
    EXPECT_EQ(t->verdef[i].vd_owner, abfd);
  }
  for (const elf_internal_vernaux *a = t->verref[0].vn_auxptr; a; a = a->vna_nextptr)
    EXPECT_EQ(a->vna_hash, xol_elf_hash(a->vna_nodename));
  xol_close(abfd);
}

// With the make-default flag the library gets one more definition, after
// the largest index it defines or needs, named by its soname.
TEST(ElfVersions, DefaultVersionIsAddedAfterTheLargestIndex) {
  xol *abfd = open_object(inputs().lib);
  ASSERT_NE(abfd, nullptr);
  elf_file_data *t = tdata(abfd);
  // The soname is set by hand, because the default definition takes its name from this field.
  t->dt_name = "libv.so.1";
  ASSERT_TRUE(_xol_elf_slurp_version_tables(abfd, true));
  // Definitions 1-3, the need of GLIBC_2.2.5 has index 4.
  ASSERT_EQ(t->verdef_count, 5u);
  // Index N is kept in verdef[N - 1], so index 5 is element 4. Element 3 stands for index 4, which
  // belongs to the need and not to a definition.
  EXPECT_EQ(t->verdef[4].vd_ndx, 5u);
  EXPECT_STREQ(t->verdef[4].vd_nodename, "libv.so.1");
  EXPECT_STREQ(t->verdef[4].vd_auxptr->vda_nodename, "libv.so.1");
  EXPECT_EQ(t->verdef[4].vd_nextdef, nullptr);
  // Without a soname the read fails and leaves no definitions.
  t->dt_name = nullptr;
  // Both results of the first read are dropped, so the checks below see what the failing call
  // leaves and not the earlier tables.
  t->verdef = nullptr;
  t->verref = nullptr;
  EXPECT_FALSE(_xol_elf_slurp_version_tables(abfd, true));
  EXPECT_EQ(t->verdef, nullptr);
  EXPECT_EQ(t->verdef_count, 0u);
  xol_close(abfd);
}

// A library that defines no versions but needs one (index 2) gets three
// entries, the last its default version.
TEST(ElfVersions, DefaultVersionOfALibraryWithoutDefinitions) {
  static std::string lib = xol_test::link(
      {xol_test::compile("extern int puts(const char *); int c(void) { return puts(\"\"); }\n",
                         "nodefs.o", "-fPIC")},
      "libnodefs.so", "-shared");
  xol *abfd = open_object(lib);
  ASSERT_NE(abfd, nullptr);
  elf_file_data *t = tdata(abfd);
  // The case depends on this shape, needs without definitions, so it is checked before the tables
  // are read.
  ASSERT_EQ(t->dynverdef_section, 0u);
  ASSERT_NE(t->dynverref_section, 0u);
  t->dt_name = "libnodefs.so";
  ASSERT_TRUE(_xol_elf_slurp_version_tables(abfd, true));
  ASSERT_EQ(t->verdef_count, 3u);
  // The need holds index 2, so the default version gets 3 and lands in element 2.
  EXPECT_EQ(t->verdef[2].vd_ndx, 3u);
  EXPECT_STREQ(t->verdef[2].vd_nodename, "libnodefs.so");
  EXPECT_EQ(t->verdef[0].vd_nodename, nullptr);  // indices 1 and 2 stay empty
  ASSERT_EQ(t->verref_count, 1u);
  EXPECT_EQ(t->verref[0].vn_auxptr->vna_other, 2u);
  xol_close(abfd);
}

// Definitions may share one auxiliary record, as in files of other
// linkers: the installed libjansson has two definitions named by one
// Verdaux, so its records take more room than its section has.  Neither
// sharing nor that is an error.
TEST(ElfVersions, DefinitionsSharingAnAuxiliaryRecord) {
  std::string b = xol_test::read_file(inputs().lib);
  // Copies the field out, as an offset into the string need not be aligned for a 32-bit read.
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
  };
  uint64_t shoff;
  std::memcpy(&shoff, &b[0x28], 8);
  uint16_t shnum;
  std::memcpy(&shnum, &b[0x3c], 2);
  // 0 stands for not found, since the ELF header occupies the start of the file and no section
  // header can be there.
  size_t hdr = 0;
  for (unsigned i = 0; i < shnum; i++)
    if (u32(shoff + i * 64 + 4) == ELF_SHT_GNU_VERDEF) hdr = shoff + i * 64;
  ASSERT_NE(hdr, 0u);
  uint64_t off;
  std::memcpy(&off, &b[hdr + 0x18], 8);
  // The first definition takes the second one's Verdaux for its name.
  uint32_t next0 = u32(off + 16);
  // vd_aux counts from its own definition, so the second one's value is moved to count from the
  // first by adding next0. A vd_next of 28 and a vd_aux of 20 would give 48.
  uint32_t shared = next0 + u32(off + next0 + 12);
  std::memcpy(&b[off + 12], &shared, 4);
  std::string path = xol_test::temp_path("shared-aux.so");
  xol_test::write_file(path, b);
  xol *abfd = open_object(path);
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(_xol_elf_slurp_version_tables(abfd, false));
  elf_file_data *t = tdata(abfd);
  ASSERT_EQ(t->verdef_count, 3u);
  // Equal names show that both definitions were resolved through the one record.
  EXPECT_STREQ(t->verdef[0].vd_nodename, t->verdef[1].vd_nodename);
  xol_close(abfd);
  // A real file of another linker, when installed.
  const char *jansson = "/usr/lib/x86_64-linux-gnu/libjansson.so.4";
  if (xol_test::file_exists(jansson)) {
    xol *j = open_object(jansson);
    ASSERT_NE(j, nullptr);
    std::vector<xol_symbol *> syms;
    EXPECT_TRUE(xol_dump::read_symbols(j, true, &syms));
    EXPECT_EQ(tdata(j)->verdef_count, 2u);
    xol_close(j);
  }
}

TEST(ElfVersions, HashesOfKnownNames) {
  // An empty name leaves each hash at its starting value, 0 and 5381.
  EXPECT_EQ(xol_elf_hash(""), 0u);
  EXPECT_EQ(xol_elf_qor_hash(""), 5381u);
  EXPECT_EQ(xol_elf_hash("printf"), 0x077905a6u);
  EXPECT_EQ(xol_elf_qor_hash("printf"), 0x156b2bb8u);
  // Long names fold the top bits back in; bytes above 0x7f count as unsigned.
  EXPECT_EQ(xol_elf_hash("GLIBC_2.2.5"), 0x09691a75u);
  // One step multiplies by 33 and adds the byte: 5381 * 33 + 255 = 177828. Taken as a signed char,
  // the byte would add -1 and give 177572.
  EXPECT_EQ(xol_elf_qor_hash("\xff"), 5381u * 33 + 255);
}

}  // namespace

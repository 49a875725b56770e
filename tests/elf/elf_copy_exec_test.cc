// Copying executables and shared objects linked by ld.lld: the copies run
// like the originals, llvm-readobj agrees on sections, program headers,
// symbols and dynamic entries, and the layout keeps the loader's
// invariants (p_offset congruent to p_vaddr modulo p_align, every
// allocated section inside a PT_LOAD).  Differences the writer makes by
// design and that are not compared:
//
//   - offsets of sections that lie in no segment (the section header
//     table and the non-allocated sections are placed anew);
//   - PT_GNU_RELRO's file size: a copied PT_GNU_RELRO takes its memory
//     size for both sizes;
//   - SHF_INFO_LINK and sh_info of dynamic relocation sections: ".rela.X"
//     is linked to the section X (".rela.plt" to ".plt");
//   - an undefined symbol is written with a global binding (a linker may
//     leave local undefined ones), which can move it among the globals:
//     the static symbols are compared as sorted lists, bindings of
//     undefined symbols aside;
//   - rebuilt program headers (a removed allocated section) have no
//     PT_GNU_RELRO, and segments without sections take the file
//     alignment.
#include <gtest/gtest.h>

#include <xol/elf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/testutil.h"
#ifdef XOL_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

namespace {

using xol_test::run;
using xol_test::run_output;
using xol_test::temp_path;

std::string q(const std::string &s) { return "'" + s + "'"; }

int run_copy(const std::string &in, const std::string &out, const std::string &args = "") {
  int rc = run(q(xol_test::build_program("xol-copy")) + " " + args + " " + q(in) + " " + q(out) +
               " 2>" + q(out + ".err"));
  run("chmod +x " + q(out) + " 2>/dev/null");
  return rc;
}

constexpr const char *kLibrary = R"(
__thread int lib_tls = 4;
int lib_counter = 10;
int lib_add(int x) { return x + lib_counter++ + lib_tls; }
)";

constexpr const char *kProgram = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
extern int lib_add(int);
__thread int tls_counter = 3;
static const char *words[] = {"alpha", "beta", "gamma"};
int main(int argc, char **argv) {
  char buf[64];
  int total = 0;
  for (int i = 0; i < 3; i++) total += (int)strlen(words[i]) + tls_counter;
#ifdef USE_LIB
  total = lib_add(total);
#endif
  snprintf(buf, sizeof buf, "total %d args %d", total, argc);
  puts(buf);
  return total & 0x3f;
}
)";

#ifdef XOL_HAVE_JSON
using nlohmann::json;

json readobj(const std::string &path) {
  int status = 0;
  std::string text = run_output(
      "llvm-readobj --elf-output-style=JSON --file-headers "
      "--program-headers --sections --symbols --dyn-syms " +
          q(path) + " 2>/dev/null",
      &status);
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.empty()) return json();
  return j[0].begin().value();
}

std::map<std::string, std::string> sections(const json &f) {
  std::map<uint64_t, std::string> names;
  for (const json &s : f["Sections"])
    names[s["Section"]["Index"].get<uint64_t>()] = s["Section"]["Name"]["Value"].get<std::string>();
  std::map<std::string, std::string> out;
  for (const json &e : f["Sections"]) {
    const json &s = e["Section"];
    std::string name = s["Name"]["Value"].get<std::string>();
    if (name == ".shstrtab" || name == ".strtab" || name == ".symtab") continue;
    uint64_t type = s["Type"]["RawValue"], flags = s["Flags"]["RawFlags"];
    bool reloc = type == ELF_SHT_REL || type == ELF_SHT_RELA;
    if (reloc) flags &= ~uint64_t{ELF_SHF_INFO_LINK};
    std::string rec = std::to_string(type) + " " + std::to_string(flags) + " " +
                      std::to_string(s["Address"].get<uint64_t>()) + " " +
                      std::to_string(s["Size"].get<uint64_t>()) + " " +
                      std::to_string(s["AddressAlignment"].get<uint64_t>()) + " " +
                      std::to_string(s["EntrySize"].get<uint64_t>()) +
                      " link=" + names[s["Link"].get<uint64_t>()];
    if (flags & ELF_SHF_ALLOC) rec += " off=" + std::to_string(s["Offset"].get<uint64_t>());
    if (!reloc) rec += " info=" + std::to_string(s["Info"].get<uint64_t>());
    out[name] = rec;
  }
  return out;
}

std::vector<std::string> phdrs(const json &f) {
  std::vector<std::string> out;
  for (const json &e : f["ProgramHeaders"]) {
    const json &p = e["ProgramHeader"];
    bool relro = p["Type"]["Value"] == "PT_GNU_RELRO";
    out.push_back(p["Type"]["Value"].get<std::string>() +
                  " off=" + std::to_string(p["Offset"].get<uint64_t>()) +
                  " vaddr=" + std::to_string(p["VirtualAddress"].get<uint64_t>()) +
                  " paddr=" + std::to_string(p["PhysicalAddress"].get<uint64_t>()) + " filesz=" +
                  (relro ? std::string("-") : std::to_string(p["FileSize"].get<uint64_t>())) +
                  " memsz=" + std::to_string(p["MemSize"].get<uint64_t>()) +
                  " flags=" + std::to_string(p["Flags"]["RawFlags"].get<uint64_t>()) +
                  " align=" + std::to_string(p["Alignment"].get<uint64_t>()));
  }
  return out;
}

std::vector<std::string> symbols(const json &f, const char *key) {
  std::vector<std::string> out;
  if (!f.contains(key)) return out;
  for (const json &e : f[key]) {
    const json &s = e["Symbol"];
    if (s["Type"]["Value"] == "Section") continue;
    bool undefined = s["Section"]["Value"] == "Undefined";
    out.push_back(
        s["Name"]["Value"].get<std::string>() + " " + std::to_string(s["Value"].get<uint64_t>()) +
        " " + std::to_string(s["Size"].get<uint64_t>()) + " " +
        (undefined ? std::string("-") : s["Binding"]["Value"].get<std::string>()) + " " +
        s["Type"]["Value"].get<std::string>() + " " + s["Section"]["Value"].get<std::string>());
  }
  return out;
}

// The loader's invariants on the copy.
void expect_loadable(const json &f) {
  std::vector<json> loads;
  for (const json &e : f["ProgramHeaders"])
    if (e["ProgramHeader"]["Type"]["Value"] == "PT_LOAD") loads.push_back(e["ProgramHeader"]);
  for (const json &p : loads) {
    uint64_t align = p["Alignment"], off = p["Offset"], va = p["VirtualAddress"];
    if (align > 1) EXPECT_EQ(off % align, va % align) << p.dump();
  }
  for (const json &e : f["Sections"]) {
    const json &s = e["Section"];
    uint64_t flags = s["Flags"]["RawFlags"];
    if (!(flags & ELF_SHF_ALLOC) ||
        (flags & ELF_SHF_TLS && s["Type"]["RawValue"].get<uint64_t>() == ELF_SHT_NOBITS))
      continue;
    uint64_t a = s["Address"], size = s["Size"];
    bool inside = false;
    for (const json &p : loads) {
      uint64_t va = p["VirtualAddress"], mem = p["MemSize"];
      if (a >= va && a + size <= va + mem) inside = true;
    }
    EXPECT_TRUE(inside) << s["Name"]["Value"];
  }
}
#endif

struct Case {
  const char *name;
  const char *flags;
  const char *copy_args;
  bool same_layout;
};

const Case kCases[] = {
    {"pie", "", "", true},
    {"no_pie", "-no-pie", "", true},
    {"static", "-static", "", true},
    {"static_pie", "-static-pie", "", true},
    {"no_rosegment", "-Wl,--no-rosegment", "", true},
    {"separate_code", "-Wl,-z,separate-code", "", true},
    {"omagic", "-static -Wl,-N", "", true},
    {"emit_relocs", "-Wl,--emit-relocs", "", true},
    {"shared_lib_user", "-DUSE_LIB", "", true},
    {"removed_note", "", "-R .note.gnu.build-id", false},
    {"removed_note_static", "-static", "-R .note.gnu.build-id", false},
};

class ElfCopyExec : public ::testing::TestWithParam<Case> {};

TEST_P(ElfCopyExec, CopyRunsAndAgrees) {
  const Case &c = GetParam();
  std::string base = std::string("exec-") + c.name;
  std::string lib = temp_path("libcopytest.so");
  std::string libsrc = temp_path("libcopytest.c");
  xol_test::write_file(libsrc, kLibrary);
  ASSERT_EQ(
      run("clang -fintegrated-as -fuse-ld=lld -shared -fPIC -O1 " + q(libsrc) + " -o " + q(lib)),
      0);
  std::string src = temp_path(base + ".c");
  xol_test::write_file(src, kProgram);
  std::string exe = temp_path(base);
  bool uses_lib = std::string(c.flags).find("USE_LIB") != std::string::npos;
  std::string libs = uses_lib ? " " + q(lib) + " -Wl,-rpath," + q(temp_path("")) : "";
  ASSERT_EQ(run("clang -fintegrated-as -fuse-ld=lld -O1 " + std::string(c.flags) + " " + q(src) +
                libs + " -o " + q(exe)),
            0);
  std::string copied = exe + ".copy";
  ASSERT_EQ(run_copy(exe, copied, c.copy_args), 0) << xol_test::read_file(copied + ".err");
  int sa = 0, sb = 0;
  std::string oa = run_output(q(exe) + " x y", &sa), ob = run_output(q(copied) + " x y", &sb);
  EXPECT_EQ(oa, ob);
  EXPECT_EQ(sa, sb);
  EXPECT_NE(oa.find("total"), std::string::npos);
#ifdef XOL_HAVE_JSON
  json a = readobj(exe), b = readobj(copied);
  ASSERT_FALSE(b.is_null());
  expect_loadable(b);
  std::vector<std::string> syma = symbols(a, "Symbols"), symb = symbols(b, "Symbols");
  std::sort(syma.begin(), syma.end());
  std::sort(symb.begin(), symb.end());
  EXPECT_EQ(syma, symb);
  EXPECT_EQ(symbols(a, "DynamicSymbols"), symbols(b, "DynamicSymbols"));
  // The entries, without the line that gives the section's offset.
  auto dynamic = [](const std::string &f) {
    std::string t = run_output("llvm-readelf -d " + q(f));
    return t.substr(std::min(t.size(), t.find('\n')));
  };
  EXPECT_EQ(dynamic(exe), dynamic(copied));
  if (c.same_layout) {
    EXPECT_EQ(sections(a), sections(b));
    EXPECT_EQ(phdrs(a), phdrs(b));
  }
#endif
  if (uses_lib) {
    // The library copied in its place serves the program alike.
    std::string dir = temp_path(base + "-libdir");
    run("mkdir -p " + q(dir));
    ASSERT_EQ(run_copy(lib, dir + "/libcopytest.so"), 0);
    int sc = 0;
    std::string oc = run_output("LD_LIBRARY_PATH=" + q(dir) + " " + q(exe) + " x y", &sc);
    EXPECT_EQ(oa, oc);
    EXPECT_EQ(sa, sc);
#ifdef XOL_HAVE_JSON
    json la = readobj(lib), lb = readobj(dir + "/libcopytest.so");
    EXPECT_EQ(symbols(la, "DynamicSymbols"), symbols(lb, "DynamicSymbols"));
    EXPECT_EQ(sections(la), sections(lb));
    EXPECT_EQ(phdrs(la), phdrs(lb));
#endif
  }
}

INSTANTIATE_TEST_SUITE_P(Links, ElfCopyExec, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

// Installed programs copy into programs that still run.
TEST(ElfCopyInstalled, ProgramsRun) {
  for (const char *prog : {"/bin/ls", "/usr/bin/env", "/bin/cat"}) {
    if (!xol_test::file_exists(prog)) continue;
    SCOPED_TRACE(prog);
    std::string out = temp_path(std::string("installed-") + (std::strrchr(prog, '/') + 1));
    ASSERT_EQ(run_copy(prog, out), 0) << xol_test::read_file(out + ".err");
    int sa = 0, sb = 0;
    std::string a = run_output(std::string(prog) + " --version", &sa);
    std::string b = run_output(q(out) + " --version", &sb);
    EXPECT_EQ(sa, sb);
    EXPECT_EQ(a, b);
  }
}

}  // namespace

namespace {

// Program headers patched in the input: all p_paddr 0, and a PT_LOAD
// grown over the next one.  Removing an allocated section makes the copy
// rebuild them: load addresses come from the sections, and the two
// overlapping PT_LOADs become one.
TEST(ElfCopyExecPatched, RebuiltProgramHeaders) {
  std::string src = temp_path("patched.c");
  xol_test::write_file(src, kProgram);
  std::string exe = temp_path("patched.exe");
  ASSERT_EQ(run("clang -fintegrated-as -fuse-ld=lld -O1 -static " + q(src) + " -o " + q(exe)), 0);
  std::string bytes = xol_test::read_file(exe);
  uint64_t phoff;
  uint16_t phnum;
  std::memcpy(&phoff, &bytes[32], 8);
  std::memcpy(&phnum, &bytes[56], 2);
  auto field = [&](unsigned i, unsigned off) { return &bytes[phoff + 56 * i + off]; };
  // p_paddr (offset 24) of every header to 0.
  for (unsigned i = 0; i < phnum; i++) std::memset(field(i, 24), 0, 8);
  std::string zero = temp_path("patched-zero.exe");
  xol_test::write_file(zero, bytes);
  std::string zero_copy = zero + ".copy";
  ASSERT_EQ(run_copy(zero, zero_copy, "-R .note.gnu.build-id"), 0)
      << xol_test::read_file(zero_copy + ".err");
  int sa = 0, sb = 0;
  EXPECT_EQ(run_output(q(exe) + " a", &sa), run_output(q(zero_copy) + " a", &sb));
  EXPECT_EQ(sa, sb);

  // The first PT_LOAD's sizes (offsets 32, 40) grown to reach into the
  // second.
  std::vector<unsigned> loads;
  for (unsigned i = 0; i < phnum; i++) {
    uint32_t type;
    std::memcpy(&type, field(i, 0), 4);
    if (type == ELF_PT_LOAD) loads.push_back(i);
  }
  ASSERT_GE(loads.size(), 2u);
  uint64_t v0, v1, size;
  std::memcpy(&v0, field(loads[0], 16), 8);
  std::memcpy(&v1, field(loads[1], 16), 8);
  size = v1 - v0 + 16;
  std::memcpy(field(loads[0], 40), &size, 8);
  std::string over = temp_path("patched-overlap.exe");
  xol_test::write_file(over, bytes);
  std::string over_copy = over + ".copy";
  ASSERT_EQ(run_copy(over, over_copy, "-R .note.gnu.build-id"), 0)
      << xol_test::read_file(over_copy + ".err");
  auto count_loads = [](const std::string &f) {
    std::string l = run_output("llvm-readelf -lW " + q(f));
    size_t n = 0;
    for (size_t p = 0; (p = l.find("  LOAD ", p)) != std::string::npos; p++) n++;
    return n;
  };
  EXPECT_EQ(count_loads(over_copy) + 1, count_loads(exe));
}

}  // namespace

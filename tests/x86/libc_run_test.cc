// Dynamic x86-64 programs against the C library, linked by xol-link and by
// ld.lld from one command line (the C runtime's start files and libraries
// as `clang -print-file-name` finds them, the interpreter a clang-linked
// program names): a table of program x mode.  Each row's library is linked
// by both too; the programs link ld.lld's and run under the system loader
// with either library, position-independent and not, bound lazily, with
// LD_BIND_NOW=1 and linked with -z now, with equal output and status.
// The dynamic relocations (type, symbol, addend), the dynamic tags and the
// dynamic symbols are compared with ld.lld's through llvm-readobj, up to
// the differences each row lists.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/testutil.h"

#ifdef XOL_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

namespace {

using namespace xol_test;

// ------------------------------------------------------------ the programs

// Data and functions across the boundary: a non-PIE program copies the
// library's variables (COPY) and takes its functions' addresses through
// its PLT, which must compare equal to the library's own; protected and
// hidden definitions; weak undefined symbols in both.
const char kDataLib[] = R"(
#include <stdio.h>
int lib_counter = 7;
int lib_array[4] = {1, 2, 3, 4};
int lib_fn(int x) { return x + lib_counter; }
void *lib_fn_addr(void) { return (void *)&lib_fn; }
void *lib_puts_addr(void) { return (void *)&puts; }
__attribute__((visibility("protected"))) int lib_prot(int x) { return x * 3; }
void *lib_prot_addr(void) { return (void *)&lib_prot; }
__attribute__((visibility("hidden"))) int lib_hidden(int x) { return x - 1; }
int lib_call_hidden(int x) { return lib_hidden(x); }
extern int weak_missing(void) __attribute__((weak));
int lib_weak(void) { return weak_missing ? weak_missing() : 42; }
)";
const char kDataMain[] = R"(
#include <stdio.h>
#include <string.h>
extern int lib_counter;
extern int lib_array[4];
int lib_fn(int), lib_prot(int), lib_call_hidden(int), lib_weak(void);
void *lib_fn_addr(void), *lib_puts_addr(void), *lib_prot_addr(void);
extern int weak_missing2(void) __attribute__((weak));
int (*fn_ptr)(int) = lib_fn;
int *counter_ptr = &lib_counter;
int main(void) {
  lib_counter += 1;
  printf("fn %d counter %d %d arr %d\n", lib_fn(1), lib_counter, *counter_ptr, lib_array[2]);
  printf("eq %d %d %d\n", (void *)&lib_fn == lib_fn_addr(), (void *)fn_ptr == lib_fn_addr(),
         (void *)&puts == lib_puts_addr());
#ifdef __PIC__
  printf("protected eq %d\n", (void *)&lib_prot == lib_prot_addr());
#endif
  printf("prot %d hidden %d weak %d %d\n", lib_prot(2), lib_call_hidden(5), lib_weak(),
         weak_missing2 ? 1 : 0);
  return lib_counter;
}
)";

// A versioned library: the program binds the default version of vfunc.
const char kVersionLib[] = R"(
int old_impl(void) { return 1; }
int new_impl(void) { return 2; }
__asm__(".symver old_impl,vfunc@VER_1");
__asm__(".symver new_impl,vfunc@@VER_2");
int ver_data = 33;
int unlisted(void) { return 9; }
)";
const char kVersionScript[] = R"(VER_1 { global: ver_data; local: unlisted; };
VER_2 { global: vfunc; } VER_1;
)";
const char kVersionMain[] = R"(
#include <stdio.h>
int vfunc(void);
extern int ver_data;
int main(void) { printf("v %d %d\n", vfunc(), ver_data); return vfunc(); }
)";

// Thread-local storage in every model: general and local dynamic in the
// library, initial and local exec in the program, descriptors (written in
// assembly: clang 14 has no -mtls-dialect=gnu2 for x86-64) in both, with
// local-dynamic access through _TLS_MODULE_BASE_.
const char kTlsLib[] = R"(
__thread int lib_tls_gd = 5;
static __thread int lib_tls_ld = 6;
__thread int lib_tls_bss;
int lib_tls_sum(void) { lib_tls_ld++; return lib_tls_gd + lib_tls_ld + lib_tls_bss; }
int *lib_tls_addr(void) { return &lib_tls_gd; }
)";
const char kTlsDescAsm[] = R"(
	.text
	.globl	PREFIX_tls_ld
	.type	PREFIX_tls_ld,@function
PREFIX_tls_ld:
	pushq	%rbx
	leaq	_TLS_MODULE_BASE_@tlsdesc(%rip), %rax
	call	*_TLS_MODULE_BASE_@tlscall(%rax)
	movq	%fs:0, %rbx
	addq	%rax, %rbx
	movl	PREFIX_tls_var@dtpoff(%rbx), %eax
	popq	%rbx
	ret
	.globl	PREFIX_tls_desc
	.type	PREFIX_tls_desc,@function
PREFIX_tls_desc:
	leaq	lib_tls_gd@tlsdesc(%rip), %rax
	call	*lib_tls_gd@tlscall(%rax)
	movl	%fs:(%rax), %eax
	ret
	.section	.tdata,"awT",@progbits
	.align 4
	.type PREFIX_tls_var,@object
PREFIX_tls_var:
	.long	77
	.size PREFIX_tls_var,4
	.section	.note.GNU-stack,"",@progbits
)";
const char kTlsMain[] = R"(
#include <stdio.h>
extern __thread int lib_tls_gd, lib_tls_bss;
int lib_tls_sum(void);
int *lib_tls_addr(void);
int exe_tls_ld(void), exe_tls_desc(void), lib_tls_ld(void), lib_tls_desc(void);
__thread int exe_tls = 11;
static __thread int exe_tls_local = 12;
__thread long exe_tls_big[8] = {1, 2, 3};
extern __thread int exe_tls_ie __attribute__((tls_model("initial-exec")));
__thread int exe_tls_ie = 13;
int main(void) {
  printf("desc %d %d %d %d\n", exe_tls_ld(), exe_tls_desc(), lib_tls_ld(), lib_tls_desc());
  lib_tls_gd += 1;
  lib_tls_bss = 3;
  exe_tls_local++;
  printf("%d %d %d %d %d %ld\n", lib_tls_sum(), lib_tls_addr() == &lib_tls_gd, exe_tls,
         exe_tls_local, exe_tls_ie, exe_tls_big[2]);
  return lib_tls_gd;
}
)";

// Indirect functions in the library (exported and local) and in the
// program, called, stored in data and compared.
const char kIfuncLib[] = R"(
static int impl_a(int x) { return x + 100; }
static int impl_b(int x) { return x + 200; }
static void *resolve_lib(void) { return impl_a != impl_b ? (void *)impl_b : (void *)impl_a; }
int lib_ifunc(int) __attribute__((ifunc("resolve_lib")));
void *lib_ifunc_addr(void) { return (void *)&lib_ifunc; }
static int s_impl(int x) { return x * 5; }
static void *resolve_static(void) { return (void *)s_impl; }
static int lib_local_ifunc(int) __attribute__((ifunc("resolve_static")));
int lib_call_local(int x) { return lib_local_ifunc(x); }
)";
const char kIfuncMain[] = R"(
#include <stdio.h>
int lib_ifunc(int), lib_call_local(int);
void *lib_ifunc_addr(void);
static int e_impl(int x) { return x + 1000; }
static void *resolve_exe(void) { return (void *)e_impl; }
int exe_ifunc(int) __attribute__((ifunc("resolve_exe")));
int (*exe_ptr)(int) = exe_ifunc;
int (*lib_ptr)(int) = lib_ifunc;
int main(void) {
  printf("%d %d %d %d %d\n", lib_ifunc(1), exe_ifunc(2), exe_ptr(3), lib_ptr(4), lib_call_local(5));
  printf("eq %d %d\n", (void *)&lib_ifunc == lib_ifunc_addr(), (void *)exe_ptr == (void *)&exe_ifunc);
  return 4;
}
)";

// C++ exceptions thrown in the library and caught in the program, through
// libstdc++ and libgcc_s, with a template instantiated (COMDAT) on both
// sides and destructors run while unwinding.
const char kExceptLib[] = R"(
#include <stdexcept>
#include <string>
template <typename T> struct Box {
  T v;
  T get() const {
    if (v < 0) throw std::runtime_error("negative " + std::to_string(v));
    return v;
  }
};
int lib_get(int x) { return Box<int>{x}.get(); }
void lib_throw(int x) { if (x > 10) throw std::out_of_range("big"); }
)";
const char kExceptMain[] = R"(
#include <cstdio>
#include <stdexcept>
#include <string>
template <typename T> struct Box {
  T v;
  T get() const {
    if (v < 0) throw std::runtime_error("negative " + std::to_string(v));
    return v;
  }
};
int lib_get(int);
void lib_throw(int);
struct Guard {
  const char *n;
  ~Guard() { std::printf("unwind %s\n", n); }
};
int main() {
  int caught = 0;
  for (int x : {3, -4, 12}) {
    try {
      Guard g{"loop"};
      std::printf("get %d\n", lib_get(x));
      lib_throw(x);
      std::printf("local %d\n", Box<int>{x - 5}.get());
    } catch (const std::out_of_range &e) {
      std::printf("range %s\n", e.what());
      caught += 10;
    } catch (const std::exception &e) {
      std::printf("caught %s\n", e.what());
      caught++;
    }
  }
  return caught;
}
)";

// ------------------------------------------------------------ the table

struct Source {
  const char *text;
  const char *language;  // "c", "c++" or "assembler"
  const char *prefix;    // for the assembly template: the names' prefix
};

// A difference to ld.lld's output that a row expects, as "kind text":
// "xol-reloc TYPE SYMBOL", "lld-reloc TYPE SYMBOL" (in the program of
// MODE, or "lib" for the library).
struct Expected {
  const char *where;  // "pie", "nopie" or "lib"
  const char *kind;   // "xol-reloc" / "lld-reloc"
  const char *type, *symbol;
};

struct Row {
  const char *name;
  std::vector<Source> lib, main;
  bool cxx;
  const char *cflags;          // extra compile flags
  const char *lib_flags;       // extra flags of the library's link
  const char *link_flags;      // extra flags of both links
  const char *version_script;  // or null
  const char *expect;          // the program's output and status
  std::vector<Expected> differences;
};

const std::vector<Row> &rows() {
  static const std::vector<Row> kRows = {
      // A non-PIE's pointers in writable data to the library's variable and
      // function: ld.lld leaves them symbolic relocations; ours hold the
      // copy and the PLT entry, the addresses the program uses.
      {"DataAndFunctions",
       {{kDataLib, "c", nullptr}},
       {{kDataMain, "c", nullptr}},
       false,
       "",
       "",
       "",
       nullptr,
       "fn 9 counter 8 8 arr 3\neq 1 1 1\n",
       {{"nopie", "lld-reloc", "R_X86_64_64", "lib_counter"},
        {"nopie", "lld-reloc", "R_X86_64_64", "lib_fn"}}},
      {"Versions",
       {{kVersionLib, "c", nullptr}},
       {{kVersionMain, "c", nullptr}},
       false,
       "",
       "",
       "",
       kVersionScript,
       "v 2 33\nstatus=2\n",
       {}},
      {"ThreadLocal",
       {{kTlsLib, "c", nullptr}, {kTlsDescAsm, "assembler", "lib"}},
       {{kTlsMain, "c", nullptr}, {kTlsDescAsm, "assembler", "exe"}},
       false,
       "",
       "",
       "",
       nullptr,
       "desc 77 5 77 5\n16 1 11 13 13 3\nstatus=6\n",
       {}},
      // ld.lld binds a non-PIE's data pointer to the library's indirect
      // function by a symbolic relocation; ours holds the program's PLT
      // entry, the function's address in the program.  Our library calls
      // its exported (preemptible) indirect function through its PLT.
      {"IndirectFunctions",
       {{kIfuncLib, "c", nullptr}},
       {{kIfuncMain, "c", nullptr}},
       false,
       "",
       "",
       "",
       nullptr,
       "201 1002 1003 204 25\neq 1 1\nstatus=4\n",
       {{"nopie", "lld-reloc", "R_X86_64_64", "lib_ifunc"},
        {"lib", "xol-reloc", "R_X86_64_JUMP_SLOT", "lib_ifunc"}}},
      // The personality routine's pointer in a PIE gets a PLT entry of ours
      // too (a function whose address data holds).
      {"Exceptions",
       {{kExceptLib, "c++", nullptr}},
       {{kExceptMain, "c++", nullptr}},
       true,
       "",
       "",
       "",
       nullptr,
       "get 3\nunwind loop\ncaught negative -2\nunwind loop\ncaught negative -4\nget 12\n"
       "unwind loop\nrange big\nstatus=12\n",
       {{"pie", "xol-reloc", "R_X86_64_JUMP_SLOT", "__gxx_personality_v0"}}},
      {"ExceptionsGcSections",
       {{kExceptLib, "c++", nullptr}},
       {{kExceptMain, "c++", nullptr}},
       true,
       "-ffunction-sections -fdata-sections",
       "",
       "--gc-sections",
       nullptr,
       "get 3\nunwind loop\ncaught negative -2\nunwind loop\ncaught negative -4\nget 12\n"
       "unwind loop\nrange big\nstatus=12\n",
       {{"pie", "xol-reloc", "R_X86_64_JUMP_SLOT", "__gxx_personality_v0"}}},
  };
  return kRows;
}

// ------------------------------------------------------------ helpers

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string shq(const std::string &s) { return "'" + s + "'"; }

std::string runtime_file(const char *name) {
  return shq(trimmed(run_output(std::string("clang -print-file-name=") + name)));
}

// The interpreter a clang-linked program names.
std::string interpreter() {
  static std::string path = [] {
    std::string exe = link({compile("int main(void) { return 0; }\n", "interp.o")}, "interp");
    std::string headers = run_output("llvm-readelf -l " + shq(exe));
    const std::string tag = "Requesting program interpreter: ";
    size_t at = headers.find(tag);
    if (at == std::string::npos) return std::string();
    at += tag.size();
    return headers.substr(at, headers.find(']', at) - at);
  }();
  return path;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

struct Reloc {
  std::string type, symbol, addend;
  bool operator<(const Reloc &o) const {
    return std::tie(type, symbol, addend) < std::tie(o.type, o.symbol, o.addend);
  }
};

// The dynamic relocations as a multiset of (type, symbol, addend); a
// relocation without a symbol has an address for addend, which depends on
// the layout: "*" stands for it.  llvm-readobj 14 writes this part of its
// JSON output as text lines "OFFSET TYPE SYMBOL ADDEND".
std::multiset<Reloc> dynamic_relocs(const std::string &file) {
  std::multiset<Reloc> out;
  std::istringstream in(
      run_output("llvm-readobj --elf-output-style=JSON --dyn-relocations " + shq(file)));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string offset, type, symbol, addend, rest;
    if (!(words >> offset >> type >> symbol >> addend) || (words >> rest) ||
        offset.compare(0, 2, "0x") != 0 || type.compare(0, 2, "R_") != 0)
      continue;
    out.insert({type, symbol, symbol == "-" ? "*" : addend});
  }
  return out;
}

// The dynamic tags' names (text lines "TAG NAME VALUE" in llvm-readobj 14).
std::set<std::string> dynamic_tags(const std::string &file) {
  std::set<std::string> out;
  std::istringstream in(
      run_output("llvm-readobj --elf-output-style=JSON --dynamic-table " + shq(file)));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag, name;
    if ((words >> tag >> name) && tag.size() == 18 && tag.compare(0, 2, "0x") == 0)
      out.insert(name);
  }
  return out;
}

struct DynSym {
  std::string name, type;
  bool undefined;
  bool operator<(const DynSym &o) const {
    return std::tie(name, type, undefined) < std::tie(o.name, o.type, o.undefined);
  }
};

#ifdef XOL_HAVE_JSON
// The dynamic symbols (name with version, type, defined or not) with
// their binding.
std::map<DynSym, std::string> dynamic_symbols(const std::string &file) {
  std::map<DynSym, std::string> out;
  auto doc = nlohmann::json::parse(
      run_output("llvm-readobj --elf-output-style=JSON --dyn-syms " + shq(file)), nullptr, false);
  if (doc.is_discarded() || !doc.is_array() || doc.empty()) return out;
  for (auto &[key, body] : doc[0].items()) {
    if (!body.contains("DynamicSymbols")) continue;
    for (auto &entry : body["DynamicSymbols"]) {
      const auto &s = entry["Symbol"];
      std::string name = s["Name"]["Value"];
      if (name.empty()) continue;
      out[{name, s["Type"]["Value"], s["Section"]["Value"] == "Undefined"}] = s["Binding"]["Value"];
    }
  }
  return out;
}
#endif

// Compares the dynamic parts of OURS with ld.lld's THEIRS, up to the
// differences every link has and ROW lists for WHERE.
void compare_dynamic(const Row &row, const std::string &where, const std::string &ours,
                     const std::string &theirs, bool library) {
  SCOPED_TRACE("dynamic parts of " + ours);
  std::multiset<Reloc> a = dynamic_relocs(theirs), b = dynamic_relocs(ours);
  EXPECT_FALSE(a.empty());
  for (const Reloc &r : b) EXPECT_NE(r.type, "R_X86_64_NONE");
  std::multiset<Reloc> lld_only, xol_only;
  for (const Reloc &r : a)
    if (b.count(r) < a.count(r) && lld_only.count(r) < a.count(r) - b.count(r)) lld_only.insert(r);
  for (const Reloc &r : b)
    if (a.count(r) < b.count(r) && xol_only.count(r) < b.count(r) - a.count(r)) xol_only.insert(r);
  auto listed = [&](const Reloc &r, const char *kind) {
    for (const Expected &e : row.differences)
      if (where == e.where && std::string(kind) == e.kind && r.type == e.type &&
          r.symbol == e.symbol)
        return true;
    return false;
  };
  for (const Reloc &r : lld_only)
    EXPECT_TRUE(listed(r, "lld-reloc"))
        << "only ld.lld's has " << r.type << " " << r.symbol << " " << r.addend;
  for (const Reloc &r : xol_only)
    EXPECT_TRUE(listed(r, "xol-reloc"))
        << "only ours has " << r.type << " " << r.symbol << " " << r.addend;

  // Tags: ld.lld also writes DT_RELACOUNT and DF_1_PIE in DT_FLAGS_1;
  // ours has the lazy TLS-descriptor trampoline's DT_TLSDESC_PLT/GOT.
  // (DT_INIT, DT_FINI and the array tags are not yet written here.)
  static const std::set<std::string> kLldOnly = {
      "RELACOUNT",    "FLAGS_1",    "INIT",         "FINI",          "INIT_ARRAY",
      "INIT_ARRAYSZ", "FINI_ARRAY", "FINI_ARRAYSZ", "PREINIT_ARRAY", "PREINIT_ARRAYSZ"};
  static const std::set<std::string> kXolOnly = {"TLSDESC_PLT", "TLSDESC_GOT"};
  std::set<std::string> ta = dynamic_tags(theirs), tb = dynamic_tags(ours);
  EXPECT_TRUE(tb.count("NEEDED") && tb.count("STRTAB") && tb.count("SYMTAB"));
  for (const std::string &t : ta)
    if (!tb.count(t)) EXPECT_TRUE(kLldOnly.count(t)) << "only ld.lld's has DT_" << t;
  for (const std::string &t : tb)
    if (!ta.count(t)) EXPECT_TRUE(kXolOnly.count(t)) << "only ours has DT_" << t;

#ifdef XOL_HAVE_JSON
  // Symbols: a library of ours has its output sections' symbols and, with
  // a version script, the versions' absolute symbols; an undefined weak
  // symbol a non-PIE program resolves to zero by itself is only in
  // ld.lld's; a variable ours copies keeps the library's binding.
  std::map<DynSym, std::string> sa = dynamic_symbols(theirs), sb = dynamic_symbols(ours);
  EXPECT_FALSE(sa.empty());
  for (const auto &[s, binding] : sb) {
    auto it = sa.find(s);
    if (it == sa.end()) {
      bool version_symbol =
          s.name.find('@') != std::string::npos &&
          s.name.substr(0, s.name.find('@')) == s.name.substr(s.name.find_last_of('@') + 1);
      EXPECT_TRUE(library && (s.type == "Section" || version_symbol))
          << "only ours has " << s.name << " " << s.type;
      continue;
    }
    if (binding != it->second)
      EXPECT_TRUE(!library && !s.undefined && binding == "Weak" && it->second == "Global")
          << s.name << ": " << binding << " against " << it->second;
  }
  for (const auto &[s, binding] : sa)
    if (!sb.count(s))
      EXPECT_TRUE(!library && s.undefined && binding == "Weak") << "only ld.lld's has " << s.name;
#endif
}

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class LibcRun : public ::testing::TestWithParam<Row> {};

TEST_P(LibcRun, AgreesWithLld) {
  const Row &row = GetParam();
  const std::string interp = interpreter();
  ASSERT_FALSE(interp.empty());
  const std::string xol_link = build_program("xol-link");
  const std::string name = row.name;

  auto compile_all = [&](const std::vector<Source> &sources, const std::string &stem,
                         const std::string &flags) {
    std::string objs;
    for (size_t i = 0; i < sources.size(); i++) {
      const Source &s = sources[i];
      std::string text = s.text;
      if (s.prefix != nullptr) text = replace_all(text, "PREFIX", s.prefix);
      std::string obj = compile(text, stem + "-" + std::to_string(i) + ".o",
                                std::string(row.cflags) + " " + flags, s.language);
      if (obj.empty()) return std::string();
      objs += " " + shq(obj);
    }
    return objs;
  };
  // The C library as its linker script names it (and the interpreter as
  // needed), the C++ runtime before it.
  std::string libs;
  if (row.cxx)
    libs += " " + runtime_file("libstdc++.so") + " " + runtime_file("libm.so.6") + " " +
            runtime_file("libgcc_s.so.1") + " " + runtime_file("libgcc.a");
  libs += " " + runtime_file("libc.so.6") + " " + runtime_file("libc_nonshared.a") +
          " --as-needed " + shq(interp) + " --no-as-needed";
  const std::string common = "-m elf_x86_64 --eh-frame-hdr --allow-shlib-undefined ";
  // Both linkers from one command line; LINKER is "ld.lld" or xol-link.
  auto link_both = [&](const std::string &args, const std::string &out) {
    EXPECT_EQ(run("ld.lld " + args + " -o " + shq(out + ".lld") + " 2>&1"), 0) << args;
    int status = 0;
    std::string err =
        run_output(xol_link + " " + args + " -o " + shq(out + ".xol") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << args << "\n" << err;
    return status == 0;
  };

  // The library, by both; the programs link ld.lld's.
  std::string lib_objs = compile_all(row.lib, name + "-lib", "-fPIC -O1");
  ASSERT_FALSE(lib_objs.empty());
  std::string lib_dir = temp_path(name + "-lib");
  ASSERT_EQ(run("mkdir -p " + shq(lib_dir + "/lld") + " " + shq(lib_dir + "/xol")), 0);
  std::string lib = lib_dir + "/lib" + name + ".so";
  std::string lib_args =
      common + "-shared -soname lib" + name + ".so " + row.lib_flags + " " + row.link_flags + " ";
  if (row.version_script != nullptr) {
    std::string script = temp_path(name + ".map");
    write_file(script, row.version_script);
    lib_args += "--version-script " + shq(script) + " ";
  }
  lib_args += runtime_file("crti.o") + " " + runtime_file("crtbeginS.o") + lib_objs + libs + " " +
              runtime_file("crtendS.o") + " " + runtime_file("crtn.o");
  ASSERT_TRUE(link_both(lib_args, lib));
  ASSERT_EQ(run("cp " + shq(lib + ".lld") + " " + shq(lib_dir + "/lld/lib" + name + ".so") +
                " && cp " + shq(lib + ".xol") + " " + shq(lib_dir + "/xol/lib" + name + ".so")),
            0);
  compare_dynamic(row, "lib", lib + ".xol", lib + ".lld", true);

  for (bool pie : {true, false}) {
    const std::string mode = pie ? "pie" : "nopie";
    std::string objs = compile_all(row.main, name + "-" + mode, pie ? "-fPIE -O1" : "-fno-pic -O1");
    ASSERT_FALSE(objs.empty());
    for (bool now : {false, true}) {
      SCOPED_TRACE(mode + (now ? " -z now" : " lazy"));
      std::string exe = temp_path(name + "-" + mode + (now ? "-now" : ""));
      std::string args =
          common + (pie ? "-pie " : "") + (now ? "-z now " : "") + row.link_flags +
          " --dynamic-linker " + shq(interp) + " " +
          (pie ? runtime_file("Scrt1.o") : runtime_file("crt1.o")) + " " + runtime_file("crti.o") +
          " " + runtime_file(pie ? "crtbeginS.o" : "crtbegin.o") + objs + " " +
          shq(lib_dir + "/lld/lib" + name + ".so") + libs + " " +
          runtime_file(pie ? "crtendS.o" : "crtend.o") + " " + runtime_file("crtn.o");
      if (!link_both(args, exe)) continue;
      if (!now) compare_dynamic(row, mode, exe + ".xol", exe + ".lld", false);
      // Lazy links run bound lazily and with LD_BIND_NOW=1.
      for (const char *env :
           now ? std::vector<const char *>{""} : std::vector<const char *>{"", "LD_BIND_NOW=1 "}) {
        auto run_with = [&](const std::string &program, const char *dir) {
          return run_output(std::string(env) + "LD_LIBRARY_PATH=" + shq(lib_dir + "/" + dir) + " " +
                            shq(program) + " 2>&1; echo \"status=$?\"");
        };
        std::string theirs = run_with(exe + ".lld", "lld");
        EXPECT_NE(theirs.find(row.expect), std::string::npos) << env << theirs;
        EXPECT_EQ(run_with(exe + ".xol", "lld"), theirs) << env << "with ld.lld's library";
        EXPECT_EQ(run_with(exe + ".xol", "xol"), theirs) << env << "with our library";
        EXPECT_EQ(run_with(exe + ".lld", "xol"), theirs) << env << "ld.lld's with our library";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, LibcRun, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace

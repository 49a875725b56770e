// Relocation scanning of the x86-64 family on clang objects: the GOT, PLT
// and TLS counts, the dynamic relocations counted per section, the
// refusals of what the output cannot hold, and the collector's sweep that
// takes every count back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/section.h>
#include <xol/target.h>
#include <xol/xol.h>

#include "common/testutil.h"
#include "elflink/final-link.h"
#include "x86/elf-x86-64-link.h"

namespace {

using namespace xol_test;
using namespace xol_x86;

enum class Out { exec, pie, shared };

class Scan : public ::testing::Test {
 protected:
  void start(Out mode, const char *target = "elf64-x86-64") {
    xol_init();
    target_ = target;
    out_path_ = temp_path(std::string("scan-out-") + target + ".o");
    out_ = xol_openw(out_path_.c_str(), target);
    ASSERT_TRUE(out_ != nullptr && xol_set_format(out_, xol_format_object));
    info_ = xol_link_info{};
    info_.output = out_;
    info_.executable = mode != Out::shared;
    info_.pie = mode == Out::pie;
    info_.shared = mode != Out::exec;
    info_.hash = xol_link_hash_table_create(out_);
    ASSERT_TRUE(info_.hash != nullptr);
    ASSERT_TRUE(x86_64_table(&info_) != nullptr);
  }
  void TearDown() override {
    for (auto &r : relocs_) std::free(r.second);
    if (info_.hash != nullptr) xol_link_hash_table_free(out_, info_.hash);
    for (xol *in : inputs_) xol_close(in);
    if (out_ != nullptr) xol_close(out_);
  }
  // An input made from SOURCE, its symbols added to the link, which scans
  // its relocations; added_ says whether that succeeded.
  xol *add(const std::string &source, const std::string &language = "assembler") {
    std::string flags =
        std::strcmp(target_, "elf32-x86-64") == 0 ? "--target=x86_64-linux-gnux32 -fPIC" : "-fPIC";
    paths_.push_back(
        compile(source, "scan-" + std::to_string(paths_.size()) + ".o", flags, language));
    if (paths_.back().empty()) return nullptr;
    xol *in = open_object(paths_.back());
    if (in == nullptr) return nullptr;
    inputs_.push_back(in);
    added_ = xol_link_add_symbols(in, &info_);
    return in;
  }
  const elf_internal_rela *relocs(xol *in, xol_section *s) {
    for (auto &r : relocs_)
      if (r.first == s) return r.second;
    elf_internal_rela *r = _xol_elf_link_read_relocs(in, s, nullptr, nullptr, false);
    EXPECT_TRUE(r != nullptr);
    relocs_.push_back({s, r});
    return r;
  }
  // Scans (or sweeps) every allocated section with relocations.
  bool each(xol *in, bool sweep) {
    for (xol_section *s = in->sections; s != nullptr; s = s->next) {
      if ((s->flags & (SECF_ALLOC | SECF_RELOCS)) != (SECF_ALLOC | SECF_RELOCS)) continue;
      const elf_internal_rela *r = relocs(in, s);
      bool ok = sweep ? elf_x86_64_gc_sweep_hook(in, &info_, s, r)
                      : elf_x86_64_scan_relocs(in, &info_, s, r);
      if (!ok) return false;
    }
    return true;
  }
  elf_x86_64_link_hash_entry *entry(const char *name) {
    return reinterpret_cast<elf_x86_64_link_hash_entry *>(
        xol_link_hash_lookup(info_.hash, name, false, false, true));
  }
  elf_x86_64_link_hash_table *table() { return x86_64_table(&info_); }
  int64_t dyn_count(elf_dyn_relocs *p) {
    int64_t n = 0;
    for (; p != nullptr; p = p->next) n += p->count;
    return n;
  }

  const char *target_ = "";
  bool added_ = false;
  std::string out_path_;
  xol *out_ = nullptr;
  xol_link_info info_{};
  std::vector<std::string> paths_;
  std::vector<xol *> inputs_;
  std::vector<std::pair<xol_section *, elf_internal_rela *>> relocs_;
};

const char kGd[] =
    "  .byte 0x66\n  leaq v@tlsgd(%rip), %rdi\n  .word 0x6666\n  rex64 call __tls_get_addr@PLT\n";
const char kIe[] = "  movq v@gottpoff(%rip), %rax\n";
const char kDesc[] = "  leaq v@tlsdesc(%rip), %rax\n  call *v@tlscall(%rax)\n";

// The TLS kind of one symbol used in two models, in both orders.
TEST_F(Scan, TlsKindsMerge) {
  struct Case {
    std::string code;
    unsigned kind;
  };
  const Case cases[] = {{std::string(kGd) + kIe, GOT_TLS_IE},
                        {std::string(kIe) + kGd, GOT_TLS_IE},
                        {std::string(kGd) + kDesc, GOT_TLS_GD_BOTH},
                        {std::string(kDesc) + kDesc, GOT_TLS_GDESC}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    start(Out::shared);
    xol *in = add("  .text\nf:\n" + c.code +
                  "  .globl v\n  .section .tbss,\"awT\",@nobits\nv: .zero 4\n");
    ASSERT_TRUE(in != nullptr && added_);
    EXPECT_EQ(entry("v")->tls_type, c.kind);
    EXPECT_GT(entry("v")->elf.got.refcount, 0);
    EXPECT_EQ((info_.dt_flags & 0x10) != 0, c.code.find("gottpoff") != std::string::npos);
    EXPECT_TRUE(table()->elf.sgot != nullptr);
    TearDown();
    relocs_.clear();
    inputs_.clear();
    info_.hash = nullptr;
    out_ = nullptr;
  }
}

TEST_F(Scan, NormalAndThreadLocalRefused) {
  start(Out::shared);
  StderrCapture err;
  xol *in = add("  .text\nf:\n  movq v@GOTPCREL(%rip), %rax\n" + std::string(kGd) +
                "  .globl v\n  .section .tbss,\"awT\",@nobits\nv: .zero 4\n");
  ASSERT_TRUE(in != nullptr);
  EXPECT_FALSE(added_);
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_NE(err.finish().find("'v' accessed both as normal and thread local symbol"),
            std::string::npos);
}

// Dynamic relocations of a shared link: none for a pc-relative use of a
// local symbol, one for an absolute one, counted in the list of the
// section that defines the symbol; a global's in its own list.
TEST_F(Scan, DynamicRelocationsCountedPerSection) {
  start(Out::shared);
  xol *in =
      add("  .text\nf:\n  leaq loc(%rip), %rax\n  leaq g(%rip), %rax\n"
          "  .data\n  .quad loc\n  .quad loc\n  .quad g\n"
          "  .section .mydata,\"aw\"\nloc: .quad 0\n  .globl g\ng: .quad 0\n");
  ASSERT_TRUE(in != nullptr && added_);
  xol_section *mydata = xol_get_section_by_name(in, ".mydata");
  xol_section *data = xol_get_section_by_name(in, ".data");
  xol_section *text = xol_get_section_by_name(in, ".text");
  elf_dyn_relocs *local = static_cast<elf_section_data *>(mydata->format_data)->local_dynrel;
  ASSERT_TRUE(local != nullptr);
  EXPECT_EQ(local->sec, data);
  EXPECT_EQ(local->count, 2);
  EXPECT_EQ(local->pc_count, 0);
  EXPECT_EQ(local->next, nullptr);
  // g: a pc-relative use from .text and an absolute one from .data.
  elf_dyn_relocs *g = entry("g")->dyn_relocs;
  ASSERT_TRUE(g != nullptr && g->next != nullptr);
  EXPECT_EQ(g->sec, data);
  EXPECT_EQ(g->count, 1);
  EXPECT_EQ(g->next->sec, text);
  EXPECT_EQ(g->next->pc_count, 1);
  // The sweep of .data takes its nodes back.
  ASSERT_TRUE(elf_x86_64_gc_sweep_hook(in, &info_, data, relocs(in, data)));
  EXPECT_EQ(entry("g")->dyn_relocs->sec, text);
}

TEST_F(Scan, RefusedInOutput) {
  struct Case {
    const char *target;
    Out mode;
    const char *code;
    const char *message;  // null: accepted
  };
  const Case cases[] = {
      {"elf64-x86-64", Out::shared, "  .section .rodata,\"a\"\n  .long g\n",
       "relocation R_X86_64_32 against `g' can not be used when making a shared object; "
       "recompile with -fPIC"},
      {"elf32-x86-64", Out::shared, "  .section .rodata,\"a\"\n  .long g\n", nullptr},
      {"elf64-x86-64", Out::shared, "  .text\n  movl %fs:g@tpoff, %eax\n",
       "relocation R_X86_64_TPOFF32 against `g' can not be used when making a shared object"},
      {"elf64-x86-64", Out::pie, "  .section .rodata,\"a\"\n  .long g\n",
       "relocation R_X86_64_32 against `g' can not be used"},
      {"elf64-x86-64", Out::exec, "  .section .rodata,\"a\"\n  .long g\n", nullptr},
      {"elf32-x86-64", Out::exec, "  .data\n  .quad h - .\n",
       "relocation R_X86_64_PC64 against symbol `h' isn't supported in x32 mode"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.code);
    start(c.mode, c.target);
    StderrCapture err;
    xol *in = add(std::string(c.code) + "  .globl g\n  .data\ng: .long 0\n");
    ASSERT_TRUE(in != nullptr);
    bool ok = added_;
    std::string text = err.finish();
    EXPECT_EQ(ok, c.message == nullptr) << text;
    if (c.message != nullptr) {
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
      EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    } else if (c.mode == Out::shared) {
      EXPECT_EQ(dyn_count(entry("g")->dyn_relocs), 1);
    }
    TearDown();
    relocs_.clear();
    inputs_.clear();
    info_.hash = nullptr;
    out_ = nullptr;
  }
}

TEST_F(Scan, BadSymbolIndex) {
  start(Out::exec);
  xol *in = add("  .text\nf:\n  call g@PLT\n");
  ASSERT_TRUE(in != nullptr && added_);
  xol_section *text = xol_get_section_by_name(in, ".text");
  std::vector<elf_internal_rela> bad(relocs(in, text), relocs(in, text) + text->reloc_count);
  bad[0].r_info = elf64_r_info(1000, bad[0].r_info & 0xff);
  StderrCapture err;
  EXPECT_FALSE(elf_x86_64_scan_relocs(in, &info_, text, bad.data()));
  EXPECT_NE(err.finish().find("bad symbol index: 1000"), std::string::npos);
}

// Sets the sh_info (the first global's index) of the symbol table of the
// object at PATH from FROM to TO; false when no symbol table has FROM.
// Both classes, little-endian.
bool set_symtab_info(const std::string &path, uint32_t from, uint32_t to) {
  std::string b = read_file(path);
  bool is64 = b.size() > 4 && b[4] == 2;
  auto get = [&](size_t off, int n) {
    uint64_t v = 0;
    if (off + n <= b.size()) std::memcpy(&v, &b[off], n);
    return v;
  };
  uint64_t shoff = is64 ? get(0x28, 8) : get(0x20, 4);
  uint64_t shnum = is64 ? get(0x3c, 2) : get(0x30, 2);
  unsigned entsize = is64 ? 64 : 40, info = is64 ? 44 : 28;
  for (uint64_t i = 0; i < shnum; i++) {
    size_t h = shoff + i * entsize;
    if (get(h + 4, 4) != 2 /* SHT_SYMTAB */ || get(h + info, 4) != from) continue;
    std::memcpy(&b[h + info], &to, 4);
    write_file(path, b);
    return true;
  }
  return false;
}

// A local symbol among the globals (the symbol table's sh_info set one
// lower than clang made it): a GOT load of it is refused, as no local
// table has a slot for it, so adding the file's symbols fails; the sweep
// passes over it.
TEST_F(Scan, LocalSymbolAmongGlobals) {
  start(Out::exec);
  std::string path = compile(
      "  .text\na:\n  ret\nb:\n  ret\n  .globl f\nf:\n"
      "  movq a@GOTPCREL(%rip), %rax\n  movq b@GOTPCREL(%rip), %rax\n",
      "scan-local-global.o", "", "assembler");
  ASSERT_FALSE(path.empty());
  // a, b and f are symbols 1, 2 and 3; the globals start at 3.
  ASSERT_TRUE(set_symtab_info(path, 3, 2));
  xol *in = open_object(path);
  ASSERT_TRUE(in != nullptr);
  inputs_.push_back(in);
  // Adding the symbols scans the relocations.
  StderrCapture err;
  EXPECT_FALSE(xol_link_add_symbols(in, &info_));
  EXPECT_NE(err.finish().find("bad symbol index: 2"), std::string::npos);
  xol_section *text = xol_get_section_by_name(in, ".text");
  ASSERT_TRUE(text != nullptr && text->reloc_count == 2);
  // The load of a was counted before the refusal; the sweep takes it back.
  ASSERT_TRUE(local_got_refcounts(in) != nullptr);
  EXPECT_EQ(local_got_refcounts(in)[1], 1);
  EXPECT_TRUE(elf_x86_64_gc_sweep_hook(in, &info_, text, relocs(in, text)));
  EXPECT_EQ(local_got_refcounts(in)[1], 0);
}

// A C program with calls, address-taking, GOT loads and TLS in every
// model: the scan counts, and the sweep of every section brings each
// count back to zero and no lower.
TEST_F(Scan, SweepUndoesScan) {
  for (Out mode : {Out::exec, Out::shared}) {
    SCOPED_TRACE(int(mode));
    start(mode);
    xol *in = add(
        "extern int ext(int); extern int data; extern __thread int tv;\n"
        "static __thread int ltv; __thread int gtv;\n"
        "int (*fp)(int) = ext; int *dp = &data;\n"
        "int f(int x) { ltv += x; gtv += x; return ext(x) + data + tv + ltv + gtv + (fp == ext); }\n",
        "c");
    ASSERT_TRUE(in != nullptr && added_);
    EXPECT_GT(entry("ext")->elf.plt.refcount, 0);
    EXPECT_GT(entry("data")->elf.got.refcount + dyn_count(entry("data")->dyn_relocs), 0);
    EXPECT_GT(entry("tv")->elf.got.refcount, 0);
    ASSERT_TRUE(each(in, false));  // scanned twice: counts doubled
    ASSERT_TRUE(each(in, true));
    ASSERT_TRUE(each(in, true));
    ASSERT_TRUE(each(in, true));  // once more than scanned: no count below 0
    for (const char *n : {"ext", "data", "tv", "gtv", "fp", "dp"}) {
      SCOPED_TRACE(n);
      elf_x86_64_link_hash_entry *e = entry(n);
      ASSERT_TRUE(e != nullptr);
      EXPECT_EQ(e->elf.got.refcount, 0);
      EXPECT_EQ(e->elf.plt.refcount, 0);
      EXPECT_EQ(e->dyn_relocs, nullptr);
    }
    EXPECT_EQ(table()->tls_ld_got, 0);
    if (int64_t *local = local_got_refcounts(in)) {
      uint64_t n = static_cast<elf_file_data *>(in->format_data)->symtab_hdr.sh_info;
      for (uint64_t i = 0; i < n; i++) EXPECT_EQ(local[i], 0) << i;
    }
    TearDown();
    relocs_.clear();
    inputs_.clear();
    info_.hash = nullptr;
    out_ = nullptr;
  }
}

// Local indirect functions get entries of their own, one per (file,
// symbol).
TEST_F(Scan, LocalIfuncEntries) {
  start(Out::exec);
  const char *src =
      "  .text\n  .type r, @gnu_indirect_function\nr: ret\nf:\n  call r@PLT\n  call r@PLT\n";
  xol *a = add(src);
  ASSERT_TRUE(added_);
  xol *b = add(src);
  ASSERT_TRUE(a != nullptr && b != nullptr && added_);
  xol_section *ta = xol_get_section_by_name(a, ".text");
  xol_section *tb = xol_get_section_by_name(b, ".text");
  elf_x86_64_link_hash_entry *ea = get_local_sym_hash(table(), a, relocs(a, ta), false);
  elf_x86_64_link_hash_entry *eb = get_local_sym_hash(table(), b, relocs(b, tb), false);
  ASSERT_TRUE(ea != nullptr && eb != nullptr);
  EXPECT_NE(ea, eb);
  EXPECT_EQ(ea->elf.plt.refcount, 2);
  EXPECT_EQ(ea->elf.type, ELF_STT_GNU_IFUNC);
  EXPECT_TRUE(ea->elf.forced_local);
  EXPECT_EQ(ea->elf.dynindx, -1);
  EXPECT_TRUE(table()->elf.iplt != nullptr);
}

TEST(X86_64Table, ClassConstants) {
  xol_init();
  struct Case {
    const char *target;
    uint32_t pointer;
    const char *interp;
    uint32_t size;
  };
  for (const Case &c : {Case{"elf64-x86-64", R_X86_64_64, "/lib/ld64.so.1", 15},
                        Case{"elf32-x86-64", R_X86_64_32, "/lib/ldx32.so.1", 16},
                        Case{"elf64-k1om", R_X86_64_64, "/lib/ld64.so.1", 15}}) {
    std::string path = temp_path(std::string("table-") + c.target);
    xol *out = xol_openw(path.c_str(), c.target);
    ASSERT_TRUE(out != nullptr && xol_set_format(out, xol_format_object));
    xol_link_hash_table *t = xol_link_hash_table_create(out);
    ASSERT_TRUE(t != nullptr);
    auto *x = reinterpret_cast<elf_x86_64_link_hash_table *>(t);
    EXPECT_EQ(x->elf.hash_table_id, uint32_t{elf_target_id_x86_64});
    EXPECT_EQ(x->pointer_r_type, c.pointer);
    EXPECT_STREQ(x->dynamic_interpreter, c.interp);
    EXPECT_EQ(x->dynamic_interpreter_size, c.size);
    xol_link_hash_table_free(out, t);
    xol_close(out);
  }
}

}  // namespace

namespace {

// The same input for i386: a GOT load of a local symbol among the
// globals makes adding the file's symbols fail.
TEST(I386ScanInput, LocalSymbolAmongGlobals) {
  xol_init();
  std::string path = compile(
      "  .text\na:\n  ret\nb:\n  ret\n  .globl f\nf:\n"
      "  movl a@GOT(%ebx), %eax\n  movl b@GOT(%ebx), %eax\n",
      "scan-local-global-i386.o", "--target=i386-linux-gnu", "assembler");
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(set_symtab_info(path, 3, 2));
  std::string out_path = temp_path("scan-out-i386.o");
  xol *out = xol_openw(out_path.c_str(), "elf32-i386");
  ASSERT_TRUE(out != nullptr && xol_set_format(out, xol_format_object));
  xol_link_info info{};
  info.output = out;
  info.executable = true;
  info.hash = xol_link_hash_table_create(out);
  ASSERT_TRUE(info.hash != nullptr);
  xol *in = open_object(path);
  ASSERT_TRUE(in != nullptr);
  StderrCapture err;
  EXPECT_FALSE(xol_link_add_symbols(in, &info));
  EXPECT_NE(err.finish().find("bad symbol index: 2"), std::string::npos);
  xol_link_hash_table_free(out, info.hash);
  xol_close(in);
  xol_close(out);
}

}  // namespace

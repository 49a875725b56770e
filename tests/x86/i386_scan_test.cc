// Relocation scanning of the i386 family on clang objects: the GOT kinds a
// symbol's TLS accesses merge into, the refusal of a normal and a
// thread-local access to one symbol, the sweep that takes every count
// back (never below 0), and the local indirect-function entries.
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
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-64-link.h"

namespace {

using namespace xol_test;
using namespace xol_x86;

// start turns this into the link flags: exec sets only executable, pie sets executable and pie
// together, shared sets only shared.
enum class Out { exec, pie, shared };

// Holds one link at a time: start opens the output and its hash table, add compiles an object and
// feeds its symbols in, the test inspects the counts, and finish tears it all down. Adding an
// object already scans its relocations, so tests read counts straight after add; each repeats the
// scan or takes it back.
class I386Scan : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from start alone, and the calling test carries on. The output
  // must be open first, because the hash table is created from it.
  void start(Out mode) {
    xol_init();
    out_path_ = temp_path("i386-scan-out.o");
    out_ = xol_openw(out_path_.c_str(), "elf32-i386");
    ASSERT_TRUE(out_ != nullptr && xol_set_format(out_, xol_format_object));
    info_ = xol_link_info{};
    info_.output = out_;
    info_.executable = mode != Out::shared;
    info_.pie = mode == Out::pie;
    info_.shared = mode == Out::shared;
    info_.hash = xol_link_hash_table_create(out_);
    ASSERT_TRUE(info_.hash != nullptr);
    ASSERT_TRUE(i386_table(&info_) != nullptr);
  }
  // The hash table is freed while the output it was made for is still open. Pointers are nulled
  // and lists cleared, so the call from TearDown does nothing after a test that has already
  // finished. paths_ is kept, which lets object numbering run on across several starts.
  void finish() {
    for (auto &r : relocs_) std::free(r.second);
    relocs_.clear();
    if (info_.hash != nullptr) xol_link_hash_table_free(out_, info_.hash);
    info_.hash = nullptr;
    for (xol *in : inputs_) xol_close(in);
    inputs_.clear();
    if (out_ != nullptr) xol_close(out_);
    out_ = nullptr;
  }
  void TearDown() override { finish(); }
  // Null means that the object could not be compiled or opened. An object whose symbols are
  // refused is still returned, with false in added_, so callers check both.
  xol *add(const std::string &source, const std::string &language = "assembler",
           const std::string &flags = "-m32 -fPIC") {
    paths_.push_back(
        compile(source, "i386-scan-" + std::to_string(paths_.size()) + ".o", flags, language));
    if (paths_.back().empty()) return nullptr;
    xol *in = open_object(paths_.back());
    if (in == nullptr) return nullptr;
    inputs_.push_back(in);
    added_ = xol_link_add_symbols(in, &info_);
    return in;
  }
  // Reads a section's relocations once and keeps them, so that repeated passes see the same array.
  // The fixture owns the array until finish frees it.
  const elf_internal_rela *relocs(xol *in, xol_section *s) {
    for (auto &r : relocs_)
      if (r.first == s) return r.second;
    elf_internal_rela *r = _xol_elf_link_read_relocs(in, s, nullptr, nullptr, false);
    EXPECT_TRUE(r != nullptr);
    relocs_.push_back({s, r});
    return r;
  }
  // Visits sections that are both allocated and relocated; having one of the two flags is not
  // enough. It stops at the first failure, leaving later sections unvisited.
  bool each(xol *in, bool sweep) {
    for (xol_section *s = in->sections; s != nullptr; s = s->next) {
      if ((s->flags & (SECF_ALLOC | SECF_RELOCS)) != (SECF_ALLOC | SECF_RELOCS)) continue;
      const elf_internal_rela *r = relocs(in, s);
      bool ok =
          sweep ? elf_i386_gc_sweep_hook(in, &info_, s, r) : elf_i386_scan_relocs(in, &info_, s, r);
      if (!ok) return false;
    }
    return true;
  }
  // The lookup creates nothing, so an unknown name gives null. The cast relies on the table being
  // the i386 one, which start has checked.
  elf_i386_link_hash_entry *entry(const char *name) {
    return reinterpret_cast<elf_i386_link_hash_entry *>(
        xol_link_hash_lookup(info_.hash, name, false, false, true));
  }
  // An empty list sums to 0.
  int64_t dyn_count(elf_dyn_relocs *p) {
    int64_t n = 0;
    for (; p != nullptr; p = p->next) n += p->count;
    return n;
  }

  bool added_ = false;
  std::string out_path_;
  xol *out_ = nullptr;
  xol_link_info info_{};
  std::vector<std::string> paths_;
  std::vector<xol *> inputs_;
  std::vector<std::pair<xol_section *, elf_internal_rela *>> relocs_;
};

// These snippets all name v, so joining two of them gives two accesses to one symbol in a chosen
// order.
const char kGd[] = "  leal v@tlsgd(,%ebx,1), %eax\n  call ___tls_get_addr@PLT\n";
const char kIe[] = "  movl v@indntpoff, %eax\n";           // R_386_TLS_IE
const char kGotIe[] = "  movl v@gotntpoff(%ebx), %eax\n";  // R_386_TLS_GOTIE
const char kIe32[] = "  movl v@gottpoff(%ebx), %eax\n";    // R_386_TLS_IE_32
const char kDesc[] = "  leal v@tlsdesc(%ebx), %eax\n  call *v@tlscall(%eax)\n";

// The GOT kind of one symbol used in two models, in a shared link (no
// transitions) and in an executable (general dynamic becomes initial exec,
// kind 4).
TEST_F(I386Scan, TlsKindsMerge) {
  struct Case {
    Out mode;
    std::string code;
    unsigned kind;
    bool static_tls;
  };
  // Initial exec wins over general dynamic in either order: kGd then kIe ends as I386_TLS_IE_POS,
  // kIe32 then kGd as I386_TLS_IE_NEG. Accesses of both signs give I386_TLS_IE_BOTH, while general
  // dynamic and descriptor are kept side by side.
  const Case cases[] = {
      {Out::shared, std::string(kIe) + kIe32, I386_TLS_IE_BOTH, true},
      {Out::shared, std::string(kIe32) + kGotIe, I386_TLS_IE_BOTH, true},
      {Out::shared, std::string(kGd) + kIe, I386_TLS_IE_POS, true},
      {Out::shared, std::string(kIe32) + kGd, I386_TLS_IE_NEG, true},
      {Out::shared, std::string(kGd) + kDesc, I386_TLS_GD_BOTH, false},
      {Out::shared, std::string(kDesc) + kDesc, I386_TLS_GDESC, false},
      {Out::exec, kGd, I386_TLS_IE, false},
      {Out::exec, std::string(kGd) + kIe32, I386_TLS_IE | I386_TLS_IE_NEG, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    start(c.mode);
    xol *in = add("  .text\nf:\n" + c.code +
                  "  .globl v\n  .type v,@object\n"
                  "  .section .tbss,\"awT\",@nobits\n  .globl v\nv: .zero 4\n"
                  "  .globl ___tls_get_addr\n  .text\n___tls_get_addr: ret\n");
    ASSERT_TRUE(in != nullptr && added_);
    EXPECT_EQ(entry("v")->tls_type, c.kind);
    EXPECT_GT(entry("v")->elf.got.refcount, 0);
    // Bit 0x10 of DT_FLAGS is DF_STATIC_TLS. It is expected for shared links with an initial-exec
    // access, not for executables.
    EXPECT_EQ((info_.dt_flags & 0x10) != 0, c.static_tls);
    EXPECT_TRUE(i386_table(&info_)->elf.sgot != nullptr);
    // The call of a rewritten general-dynamic sequence asks for no PLT.
    if (c.mode == Out::exec) EXPECT_EQ(entry("___tls_get_addr")->elf.plt.refcount, 0);
    finish();
  }
}

TEST_F(I386Scan, NormalAndThreadLocalRefused) {
  start(Out::shared);
  // Capture has to begin before add, since the message is printed while the symbols are added.
  StderrCapture err;
  xol *in = add(std::string("  .text\nf:\n  movl v@GOT(%ebx), %eax\n") + kIe32 +
                "  .section .tbss,\"awT\",@nobits\n  .globl v\nv: .zero 4\n");
  std::string text = err.finish();
  ASSERT_TRUE(in != nullptr);
  EXPECT_FALSE(added_);
  EXPECT_NE(text.find("`v' accessed both as normal and thread local symbol"), std::string::npos)
      << text;
}

// Scanning twice and sweeping three times leaves every count at 0: the
// sweep takes back what the scan counted and never goes below.
TEST_F(I386Scan, SweepUndoesScan) {
  const char kSource[] =
      "extern int ext(int); extern int data; extern __thread int tv;\n"
      "static __thread int ltv; __thread int gtv;\n"
      "int (*fp)(int) = ext; int *dp = &data; static int local = 3; int *lp = &local;\n"
      "int f(int x) { ltv += x; gtv += x; return ext(x) + data + tv + ltv + gtv + (fp == ext)"
      " + *lp; }\n";
  // The last mode links PIC code into an executable, so its library-style TLS accesses go through
  // the transitions.
  struct Mode {
    Out mode;
    const char *flags;
  } modes[] = {{Out::exec, "-m32 -fno-pic"},
               {Out::pie, "-m32 -fPIE"},
               {Out::shared, "-m32 -fPIC"},
               {Out::exec, "-m32 -fPIC"}};
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.flags);
    start(m.mode);
    xol *in = add(kSource, "c", m.flags);
    ASSERT_TRUE(in != nullptr && added_);
    EXPECT_GT(entry("ext")->elf.plt.refcount, 0);
    // Which counter takes the reference to data depends on the mode, so only the sum is checked.
    // Without this, the zeros below could hold because nothing was ever counted.
    EXPECT_GT(entry("data")->elf.got.refcount + entry("data")->elf.plt.refcount +
                  dyn_count(entry("data")->dyn_relocs),
              0);
    // A symbol counted 3 times by add stands at 6 after this scan, then at 3, 0 and still 0 after
    // the sweeps.
    ASSERT_TRUE(each(in, false));  // scanned twice: counts doubled
    ASSERT_TRUE(each(in, true));
    ASSERT_TRUE(each(in, true));
    ASSERT_TRUE(each(in, true));  // once more than scanned: no count below 0
    // The static ltv and local have no entry by name; local GOT counts are checked further down.
    for (const char *n : {"ext", "data", "tv", "gtv", "fp", "dp", "lp"}) {
      SCOPED_TRACE(n);
      elf_i386_link_hash_entry *e = entry(n);
      ASSERT_TRUE(e != nullptr);
      EXPECT_EQ(e->elf.got.refcount, 0);
      EXPECT_EQ(e->elf.plt.refcount, 0);
      EXPECT_EQ(e->dyn_relocs, nullptr);
    }
    // Local-dynamic accesses share one count in the table instead of one per symbol.
    EXPECT_EQ(i386_table(&info_)->tls_ldm_got, 0);
    if (int64_t *local = local_got_refcounts(in)) {
      // sh_info of a symbol table is one past its last local symbol, which bounds the array of
      // local counts.
      uint64_t n = static_cast<elf_file_data *>(in->format_data)->symtab_hdr.sh_info;
      for (uint64_t i = 0; i < n; i++) EXPECT_EQ(local[i], 0) << i;
    }
    finish();
  }
}

// A 16-bit reference to an undefined symbol in a shared link needs
// nothing of the back end: no GOT, PLT or dynamic relocation count.
TEST_F(I386Scan, SixteenBitReferenceCountedNowhere) {
  start(Out::shared);
  // The 8-bit reference is held to the same expectation as the 16-bit one.
  xol *in = add("  .text\nf:\n  .word ext\n  .byte ext\n");
  ASSERT_TRUE(in != nullptr && added_);
  elf_i386_link_hash_entry *e = entry("ext");
  ASSERT_TRUE(e != nullptr);
  EXPECT_EQ(e->elf.got.refcount, 0);
  EXPECT_EQ(e->elf.plt.refcount, 0);
  EXPECT_EQ(e->dyn_relocs, nullptr);
}

// A local STT_GNU_IFUNC symbol gets an entry of the local table, keyed by
// the symbol index of the REL record's r_info >> 8.
TEST_F(I386Scan, LocalIfuncEntries) {
  start(Out::exec);
  xol *in =
      add("  .text\n  .type r,@gnu_indirect_function\nr: ret\n"
          "  .globl _start\n_start:\n  call r@PLT\n  call r@PLT\n");
  ASSERT_TRUE(in != nullptr && added_);
  elf_internal_rela rel{};
  const elf_internal_shdr &symtab = static_cast<elf_file_data *>(in->format_data)->symtab_hdr;
  uint64_t index = 0;
  // Index 0 is the reserved null symbol, so it can also stand for "not found" in the assertion
  // after the loop.
  for (uint64_t i = 1; i < symtab.sh_info; i++) {
    elf_internal_sym *s = xol_sym_from_r_symndx(&i386_table(&info_)->sym_cache, in, i);
    if (s != nullptr && (s->st_info & 0xf) == ELF_STT_GNU_IFUNC) index = i;
  }
  ASSERT_NE(index, 0u);
  // Symbol index 3 would give 0x304: the index above the low byte, the type R_386_PLT32 (4) in it.
  rel.r_info = index << 8 | R_386_PLT32;
  elf_i386_link_hash_entry *e = i386_get_local_sym_hash(i386_table(&info_), in, &rel, false);
  ASSERT_TRUE(e != nullptr);
  // One count for each of the two calls, gathered in a single entry.
  EXPECT_EQ(e->elf.plt.refcount, 2);
  EXPECT_TRUE(e->elf.forced_local);
  // The neighbouring index has no entry, and a lookup with false must return null without making
  // one.
  rel.r_info = (index + 1) << 8 | R_386_PLT32;
  EXPECT_EQ(i386_get_local_sym_hash(i386_table(&info_), in, &rel, false), nullptr);
}

}  // namespace

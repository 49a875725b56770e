// Section relocation of the x86-64 family, one input section at a time:
// an object is linked by ld.lld into a static executable, and the same
// object's sections, placed at the addresses ld.lld gave them, are
// relocated by the back end in-process; the bytes must agree (calls,
// absolute and pc-relative data, every TLS model and its transition to
// local exec, module offsets in a non-allocated section).  Bad input is
// refused with its message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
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

struct Placed {
  uint64_t addr = 0;
  uint64_t size = 0;
};

// Section name -> address and size, from llvm-readelf -S.
std::map<std::string, Placed> sections_of(const std::string &file) {
  std::map<std::string, Placed> out;
  std::istringstream in(run_output("llvm-readelf -S -W " + file));
  for (std::string line; std::getline(in, line);) {
    size_t b = line.find(']');
    if (line.find('[') == std::string::npos || b == std::string::npos) continue;
    std::istringstream f(line.substr(b + 1));
    std::string name, type, addr, off, size;
    if (!(f >> name >> type >> addr >> off >> size)) continue;
    try {
      out[name] = {std::stoull(addr, nullptr, 16), std::stoull(size, nullptr, 16)};
    } catch (...) {}
  }
  return out;
}

class Relocate : public ::testing::Test {
 protected:
  void SetUp() override { xol_init(); }
  void TearDown() override {
    for (void *p : heap_) std::free(p);
    if (info_.hash != nullptr) xol_link_hash_table_free(out_, info_.hash);
    // The output's sections are named by the input's names: the output
    // is written while the input is still open.
    if (out_ != nullptr) xol_close(out_);
    if (in_ != nullptr) xol_close(in_);
  }
  // Links OBJ's sections in-process at the places of LLD's output.
  void place(const std::string &obj, const std::string &lld, const char *target = "elf64-x86-64") {
    obj_ = obj;
    out_path_ = temp_path(std::string("relocate-out-") + target + ".o");
    out_ = xol_openw(out_path_.c_str(), target);
    ASSERT_TRUE(out_ != nullptr && xol_set_format(out_, xol_format_object));
    info_ = xol_link_info{};
    info_.output = out_;
    info_.executable = 1;
    info_.hash = xol_link_hash_table_create(out_);
    ASSERT_TRUE(info_.hash != nullptr);
    in_ = open_object(obj_);
    ASSERT_TRUE(in_ != nullptr);
    // Adding the symbols scans the relocations; the sections the scan
    // made for the linker have no place in ld.lld's static output.
    ASSERT_TRUE(xol_link_add_symbols(in_, &info_));
    std::map<std::string, Placed> where = sections_of(lld);
    auto *t = reinterpret_cast<elf_link_hash_table *>(info_.hash);
    for (xol_section *s = in_->sections; s != nullptr; s = s->next) {
      if ((s->flags & SECF_LINKER_CREATED) != 0) continue;
      auto w = where.find(s->name);
      ASSERT_TRUE(w != where.end()) << s->name;
      xol_section *o = xol_make_section_with_flags(out_, s->name, s->flags);
      ASSERT_TRUE(o != nullptr);
      o->vma = w->second.addr;
      o->size = w->second.size;
      s->output_section = o;
      s->output_offset = 0;
      if (std::strcmp(s->name, ".tdata") == 0) {
        t->tls_sec = o;
        t->tls_size = w->second.size;
      }
    }
    elf_file_data *td = static_cast<elf_file_data *>(in_->format_data);
    uint64_t nlocal = td->symtab_hdr.sh_info;
    auto *syms = xol_elf_get_elf_syms(in_, &td->symtab_hdr, nlocal, 0, nullptr, nullptr, nullptr);
    ASSERT_TRUE(syms != nullptr);
    heap_.push_back(syms);
    locals_ = syms;
    local_secs_.assign(nlocal, nullptr);
    for (uint64_t i = 0; i < nlocal; i++)
      local_secs_[i] = xol_section_from_elf_index(in_, syms[i].st_shndx);
  }
  elf_internal_rela *relocs(xol_section *s) {
    auto f = relocs_.find(s);
    if (f != relocs_.end()) return f->second;
    elf_internal_rela *r = _xol_elf_link_read_relocs(in_, s, nullptr, nullptr, false);
    EXPECT_TRUE(r != nullptr || s->reloc_count == 0);
    heap_.push_back(r);
    relocs_[s] = r;
    return r;
  }
  // The relocated bytes of SEC, or "" when the back end refused them.
  std::string relocated(const char *name, int *status = nullptr) {
    xol_section *s = xol_get_section_by_name(in_, name);
    EXPECT_TRUE(s != nullptr) << name;
    if (s == nullptr) return "";
    std::vector<unsigned char> bytes(s->size);
    EXPECT_TRUE(xol_get_section_contents(in_, s, bytes.data(), 0, s->size));
    int r = elf_x86_64_relocate_section(out_, &info_, in_, s, bytes.data(), relocs(s), locals_,
                                        local_secs_.data());
    if (status != nullptr) *status = r;
    if (r == 0) return "";
    return std::string(bytes.begin(), bytes.end());
  }

  std::string obj_, out_path_;
  xol *out_ = nullptr, *in_ = nullptr;
  xol_link_info info_{};
  std::vector<void *> heap_;
  std::map<xol_section *, elf_internal_rela *> relocs_;
  elf_internal_sym *locals_ = nullptr;
  std::vector<xol_section *> local_secs_;
};

const char kProgram[] = R"(
  .text
  .globl _start, gfun, __tls_get_addr
_start:
  call gfun
  call lfun@PLT
  movabsq $gdata, %rax
  movl $ldata, %eax
  movq $ldata+8, %rax
  leaq gdata(%rip), %rax
  movl %fs:ltx@tpoff, %eax
  movq gtx@gottpoff(%rip), %rax
  addq gtx@gottpoff(%rip), %r13
  .byte 0x66
  leaq gtx@tlsgd(%rip), %rdi
  .word 0x6666
  rex64 call __tls_get_addr@PLT
  leaq ltx@tlsld(%rip), %rdi
  call __tls_get_addr@PLT
  leaq ltx@dtpoff(%rax), %rcx
  movl $60, %eax
  syscall
gfun: ret
lfun: ret
__tls_get_addr: ret
  .data
  .globl gdata
gdata: .quad _start, lfun + 3
ldata: .long gdata - ., 0
  .section .tdata,"awT",@progbits
  .globl gtx
gtx: .quad 7
ltx: .quad 9
  .section .mydebug,"",@progbits
  .quad ltx@dtpoff, gtx@dtpoff
)";

TEST_F(Relocate, StaticSectionsAgreeWithLld) {
  std::string obj = compile(kProgram, "relocate.o", "", "assembler");
  ASSERT_FALSE(obj.empty());
  std::string exe = temp_path("relocate.exe");
  ASSERT_EQ(run("ld.lld -static " + obj + " -o " + exe), 0);
  place(obj, exe);
  for (const char *name : {".text", ".data", ".tdata", ".mydebug"}) {
    SCOPED_TRACE(name);
    std::string dump = temp_path(std::string("want") + name);
    ASSERT_EQ(run("llvm-objcopy --dump-section " + std::string(name) + "=" + dump + " " + exe +
                  " " + temp_path("scratch.exe")),
              0);
    std::string want = read_file(dump);
    std::string got = relocated(name);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_EQ(static_cast<unsigned char>(got[i]), static_cast<unsigned char>(want[i]))
          << "at 0x" << std::hex << i;
  }
}

// x32: the same kinds of relocation in 32-bit files, R_X86_64_64 of
// addend 0 as a 32-bit address with a zeroed upper half, and the
// initial-exec loads.  (ld.lld writes the 64-bit general and local
// dynamic sequences in x32 outputs too and refuses initial-exec loads
// without a REX.W prefix; the x32 forms of those are compared byte for
// byte in tls_test.cc.)
const char kX32Program[] = R"(
  .text
  .globl _start, gfun
_start:
  call gfun
  call lfun@PLT
  movl $ldata, %eax
  leal gdata(%rip), %eax
  movl %fs:ltx@tpoff, %eax
  movq gtx@gottpoff(%rip), %rax
  movq gtx@gottpoff(%rip), %r9
  addq gtx@gottpoff(%rip), %r13
  movl $60, %eax
  syscall
gfun: ret
lfun: ret
  .data
  .globl gdata
gdata: .quad _start, lfun + 3
ldata: .long gdata - ., 0
  .section .tdata,"awT",@progbits
  .globl gtx
gtx: .quad 7
ltx: .quad 9
  .section .mydebug,"",@progbits
  .long ltx@dtpoff, gtx@dtpoff
)";

TEST_F(Relocate, X32SectionsAgreeWithLld) {
  std::string obj =
      compile(kX32Program, "relocate-x32.o", "--target=x86_64-linux-gnux32", "assembler");
  ASSERT_FALSE(obj.empty());
  std::string exe = temp_path("relocate-x32.exe");
  ASSERT_EQ(run("ld.lld -m elf32_x86_64 -static " + obj + " -o " + exe), 0);
  place(obj, exe, "elf32-x86-64");
  for (const char *name : {".text", ".data", ".tdata", ".mydebug"}) {
    SCOPED_TRACE(name);
    std::string dump = temp_path(std::string("want-x32") + name);
    ASSERT_EQ(run("llvm-objcopy --dump-section " + std::string(name) + "=" + dump + " " + exe +
                  " " + temp_path("scratch-x32.exe")),
              0);
    std::string want = read_file(dump);
    std::string got = relocated(name);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_EQ(static_cast<unsigned char>(got[i]), static_cast<unsigned char>(want[i]))
          << "at 0x" << std::hex << i;
  }
}

TEST_F(Relocate, RefusedInput) {
  std::string obj = compile(kProgram, "relocate-bad.o", "", "assembler");
  ASSERT_FALSE(obj.empty());
  std::string exe = temp_path("relocate-bad.exe");
  ASSERT_EQ(run("ld.lld -static " + obj + " -o " + exe), 0);
  place(obj, exe);
  xol_section *text = xol_get_section_by_name(in_, ".text");
  elf_internal_rela *r = relocs(text);
  std::vector<elf_internal_rela> saved(r, r + text->reloc_count);
  {
    // A type above the table's.
    r[0].r_info = elf64_r_info(elf64_r_sym(r[0].r_info), 39);
    StderrCapture err;
    int status = -1;
    EXPECT_EQ(relocated(".text", &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_NE(err.finish().find("unrecognized relocation (0x27) in section `.text'"),
              std::string::npos);
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    std::copy(saved.begin(), saved.end(), r);
  }
  {
    // A general-dynamic sequence whose lea lost its prefix: the rewrite
    // checks the bytes before writing and refuses.
    SCOPED_TRACE("GD sequence changed");
    std::vector<unsigned char> bytes(text->size);
    ASSERT_TRUE(xol_get_section_contents(in_, text, bytes.data(), 0, text->size));
    uint64_t gd = 0;
    for (uint64_t i = 0; i < text->reloc_count; i++)
      if ((r[i].r_info & 0xff) == R_X86_64_TLSGD) gd = r[i].r_offset;
    ASSERT_NE(gd, 0u);
    bytes[gd - 4] = 0x48;
    StderrCapture err;
    EXPECT_EQ(elf_x86_64_relocate_section(out_, &info_, in_, text, bytes.data(), r, locals_,
                                          local_secs_.data()),
              0);
    EXPECT_NE(err.finish().find("TLS transition from R_X86_64_TLSGD to R_X86_64_TPOFF32 against "
                                "`gtx'"),
              std::string::npos);
  }
}

}  // namespace

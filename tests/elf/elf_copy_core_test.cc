// A core file copied by xol-copy: made in the kernel's shape by the
// library's own writers (a PT_NOTE of thread and process notes first, then
// PT_LOADs aligned to pages with no load addresses: one with contents, one
// whose memory runs past its file bytes, one with no file bytes at all).
// The copy keeps the program headers and the notes as llvm-readelf shows
// them, and reads back alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/xol.h>

#include "common/testutil.h"

namespace {

using namespace xol_test;

std::string q(const std::string &s) { return "'" + s + "'"; }

struct Buf {
  char *p = nullptr;
  int size = 0;
  ~Buf() { std::free(p); }
  bool take(char *r) {
    if (r == nullptr) return false;
    p = r;
    return true;
  }
};

std::string contents(xol *f, const char *name) {
  xol_section *s = xol_get_section_by_name(f, name);
  if (s == nullptr) return "(none)";
  std::string b(s->size, '\0');
  if (s->size != 0 && !xol_get_section_contents(f, s, &b[0], 0, b.size())) return "(unread)";
  return b;
}

// The program-header lines of llvm-readelf -lW (type to alignment).
std::vector<std::string> phdr_lines(const std::string &path) {
  std::vector<std::string> out;
  std::istringstream in(run_output("llvm-readelf -lW " + q(path)));
  bool on = false;
  for (std::string l; std::getline(in, l);) {
    if (l.find("Type ") != std::string::npos && l.find("Offset") != std::string::npos) {
      on = true;
      continue;
    }
    if (on && l.empty()) break;
    if (on) out.push_back(l);
  }
  return out;
}

constexpr uint32_t kAlignValid = 4;  // elf_segment_map: p_align given

TEST(ElfCopyCore, KernelShapedCoreKeepsHeadersAndNotes) {
  xol_init();
  std::string path = temp_path("kernel-like.core");
  xol *out = xol_openw(path.c_str(), "elf64-x86-64");
  ASSERT_TRUE(out != nullptr && xol_set_format(out, xol_format_core));
  ASSERT_TRUE(xol_set_arch_mach(out, xol_arch_i386, XOL_MACH_X86_64));
  Buf b;
  std::string regs[2] = {std::string(216, 'a'), std::string(216, 'b')};
  std::string fp(512, 'f');
  const long lwps[2] = {7100, 7101};
  for (int t = 0; t < 2; ++t) {
    ASSERT_TRUE(b.take(
        elfcore_write_prstatus(out, b.p, &b.size, lwps[t], t == 0 ? 11 : 0, regs[t].data())));
    if (t == 0) {
      elf_linux_prpsinfo info{};
      info.pr_pid = 7100;
      std::strcpy(info.pr_fname, "prog");
      std::strcpy(info.pr_psargs, "prog --crash ");
      ASSERT_TRUE(b.take(elfcore_write_linux_prpsinfo64(out, b.p, &b.size, &info)));
    }
    ASSERT_TRUE(b.take(elfcore_write_prfpreg(out, b.p, &b.size, fp.data(), 512)));
  }
  xol_section *note =
      xol_make_section_anyway_with_flags(out, "note0", SECF_HAS_CONTENTS | SECF_READONLY);
  ASSERT_TRUE(note != nullptr && xol_set_section_size(out, note, static_cast<uint64_t>(b.size)));
  ASSERT_TRUE(xol_record_phdr(out, ELF_PT_NOTE, true, 0, true, 0, false, false, 1, &note));

  // load1: a page of code; load2a/load2b: a data page and two pages of
  // memory past it; load3: three pages with no file bytes.
  struct Load {
    const char *name;
    uint64_t vma, size;
    uint32_t flags, pflags;
  } loads[] = {
      {"load1", 0x400000, 0x1000,
       SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS | SECF_READONLY | SECF_CODE, 5},
      {"load2a", 0x600000, 0x1000, SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS, 6},
      {"load2b", 0x601000, 0x2000, SECF_ALLOC, 6},
      {"load3", 0x7f0000000000, 0x3000, SECF_ALLOC | SECF_READONLY, 4},
  };
  std::vector<xol_section *> secs;
  for (const Load &l : loads) {
    xol_section *s = xol_make_section_anyway_with_flags(out, l.name, l.flags);
    ASSERT_TRUE(s != nullptr && xol_set_section_size(out, s, l.size));
    s->vma = l.vma;
    // No load addresses: each segment's at 0, its sections after it.
    s->lma = std::strcmp(l.name, "load2b") == 0 ? 0x1000 : 0;
    s->alignment_power = 12;
    secs.push_back(s);
  }
  auto record = [&](uint64_t pflags, std::vector<xol_section *> in) {
    ASSERT_TRUE(xol_record_phdr(out, ELF_PT_LOAD, true, pflags, true, 0, false, false,
                                static_cast<unsigned>(in.size()), in.data()));
    elf_segment_map *m = static_cast<elf_file_data *>(out->format_data)->output->segment_map;
    while (m->next != nullptr) m = m->next;
    m->p_align = 0x1000;
    m->bits |= kAlignValid;
  };
  record(5, {secs[0]});
  record(6, {secs[1], secs[2]});
  record(4, {secs[3]});
  ASSERT_TRUE(xol_set_section_contents(out, note, b.p, 0, static_cast<uint64_t>(b.size)));
  std::string code(0x1000, '\xcc'), data(0x1000, '\x5a');
  ASSERT_TRUE(xol_set_section_contents(out, secs[0], code.data(), 0, code.size()));
  ASSERT_TRUE(xol_set_section_contents(out, secs[1], data.data(), 0, data.size()));
  ASSERT_TRUE(xol_close(out)) << xol_errmsg(xol_get_error());

  std::vector<std::string> before = phdr_lines(path);
  ASSERT_EQ(before.size(), 4u);
  EXPECT_NE(before[2].find("0x001000 0x003000 RW  0x1000"), std::string::npos) << before[2];
  EXPECT_NE(before[3].find("0x000000 0x003000 R   0x1000"), std::string::npos) << before[3];

  std::string copy = path + ".copy";
  ASSERT_EQ(
      run(q(build_program("xol-copy")) + " " + q(path) + " " + q(copy) + " 2>" + q(copy + ".err")),
      0)
      << read_file(copy + ".err");
  // The same headers, offsets included.  (A core's PT_NOTE is written
  // with alignment 1, the original's too: a kernel's 4 would differ.)
  EXPECT_EQ(phdr_lines(copy), before);
  EXPECT_EQ(run_output("llvm-readelf -n " + q(copy)).substr(1),
            run_output("llvm-readelf -n " + q(path)).substr(1));

  xol *a = xol_openr(path.c_str(), nullptr);
  xol *c = xol_openr(copy.c_str(), nullptr);
  ASSERT_TRUE(a != nullptr && xol_check_format(a, xol_format_core));
  ASSERT_TRUE(c != nullptr && xol_check_format(c, xol_format_core)) << xol_errmsg(xol_get_error());
  EXPECT_EQ(xol_core_file_pid(c), 7100);
  EXPECT_EQ(xol_core_file_failing_signal(c), 11);
  EXPECT_STREQ(xol_core_file_failing_command(c), "prog --crash");
  for (const char *name : {".reg/7100", ".reg/7101", ".reg2/7101", "load1", "load2a"})
    EXPECT_EQ(contents(c, name), contents(a, name)) << name;
  EXPECT_EQ(contents(c, "load1"), code);
  xol_close(c);
  xol_close(a);
}

// A core the kernel writes for a crashing program (where the host writes
// cores to a plain file in the working directory): the copy keeps every
// program header but the PT_NOTE's alignment (a core's notes are written
// with alignment 1, the kernel gives 4), and every note.
TEST(ElfCopyCore, KernelCoreKeepsHeadersAndNotes) {
  std::string pattern = read_file("/proc/sys/kernel/core_pattern");
  while (!pattern.empty() && (pattern.back() == '\n' || pattern.back() == ' ')) pattern.pop_back();
  if (pattern.empty() || pattern.find_first_of("|/%") != std::string::npos)
    GTEST_SKIP() << "cores do not go to a plain file here";
  std::string dir = temp_path("kernel-core");
  ASSERT_EQ(run("rm -rf " + q(dir) + " && mkdir -p " + q(dir)), 0);
  write_file(dir + "/crash.c", "int main(void) { *(volatile int *)0 = 1; return 0; }\n");
  ASSERT_EQ(run("cd " + q(dir) + " && clang -fintegrated-as -fuse-ld=lld -O1 crash.c -o crash"), 0);
  run("( (ulimit -c unlimited; cd " + q(dir) + " && exec ./crash) ) 2>/dev/null");
  std::string core = run_output("ls " + q(dir) + " | grep '^" + pattern + "' | head -1");
  if (core.empty()) GTEST_SKIP() << "the kernel wrote no core";
  core = dir + "/" + core.substr(0, core.size() - 1);
  std::string copy = core + ".copy";
  ASSERT_EQ(
      run(q(build_program("xol-copy")) + " " + q(core) + " " + q(copy) + " 2>" + q(copy + ".err")),
      0)
      << read_file(copy + ".err");
  std::vector<std::string> want = phdr_lines(core), got = phdr_lines(copy);
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    if (want[i].find("NOTE") != std::string::npos) {
      EXPECT_EQ(got[i].substr(0, got[i].rfind(' ')), want[i].substr(0, want[i].rfind(' ')));
      EXPECT_EQ(got[i].substr(got[i].rfind(' ')), " 0x1");
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }
  std::string notes = run_output("llvm-readelf -n " + q(core));
  EXPECT_EQ(run_output("llvm-readelf -n " + q(copy)).substr(notes.find('\n')),
            notes.substr(notes.find('\n')));
}

}  // namespace

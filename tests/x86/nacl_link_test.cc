// Native Client links by xol-link (no Native Client runtime or reference
// linker is installed): programs with their own _start and shared
// libraries of the x86-64, x32 and i386 variants go through a checker of
// the layout's invariants, and the programs the kernel here can load run
// beside the same program linked by ld.lld for the plain target.
//
// The invariants: load segments in ascending address order, each with
// p_offset congruent to p_vaddr modulo p_align; the first load segment is
// code and holds no headers; the file and program headers lie in the first
// read-only data segment; every allocated section lies in exactly one load
// segment; a PLT is made of 64-byte entries from the Native Client
// templates, and its frame record is the Native Client one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

using namespace xol_test;
using nlohmann::json;

const char kX86_64Program[] = R"(
static long sys_write(int fd, const void *b, unsigned long n) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(SYS_BASE + 1), "D"(fd), "S"(b), "d"(n)
                   : "rcx", "r11", "memory");
  return r;
}
static void sys_exit(int c) {
  __asm__ volatile("syscall" ::"a"(SYS_BASE + 60), "D"(c));
  __builtin_unreachable();
}
int counter = 3;
int *counter_ptr = &counter;
static const char *const words[] = {"zero\n", "one\n", "two\n", "three\n"};
__attribute__((noinline)) unsigned long length(const char *s) {
  unsigned long n = 0;
  while (s[n]) n++;
  return n;
}
void _start(void) {
  for (int i = 0; i < 4; i++) sys_write(1, words[i], length(words[i]));
  *counter_ptr += 1;
  sys_exit(40 + counter);
}
)";

const char kI386Program[] = R"(
static long sys(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
  return r;
}
int counter = 3;
int *counter_ptr = &counter;
static const char *const words[] = {"zero\n", "one\n", "two\n", "three\n"};
__attribute__((noinline)) unsigned long length(const char *s) {
  unsigned long n = 0;
  while (s[n]) n++;
  return n;
}
void _start(void) {
  for (int i = 0; i < 4; i++) sys(4, 1, (long)words[i], (long)length(words[i]));
  *counter_ptr += 1;
  sys(1, 40 + counter, 0, 0);
  for (;;) {}
}
)";

const char kLibrary[] = R"(
extern int ext1(int);
extern int ext2(int);
int f(int x) { return ext1(x) + ext2(x + 1); }
)";
const char kExtLibrary[] = "int ext1(int x) { return x; }\nint ext2(int x) { return -x; }\n";

// The Native Client x86-64 PLT templates; "..", a byte the link patches.
const char kPlt0[] =
    "ff35........4c8b1d........4183e3e04d01fb41ffe32e0f1f840000000000"
    "6666666666662e0f1f8400000000006666666666662e0f1f84000000000066 90";
const char kPltEntry[] =
    "4c8b1d........4183e3e04d01fb41ffe36666666666662e0f1f840000000000"
    "68........e9........6666666666662e0f1f8400000000000f1f8000000000";

std::vector<int> pattern(const char *hex) {
  std::vector<int> out;
  for (const char *p = hex; p[0] != 0 && p[1] != 0;) {
    if (*p == ' ') {
      p++;
      continue;
    }
    out.push_back(p[0] == '.' ? -1 : static_cast<int>(std::stoul(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

uint64_t num(const json &v) { return v.get<uint64_t>(); }

// Checks the invariants of the Native Client output FILE.
void check_layout(const std::string &file) {
  std::string text = run_output("llvm-readobj --elf-output-style=JSON -h -l -S '" + file + "'");
  json all = json::parse(text, nullptr, false);
  ASSERT_FALSE(all.is_discarded()) << text;
  const json &d = all[0].begin().value();
  const json &eh = d["ElfHeader"];
  uint64_t phoff = num(eh["ProgramHeaderOffset"]);
  uint64_t headers_end = phoff + num(eh["ProgramHeaderEntrySize"]) * num(eh["ProgramHeaderCount"]);

  struct Load {
    uint64_t offset, vaddr, filesz, memsz, flags;
  };
  std::vector<Load> loads;
  for (const json &p : d["ProgramHeaders"]) {
    const json &h = p["ProgramHeader"];
    if (num(h["Type"]["RawValue"]) != 1) continue;
    Load l{num(h["Offset"]), num(h["VirtualAddress"]), num(h["FileSize"]), num(h["MemSize"]),
           num(h["Flags"]["RawFlags"])};
    uint64_t align = num(h["Alignment"]);
    ASSERT_NE(align, 0u);
    EXPECT_EQ(l.offset % align, l.vaddr % align) << "segment at " << l.vaddr;
    if (!loads.empty()) EXPECT_LT(loads.back().vaddr, l.vaddr) << "load segments out of order";
    loads.push_back(l);
  }
  ASSERT_GE(loads.size(), 2u) << text;
  // Code first, without the headers; the headers in the first read-only
  // data segment.
  EXPECT_EQ(loads[0].flags, 5u);
  EXPECT_GT(loads[0].offset, headers_end);
  const Load *rodata = nullptr;
  for (const Load &l : loads)
    if (l.flags == 4 && rodata == nullptr) rodata = &l;
  ASSERT_NE(rodata, nullptr) << text;
  EXPECT_EQ(rodata->offset, 0u);
  EXPECT_GE(rodata->offset + rodata->filesz, headers_end);

  uint64_t plt_addr = 0, plt_size = 0, plt_offset = 0;
  for (const json &s : d["Sections"]) {
    const json &sec = s["Section"];
    std::string name = sec["Name"]["Value"];
    uint64_t flags = num(sec["Flags"]["RawFlags"]);
    if ((flags & 2) == 0) continue;
    bool tbss = (flags & 0x400) != 0 && num(sec["Type"]["RawValue"]) == 8;
    if (tbss) continue;
    uint64_t a = num(sec["Address"]), n = num(sec["Size"]);
    int in = 0;
    for (const Load &l : loads)
      if (a >= l.vaddr && a + n <= l.vaddr + l.memsz) in++;
    EXPECT_EQ(in, 1) << name << " lies in " << in << " load segments";
    if (name == ".plt") plt_addr = a, plt_size = n, plt_offset = num(sec["Offset"]);
  }

  if (plt_size == 0) return;
  // 64-byte entries from the templates, each pushing its own index and
  // jumping back to the first entry.
  ASSERT_EQ(plt_size % 64, 0u);
  std::string image = read_file(file);
  ASSERT_GE(image.size(), plt_offset + plt_size);
  auto byte = [&](uint64_t at) { return static_cast<unsigned char>(image[plt_offset + at]); };
  auto word = [&](uint64_t at) {
    return static_cast<int32_t>(byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 |
                                static_cast<uint32_t>(byte(at + 3)) << 24);
  };
  std::vector<int> first = pattern(kPlt0), entry = pattern(kPltEntry);
  ASSERT_EQ(first.size(), 64u);
  ASSERT_EQ(entry.size(), 64u);
  for (uint64_t e = 0; e < plt_size / 64; e++) {
    const std::vector<int> &want = e == 0 ? first : entry;
    for (uint64_t i = 0; i < 64; i++)
      if (want[i] >= 0) EXPECT_EQ(byte(e * 64 + i), want[i]) << "entry " << e << " byte " << i;
    if (e == 0) continue;
    EXPECT_EQ(word(e * 64 + 33), static_cast<int32_t>(e - 1));
    EXPECT_EQ(word(e * 64 + 38), -static_cast<int32_t>(e * 64 + 42));
  }
  // The PLT's frame record: the Native Client advance and bundle mask.
  std::string frames = run_output("llvm-dwarfdump --eh-frame '" + file + "'");
  char pc[64];
  std::snprintf(pc, sizeof pc, "pc=%08llx...%08llx", static_cast<unsigned long long>(plt_addr),
                static_cast<unsigned long long>(plt_addr + plt_size));
  size_t at = frames.find(pc);
  ASSERT_NE(at, std::string::npos) << pc << "\n" << frames;
  std::string fde = frames.substr(at, frames.find("\n\n", at) - at);
  EXPECT_NE(fde.find("DW_CFA_advance_loc: 58"), std::string::npos) << fde;
  EXPECT_NE(fde.find("DW_OP_const1u 0x3f, DW_OP_and, DW_OP_const1u 0x25, DW_OP_ge"),
            std::string::npos)
      << fde;
}

struct Variant {
  const char *name;
  const char *cflags;  // the target and the system-call base
  const char *nacl;    // xol-link's emulation
  const char *plain;   // ld.lld's emulation of the same machine
  const char *program;
};

const Variant kVariants[] = {
    {"x86-64", "--target=x86_64-linux-gnu -DSYS_BASE=0", "elf_x86_64_nacl", "elf_x86_64",
     kX86_64Program},
    {"x32", "--target=x86_64-linux-gnux32 -DSYS_BASE=0x40000000", "elf32_x86_64_nacl",
     "elf32_x86_64", kX86_64Program},
    {"i386", "--target=i386-linux-gnu", "elf_i386_nacl", "elf_i386", kI386Program},
};

std::string run_program(const std::string &exe, int *status) {
  return run_output("'" + exe + "' 2>&1; echo \"status=$?\"", status);
}

// Programs with their own _start: the layout, and a run beside ld.lld's
// plain link where the kernel loads the machine's programs.
TEST(NaclLink, OwnStartPrograms) {
  for (const Variant &v : kVariants) {
    for (const char *pic : {"-fno-pic", "-fPIE"}) {
      // Position-independent i386 code addresses its data through the GOT,
      // which a static i386 link does not make yet.
      if (std::string(v.name) == "i386" && std::string(pic) == "-fPIE") continue;
      SCOPED_TRACE(std::string(v.name) + " " + pic);
      std::string obj =
          compile(v.program, std::string("nacl-") + v.name + ".o",
                  std::string(v.cflags) + " " + pic + " -O1 -ffreestanding -fno-stack-protector");
      ASSERT_FALSE(obj.empty());
      std::string xol = temp_path(std::string("nacl-") + v.name + ".xol");
      std::string lld = temp_path(std::string("nacl-") + v.name + ".lld");
      int status = 0;
      std::string err = run_output(build_program("xol-link") + " -m " + v.nacl +
                                       " -static -e _start '" + obj + "' -o '" + xol + "' 2>&1",
                                   &status);
      ASSERT_EQ(status, 0) << err;
      check_layout(xol);
      ASSERT_EQ(run("ld.lld -m " + std::string(v.plain) + " -static -e _start '" + obj + "' -o '" +
                    lld + "'"),
                0);
      std::string want = run_program(lld, &status);
      if (want.find("status=44") == std::string::npos) {
        // This kernel does not run the machine's programs (x32 is often
        // left out).
        EXPECT_NE(want.find("xec format"), std::string::npos) << want;
        continue;
      }
      EXPECT_EQ(run_program(xol, &status), want);
    }
  }
}

// Shared libraries calling another library's functions through the PLT:
// the Native Client PLT and its frame record.
TEST(NaclLink, SharedLibrariesWithAPlt) {
  for (const Variant &v : kVariants) {
    if (std::string(v.name) == "i386") continue;  // the i386 PLT is made elsewhere
    SCOPED_TRACE(v.name);
    std::string obj = compile(kLibrary, std::string("nacl-lib-") + v.name + ".o",
                              std::string(v.cflags) + " -fPIC -O1");
    std::string ext_obj = compile(kExtLibrary, std::string("nacl-ext-") + v.name + ".o",
                                  std::string(v.cflags) + " -fPIC");
    ASSERT_FALSE(obj.empty());
    ASSERT_FALSE(ext_obj.empty());
    std::string ext = temp_path(std::string("libnacl-ext-") + v.name + ".so");
    ASSERT_EQ(
        run("ld.lld -m " + std::string(v.plain) + " -shared '" + ext_obj + "' -o '" + ext + "'"),
        0);
    std::string lib = temp_path(std::string("libnacl-") + v.name + ".so");
    int status = 0;
    std::string err =
        run_output(build_program("xol-link") + " -m " + v.nacl + " -shared --eh-frame-hdr '" + obj +
                       "' '" + ext + "' -o '" + lib + "' 2>&1",
                   &status);
    ASSERT_EQ(status, 0) << err;
    check_layout(lib);
    std::string sections = run_output("llvm-readelf -S '" + lib + "'");
    EXPECT_NE(sections.find(".plt"), std::string::npos) << sections;
  }
}

}  // namespace

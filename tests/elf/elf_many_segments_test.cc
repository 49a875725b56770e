// Program headers in bulk and out of order: 60,000 PT_LOADs written by the
// library, read back and copied (also with every PT_LOAD overlapping the
// next, which the copy merges), and an input whose program headers cannot
// precede its first section, which the copy refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/xol.h>

#include "common/testutil.h"
#include "elflink/elf_patch.h"

namespace {

using namespace xol_test;

std::string q(const std::string &s) { return "'" + s + "'"; }

constexpr unsigned kLoads = 60000;
constexpr uint32_t kData = SECF_ALLOC | SECF_LOAD | SECF_DATA | SECF_HAS_CONTENTS;

// The PT_LOAD headers as llvm-readobj prints them: "offset vaddr paddr
// filesz memsz" per header.  (llvm-readelf -l would add its section to
// segment mapping, which takes it minutes for this many.)
std::vector<std::string> readobj_loads(const std::string &path) {
  std::vector<std::string> out;
  std::string text = run_output("llvm-readobj -l " + q(path));
  const char *const keys[] = {
      "Offset: ", "VirtualAddress: ", "PhysicalAddress: ", "FileSize: ", "MemSize: "};
  for (size_t p = 0; (p = text.find("Type: PT_LOAD", p)) != std::string::npos; p++) {
    std::string line;
    size_t at = p;
    for (const char *k : keys) {
      at = text.find(k, at) + std::strlen(k);
      line += (line.empty() ? "" : " ") + text.substr(at, text.find('\n', at) - at);
    }
    out.push_back(line);
  }
  return out;
}

int run_copy(const std::string &in, const std::string &out, const std::string &args = "") {
  return run(q(build_program("xol-copy")) + " " + args + " " + q(in) + " " + q(out) + " 2>" +
             q(out + ".err"));
}

// Writes the executable: kLoads + 1 sections of 16 bytes, back to back
// from 0x1000 in memory and in the file, each in a PT_LOAD of its own; the
// last one is there to be removed.
std::string write_many(const std::string &name) {
  std::string path = temp_path(name);
  xol *f = xol_openw(path.c_str(), "elf64-little");
  EXPECT_TRUE(f != nullptr && xol_set_format(f, xol_format_object));
  if (f == nullptr) return "";
  EXPECT_TRUE(xol_set_file_flags(f, FILEF_EXECUTABLE));
  static std::vector<std::string> names;
  names.resize(kLoads + 1);
  std::vector<xol_section *> secs;
  for (unsigned i = 0; i <= kLoads; i++) {
    names[i] = i == kLoads ? "extra" : "s" + std::to_string(i);
    xol_section *s = xol_make_section_anyway_with_flags(f, names[i].c_str(), kData);
    EXPECT_TRUE(s != nullptr && xol_set_section_size(f, s, 16));
    s->vma = s->lma = 0x1000 + uint64_t{i} * 16;
    secs.push_back(s);
  }
  // The segment map, one record per section, built as xol_record_phdr
  // would (which walks the list for each record).
  EXPECT_TRUE(
      xol_record_phdr(f, ELF_PT_LOAD, true, 6, true, secs[0]->lma, false, false, 1, &secs[0]));
  elf_segment_map *last = static_cast<elf_file_data *>(f->format_data)->output->segment_map;
  for (unsigned i = 1; i <= kLoads; i++) {
    auto *m = static_cast<elf_segment_map *>(xol_zalloc(f, sizeof(elf_segment_map)));
    EXPECT_TRUE(m != nullptr);
    if (m == nullptr) return "";
    *m = *last;
    m->next = nullptr;
    m->p_paddr = secs[i]->lma;
    m->sections[0] = secs[i];
    last->next = m;
    last = m;
  }
  unsigned char bytes[16];
  for (unsigned i = 0; i <= kLoads; i++) {
    std::memset(bytes, static_cast<int>(i & 0xff), sizeof bytes);
    EXPECT_TRUE(xol_set_section_contents(f, secs[i], bytes, 0, sizeof bytes));
  }
  EXPECT_TRUE(xol_close(f)) << xol_errmsg(xol_get_error());
  return path;
}

TEST(ElfManySegments, SixtyThousandLoadsWriteReadAndCopy) {
  xol_init();
  std::string path = write_many("many-loads.exe");
  ASSERT_FALSE(path.empty());
  std::vector<std::string> loads = readobj_loads(path);
  ASSERT_EQ(loads.size(), kLoads + 1);

  // Read back: the library's program headers are llvm-readobj's.
  xol *in = open_object(path);
  ASSERT_TRUE(in != nullptr);
  auto *td = static_cast<elf_file_data *>(in->format_data);
  ASSERT_EQ(td->elf_header.e_phnum, kLoads + 1);
  for (unsigned i = 0; i <= kLoads; i++) {
    const elf_internal_phdr &p = td->program_headers[i];
    char line[200];
    std::snprintf(
        line, sizeof line, "0x%llX 0x%llX 0x%llX %llu %llu",
        static_cast<unsigned long long>(p.p_offset), static_cast<unsigned long long>(p.p_vaddr),
        static_cast<unsigned long long>(p.p_paddr), static_cast<unsigned long long>(p.p_filesz),
        static_cast<unsigned long long>(p.p_memsz));
    ASSERT_EQ(loads[i], line) << i;
    ASSERT_EQ(p.p_vaddr, 0x1000 + uint64_t{i} * 16) << i;
  }
  xol_close(in);

  // A plain copy keeps them.  Removing a section rebuilds them: the others
  // keep theirs, and the removed one's stays, empty (with the warning).
  std::string same = path + ".copy";
  ASSERT_EQ(run_copy(path, same), 0) << read_file(same + ".err");
  EXPECT_EQ(readobj_loads(same), loads);
  std::string rebuilt = path + ".rebuilt";
  ASSERT_EQ(run_copy(path, rebuilt, "-R extra"), 0) << read_file(rebuilt + ".err");
  std::vector<std::string> after = readobj_loads(rebuilt);
  ASSERT_EQ(after.size(), kLoads + 1);
  for (unsigned i = 0; i < kLoads; i++) {
    // Same addresses and sizes; the offsets follow the smaller header.
    ASSERT_EQ(after[i].substr(after[i].find(' ')), loads[i].substr(loads[i].find(' '))) << i;
  }
  EXPECT_NE(read_file(rebuilt + ".err").find("Empty loadable segment"), std::string::npos);
}

TEST(ElfManySegments, OverlappingLoadsMergeInOne) {
  xol_init();
  std::string path = write_many("overlapping-loads.exe");
  ASSERT_FALSE(path.empty());
  // Every PT_LOAD grows by 16 bytes over the next one, in the file and in
  // memory alike.
  std::string b = read_file(path);
  uint64_t phoff;
  std::memcpy(&phoff, &b[0x20], 8);
  for (unsigned i = 0; i < kLoads; i++) {
    uint64_t size = 32;
    std::memcpy(&b[phoff + 56 * i + 32], &size, 8);
    std::memcpy(&b[phoff + 56 * i + 40], &size, 8);
  }
  std::string over = temp_path("overlapping-loads-patched.exe");
  write_file(over, b);
  std::string out = over + ".copy";
  ASSERT_EQ(run_copy(over, out, "-R extra"), 0) << read_file(out + ".err");
  std::vector<std::string> loads = readobj_loads(out);
  ASSERT_EQ(loads.size(), 1u);
  // One segment from the first section over every copied one.
  EXPECT_EQ(loads[0].substr(loads[0].find(' ')),
            " 0x1000 0x1000 " + std::to_string(kLoads * 16) + " " + std::to_string(kLoads * 16));
}

// A static program whose first PT_LOAD (holding the file and program
// headers) is moved to 0x200 with its first note at 0x240, below the end
// of the headers, and a second note near the segment's end; no load
// addresses.  The copy has to rebuild the program headers (a section of
// another segment goes) and refuses: the headers cannot precede the note.
TEST(ElfManySegments, InconsistentLayoutRefused) {
  xol_init();
  std::string src = temp_path("inconsistent.c");
  write_file(src, "int main(void) { return 3; }\n");
  std::string exe = temp_path("inconsistent.exe");
  ASSERT_EQ(run("clang -fintegrated-as -fuse-ld=lld -O1 -static " + q(src) + " -o " + q(exe) +
                " -Wl,--build-id"),
            0);
  std::string b = read_file(exe);
  uint64_t phoff = get(b, 0x20, 8);
  unsigned phnum = static_cast<unsigned>(get(b, 0x38, 2));
  int first_load = -1;
  for (unsigned i = 0; i < phnum; i++) {
    size_t at = phoff + 56 * i;
    put(b, at + 24, 8, 0);  // p_paddr
    if (first_load < 0 && get(b, at, 4) == ELF_PT_LOAD) first_load = static_cast<int>(i);
  }
  ASSERT_GE(first_load, 0);
  size_t load = phoff + 56 * first_load;
  ASSERT_EQ(get(b, load + 8, 8), 0u);  // it holds the file header
  uint64_t len = get(b, load + 40, 8);
  put(b, load + 16, 8, 0x200);
  std::vector<Shdr> h = headers(b);
  for (const Shdr &sh : h) {
    std::string name = section_name(b, h, sh.name);
    if (name == ".note.ABI-tag") put(b, sh.at + 16, 8, 0x240);
    if (name == ".note.gnu.build-id") put(b, sh.at + 16, 8, 0x200 + len - 0x100);
  }
  std::string bad = temp_path("inconsistent-patched.exe");
  write_file(bad, b);
  std::string out = bad + ".copy";
  EXPECT_NE(run_copy(bad, out, "-R .eh_frame_hdr"), 0);
  std::string err = read_file(out + ".err");
  EXPECT_NE(err.find(bad + ": program headers do not fit before section `.note.ABI-tag'; the "
                           "layout of the input is inconsistent"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(xol_errmsg(xol_error_bad_value)), std::string::npos) << err;
  EXPECT_FALSE(file_exists(out));
}

// Segments recorded by the client: a PT_PHDR and a PT_LOAD asked to hold
// the file and program headers get them, at offset 0 and after the file
// header, with the load's alignment left to the target.
TEST(ElfManySegments, RecordedSegmentsHoldTheHeaders) {
  xol_init();
  std::string path = temp_path("recorded.exe");
  xol *f = xol_openw(path.c_str(), "elf64-x86-64");
  ASSERT_TRUE(f != nullptr && xol_set_format(f, xol_format_object));
  ASSERT_TRUE(xol_set_file_flags(f, FILEF_EXECUTABLE | FILEF_DEMAND_PAGED));
  xol_section *text = xol_make_section_anyway_with_flags(
      f, ".text", SECF_ALLOC | SECF_LOAD | SECF_CODE | SECF_READONLY | SECF_HAS_CONTENTS);
  ASSERT_TRUE(text != nullptr && xol_set_section_size(f, text, 1));
  text->vma = text->lma = 0x401000;
  f->start_address = 0x401000;
  ASSERT_TRUE(xol_record_phdr(f, ELF_PT_PHDR, true, 4, false, 0, false, true, 0, nullptr));
  ASSERT_TRUE(xol_record_phdr(f, ELF_PT_LOAD, true, 5, false, 0, true, true, 1, &text));
  static const unsigned char ret = 0xc3;
  ASSERT_TRUE(xol_set_section_contents(f, text, &ret, 0, 1));
  ASSERT_TRUE(xol_close(f)) << xol_errmsg(xol_get_error());
  std::string l = run_output("llvm-readelf -lW " + q(path));
  EXPECT_NE(l.find("PHDR           0x000040 0x0000000000400040"), std::string::npos) << l;
  EXPECT_NE(l.find("LOAD           0x000000 0x0000000000400000"), std::string::npos) << l;
  EXPECT_NE(l.find("R E 0x200000"), std::string::npos) << l;
}

}  // namespace

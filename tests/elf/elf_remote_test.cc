// ELF images rebuilt from process memory.  Reading another process is the
// client's part; these tests bring two readers of their own: one of this
// test process's memory through process_vm_readv (an unmapped range is an
// error number, not a fault), and a fake process that lays a file's
// PT_LOAD segments out at their addresses and fails on chosen ranges.
#include <gtest/gtest.h>

#include <xol/elf.h>
#include <xol/xol.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <link.h>
#include <map>
#include <set>
#include <string>
#include <sys/auxv.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "common/testutil.h"
#include "elf/elf_compare.h"
#include "support/alloc-seam.h"

namespace {

using xol_test::read_file;
using xol_test::run;
using xol_test::run_output;
using xol_test::temp_path;
using xol_test::write_file;

// ---- readers ----

int read_own_memory(xol_vma at, unsigned char *to, size_t len) {
  // process_vm_readv may stop early at an unmapped page and return a short count, so success means
  // the full length and nothing less.
  iovec local{to, len};
  iovec remote{reinterpret_cast<void *>(at), len};
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got == static_cast<ssize_t>(len)) return 0;
  // A partial transfer leaves errno unset, so it is reported as EFAULT; errno is used only when
  // the call itself returned -1.
  return got < 0 ? errno : EFAULT;
}

// The fake process: regions of bytes at addresses, and ranges whose reads
// fail with an error number.
struct FakeProcess {
  // Keyed by start address so that read_fake can find the region holding an address with one
  // ordered lookup. The regions are expected not to overlap.
  std::map<uint64_t, std::string> regions;  // start -> bytes
  struct Fail {
    // The range is half-open: a read that ends exactly at start, or begins exactly at end, does
    // not fail.
    uint64_t start, end;
    int err;
  };
  std::vector<Fail> fails;
};
// The reader callback has no context argument, so the process it reads from is a global. map_file
// resets it, and each test must map its file before reading.
FakeProcess fake;

// Checks the failing ranges first, then copies region by region. A read may span adjoining
// regions, but a gap anywhere in it gives EFAULT, possibly after some bytes have already been
// written to the buffer.
int read_fake(xol_vma at, unsigned char *to, size_t len) {
  uint64_t end = at + len;
  // One shared byte is enough to fail the whole read: a range of length 1 inside a table fails the
  // read of that table.
  for (const FakeProcess::Fail &f : fake.fails)
    if (at < f.end && f.start < end) return f.err;
  for (uint64_t p = at; p < end;) {
    // upper_bound gives the first region starting after p, so the one before it is the only
    // candidate to contain p. If there is none before it, p lies below every region.
    auto it = fake.regions.upper_bound(p);
    if (it == fake.regions.begin()) return EFAULT;
    --it;
    uint64_t rs = it->first, re = rs + it->second.size();
    if (p >= re) return EFAULT;
    // Copies up to the end of the read or of this region, whichever comes first; the loop then
    // looks up the region that follows.
    uint64_t n = std::min(end, re) - p;
    memcpy(to + (p - at), it->second.data() + (p - rs), n);
    p += n;
  }
  return 0;
}

// Reads a field at a byte offset through memcpy, since the offset need not be aligned for T. A
// field that would run past the end of the string reads as zero instead of failing.
template <typename T>
T get(const std::string &s, size_t at) {
  T v{};
  if (at + sizeof v <= s.size()) memcpy(&v, s.data() + at, sizeof v);
  return v;
}
// Unlike get, this has no bounds check: the caller must pass an offset whose whole field lies
// inside the string.
template <typename T>
void put(std::string &s, size_t at, T v) {
  memcpy(&s[at], &v, sizeof v);
}

// Holds the fields of both ELF classes, with 32-bit values widened, so the callers need no class
// distinction. Virtual addresses are as linked, before any load base is added.
struct Phdr {
  uint32_t type;
  uint64_t offset, vaddr, filesz, memsz, align;
};
// The program headers of the little-endian ELF file FILE (either class).
std::vector<Phdr> phdrs(const std::string &file) {
  std::vector<Phdr> out;
  // Byte 4 is EI_CLASS, where 2 means ELFCLASS64. The class decides the header offsets and the
  // entry size: e_phoff is at 32 or 28, e_phnum at 56 or 44.
  bool is64 = file[4] == 2;
  uint64_t phoff = is64 ? get<uint64_t>(file, 32) : get<uint32_t>(file, 28);
  unsigned n = get<uint16_t>(file, is64 ? 56 : 44), ent = is64 ? 56 : 32;
  for (unsigned i = 0; i < n; ++i) {
    size_t p = phoff + size_t{i} * ent;
    // The two classes order the entry differently: ELFCLASS64 has p_flags at 4, which moves
    // p_offset to 8, while ELFCLASS32 has p_offset at 4. p_paddr is skipped in both.
    if (is64)
      out.push_back({get<uint32_t>(file, p), get<uint64_t>(file, p + 8),
                     get<uint64_t>(file, p + 16), get<uint64_t>(file, p + 32),
                     get<uint64_t>(file, p + 40), get<uint64_t>(file, p + 48)});
    else
      out.push_back({get<uint32_t>(file, p), get<uint32_t>(file, p + 4), get<uint32_t>(file, p + 8),
                     get<uint32_t>(file, p + 16), get<uint32_t>(file, p + 20),
                     get<uint32_t>(file, p + 28)});
  }
  return out;
}

// FILE mapped in the fake process at BASE, each PT_LOAD from its page
// start to its page end, file bytes where the file has them.
void map_file(const std::string &file, uint64_t base) {
  // Drops the failing ranges as well as the regions, so a test must add its failures after this
  // call.
  fake = {};
  for (const Phdr &p : phdrs(file)) {
    if (p.type != ELF_PT_LOAD) continue;
    // An alignment of 0 means none; using 1 makes the masks below leave addresses unchanged
    // instead of clearing them.
    uint64_t a = p.align ? p.align : 1;
    // Offset and address are rounded down together. With p_align 0x1000, p_offset 0x1f50 and
    // p_vaddr 0x2f50 give file offset 0x1000 mapped at base + 0x2000.
    uint64_t off = p.offset & ~(a - 1), start = (base + p.vaddr) & ~(a - 1);
    uint64_t end = (base + p.vaddr + p.memsz + a - 1) & ~(a - 1);
    // Starts out as zeros, which is what memory past the file bytes, such as .bss, reads as.
    std::string bytes(end - start, '\0');
    // The file end is rounded up to the page too, so bytes that merely follow the segment in its
    // last file page are visible, as with a real mapping. A segment ending at 0x2050 exposes the
    // file up to 0x3000 or its end. This is how section headers outside any segment can still be
    // found.
    uint64_t fend = std::min<uint64_t>(file.size(), (p.offset + p.filesz + a - 1) & ~(a - 1));
    if (off < fend)
      bytes.replace(0, std::min<uint64_t>(fend - off, bytes.size()),
                    file.substr(off, std::min<uint64_t>(fend - off, bytes.size())));
    fake.regions[start] = bytes;
  }
}

// A template descriptor of TARGET.
struct Template {
  // Owns the descriptor and deletes it with the test scope. The target set here is the one a
  // rebuilt image is expected to carry, and it fixes the ELF class that is accepted.
  xol *f;
  explicit Template(const char *target) : f(xol_create("template", nullptr)) {
    f->target = xol_find_target(target, nullptr);
    EXPECT_NE(f->target, nullptr);
  }
  ~Template() { _xol_delete_xol(f); }
};

// Valid only for a descriptor whose stream is an xol_in_memory. The result is a copy, so it stays
// usable after the descriptor is closed.
std::string image_bytes(xol *r) {
  auto *bim = static_cast<xol_in_memory *>(r->stream);
  return std::string(reinterpret_cast<char *>(bim->buffer), bim->size);
}

// An i386 shared object made here, stripped; with PAD a large non-loaded
// section puts the section headers far past the loaded bytes.
std::string i386_object(const std::string &name, bool pad) {
  std::string src = temp_path(name + ".c");
  write_file(src,
             "int counter = 3;\nint get(void) { return counter; }\n"
             "const char text[] = \"rebuilt from memory\";\n");
  // An empty string stands for a failed build step here and below; callers assert on it before
  // they parse the result.
  std::string so =
      xol_test::link({src}, name + ".so", "--target=i386-linux-gnu -shared -nostdlib -fPIC");
  if (so.empty()) return "";
  if (pad) {
    // Three pages of 4096 bytes, 12288 in all, so the section headers cannot share the last loaded
    // page with segment data.
    write_file(temp_path(name + ".pad"), std::string(3 * 4096, 'p'));
    if (run("llvm-objcopy --add-section .padding='" + temp_path(name + ".pad") + "' '" + so +
            "'") != 0)
      return "";
  } else if (run("llvm-objcopy --strip-all '" + so + "'") != 0) {
    return "";
  }
  return read_file(so);
}

// Page-aligned and below 4 GiB, so it serves images of both classes and segment addresses keep
// their offset within a page.
constexpr uint64_t kBase = 0x40000000;

// ---- the test process's own mappings ----

struct Found {
  // Filled in by the dl_iterate_phdr callbacks below; the other fields mean something only once ok
  // is true.
  uint64_t base = 0;
  const ElfW(Phdr) *phdr = nullptr;
  int phnum = 0;
  std::string name;
  bool ok = false;
};

int find_vdso(dl_phdr_info *info, size_t, void *data) {
  auto *f = static_cast<Found *>(data);
  uint64_t vdso = getauxval(AT_SYSINFO_EHDR);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &p = info->dlpi_phdr[i];
    // The PT_LOAD at file offset 0 maps the ELF header, so its run-time address must equal the one
    // in AT_SYSINFO_EHDR for the vDSO.
    if (p.p_type == PT_LOAD && p.p_offset == 0 && info->dlpi_addr + p.p_vaddr == vdso) {
      f->base = info->dlpi_addr;
      f->ok = true;
      // A nonzero return ends dl_iterate_phdr, so later objects cannot overwrite the match.
      return 1;
    }
  }
  return 0;
}

int find_libc(dl_phdr_info *info, size_t, void *data) {
  auto *f = static_cast<Found *>(data);
  std::string name = info->dlpi_name ? info->dlpi_name : "";
  // Matches by path, as in /lib/libc.so.6. A statically linked program, or a C library under
  // another name, leaves ok false and the test is skipped.
  if (name.find("/libc.so") == std::string::npos) return 0;
  f->base = info->dlpi_addr;
  f->phdr = info->dlpi_phdr;
  f->phnum = info->dlpi_phnum;
  f->name = name;
  f->ok = true;
  return 1;
}

std::string strip_version(std::string s) {
  // Cuts at the first '@', so both "f@V1" and "f@@V2" become "f" and the two symbol listings can
  // be compared whichever form they print.
  size_t at = s.find('@');
  return at == std::string::npos ? s : s.substr(0, at);
}

TEST(RemoteMemory, VdsoRebuiltFromOwnMemory) {
  uint64_t vdso = getauxval(AT_SYSINFO_EHDR);
  if (vdso == 0) GTEST_SKIP() << "no vDSO in this process";
  Found f;
  dl_iterate_phdr(find_vdso, &f);
  Template t("elf64-x86-64");
  // Starts at a value that cannot be the page-aligned vDSO address, so the comparison below also
  // proves that the call stored a base.
  xol_vma base = 1;
  xol *r = xol_elf_xol_from_remote_memory(t.f, vdso, &base, read_own_memory);
  ASSERT_NE(r, nullptr) << xol_errmsg(xol_get_error());
  EXPECT_STREQ(r->filename, "<in-memory>");
  EXPECT_TRUE(r->flags & FILEF_IN_MEMORY);
  EXPECT_TRUE(r->mtime_set);
  EXPECT_EQ(r->target, t.f->target);
  EXPECT_EQ(base, vdso);  // the vDSO is linked at 0
  if (f.ok) EXPECT_EQ(base, f.base);
  // The whole vDSO is loaded, section headers included: the rebuilt
  // bytes are the mapping's own.
  std::string image = image_bytes(r);
  std::string mapped(image.size(), '\0');
  ASSERT_EQ(read_own_memory(vdso, reinterpret_cast<unsigned char *>(&mapped[0]), mapped.size()), 0);
  EXPECT_EQ(image, mapped);
  // Offset 60 is e_shnum in an ELFCLASS64 header.
  EXPECT_NE(get<uint16_t>(image, 60), 0);  // e_shnum kept

  std::string saved = temp_path("vdso.so");
  write_file(saved, image);
  int status = 0;
  std::vector<std::string> diffs = elf_compare::compare(elf_compare::readobj(saved, &status),
                                                        elf_compare::xol_view(saved, nullptr));
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(diffs.empty()) << diffs.front();

  // Dynamic symbols read from the in-memory descriptor, against llvm-nm -D.
  ASSERT_TRUE(xol_check_format(r, xol_format_object));
  int64_t bound = xol_get_dynamic_symtab_upper_bound(r);
  ASSERT_GT(bound, 0);
  // The bound is in bytes, hence the division by the pointer size; one more slot is added as spare
  // room.
  std::vector<xol_symbol *> syms(static_cast<size_t>(bound) / sizeof(xol_symbol *) + 1);
  int64_t n = xol_canonicalize_dynamic_symtab(r, syms.data());
  ASSERT_GT(n, 0);
  // Sets of name and address make the comparison independent of listing order, and merge versions
  // of one name at the same address.
  std::set<std::pair<std::string, uint64_t>> mine, llvm;
  for (int64_t i = 0; i < n; ++i) {
    xol_symbol *s = syms[i];
    // Undefined symbols are left out to match the --defined-only listing from llvm-nm.
    if (s->section == nullptr || xol_is_und_section(s->section)) continue;
    // A symbol's value is relative to its section, while llvm-nm prints addresses, so the
    // section's vma is added.
    mine.insert({strip_version(s->name), s->value + s->section->vma});
  }
  std::istringstream nm(run_output("llvm-nm -D --defined-only '" + saved + "'"));
  for (std::string line; std::getline(nm, line);) {
    std::istringstream ls(line);
    std::string addr, type, name;
    if (ls >> addr >> type >> name)
      llvm.insert({strip_version(name), std::stoull(addr, nullptr, 16)});
  }
  // Without this, two empty sets would compare equal and the test would pass having checked
  // nothing.
  EXPECT_FALSE(llvm.empty());
  EXPECT_EQ(mine, llvm);
  xol_close(r);
}

TEST(RemoteMemory, MappedCLibraryWithoutSectionHeaders) {
  Found f;
  dl_iterate_phdr(find_libc, &f);
  if (!f.ok) GTEST_SKIP() << "the C library is not a shared object here";
  uint64_t ehdr = 0;
  // The ELF header is mapped by the PT_LOAD at offset 0. Its address is the load base plus that
  // segment's p_vaddr, which equals the base only if the segment is linked at 0.
  for (int i = 0; i < f.phnum; ++i)
    if (f.phdr[i].p_type == PT_LOAD && f.phdr[i].p_offset == 0) ehdr = f.base + f.phdr[i].p_vaddr;
  ASSERT_NE(ehdr, 0u);
  Template t("elf64-x86-64");
  xol_vma base = 0;
  xol *r = xol_elf_xol_from_remote_memory(t.f, ehdr, &base, read_own_memory);
  ASSERT_NE(r, nullptr) << xol_errmsg(xol_get_error());
  EXPECT_EQ(base, f.base);
  std::string image = image_bytes(r);
  EXPECT_EQ(get<uint16_t>(image, 60), 0);  // section headers lie past the loaded bytes
  // Offset 40 is e_shoff; it must be cleared along with e_shnum, or the header would point past
  // the end of the image.
  EXPECT_EQ(get<uint64_t>(image, 40), 0u);
  std::string file = read_file(f.name);
  ASSERT_FALSE(file.empty());
  // The first read-only PT_LOAD as in the file.
  for (const Phdr &p : phdrs(file)) {
    if (p.type != ELF_PT_LOAD) continue;
    size_t skip = 64;  // the header copy differs in its section-header fields
    // The same offsets index the image and the file, which relies on the first PT_LOAD starting at
    // file offset 0.
    EXPECT_EQ(image.substr(skip, p.filesz - skip), file.substr(skip, p.filesz - skip));
    break;
  }
  // Program headers read from the rebuilt descriptor, as llvm-readobj
  // gives them for the file.
  ASSERT_TRUE(xol_check_format(r, xol_format_object));
  long bound = xol_get_elf_phdr_upper_bound(r);
  ASSERT_GT(bound, 0);
  std::vector<elf_internal_phdr> mine(static_cast<size_t>(bound) / sizeof(elf_internal_phdr));
  int count = xol_get_elf_phdrs(r, mine.data());
  int status = 0;
  elf_compare::json ref = elf_compare::readobj(f.name, &status);
  ASSERT_TRUE(ref.contains("ProgramHeaders"));
  const elf_compare::json &ph = ref["ProgramHeaders"];
  // Must be an assert: the loop indexes the JSON array by count.
  ASSERT_EQ(static_cast<size_t>(count), ph.size());
  for (int i = 0; i < count; ++i) {
    const elf_compare::json &h = ph[i]["ProgramHeader"];
    EXPECT_EQ(mine[i].p_type, h["Type"]["RawValue"].get<uint64_t>()) << i;
    EXPECT_EQ(mine[i].p_offset, h["Offset"].get<uint64_t>()) << i;
    EXPECT_EQ(mine[i].p_vaddr, h["VirtualAddress"].get<uint64_t>()) << i;
    EXPECT_EQ(mine[i].p_filesz, h["FileSize"].get<uint64_t>()) << i;
    EXPECT_EQ(mine[i].p_memsz, h["MemSize"].get<uint64_t>()) << i;
    EXPECT_EQ(mine[i].p_align, h["Alignment"].get<uint64_t>()) << i;
  }
  xol_close(r);
}

// ---- the fake process ----

TEST(RemoteMemory, FakeProcessElf32Images) {
  for (bool pad : {false, true}) {
    std::string file = i386_object(pad ? "remote32pad" : "remote32", pad);
    ASSERT_FALSE(file.empty());
    map_file(file, kBase);
    Template t("elf32-i386");
    xol_vma base = 0;
    xol *r = xol_elf_xol_from_remote_memory(t.f, kBase, &base, read_fake);
    ASSERT_NE(r, nullptr) << xol_errmsg(xol_get_error());
    EXPECT_EQ(base, kBase);
    std::string image = image_bytes(r);
    uint32_t shoff = get<uint32_t>(file, 32);
    uint16_t shnum = get<uint16_t>(file, 48);
    uint64_t last_end = 0, rounded = 0;
    for (const Phdr &p : phdrs(file))
      if (p.type == ELF_PT_LOAD) {
        // Overwritten for each PT_LOAD, so it ends as the file end of the last one in table order,
        // while rounded keeps the largest page-rounded end. An end of 0x3010 with p_align 0x1000
        // rounds to 0x4000.
        last_end = p.offset + p.filesz;
        rounded = std::max(rounded, (last_end + p.align - 1) & ~(p.align - 1));
      }
    // An ELFCLASS32 section header is 40 bytes. The table is kept if it ends within the
    // page-rounded file bytes, even when no segment covers it.
    bool kept = shoff + uint64_t{shnum} * 40 <= rounded;
    // Stripped, the headers lie in the last page; padded, far past it.
    EXPECT_EQ(kept, !pad);
    if (kept) {
      EXPECT_EQ(image, file.substr(0, image.size()));
      // A kept table past the last segment's file bytes extends the image to the table's end;
      // otherwise the segment end decides.
      EXPECT_EQ(image.size(), std::max<uint64_t>(last_end, shoff + uint64_t{shnum} * 40));
    } else {
      EXPECT_EQ(get<uint16_t>(image, 48), 0);
      EXPECT_EQ(get<uint32_t>(image, 32), 0u);
      EXPECT_EQ(image.size(), last_end);
      // Skips the 52-byte ELFCLASS32 header, whose section-header fields were cleared and so
      // differ from the file.
      EXPECT_EQ(image.substr(52), file.substr(52, image.size() - 52));
    }
    ASSERT_TRUE(xol_check_format(r, xol_format_object)) << xol_errmsg(xol_get_error());
    xol_close(r);
  }
}

TEST(RemoteMemory, FakeProcessFailures) {
  std::string file = i386_object("remote32f", false);
  ASSERT_FALSE(file.empty());
  Template t32("elf32-i386"), t64("elf64-x86-64");
  uint32_t phoff = get<uint32_t>(file, 28);
  {
    // A failing program-header read: the reader's error number in errno.
    map_file(file, kBase);
    // Added after map_file, which clears the list. One failing byte at e_phoff is enough to fail
    // the read of the program headers.
    fake.fails.push_back({kBase + phoff, kBase + phoff + 1, EHOSTDOWN});
    errno = 0;
    EXPECT_EQ(xol_elf_xol_from_remote_memory(t32.f, kBase, nullptr, read_fake), nullptr);
    EXPECT_EQ(xol_get_error(), xol_error_system_call);
    EXPECT_EQ(errno, EHOSTDOWN);
  }
  {
    // An ELFCLASS32 image with an ELFCLASS64 template.
    map_file(file, kBase);
    EXPECT_EQ(xol_elf_xol_from_remote_memory(t64.f, kBase, nullptr, read_fake), nullptr);
    EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
  }
  // Corrupt header fields, each edited into the fake process's copy.
  const size_t ph0 = phoff;  // the first program header
  size_t first_load = ph0;
  // Finds the file offset of the first PT_LOAD entry, stepping by the 32-byte ELFCLASS32 entry
  // size. With a PT_PHDR in front, it is ph0 + 32. The loop has no bound of its own, so the file
  // must contain a PT_LOAD.
  for (unsigned i = 0; get<uint32_t>(file, ph0 + 32 * i) != ELF_PT_LOAD; ++i)
    first_load = ph0 + 32 * (i + 1);
  struct Case {
    const char *what;
    // The lambdas capture nothing, so they convert to plain function pointers. The second argument
    // is the file offset of the first PT_LOAD entry, and the edits add ELFCLASS32 field offsets to
    // it: 4 p_offset, 16 p_filesz, 28 p_align.
    void (*edit)(std::string &, size_t load);
    xol_error error;  // xol_error_no_error: rebuilt (safely)
  } cases[] = {
      {"bad magic", [](std::string &f, size_t) { f[1] = 'X'; }, xol_error_wrong_format},
      {"EI_VERSION 0", [](std::string &f, size_t) { f[6] = 0; }, xol_error_wrong_format},
      {"big-endian EI_DATA", [](std::string &f, size_t) { f[5] = 2; }, xol_error_wrong_format},
      {"e_phentsize 40", [](std::string &f, size_t) { put<uint16_t>(f, 42, 40); },
       xol_error_wrong_format},
      {"e_phnum 0", [](std::string &f, size_t) { put<uint16_t>(f, 44, 0); },
       xol_error_wrong_format},
      {"p_align 3", [](std::string &f, size_t l) { put<uint32_t>(f, l + 28, 3); },
       xol_error_wrong_format},
      {"no PT_LOAD at offset 0",
       [](std::string &f, size_t) {
         for (size_t p = get<uint32_t>(f, 28), n = get<uint16_t>(f, 44); n--; p += 32)
           if (get<uint32_t>(f, p) == ELF_PT_LOAD)
             put<uint32_t>(f, p + 4, get<uint32_t>(f, p + 4) + 0x10000);
       },
       xol_error_wrong_format},
      {"no PT_LOAD",
       [](std::string &f, size_t) {
         for (size_t p = get<uint32_t>(f, 28), n = get<uint16_t>(f, 44); n--; p += 32)
           if (get<uint32_t>(f, p) == ELF_PT_LOAD) put<uint32_t>(f, p, 0);
       },
       xol_error_wrong_format},
      {"an earlier PT_LOAD of 4 GiB",
       [](std::string &f, size_t l) {
         put<uint32_t>(f, l + 16, 0xfffffff0u);  // its copy is clipped to the image
       },
       xol_error_no_error},
      {"e_phoff past the mapping", [](std::string &f, size_t) { put<uint32_t>(f, 28, 0x7ffff000); },
       xol_error_system_call},
      {"first PT_LOAD the largest, last a small one",
       [](std::string &f, size_t l) {
         // The last PT_LOAD in table order now ends early: copies of the
         // earlier, longer ones are clipped to the image.
         for (size_t p = get<uint32_t>(f, 28), n = get<uint16_t>(f, 44); n--; p += 32)
           if (get<uint32_t>(f, p) == ELF_PT_LOAD && p != l) {
             put<uint32_t>(f, p + 4, 0);
             put<uint32_t>(f, p + 16, 16);
           }
       },
       xol_error_no_error},
      {"section headers in the last page but a short last PT_LOAD",
       [](std::string &f, size_t) { put<uint16_t>(f, 48, 0xffff); }, xol_error_no_error},
  };
  for (const Case &c : cases) {
    std::string edited = file;
    c.edit(edited, first_load);
    // The headers the reader sees are the edited ones; the segments'
    // bytes come from where the unedited file maps them.
    map_file(file, kBase);
    // The map is ordered by address, so this is the lowest region, which holds the ELF header and
    // program headers. Equal lengths are replaced, so the region keeps its size and the mapping
    // its layout.
    std::string &first = fake.regions.begin()->second;
    first.replace(0, std::min(first.size(), edited.size()), edited.substr(0, first.size()));
    // Clears the error of the case before, so the check below sees only what this call set.
    xol_set_error(xol_error_no_error);
    xol *r = xol_elf_xol_from_remote_memory(t32.f, kBase, nullptr, read_fake);
    if (c.error == xol_error_no_error) {
      ASSERT_NE(r, nullptr) << c.what << ": " << xol_errmsg(xol_get_error());
      std::string image = image_bytes(r);
      // Even when the last PT_LOAD ends after 16 bytes, the image must have room for the 52-byte
      // header and 32 bytes per program header; 8 entries need 308 bytes.
      EXPECT_GE(image.size(), 52u + 32u * get<uint16_t>(file, 44)) << c.what;
      xol_close(r);
    } else {
      EXPECT_EQ(r, nullptr) << c.what;
      EXPECT_EQ(xol_get_error(), c.error) << c.what;
      if (r != nullptr) xol_close(r);
    }
  }
}

// ELFCLASS64 images (the vDSO's bytes in the fake process): sizes that
// overflow 64 bits, and every allocation failing in turn.
TEST(RemoteMemory, FakeProcessElf64Overflow) {
  uint64_t vdso = getauxval(AT_SYSINFO_EHDR);
  if (vdso == 0) GTEST_SKIP() << "no vDSO in this process";
  Template t("elf64-x86-64");
  xol *own = xol_elf_xol_from_remote_memory(t.f, vdso, nullptr, read_own_memory);
  ASSERT_NE(own, nullptr);
  // Copied out before the descriptor is closed; the copy is both the file to map and the expected
  // result at the end.
  const std::string file = image_bytes(own);
  xol_close(own);
  uint64_t phoff = get<uint64_t>(file, 32);
  size_t load = 0;
  // There is no break, so load ends as the last PT_LOAD entry. Zero means none was found, since
  // offset 0 holds the ELF header.
  for (unsigned i = 0; i < get<uint16_t>(file, 56); ++i)
    if (get<uint32_t>(file, phoff + 56 * i) == ELF_PT_LOAD) load = phoff + 56 * i;
  ASSERT_NE(load, 0u);
  struct Case {
    const char *what;
    size_t at;
    // The values sit on either side of the wrap. With p_align 0x1000, rounding up ~0 - 0x800
    // passes 2^64, while ~0 - 0x2000 rounds to 0xffffffffffffe000 and fits, so that case fails
    // only when memory is requested.
    uint64_t value;
  } cases[] = {
      {"p_offset + p_filesz wraps", load + 32, ~uint64_t{0} - 8},
      {"p_filesz rounded up to p_align wraps", load + 32, ~uint64_t{0} - 0x800},
      {"an image too large for the address space", load + 32, ~uint64_t{0} - 0x2000},
      {"p_align not a power of two", load + 48, 0x3000},
      {"e_shoff + section headers wrap, header kept anyway", 40, ~uint64_t{0} - 8},
  };
  for (const Case &c : cases) {
    std::string edited = file;
    put<uint64_t>(edited, c.at, c.value);
    map_file(file, kBase);
    fake.regions.begin()->second.replace(0, edited.size(), edited);
    xol *r = xol_elf_xol_from_remote_memory(t.f, kBase, nullptr, read_fake);
    // Offset 40 is e_shoff, the one edit here that must not stop the rebuild: the image is made
    // without section headers.
    if (c.at == 40) {
      ASSERT_NE(r, nullptr) << c.what;
      EXPECT_EQ(get<uint16_t>(image_bytes(r), 60), 0) << c.what;  // section headers dropped
      xol_close(r);
    } else {
      EXPECT_EQ(r, nullptr) << c.what;
      // The expected error is chosen by the words "too large" in the case's description, so
      // rewording that text changes what is tested.
      EXPECT_EQ(xol_get_error(),
                strstr(c.what, "too large") ? xol_error_no_memory : xol_error_wrong_format)
          << c.what;
    }
  }
  map_file(file, kBase);
  // Makes the first allocation fail, then the second, and so on, until a run finishes before its
  // failure is due; that run must succeed.
  for (unsigned long n = 1;; ++n) {
    xol_support::arm_alloc_failure(n);
    xol *r = xol_elf_xol_from_remote_memory(t.f, kBase, nullptr, read_fake);
    // Read before disarming: a countdown at zero means the failure was actually delivered during
    // the call.
    bool fired = xol_support::alloc_fail_countdown == 0;
    xol_support::disarm_alloc_failure();
    if (!fired) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(image_bytes(r), file);
      xol_close(r);
      break;
    }
    EXPECT_EQ(r, nullptr) << n;
    EXPECT_EQ(xol_get_error(), xol_error_no_memory) << n;
    // Bounds the loop in case the countdown is reached every time; it also limits the rebuild to
    // fewer than ten allocations.
    ASSERT_LT(n, 10u);
  }
}

}  // namespace

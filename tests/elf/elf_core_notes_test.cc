// The core-note writers: the note layout and its edge cases, the register
// table, the generic and back-end process notes, failures that leave the
// caller's buffer as it was, and real kernel cores made at test time whose
// notes are written again from what they hold and compared byte for byte.
#include <gtest/gtest.h>

#include <xol/elf.h>
#include <xol/xol.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "support/alloc-seam.h"
#include <xol/section.h>
#include <xol/target.h>
#include <regex>

namespace {

using xol_test::read_file;
using xol_test::run;
using xol_test::temp_path;

// A descriptor of TARGET to hand to the writers (they look only at its
// target: class and byte order).
struct Writer {
  // Made in the constructor and released in the destructor. It goes through _xol_delete_xol and
  // not xol_close, since these tests use the descriptor only as a carrier for its target.
  xol *f;
  explicit Writer(const char *target) : f(xol_create("notes", nullptr)) {
    f->target = xol_find_target(target, nullptr);
    // EXPECT and not ASSERT, because ASSERT returns from the function with a value-less return
    // that a constructor cannot use.
    EXPECT_NE(f->target, nullptr) << target;
  }
  ~Writer() { _xol_delete_xol(f); }
};

// A note buffer owned by the test.
struct Buf {
  // Must stay a pointer from the malloc family: the destructor calls free on it. It starts null,
  // so the first writer call has nothing to extend.
  char *p = nullptr;
  // Bytes in use, updated by the writers through the pointer they are given. It must always travel
  // with p, as the next note is placed at this offset.
  int size = 0;
  ~Buf() { free(p); }
  std::string bytes() const { return std::string(p, static_cast<size_t>(size)); }
  // Keeps the result of a writer: a failed call must leave P as it was.
  bool take(char *r) {
    // Null is not stored: the old buffer still belongs to the test after a failure, and
    // overwriting p would leak it and lose the notes written so far.
    if (r == nullptr) return false;
    p = r;
    return true;
  }
};

// memcpy allows any alignment, which matters because notes and headers sit at arbitrary offsets in
// the string. The bytes are taken in host order, so the result is the little-endian value on a
// little-endian host. There is no bounds check: the caller must know that at + 4 is within the
// string.
uint32_t le32(const std::string &s, size_t at) {
  uint32_t v;
  memcpy(&v, s.data() + at, 4);
  return v;
}
// Swaps the little-endian reading: the bytes 00 00 02 02 load as 0x02020000 and come back as
// 0x202.
uint32_t be32(const std::string &s, size_t at) { return __builtin_bswap32(le32(s, at)); }
uint16_t le16(const std::string &s, size_t at) {
  uint16_t v;
  memcpy(&v, s.data() + at, 2);
  return v;
}
uint64_t le64(const std::string &s, size_t at) {
  uint64_t v;
  memcpy(&v, s.data() + at, 8);
  return v;
}

// A note is three 4-byte words (name size, descriptor size, type), then the name, then the
// descriptor, the last two each padded to a multiple of 4. The two size words hold the sizes
// before padding.
TEST(CoreNoteWriter, NoteLayoutEdgeCases) {
  Writer w("elf64-x86-64");
  {
    // "CORE" and 5 descriptor bytes: 12 + 8 + 8 bytes, 3 zero bytes of
    // padding after the descriptor.
    Buf b;
    ASSERT_TRUE(b.take(elfcore_write_note(w.f, b.p, &b.size, "CORE", 7, "abcde", 5)));
    ASSERT_EQ(b.size, 28);
    std::string n = b.bytes();
    // The name size counts the terminating NUL: 4 letters and 1 make 5, which then takes 8 bytes
    // in the note.
    EXPECT_EQ(le32(n, 0), 5u);
    EXPECT_EQ(le32(n, 4), 5u);
    EXPECT_EQ(le32(n, 8), 7u);
    // The explicit length is needed, since a string built from the literal alone would stop at the
    // first NUL and drop the padding from the comparison.
    EXPECT_EQ(n.substr(12, 8), std::string("CORE\0\0\0\0", 8));
    EXPECT_EQ(n.substr(20, 8), std::string("abcde\0\0\0", 8));
    // A second note follows the first; the size grows by its padded size.
    ASSERT_TRUE(b.take(elfcore_write_note(w.f, b.p, &b.size, nullptr, 1, "xyz", 3)));
    // 12 header bytes, no name, and 3 descriptor bytes rounded up to 4 make 16.
    ASSERT_EQ(b.size, 28 + 16);
    n = b.bytes();
    // The first note must survive the growth of the buffer, which may have moved it.
    EXPECT_EQ(n.substr(0, 28), std::string("\5\0\0\0\5\0\0\0\7\0\0\0CORE\0\0\0\0abcde\0\0\0", 28));
    // A null name: namesz 0, the descriptor right after the header.
    EXPECT_EQ(le32(n, 28), 0u);
    // The second note starts at 28, so its words are at 28, 32 and 36 and its descriptor at 28 +
    // 12 = 40.
    EXPECT_EQ(le32(n, 32), 3u);
    EXPECT_EQ(n.substr(40, 4), std::string("xyz\0", 4));
  }
  {
    // ".reg" (the status note's registers) and unknown names have no writer.
    Buf b;
    // One note is written first, so that an untouched buffer can be told from an empty one.
    ASSERT_TRUE(b.take(elfcore_write_note(w.f, b.p, &b.size, "CORE", 7, "abcde", 5)));
    char *before = b.p;
    // The last two names differ from ".reg2" by one character at the end and at the start, so a
    // lookup by prefix or by substring would show up here.
    for (const char *name : {".reg", ".reg-nonesuch", ".reg2x", "reg2"}) {
      EXPECT_EQ(elfcore_write_register_note(w.f, b.p, &b.size, name, "abcd", 4), nullptr) << name;
      EXPECT_EQ(b.size, 28);
      EXPECT_EQ(b.p, before);
    }
  }
  {
    // A big-endian file: the three header words in its order.
    Writer big("elf32-big");
    Buf b;
    ASSERT_TRUE(b.take(elfcore_write_note(big.f, b.p, &b.size, "LINUX", 0x202, "abcdefgh", 8)));
    ASSERT_EQ(b.size, 12 + 8 + 8);
    std::string n = b.bytes();
    // "LINUX" and its NUL make 6, padded to 8; with the 12 header bytes and 8 descriptor bytes
    // that gives the 28 checked above.
    EXPECT_EQ(be32(n, 0), 6u);
    EXPECT_EQ(be32(n, 4), 8u);
    EXPECT_EQ(be32(n, 8), 0x202u);
  }
}

// Sizes that do not fit the caller's int or the 32-bit header words, and
// a failing realloc: null, buffer and size as they were.
TEST(CoreNoteWriter, FailuresLeaveTheBufferAndSize) {
  Writer w("elf64-x86-64");
  Buf b;
  // This note takes 12 + 8 + 4 = 24 bytes, the size that two of the cases below start from.
  ASSERT_TRUE(b.take(elfcore_write_note(w.f, b.p, &b.size, "CORE", 1, "abcd", 4)));
  const std::string before = b.bytes();
  struct Case {
    const char *what;
    // The size claimed to the writer, not the real size of the buffer. The call has to refuse from
    // arithmetic alone, before it touches memory.
    int size_before;
    int descsz;
  } cases[] = {
      {"caller's size would pass INT_MAX", INT_MAX - 20, 16},
      {"negative descriptor size", 24, -1},
      {"descriptor size near INT_MAX", 24, INT_MAX - 2},
  };
  // In the first case the new note needs 12 + 8 + 16 = 36 bytes, and INT_MAX - 20 + 36 is 16 past
  // INT_MAX. In the last, INT_MAX - 2 rounds up to a multiple of 4 as 2147483648, already one more
  // than an int holds before the header is added.
  for (const Case &c : cases) {
    int size = c.size_before;
    // The descriptor pointer is null although a size is given, so a writer that went on to copy it
    // would fail here at once.
    EXPECT_EQ(elfcore_write_note(w.f, b.p, &size, "CORE", 1, nullptr, c.descsz), nullptr) << c.what;
    EXPECT_EQ(size, c.size_before) << c.what;
  }
  xol_support::arm_alloc_failure(1);
  char *r = elfcore_write_note(w.f, b.p, &b.size, "CORE", 1, "abcd", 4);
  // Disarmed directly after the call, before the checks, because bytes() and the test macros may
  // allocate too.
  xol_support::disarm_alloc_failure();
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_no_memory);
  EXPECT_EQ(b.bytes(), before);  // the old buffer is still the caller's, unchanged
  // The same failure through a named register writer, which must pass the null on and leave the
  // caller's buffer alone as well.
  xol_support::arm_alloc_failure(1);
  r = elfcore_write_xstatereg(w.f, b.p, &b.size, "abcd", 4);
  xol_support::disarm_alloc_failure();
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(b.bytes(), before);
}

using RegisterWriter = char *(*)(xol *, char *, int *, const void *, int);

// Each row's note is built by the plain note writer from owner and type, then by the dispatcher
// from the section name, then by the register's own writer where there is one. The results must be
// the same bytes, so a wrong owner or type in either path shows as a difference.
TEST(CoreNoteWriter, RegisterTable) {
  struct Row {
    const char *section;
    RegisterWriter writer;  // null: written by the dispatcher itself
    const char *owner;
    uint32_t type;
  } rows[] = {
      {".reg2", elfcore_write_prfpreg, "CORE", 2},
      {".reg-xfp", elfcore_write_prxfpreg, "LINUX", 0x46e62b7f},
      {".reg-xstate", elfcore_write_xstatereg, "LINUX", 0x202},
      {".reg-ppc-vmx", elfcore_write_ppc_vmx, "LINUX", 0x100},
      {".reg-ppc-vsx", elfcore_write_ppc_vsx, "LINUX", 0x102},
      {".reg-s390-high-gprs", nullptr, "LINUX", 0x300},
      {".reg-s390-timer", elfcore_write_s390_timer, "LINUX", 0x301},
      {".reg-s390-todcmp", elfcore_write_s390_todcmp, "LINUX", 0x302},
      {".reg-s390-todpreg", elfcore_write_s390_todpreg, "LINUX", 0x303},
      {".reg-s390-ctrs", elfcore_write_s390_ctrs, "LINUX", 0x304},
      {".reg-s390-prefix", elfcore_write_s390_prefix, "LINUX", 0x305},
      {".reg-s390-last-break", elfcore_write_s390_last_break, "LINUX", 0x306},
      {".reg-s390-system-call", elfcore_write_s390_system_call, "LINUX", 0x307},
      {".reg-s390-tdb", elfcore_write_s390_tdb, "LINUX", 0x308},
      {".reg-s390-vxrs-low", elfcore_write_s390_vxrs_low, "LINUX", 0x309},
      {".reg-s390-vxrs-high", elfcore_write_s390_vxrs_high, "LINUX", 0x30a},
      {".reg-arm-vfp", elfcore_write_arm_vfp, "LINUX", 0x400},
      {".reg-aarch-tls", elfcore_write_aarch_tls, "LINUX", 0x401},
      {".reg-aarch-hw-break", elfcore_write_aarch_hw_break, "LINUX", 0x402},
      {".reg-aarch-hw-watch", elfcore_write_aarch_hw_watch, "LINUX", 0x403},
  };
  Writer w("elf64-x86-64");
  // The array has 8 bytes but 7 are passed, leaving out the NUL. An odd size makes the writers
  // pad, and the size word must still say 7.
  const char data[] = "0123456";
  for (const Row &r : rows) {
    Buf expect;
    ASSERT_TRUE(expect.take(elfcore_write_note(w.f, expect.p, &expect.size, r.owner,
                                               static_cast<int>(r.type), data, 7)));
    Buf via_name;
    ASSERT_TRUE(via_name.take(
        elfcore_write_register_note(w.f, via_name.p, &via_name.size, r.section, data, 7)))
        << r.section;
    EXPECT_EQ(via_name.bytes(), expect.bytes()) << r.section;
    if (r.writer != nullptr) {
      Buf direct;
      ASSERT_TRUE(direct.take(r.writer(w.f, direct.p, &direct.size, data, 7)));
      EXPECT_EQ(direct.bytes(), expect.bytes()) << r.section;
    }
  }
}

// The generic process notes of each class: strings clipped to their
// fields, numbers at their offsets, everything else zero.
TEST(CoreNoteWriter, GenericProcessNotes) {
  struct Row {
    const char *target;
    // Sizes and offsets are counted from the start of the descriptor, not of the note. The string
    // fields close the layout: 28 + 16 = 44 and 44 + 80 = 124 for the 32-bit class, 40 + 16 = 56
    // and 56 + 80 = 136 for the 64-bit one.
    size_t info_size, fname, psargs;
    size_t status_size, pid, regs, regsize;
  } rows[] = {
      {"elf32-little", 124, 28, 44, 144, 24, 72, 68},
      {"elf64-little", 136, 40, 56, 336, 32, 112, 216},
  };
  const std::string long_name = "a-program-name-longer-than-16";
  const std::string long_args(100, 'x');
  std::string regs(216, '\0');
  // The bytes run from 1 to 216, nonzero and all different, so a block copied from or to a shifted
  // offset cannot match.
  for (size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<char>(i + 1);
  for (const Row &r : rows) {
    Writer w(r.target);
    Buf b;
    ASSERT_TRUE(
        b.take(elfcore_write_prpsinfo(w.f, b.p, &b.size, long_name.c_str(), long_args.c_str())));
    std::string n = b.bytes();
    // 20 is the 12-byte header plus "CORE" with its NUL padded to 8. Both descriptor sizes are
    // multiples of 4, so no padding follows them.
    ASSERT_EQ(n.size(), 20 + r.info_size) << r.target;
    EXPECT_EQ(le32(n, 8), 3u);
    std::string d = n.substr(20);
    std::string expect(r.info_size, '\0');
    // The name is cut to "a-program-name-l", which fills the 16 bytes and leaves no room for a
    // NUL; the arguments likewise fill their 80. A reader of these fields must not count on a
    // terminator.
    expect.replace(r.fname, 16, long_name.substr(0, 16));
    expect.replace(r.psargs, 80, long_args.substr(0, 80));
    EXPECT_EQ(d, expect) << r.target;

    Buf s;
    ASSERT_TRUE(s.take(elfcore_write_prstatus(w.f, s.p, &s.size, 4321, 11, regs.data())));
    n = s.bytes();
    ASSERT_EQ(n.size(), 20 + r.status_size) << r.target;
    EXPECT_EQ(le32(n, 8), 1u);
    d = n.substr(20);
    expect.assign(r.status_size, '\0');
    // The signal is expected at offset 12 alone. The word at offset 0 stays zero, as do the other
    // fields that the writer has no value for.
    expect[12] = 11;
    // 4321 is 0x10e1, stored low byte first.
    expect.replace(r.pid, 4, std::string("\xe1\x10\0\0", 4));
    // The 32-bit class takes the first 68 bytes of the same block. The registers end at 72 + 68 =
    // 140 or 112 + 216 = 328, and the 4 or 8 bytes left in the descriptor must be zero.
    expect.replace(r.regs, r.regsize, regs.substr(0, r.regsize));
    EXPECT_EQ(d, expect) << r.target;
  }
}

// A back end whose write_core_note hook answers: its layout is written,
// the generic one is not; a hook that declines leaves the generic one.
int hook_calls;
// The hook is a plain function pointer without a user argument, so the test passes its orders and
// reads the results through these globals.
int hook_last_type;
bool hook_declines;
// The arguments after the type depend on it: for type 1 a long pid, an int signal and the
// registers, for type 3 the name and the arguments. Each va_arg must name the type the caller
// passed, in the same order, or the behaviour is undefined. The trailing arguments may be left
// unread.
char *test_hook(xol *abfd, char *buf, int *bufsiz, int type, ...) {
  ++hook_calls;
  hook_last_type = type;
  // Declining comes before va_start, so there is no va_end to pair, but after the counters, so
  // that the test can see the hook was asked.
  if (hook_declines) return nullptr;
  va_list ap;
  va_start(ap, type);
  char word[8] = {};
  if (type == 1) {
    long pid = va_arg(ap, long);
    int sig = va_arg(ap, int);
    // Takes the first 4 bytes of the long, which are its low half on a little-endian host: 77
    // becomes "M" and three zeros.
    memcpy(word, &pid, 4);
    memcpy(word + 4, &sig, 4);
  } else {
    const char *fname = va_arg(ap, const char *);
    // strncpy fills the rest of the 8 bytes with zeros. A name of 8 letters or more would leave no
    // NUL, which is fine because word is written as raw bytes.
    strncpy(word, fname, sizeof word);
  }
  va_end(ap);
  return elfcore_write_note(abfd, buf, bufsiz, "HOOK", type, word, 8);
}

TEST(CoreNoteWriter, BackEndHookFirst) {
  Writer w("elf64-x86-64");
  // The record and the target are copied before they are changed, because the originals are shared
  // by other users of this target in the same process.
  elf_backend_record be = *static_cast<const elf_backend_record *>(w.f->target->backend_record);
  be.write_core_note = test_hook;
  xol_target t = *w.f->target;
  t.backend_record = &be;
  // From here on the writers reach test_hook through the target's back-end record. The copies are
  // locals, so they must outlive the writer calls below.
  w.f->target = &t;
  for (bool declines : {false, true}) {
    hook_declines = declines;
    hook_calls = 0;
    Buf s;
    ASSERT_TRUE(
        s.take(elfcore_write_prstatus(w.f, s.p, &s.size, 77, 6, std::string(216, 0).data())));
    // One call in both rounds: a hook that declines is asked once and not tried again.
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(hook_last_type, 1);
    Buf p;
    ASSERT_TRUE(p.take(elfcore_write_prpsinfo(w.f, p.p, &p.size, "prog", "prog -x")));
    EXPECT_EQ(hook_calls, 2);
    EXPECT_EQ(hook_last_type, 3);
    if (!declines) {
      // The descriptor holds 77, which is the letter M, and signal 6, each as a 4-byte word. The
      // owner "HOOK" proves that the generic note was not written, and the length of 28 that
      // nothing was added to it.
      EXPECT_EQ(s.bytes(),
                std::string("\5\0\0\0\x08\0\0\0\1\0\0\0HOOK\0\0\0\0M\0\0\0\6\0\0\0", 28));
      EXPECT_EQ(p.bytes(), std::string("\5\0\0\0\x08\0\0\0\3\0\0\0HOOK\0\0\0\0prog\0\0\0\0", 28));
    } else {
      // The 64-bit sizes from GenericProcessNotes, after 20 bytes of header and name.
      EXPECT_EQ(s.size, 20 + 336);
      EXPECT_EQ(p.size, 20 + 136);
    }
  }
}

// ---------------------------------------------------------------------
// Kernel cores.

struct Note {
  // Without the terminating NUL that the file counts in the name size.
  std::string owner;
  uint32_t type;
  // Exactly the bytes the descriptor size names, without padding.
  std::string desc;
  std::string raw;  // the whole note as it lies in the file, padding included
};

// The notes of the PT_NOTE segments of the little-endian core FILE.
std::vector<Note> core_notes(const std::string &file) {
  std::vector<Note> out;
  // 64 bytes is a full 64-bit ELF header and covers the fields read here for either class. The
  // magic is split into two literals because in "\x7fELF" the E would be read as another hex
  // digit.
  if (file.size() < 64 || file.compare(0, 4,
                                       "\x7f"
                                       "ELF") != 0)
    return out;
  // Byte 4 is the class, 2 for 64-bit. The classes differ in field widths, hence the paired
  // offsets below.
  bool is64 = file[4] == 2;
  uint64_t phoff = is64 ? le64(file, 32) : le32(file, 28);
  unsigned phentsize = le16(file, is64 ? 54 : 42), phnum = le16(file, is64 ? 56 : 44);
  for (unsigned i = 0; i < phnum; ++i) {
    size_t ph = phoff + size_t{i} * phentsize;
    // The bounds test stands first, so that the type is not read from a header lying past the end
    // of the file.
    if (ph + phentsize > file.size() || le32(file, ph) != ELF_PT_NOTE) continue;
    // The 64-bit program header keeps its flags at offset 4, ahead of the file offset, while the
    // 32-bit one has the file offset there.
    uint64_t off = is64 ? le64(file, ph + 8) : le32(file, ph + 4);
    uint64_t size = is64 ? le64(file, ph + 32) : le32(file, ph + 16);
    // A core cut short can name a segment that reaches past the end of the file; such a segment is
    // passed over.
    if (off + size > file.size()) continue;
    // At least the 12 header bytes must be left for another note.
    for (uint64_t p = off; p + 12 <= off + size;) {
      uint32_t namesz = le32(file, p), descsz = le32(file, p + 4);
      // Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8, and 0 stays 0, so a note without a
      // name has its descriptor directly after the header.
      uint64_t name_end = p + 12 + ((namesz + 3) & ~3u);
      uint64_t end = name_end + ((descsz + 3) & ~3u);
      // A note that overruns its segment ends the walk of that segment; the notes already found
      // are kept.
      if (end > off + size) break;
      Note n;
      // The zero case is separate because namesz - 1 is unsigned and would wrap to a huge length.
      n.owner = namesz ? file.substr(p + 12, namesz - 1) : "";
      n.type = le32(file, p + 8);
      n.desc = file.substr(name_end, descsz);
      n.raw = file.substr(p, end - p);
      out.push_back(n);
      p = end;
    }
  }
  return out;
}

// Why kernel cores cannot be made here, or "" when they can.
std::string cores_unavailable() {
  std::string pattern = read_file("/proc/sys/kernel/core_pattern");
  if (pattern.empty()) return "no /proc/sys/kernel/core_pattern";
  if (pattern[0] == '|') return "cores are piped to " + pattern;
  // crash() looks for the core as the pattern's name inside its own directory, so a path or a "%"
  // field would send it to the wrong place.
  if (pattern.find('/') != std::string::npos || pattern.find('%') != std::string::npos)
    return "core_pattern '" + pattern + "' does not name a plain file in the working directory";
  return "";
}

// Runs PROGRAM ARGS in a directory of its own with cores enabled; returns
// the core's bytes (empty when none was written) and its standard output.
struct Crash {
  std::string core, out;
};
Crash crash(const std::string &dir_name, const std::string &program, const std::string &args) {
  std::string dir = temp_path(dir_name);
  // Starting from an empty directory keeps a core of an earlier run from being taken for this
  // one's.
  run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  // The inner subshell confines the limit and the directory change, and exec puts the program in
  // its place. The outer one makes the shell's own message about the crash go to /dev/null. The
  // program path must be absolute, since the directory changes before it is used. The status is
  // ignored, because the program is meant to die from a signal.
  run("( (ulimit -c unlimited; cd '" + dir + "' && exec '" + program + "' " + args +
      " > out.txt) ) 2>/dev/null");
  Crash c;
  c.out = read_file(dir + "/out.txt");
  std::string pattern = read_file("/proc/sys/kernel/core_pattern");
  while (!pattern.empty() && (pattern.back() == '\n' || pattern.back() == ' ')) pattern.pop_back();
  std::string core = dir + "/" + pattern;
  // The kernel may add the process id to the name, giving "core.1234" for the pattern "core", so a
  // failed exact match falls back to the first file that starts with the pattern.
  if (!xol_test::file_exists(core)) {
    std::string listing =
        xol_test::run_output("ls '" + dir + "' | grep '^" + pattern + "' | head -1");
    while (!listing.empty() && listing.back() == '\n') listing.pop_back();
    core = dir + "/" + listing;
  }
  if (xol_test::file_exists(core)) c.core = read_file(core);
  return c;
}

// nth counts from 0 and goes down only on a match, since the decrement is the last operand of the
// condition. With nth 1 the first match compares 1 and fails, and the second compares 0 and is
// returned. The pointer refers into the vector and is good only while that is alive and unchanged.
const Note *find(const std::vector<Note> &notes, const char *owner, uint32_t type, size_t nth = 0) {
  for (const Note &n : notes)
    if (n.owner == owner && n.type == type && nth-- == 0) return &n;
  return nullptr;
}

// The facts the program printed: pid ppid uid gid.
struct Facts {
  // The ids start at -1 because 0 is a real value for them, that of root.
  long pid = 0, ppid = 0, uid = -1, gid = -1;
};
Facts facts(const std::string &out) {
  Facts f;
  std::istringstream(out) >> f.pid >> f.ppid >> f.uid >> f.gid;
  return f;
}

// The kernel's process-information note decoded and written again, and
// the register notes rewritten by name, against the kernel's bytes.
void check_core(const char *target, bool is64, const std::vector<Note> &notes, const Facts &fx,
                const std::string &fname, const std::string &psargs,
                const std::vector<const char *> &regsets) {
  Writer w(target);
  const Note *ps = find(notes, "CORE", 3);
  ASSERT_NE(ps, nullptr);
  const std::string &d = ps->desc;
  // Checked before the fixed offsets below are read, as those readers have no bounds checks.
  ASSERT_EQ(d.size(), is64 ? 136u : 124u);
  elf_linux_prpsinfo info{};
  info.pr_state = d[0];
  info.pr_sname = d[1];
  info.pr_zomb = d[2];
  info.pr_nice = d[3];
  // Where the four process ids begin. The name follows 16 bytes later and the arguments 32 bytes
  // later, which gives 40 and 56 for 64-bit and 28 and 44 for 32-bit.
  size_t ids = is64 ? 24 : 12;
  info.pr_flag = is64 ? le64(d, 8) : le32(d, 4);
  // The i386 layout holds the user and group ids in 16 bits each, packed into one word.
  info.pr_uid = is64 ? le32(d, 16) : le16(d, 8);
  info.pr_gid = is64 ? le32(d, 20) : le16(d, 10);
  info.pr_pid = static_cast<int32_t>(le32(d, ids));
  info.pr_ppid = static_cast<int32_t>(le32(d, ids + 4));
  info.pr_pgrp = static_cast<int32_t>(le32(d, ids + 8));
  info.pr_sid = static_cast<int32_t>(le32(d, ids + 12));
  memcpy(info.pr_fname, d.data() + ids + 16, 16);
  memcpy(info.pr_psargs, d.data() + ids + 32, 80);
  // What the test knows of the child.
  EXPECT_EQ(info.pr_pid, fx.pid);
  EXPECT_EQ(info.pr_ppid, fx.ppid);
  EXPECT_EQ(static_cast<long>(info.pr_uid), fx.uid);
  EXPECT_EQ(static_cast<long>(info.pr_gid), fx.gid);
  EXPECT_EQ(std::string(info.pr_fname), fname);
  // The kernel joins the arguments with spaces and leaves one after the last, so the callers pass
  // a trailing space. The string stops at the first NUL, so the command line must be shorter than
  // the 80-byte field.
  EXPECT_EQ(std::string(info.pr_psargs), psargs);
  Buf b;
  ASSERT_TRUE(b.take(is64 ? elfcore_write_linux_prpsinfo64(w.f, b.p, &b.size, &info)
                          : elfcore_write_linux_prpsinfo32(w.f, b.p, &b.size, &info)));
  // This note can be compared whole, padding included, because its fields were all decoded above.
  EXPECT_EQ(b.bytes(), ps->raw) << "NT_PRPSINFO";

  // Every thread's status: signal, pid and registers at the kernel's offsets.
  size_t pidoff = is64 ? 32 : 24, regoff = is64 ? 112 : 72, regsize = is64 ? 216 : 68;
  // The condition fetches the status note number t, and a null ends the loop after the last
  // thread.
  for (size_t t = 0; const Note *st = find(notes, "CORE", 1, t); ++t) {
    Buf s;
    long lwp = le32(st->desc, pidoff);
    int sig = le16(st->desc, 12);
    ASSERT_TRUE(
        s.take(elfcore_write_prstatus(w.f, s.p, &s.size, lwp, sig, st->desc.data() + regoff)));
    std::string mine = s.bytes();
    ASSERT_EQ(mine.size(), st->raw.size());
    // Only the header, signal, pid and registers are compared. The kernel also fills in fields
    // such as times and parent ids, which the generic writer leaves zero.
    EXPECT_EQ(mine.substr(0, 20), st->raw.substr(0, 20));
    EXPECT_EQ(le16(mine, 20 + 12), sig);
    EXPECT_EQ(le32(mine, 20 + pidoff), le32(st->raw, 20 + pidoff));
    EXPECT_EQ(mine.substr(20 + regoff, regsize), st->desc.substr(regoff, regsize));
  }

  // Register sets, rewritten through the dispatcher by their section names.
  struct Reg {
    const char *section, *owner;
    uint32_t type;
  } const known[] = {
      {".reg2", "CORE", 2}, {".reg-xstate", "LINUX", 0x202}, {".reg-xfp", "LINUX", 0x46e62b7f}};
  for (const char *name : regsets) {
    for (const Reg &r : known) {
      if (strcmp(r.section, name) != 0) continue;
      // Counted so that a core without this register set fails below, where the loop alone would
      // pass without having compared anything.
      size_t found = 0;
      for (size_t t = 0; const Note *n = find(notes, r.owner, r.type, t); ++t, ++found) {
        Buf rb;
        ASSERT_TRUE(rb.take(elfcore_write_register_note(w.f, rb.p, &rb.size, name, n->desc.data(),
                                                        static_cast<int>(n->desc.size()))));
        EXPECT_EQ(rb.bytes(), n->raw) << name;
      }
      EXPECT_GT(found, 0u) << "the kernel wrote no " << name;
    }
  }
}

// The facts must be flushed by hand: standard output is a file here and so fully buffered, and the
// fault skips the flush at exit. The volatile store keeps the compiler from dropping the write to
// null.
const char kCrashC[] = R"(
#include <stdio.h>
#include <unistd.h>
int main(void) {
  printf("%d %d %d %d\n", getpid(), getppid(), getuid(), getgid());
  fflush(stdout);
  *(volatile int *)0 = 1;
  return 0;
}
)";

// The barrier counts 4, the three idle threads and the main one. The main thread can fault only
// after the others have reached it, so the core is sure to hold four thread statuses.
const char kThreadsC[] = R"(
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>
static pthread_barrier_t ready;
static void *idle(void *arg) { (void)arg; pthread_barrier_wait(&ready); for (;;) pause(); }
int main(void) {
  pthread_t t[3];
  pthread_barrier_init(&ready, 0, 4);
  for (int i = 0; i < 3; ++i) pthread_create(&t[i], 0, idle, 0);
  pthread_barrier_wait(&ready);
  printf("%d %d %d %d\n", getpid(), getppid(), getuid(), getgid());
  fflush(stdout);
  *(volatile int *)0 = 1;
  return 0;
}
)";

// i386 with its own _start: the facts through int 0x80, then a fault.
const char kCrash386C[] = R"(
static long sys(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
  return r;
}
static char *num(char *p, long v) {
  char tmp[16]; int n = 0;
  do { tmp[n++] = (char)('0' + v % 10); v /= 10; } while (v);
  while (n) *p++ = tmp[--n];
  return p;
}
void _start(void) {
  char buf[64], *p = buf;
  p = num(p, sys(20, 0, 0, 0)); *p++ = ' ';
  p = num(p, sys(64, 0, 0, 0)); *p++ = ' ';
  p = num(p, sys(199, 0, 0, 0)); *p++ = ' ';
  p = num(p, sys(200, 0, 0, 0)); *p++ = '\n';
  sys(4, 1, (long)buf, p - buf);
  *(volatile int *)0 = 1;
  for (;;) {}
}
)";

class KernelCore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = cores_unavailable();
    // A skip in SetUp keeps the test body from running.
    if (!why.empty()) GTEST_SKIP() << why;
  }
  // Skips when the kernel wrote no core (a limit or a policy of the host).
  bool have(const Crash &c) {
    // Only reports the result: GTEST_SKIP returns from the function it stands in, so the skip
    // itself has to be in the test body.
    if (c.core.empty()) return false;
    return true;
  }
};

TEST_F(KernelCore, X86_64) {
  xol_test::write_file(temp_path("crash64.c"), kCrashC);
  std::string exe = xol_test::link({temp_path("crash64.c")}, "crash64");
  ASSERT_FALSE(exe.empty());
  Crash c = crash("core64", exe, "one two");
  if (!have(c)) GTEST_SKIP() << "the kernel wrote no core";
  std::vector<Note> notes = core_notes(c.core);
  check_core("elf64-x86-64", true, notes, facts(c.out), "crash64", exe + " one two ",
             {".reg2", ".reg-xstate"});
}

// The program brings its own entry point and system calls, so no 32-bit C library or startup files
// are needed on the host.
TEST_F(KernelCore, I386OwnStart) {
  std::string obj = xol_test::compile(kCrash386C, "crash386.o",
                                      "--target=i386-linux-gnu -ffreestanding -fno-pic -O1");
  ASSERT_FALSE(obj.empty());
  std::string exe = temp_path("crash386");
  ASSERT_EQ(run("ld.lld -m elf_i386 -static -e _start -o '" + exe + "' '" + obj + "'"), 0);
  Crash c = crash("core386", exe, "x");
  if (!have(c)) GTEST_SKIP() << "the kernel wrote no core";
  std::vector<Note> notes = core_notes(c.core);
  ASSERT_EQ(c.core[4], 1);  // ELFCLASS32
  check_core("elf32-i386", false, notes, facts(c.out), "crash386", exe + " x ",
             {".reg2", ".reg-xfp", ".reg-xstate"});
}

TEST_F(KernelCore, Threads) {
  xol_test::write_file(temp_path("threads.c"), kThreadsC);
  std::string exe = xol_test::link({temp_path("threads.c")}, "threads", "-pthread");
  ASSERT_FALSE(exe.empty());
  Crash c = crash("corethreads", exe, "");
  if (!have(c)) GTEST_SKIP() << "the kernel wrote no core";
  std::vector<Note> notes = core_notes(c.core);
  size_t threads = 0;
  while (find(notes, "CORE", 1, threads) != nullptr) ++threads;
  // The main thread and the three it starts.
  EXPECT_EQ(threads, 4u);
  check_core("elf64-x86-64", true, notes, facts(c.out), "threads", exe + " ",
             {".reg2", ".reg-xstate"});
}

// The notes of a core as llvm-readelf lists them: owner, size, type.
std::vector<std::string> readelf_notes(const std::string &path) {
  std::vector<std::string> out;
  std::istringstream text(xol_test::run_output("llvm-readelf -n '" + path + "'"));
  // The second column must be a hex number, which keeps headings out. The third takes either a
  // known type name or the wording for an unknown one, so that unknown notes are listed too and
  // the caller can choose to drop them.
  std::regex row(R"(^\s+(\S+)\s+(0x[0-9a-f]+)\s+(NT_\w+|Unknown note type: \(0x[0-9a-f]+\)))");
  std::smatch m;
  for (std::string line; std::getline(text, line);)
    if (std::regex_search(line, m, row))
      out.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
  return out;
}

// (p_vaddr, p_filesz) of the PT_LOADs with file bytes, and the PT_NOTE count.
std::vector<std::pair<uint64_t, uint64_t>> loads_with_bytes(const std::string &file, int *notes) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  *notes = 0;
  // Uses the 64-bit header offsets, so the file must be a 64-bit core.
  uint64_t phoff = le64(file, 32);
  for (unsigned i = 0; i < le16(file, 56); ++i) {
    // 56 is the size of a 64-bit program header.
    size_t p = phoff + 56 * i;
    if (le32(file, p) == ELF_PT_NOTE) ++*notes;
    // Loads with no file bytes are left out because the copying test makes no section for them.
    if (le32(file, p) == ELF_PT_LOAD && le64(file, p + 32) != 0)
      out.push_back({le64(file, p + 16), le64(file, p + 32)});
  }
  return out;
}

std::string contents(xol *f, const std::string &name) {
  xol_section *s = xol_get_section_by_name(f, name.c_str());
  // A missing section, an empty one and a failed read all give an empty string, so callers that
  // need the bytes check for that.
  if (s == nullptr) return "";
  std::string b(s->size, '\0');
  if (!xol_get_section_contents(f, s, &b[0], 0, b.size())) return "";
  return b;
}

// A client copies a threaded program's core through the library: notes
// rebuilt by the writers from what the library read, loads copied, the
// program headers recorded, the file written by the ELF writer.
TEST_F(KernelCore, CopiedThroughTheLibrary) {
  xol_test::write_file(temp_path("copied.c"), kThreadsC);
  std::string exe = xol_test::link({temp_path("copied.c")}, "copied", "-pthread");
  ASSERT_FALSE(exe.empty());
  Crash c = crash("corecopy", exe, "arg");
  if (!have(c)) GTEST_SKIP() << "the kernel wrote no core";
  std::string orig = temp_path("corecopy.orig");
  xol_test::write_file(orig, c.core);
  std::vector<Note> notes = core_notes(c.core);

  xol *in = xol_openr(orig.c_str(), nullptr);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(xol_check_format(in, xol_format_core)) << xol_errmsg(xol_get_error());
  std::string copy = temp_path("corecopy.copy");
  xol *out = xol_openw(copy.c_str(), in->target->name);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(xol_set_format(out, xol_format_core));
  ASSERT_TRUE(xol_set_arch_mach(out, in->arch->arch, in->arch->mach));

  // The notes in the kernel's order: the first thread's status, the
  // process notes, its register sets; then each other thread's.
  std::vector<long> lwps;
  // The slash selects the per-thread sections and passes over the plain ".reg". The thread id is
  // the decimal number after it, so ".reg/4100" gives 4100.
  for (xol_section *s = in->sections; s != nullptr; s = s->next)
    if (strncmp(s->name, ".reg/", 5) == 0) lwps.push_back(strtol(s->name + 5, nullptr, 10));
  // The order matters below: the first entry is treated as the failing thread and gets the signal
  // and the process notes.
  ASSERT_EQ(lwps.size(), 4u);
  const Note *ps = find(notes, "CORE", 3);
  ASSERT_NE(ps, nullptr);
  Buf b;
  // An ASSERT inside a lambda leaves only the lambda. The failure is still recorded, but the test
  // goes on with the next note.
  auto regset = [&](const char *name, long lwp) {
    std::string bytes = contents(in, std::string(name) + "/" + std::to_string(lwp));
    ASSERT_FALSE(bytes.empty()) << name;
    ASSERT_TRUE(b.take(elfcore_write_register_note(out, b.p, &b.size, name, bytes.data(),
                                                   static_cast<int>(bytes.size()))));
  };
  // The section's contents are used as the descriptor unchanged, so the owner and type have to be
  // supplied here.
  auto linux_note = [&](const char *section, const char *owner, uint32_t type) {
    std::string bytes = contents(in, section);
    ASSERT_FALSE(bytes.empty()) << section;
    ASSERT_TRUE(b.take(elfcore_write_note(out, b.p, &b.size, owner, static_cast<int>(type),
                                          bytes.data(), static_cast<int>(bytes.size()))));
  };
  for (size_t t = 0; t < lwps.size(); ++t) {
    std::string regs = contents(in, ".reg/" + std::to_string(lwps[t]));
    ASSERT_EQ(regs.size(), 216u);
    int sig = t == 0 ? xol_core_file_failing_signal(in) : 0;
    ASSERT_TRUE(b.take(elfcore_write_prstatus(out, b.p, &b.size, lwps[t], sig, regs.data())));
    if (t == 0) {
      elf_linux_prpsinfo info{};
      info.pr_pid = xol_core_file_pid(in);
      // Offset 40 is the name field of the 64-bit layout, copied as 16 raw bytes.
      memcpy(info.pr_fname, ps->desc.data() + 40, 16);
      // The library gives the command without the kernel's trailing space, so it is put back.
      // snprintf also cuts a long command to the field and leaves a NUL.
      snprintf(info.pr_psargs, sizeof info.pr_psargs, "%s ", xol_core_file_failing_command(in));
      ASSERT_TRUE(b.take(elfcore_write_linux_prpsinfo64(out, b.p, &b.size, &info)));
      linux_note(".note.linuxcore.siginfo", "CORE", 0x53494749);
      linux_note(".auxv", "CORE", 6);
      linux_note(".note.linuxcore.file", "CORE", 0x46494c45);
    }
    regset(".reg2", lwps[t]);
    regset(".reg-xstate", lwps[t]);
  }

  xol_section *note =
      xol_make_section_anyway_with_flags(out, "note0", SECF_HAS_CONTENTS | SECF_READONLY);
  ASSERT_NE(note, nullptr);
  // The section takes its size from the finished buffer, so no note may be added after this point.
  ASSERT_TRUE(xol_set_section_size(out, note, static_cast<uint64_t>(b.size)));
  // 2 to the power 2: notes are made of 4-byte words.
  note->alignment_power = 2;
  ASSERT_TRUE(xol_record_phdr(out, ELF_PT_NOTE, false, 0, false, 0, false, false, 1, &note));
  // Input and output sections are paired here so that their bytes can be copied in a second loop,
  // after the sections and program headers of the copy have been set up.
  std::vector<std::pair<xol_section *, xol_section *>> loads;
  for (xol_section *s = in->sections; s != nullptr; s = s->next) {
    if (strncmp(s->name, "load", 4) != 0 || !(s->flags & SECF_HAS_CONTENTS) || s->size == 0)
      continue;
    xol_section *o = xol_make_section_anyway_with_flags(out, s->name, s->flags);
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(xol_set_section_size(out, o, s->size));
    o->vma = o->lma = s->vma;
    o->alignment_power = s->alignment_power;
    // Segment permission bits: 4 read, 2 write, 1 execute. Read-only code gives 4 + 1 = 5, and
    // writable data gives 4 + 2 = 6.
    uint64_t pf = 4 | (s->flags & SECF_READONLY ? 0 : 2) | (s->flags & SECF_CODE ? 1 : 0);
    ASSERT_TRUE(xol_record_phdr(out, ELF_PT_LOAD, true, pf, false, 0, false, false, 1, &o));
    loads.push_back({s, o});
  }
  ASSERT_TRUE(xol_set_section_contents(out, note, b.p, 0, static_cast<uint64_t>(b.size)));
  for (auto &[s, o] : loads) {
    std::string bytes(s->size, '\0');
    ASSERT_TRUE(xol_get_section_contents(in, s, &bytes[0], 0, bytes.size()));
    ASSERT_TRUE(xol_set_section_contents(out, o, bytes.data(), 0, bytes.size()));
  }
  // The copy is closed before it is examined, so that what the checks read is the finished file.
  ASSERT_TRUE(xol_close(out)) << xol_errmsg(xol_get_error());

  // llvm-readelf agrees on the notes' owners, types and sizes, and on the
  // loaded segments.
  // (Notes the library does not read, such as the kernel's xsave layout,
  // cannot be copied through it.)
  std::vector<std::string> expect;
  for (const std::string &n : readelf_notes(orig))
    if (n.find("Unknown note type") == std::string::npos) expect.push_back(n);
  // Compared as lists, so the order of the notes counts as well. The copy's list is not filtered,
  // and an unknown note in it would fail.
  EXPECT_EQ(readelf_notes(copy), expect);
  std::string copied = read_file(copy);
  int notes_orig = 0, notes_copy = 0;
  EXPECT_EQ(loads_with_bytes(copied, &notes_copy), loads_with_bytes(c.core, &notes_orig));
  // The copy gathers its notes in one section with one program header.
  EXPECT_EQ(notes_copy, 1);

  // The library reads the copy back as it read the original.
  xol *back = xol_openr(copy.c_str(), nullptr);
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(xol_check_format(back, xol_format_core)) << xol_errmsg(xol_get_error());
  EXPECT_EQ(xol_core_file_pid(back), xol_core_file_pid(in));
  EXPECT_EQ(xol_core_file_failing_signal(back), xol_core_file_failing_signal(in));
  EXPECT_STREQ(xol_core_file_failing_command(back), xol_core_file_failing_command(in));
  for (long lwp : lwps) {
    std::string name = ".reg/" + std::to_string(lwp);
    EXPECT_EQ(contents(back, name), contents(in, name)) << name;
  }
  xol_close(back);
  xol_close(in);
}

// A core written by the test itself through the writers and the ELF
// writer (runs where the kernel makes no cores): the library reads back
// what the notes say.
TEST(CoreNoteWriter, WrittenCoreReadsBack) {
  std::string path = temp_path("written.core");
  xol *out = xol_openw(path.c_str(), "elf64-x86-64");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(xol_set_format(out, xol_format_core));
  Buf b;
  // A different fill for each thread shows whether the reader mixes them up.
  std::string regs[2] = {std::string(216, 'a'), std::string(216, 'b')};
  std::string fp(512, 'f');
  const long lwps[2] = {4100, 4101};
  for (int t = 0; t < 2; ++t) {
    ASSERT_TRUE(
        b.take(elfcore_write_prstatus(out, b.p, &b.size, lwps[t], t == 0 ? 6 : 0, regs[t].data())));
    // The process note goes after the first thread's status, the same order as in the copying test
    // above.
    if (t == 0) {
      elf_linux_prpsinfo info{};
      info.pr_pid = 4100;
      strcpy(info.pr_fname, "prog");
      strcpy(info.pr_psargs, "prog --flag ");
      ASSERT_TRUE(b.take(elfcore_write_linux_prpsinfo64(out, b.p, &b.size, &info)));
    }
    // This note carries no thread id of its own. The reader can tie it to a thread only by the
    // status note before it, so the status has to be written first.
    ASSERT_TRUE(b.take(elfcore_write_prfpreg(out, b.p, &b.size, fp.data(), 512)));
  }
  xol_section *note =
      xol_make_section_anyway_with_flags(out, "note0", SECF_HAS_CONTENTS | SECF_READONLY);
  ASSERT_NE(note, nullptr);
  ASSERT_TRUE(xol_set_section_size(out, note, static_cast<uint64_t>(b.size)));
  note->alignment_power = 2;
  ASSERT_TRUE(xol_record_phdr(out, ELF_PT_NOTE, false, 0, false, 0, false, false, 1, &note));
  ASSERT_TRUE(xol_set_section_contents(out, note, b.p, 0, static_cast<uint64_t>(b.size)));
  ASSERT_TRUE(xol_close(out)) << xol_errmsg(xol_get_error());

  xol *in = xol_openr(path.c_str(), nullptr);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(xol_check_format(in, xol_format_core)) << xol_errmsg(xol_get_error());
  EXPECT_EQ(xol_core_file_pid(in), 4100);
  EXPECT_EQ(xol_core_file_failing_signal(in), 6);
  // The trailing space written above is dropped on reading.
  EXPECT_STREQ(xol_core_file_failing_command(in), "prog --flag");
  EXPECT_EQ(contents(in, ".reg/4100"), regs[0]);
  EXPECT_EQ(contents(in, ".reg/4101"), regs[1]);
  // The plain name stands for the first thread, the one with the signal.
  EXPECT_EQ(contents(in, ".reg"), regs[0]);
  EXPECT_EQ(contents(in, ".reg2/4101"), fp);
  xol_close(in);
}

}  // namespace

// Relocated debugging contents: the relocated ".debug_info" and
// ".debug_line" of x86-64 and i386 objects, put back into a copy without
// their relocation sections, read in llvm-dwarfdump as the originals do;
// executables give their stored bytes; debug links made and filled here.
#include <gtest/gtest.h>

#include <xol/debug.h>
#include <xol/xol.h>
#include <xol/sundry.h>

#include <cstdlib>
#include <cstring>

#include "common/testutil.h"
#include "debug/peer.h"

using namespace xol_test;

namespace {

// Builds small objects and executables with clang, runs the library's relocation, debug link and
// object-only calls on them, and compares the bytes with what the LLVM tools make of the same
// input. Each test writes its inputs under temp_path names, opens them with xol_openr, and checks
// the format before it looks at sections. Buffers and paths the library returns are released with
// std::free, handles with xol_close. Section bytes travel as std::string with an explicit length,
// so NUL bytes inside them take part in the comparisons.
std::string bytes_of(const unsigned char *p, uint64_t n) {
  return std::string(reinterpret_cast<const char *>(p), n);
}

// The stored bytes of a (possibly unallocated) section.
std::string dump_section(const std::string &file, const std::string &section) {
  std::string out = temp_path("dumped.bin");
  // The dump path is the same for every call, so an old file is removed first; otherwise a run
  // that wrote nothing could return the bytes of an earlier section.
  std::remove(out.c_str());
  // llvm-objcopy rewrites its input when it is given no second file, so the copy goes to a
  // throwaway name. A failed run gives the empty string, which looks the same as an empty section.
  if (run("llvm-objcopy --dump-section " + section + "='" + out + "' '" + file + "' '" +
          temp_path("dumped.junk") + "' 2>/dev/null") != 0)
    return "";
  return read_file(out);
}

TEST(Relocated, ObjectSectionsReadAlikeInDwarfdump) {
  // The two targets cover both ELF relocation forms: x86-64 keeps addends in the relocation
  // records, i386 keeps them in the section bytes being relocated.
  for (const char *target : {"--target=x86_64-linux-gnu", "--target=i386-linux-gnu"}) {
    std::string obj =
        temp_path(std::string("reloc") + (std::strstr(target, "i386") ? "32" : "64") + ".o");
    // With -ffunction-sections each function sits in a section of its own, so the debugging
    // sections refer to several code sections and not just to .text.
    ASSERT_TRUE(build(std::string("clang -fintegrated-as -c -gdwarf-4 -O2 -ffunction-sections ") +
                      target + " -I'" + lines_input("include") + "' -o '" + obj + "' '" +
                      lines_input("lines.c") + "'"));
    std::string cmd = "llvm-objcopy";
    xol *abfd = xol_openr(obj.c_str(), nullptr);
    ASSERT_TRUE(abfd != nullptr && xol_check_format(abfd, xol_format_object));
    for (const char *name : {".debug_info", ".debug_line"}) {
      xol_section *s = xol_get_section_by_name(abfd, name);
      ASSERT_NE(s, nullptr);
      // Twice: without a symbol table the call reads its own each time.
      for (int round = 0; round < 2; ++round) {
        unsigned char *data = xol_simple_get_relocated_section_contents(abfd, s, nullptr, nullptr);
        ASSERT_NE(data, nullptr) << name;
        std::string file = obj + name;
        write_file(file, bytes_of(data, s->size));
        std::free(data);
        // Both rounds write the same file, but the option is added once per section. The file that
        // llvm-objcopy later reads therefore holds the bytes of the second call, for example in
        // "reloc64.o.debug_info".
        if (round == 0) cmd += std::string(" --update-section ") + name + "='" + file + "'";
      }
      // Relocating must not leave its working state in the handle: after the calls every section,
      // not only the one read, still has no output section.
      for (xol_section *t = abfd->sections; t != nullptr; t = t->next)
        EXPECT_EQ(t->output_section, nullptr) << t->name;
    }
    xol_close(abfd);
    std::string rel = std::strstr(target, "i386") ? ".rel" : ".rela";
    std::string copy = obj + ".put-back.o";
    // The relocation sections have to go, or llvm-dwarfdump would apply them again. On i386 the
    // symbol value would be added twice; on x86-64 the value would be computed afresh from the
    // record's addend, which would hide wrong bytes.
    ASSERT_TRUE(build(cmd + " --remove-section " + rel + ".debug_info --remove-section " + rel +
                      ".debug_line '" + obj + "' '" + copy + "'"));
    for (const char *what : {"--debug-info", "--debug-line"}) {
      // The first output line names the file, which differs between original and copy, so tail
      // starts at the second line.
      std::string a =
          run_output(std::string("llvm-dwarfdump ") + what + " '" + obj + "' | tail -n +2");
      std::string b =
          run_output(std::string("llvm-dwarfdump ") + what + " '" + copy + "' | tail -n +2");
      // Two failed dumps would both be empty and compare equal, hence this check before the
      // comparison.
      EXPECT_FALSE(a.empty());
      EXPECT_EQ(a, b) << target << " " << what;
    }
  }
}

TEST(Relocated, ExecutablesGiveStoredBytes) {
  std::string exe = temp_path("stored");
  ASSERT_TRUE(build("clang -fuse-ld=lld -fintegrated-as -gdwarf-4 -O1 -I'" +
                    lines_input("include") + "' -o '" + exe + "' '" + lines_input("lines.c") +
                    "'"));
  xol *abfd = xol_openr(exe.c_str(), nullptr);
  ASSERT_TRUE(abfd != nullptr && xol_check_format(abfd, xol_format_object));
  xol_section *s = xol_get_section_by_name(abfd, ".debug_info");
  ASSERT_NE(s, nullptr);
  // The linker has already applied the relocations here, so the call has nothing to add and must
  // return the section as stored.
  unsigned char *data = xol_simple_get_relocated_section_contents(abfd, s, nullptr, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(bytes_of(data, s->size), dump_section(exe, ".debug_info"));
  std::free(data);
  xol_close(abfd);
}

TEST(Debuglink, CreateAndFillMatchObjcopy) {
  std::string exe = temp_path("tolink");
  ASSERT_TRUE(build("clang -fuse-ld=lld -fintegrated-as -g0 -O1 -I'" + lines_input("include") +
                    "' -o '" + exe + "' '" + lines_input("lines.c") + "'"));
  std::string debug = temp_path("abc.dbg");
  write_file(debug, "some debugging bytes");
  // What llvm-objcopy writes for the same file.
  std::string peer = exe + ".peer";
  ASSERT_TRUE(
      build("llvm-objcopy --add-gnu-debuglink='" + debug + "' '" + exe + "' '" + peer + "'"));
  std::string want = dump_section(peer, ".gnu_debuglink");

  std::string copy = exe + ".ours";
  xol *in = xol_openr(exe.c_str(), nullptr);
  ASSERT_TRUE(in != nullptr && xol_check_format(in, xol_format_object));
  // The output takes the input's target name, so its section is laid out for the same format as
  // the peer's. The format must be set before a section can be created in it.
  xol *out = xol_openw(copy.c_str(), in->target->name);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(xol_set_format(out, xol_format_object));
  xol_section *s = xol_create_qor_debuglink_section(out, debug.c_str());
  ASSERT_NE(s, nullptr);
  // The name and its NUL make 8 bytes, already a multiple of 4, so no padding follows and the CRC
  // brings the size to 12.
  EXPECT_EQ(s->size, want.size());  // "abc.dbg": 7 bytes, NUL, CRC
  // A second link section in the same output is refused, while the first one stays valid and is
  // filled below.
  EXPECT_EQ(xol_create_qor_debuglink_section(out, debug.c_str()), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_FALSE(xol_fill_in_qor_debuglink_section(out, s, nullptr));
  // A file that cannot be opened reports a system error. Neither this failure nor the null name
  // spoils the section for the successful fill that follows.
  EXPECT_FALSE(xol_fill_in_qor_debuglink_section(out, s, temp_path("no-such-file").c_str()));
  EXPECT_EQ(xol_get_error(), xol_error_system_call);
  // Filled and written, the section holds what llvm-objcopy writes.
  EXPECT_TRUE(xol_fill_in_qor_debuglink_section(out, s, debug.c_str()));
  xol_close(in);
  // The output is read back only after it is closed, and the close itself must succeed.
  EXPECT_TRUE(xol_close(out));
  EXPECT_EQ(dump_section(copy, ".gnu_debuglink"), want);
  std::remove(copy.c_str());

  // The CRC stored by the peer is ours of the file.
  std::string bytes = read_file(debug);
  uint32_t crc = xol_calc_qor_debuglink_crc32(
      0, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
  // This guards the indexing below, and it also fails when the peer's dump failed and left an
  // empty string.
  ASSERT_EQ(want.size(), 12u);
  // Bytes 8 to 11 are put together lowest first. The top byte is widened to uint32_t before the
  // shift, because an unsigned char promotes to int and a value of 0x80 or more shifted by 24
  // would not fit there.
  uint32_t stored = static_cast<unsigned char>(want[8]) | static_cast<unsigned char>(want[9]) << 8 |
                    static_cast<unsigned char>(want[10]) << 16 |
                    static_cast<uint32_t>(static_cast<unsigned char>(want[11])) << 24;
  EXPECT_EQ(stored, crc);
}

TEST(Debuglink, NamesWithDirectoriesAreNoLink) {
  std::string exe = temp_path("slash");
  ASSERT_TRUE(build("clang -fuse-ld=lld -fintegrated-as -g0 -O1 -I'" + lines_input("include") +
                    "' -o '" + exe + "' '" + lines_input("lines.c") + "'"));
  struct Case {
    std::string contents;
    bool found;
  };
  std::string target = temp_path("slash-target");
  write_file(target, "x");
  std::string crc;
  {
    std::string b = read_file(target);
    uint32_t c = xol_calc_qor_debuglink_crc32(0, reinterpret_cast<const unsigned char *>(b.data()),
                                              b.size());
    // The CRC is appended lowest byte first, the order in which the previous test reads it.
    for (int i = 0; i < 4; ++i) crc.push_back(static_cast<char>(c >> (8 * i)));
  }
  // NAME, its NUL and padding to a multiple of 4, the CRC.
  auto link = [&](const std::string &name) {
    std::string s = name;
    // Adding 4 before rounding down leaves room for at least one NUL. "slash-target" has 12
    // characters, so (12 + 4) & ~3 gives 16: the name, its NUL and three bytes of padding.
    s.resize((name.size() + 4) & ~size_t{3}, '\0');
    return s + crc;
  };
  // The second name leads back into the same directory to the same file with the right CRC, so the
  // directory part alone must cause the refusal.
  const Case cases[] = {
      {link("slash-target"), true},
      {link(std::string("../") + lbasename(temp_dir().c_str()) + "/slash-target"), false},
      // The name runs to the section's end: no NUL, no link.
      {"slash-target", false},
  };
  for (const Case &c : cases) {
    std::string section = temp_path("link.bin");
    write_file(section, c.contents);
    std::string linked = exe + ".linked";
    // The section is added as raw bytes, which lets malformed contents through; the debug link
    // option of llvm-objcopy would build a well-formed one itself.
    ASSERT_TRUE(build("llvm-objcopy --add-section .gnu_debuglink='" + section + "' '" + exe +
                      "' '" + linked + "'"));
    xol *abfd = xol_openr(linked.c_str(), nullptr);
    ASSERT_TRUE(abfd != nullptr && xol_check_format(abfd, xol_format_object));
    char *found = xol_follow_qor_debuglink(abfd, nullptr);
    EXPECT_EQ(found != nullptr, c.found) << c.contents;
    if (found != nullptr) EXPECT_EQ(std::string(found), temp_path("slash-target"));
    // In the cases without a link this frees a null pointer, which does nothing.
    std::free(found);
    xol_close(abfd);
  }
}

}  // namespace

namespace {

// An object-only section added by llvm-objcopy comes back byte-equal in a
// temporary file of its own; an empty one gives an empty file.
TEST(ObjectOnly, ExtractedSectionIsByteEqual) {
  std::string obj = temp_path("objonly.o");
  ASSERT_TRUE(build("clang -fintegrated-as -c -O1 -I'" + lines_input("include") + "' -o '" + obj +
                    "' '" + lines_input("lines.c") + "'"));
  std::string inner = read_file(obj);
  // The object's own bytes serve as a binary payload with NULs in it; the empty string covers a
  // section of size zero, which must still be noticed and extracted.
  for (const std::string &payload : {inner, std::string()}) {
    std::string file = temp_path("payload.bin");
    write_file(file, payload);
    std::string carrier = obj + ".carrier.o";
    ASSERT_TRUE(build("llvm-objcopy --add-section .gnu_object_only='" + file + "' '" + obj + "' '" +
                      carrier + "'"));
    xol *abfd = xol_openr(carrier.c_str(), nullptr);
    ASSERT_TRUE(abfd != nullptr && xol_check_format(abfd, xol_format_object));
    ASSERT_NE(abfd->object_only_section, nullptr);
    char *path = xol_extract_object_only_section(abfd);
    ASSERT_NE(path, nullptr);
    EXPECT_NE(std::string(path).find(".obj-only.o"), std::string::npos);
    EXPECT_EQ(read_file(path), payload);
    // The caller owns both the temporary file and the string naming it, and has to dispose of
    // each.
    std::remove(path);
    std::free(path);
    xol_close(abfd);
  }
}

}  // namespace

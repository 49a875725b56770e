// Compressed section contents: both stored forms made by clang -gz and
// llvm-objcopy, and an installed separate debug file, decompress to the
// bytes llvm-objcopy gives back, both when sections are made by hand and
// when the file is read through recognition; hand-made contents cover
// concatenated streams, wrong sizes, truncated and oversized headers, and
// compression; edited ELF compression headers fail without a crash.
#include <xol/elf.h>
#include <xol/xol.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "tests/core/test_vector.h"

namespace {

// Gives one complete zlib stream. The buffer starts at the worst-case size, compress() replaces
// the length with what it really wrote, and the string is cut to that.
std::string deflate_bytes(const std::string &data) {
  uLongf length = compressBound(data.size());
  std::string out(length, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef *>(out.data()), &length,
                     reinterpret_cast<const Bytef *>(data.data()), data.size()),
            Z_OK);
  out.resize(length);
  return out;
}

// Builds the 12-byte header of the older form: the letters "ZLIB", then the uncompressed size as a
// 64-bit big-endian number. The explicit length keeps the zero bytes of the size.
std::string zlib_header(uint64_t size) {
  unsigned char h[12] = {'Z', 'L', 'I', 'B'};
  xol_putb64(size, h + 4);
  return std::string(reinterpret_cast<char *>(h), 12);
}

// Builds a little-endian Elf64_Chdr: the type at 0, a reserved word left zero, the uncompressed
// size at 8 and the alignment at 16. Type 1 is zlib; another value makes a header that must be
// refused.
std::string elf64_chdr(uint64_t size, uint32_t type = 1) {
  unsigned char h[24] = {};
  xol_putl32(type, h);
  xol_putl64(size, h + 8);
  xol_putl64(1, h + 16);
  return std::string(reinterpret_cast<char *>(h), 24);
}

// A descriptor over a file that holds one section's stored bytes after a
// few bytes of something else.
class Compressed : public ::testing::Test {
 protected:
  void TearDown() override { close(); }
  // May be called any number of times, since a null descriptor is skipped. The section belongs to
  // the descriptor, so its pointer is dropped along with it.
  void close() {
    if (abfd_ != nullptr) EXPECT_TRUE(xol_close(abfd_));
    abfd_ = nullptr;
    section_ = nullptr;
  }
  // Closes what an earlier call opened, so one test can go through several contents. Each call
  // writes to a new path.
  xol_section *stored_section(const std::string &stored) {
    close();
    path_ = xol_test::temp_path("compressed-" + std::to_string(counter_++));
    // The four bytes of "head" match the file offset of 4 set below. A read that ignored the
    // offset would find them instead of a compression header.
    xol_test::write_file(path_, "head" + stored);
    abfd_ = xol_openr(path_.c_str(), nullptr);
    EXPECT_NE(abfd_, nullptr);
    // No recognition is run on this file, so the target is given by hand.
    abfd_->target = &xol_test::test_vector;
    section_ = xol_make_section_anyway_with_flags(abfd_, ".debug_info", SECF_HAS_CONTENTS);
    EXPECT_NE(section_, nullptr);
    section_->file_offset = 4;
    // This is the stored size. Setting up decompression later replaces it with the uncompressed
    // size from the header.
    section_->size = stored.size();
    return section_;
  }
  // Runs the two steps in their required order: the first reads the header and switches the
  // section to decompress on read, the second inflates. False does not tell which step failed.
  bool decompress(std::string *out) {
    if (!xol_init_section_decompress_status(abfd_, section_)) return false;
    // Starting from null asks the read to allocate the buffer, which is then freed here.
    unsigned char *buffer = nullptr;
    if (!xol_get_full_section_contents(abfd_, section_, &buffer)) return false;
    // By now the size is the uncompressed one, so it is the length of the buffer.
    out->assign(reinterpret_cast<char *>(buffer), section_->size);
    std::free(buffer);
    return true;
  }
  xol *abfd_ = nullptr;
  xol_section *section_ = nullptr;
  std::string path_;
  int counter_ = 0;
};

TEST_F(Compressed, ZlibFormOneStream) {
  const std::string data = "sixteen bytes!!!";
  stored_section(zlib_header(16) + deflate_bytes(data));
  EXPECT_TRUE(xol_is_section_compressed(abfd_, section_));
  std::string out;
  ASSERT_TRUE(decompress(&out));
  EXPECT_EQ(out, data);
  // Reading does not change the status; the section still counts as one to decompress on each
  // read.
  EXPECT_EQ(section_->compress_status, (unsigned)compress_status_decompress_on_read);
  // The stored size is kept here and includes the 12 header bytes, not just the stream.
  EXPECT_EQ(section_->compressed_size, 12 + deflate_bytes(data).size());
}

TEST_F(Compressed, ConcatenatedStreams) {
  // The header gives the total over all streams, here 8 + 8 = 16, so inflating has to go on with
  // the next stream after the first one ends.
  stored_section(zlib_header(16) + deflate_bytes("first 8.") + deflate_bytes("second 8"));
  std::string out;
  ASSERT_TRUE(decompress(&out));
  EXPECT_EQ(out, "first 8.second 8");
  // Padding after the last stream is left alone.
  stored_section(zlib_header(3) + deflate_bytes("abc") + std::string(12, '\0'));
  // The three announced bytes are complete after the first stream, so the 12 zeros behind it are
  // not taken for another one.
  ASSERT_TRUE(decompress(&out));
  EXPECT_EQ(out, "abc");
}

TEST_F(Compressed, ElfForm) {
  const std::string data(300, 'q');
  stored_section(elf64_chdr(300) + deflate_bytes(data));
  EXPECT_FALSE(xol_is_section_compressed(abfd_, section_));  // only "ZLIB" says so
  std::string out;
  ASSERT_TRUE(decompress(&out));
  EXPECT_EQ(out, data);
}

TEST_F(Compressed, BadContentsAreRejected) {
  struct Case {
    const char *what;
    std::string stored;
    // False if the header alone is enough to refuse the section. The other cases pass this step
    // and fail only when the data is inflated.
    bool init_ok;
    xol_error error;  // of the step that fails
  } cases[] = {
      {"announces 17 for 16", zlib_header(17) + deflate_bytes("sixteen bytes!!!"), true,
       xol_error_bad_value},
      {"announces 15 for 16", zlib_header(15) + deflate_bytes("sixteen bytes!!!"), true,
       xol_error_bad_value},
      {"stream cut short", zlib_header(16) + deflate_bytes("sixteen bytes!!!").substr(0, 8), true,
       xol_error_bad_value},
      {"not zlib data", zlib_header(4) + "abcdefgh", true, xol_error_bad_value},
      {"oversized header", zlib_header(uint64_t{1} << 60) + deflate_bytes("x"), false,
       xol_error_bad_value},
      {"ELF header of another type", elf64_chdr(3, 2) + deflate_bytes("abc"), false,
       xol_error_wrong_format},
      {"ELF header cut short", elf64_chdr(3).substr(0, 20), false, xol_error_wrong_format},
      {"no header", "plain .debug_info bytes", false, xol_error_wrong_format},
      {"too short to read", "ZLI", false, xol_error_invalid_operation},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stored_section(c.stored);
    // Cleared for each case, so an error left by the previous one cannot satisfy the check at the
    // end.
    xol_set_error(xol_error_no_error);
    // A wrong but plausible size, such as 17 for 16 bytes, gets through here. A size of 2^60 is
    // refused at once, before a buffer of that size would be needed.
    bool init = xol_init_section_decompress_status(abfd_, section_);
    EXPECT_EQ(init, c.init_ok);
    if (init) {
      unsigned char *buffer = nullptr;
      EXPECT_FALSE(xol_get_full_section_contents(abfd_, section_, &buffer));
      // A failed read must hand nothing over, because the caller would not free it.
      EXPECT_EQ(buffer, nullptr);
      // The status is left as it was.
      EXPECT_EQ(section_->compress_status, (unsigned)compress_status_decompress_on_read);
    }
    EXPECT_EQ(xol_get_error(), c.error);
  }
}

TEST_F(Compressed, Preconditions) {
  stored_section(zlib_header(3) + deflate_bytes("abc"));
  unsigned char other[4] = {};
  // A nonzero raw size alone makes the setup refuse the section. It is put back to 0 afterwards,
  // so that the next call fails or succeeds for its own reason.
  section_->raw_size = 4;
  EXPECT_FALSE(xol_init_section_decompress_status(abfd_, section_));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  section_->raw_size = 0;
  ASSERT_TRUE(xol_init_section_decompress_status(abfd_, section_));
  // The setup works once: the section is already marked by the call before, and a second run would
  // take the uncompressed size for the stored one.
  EXPECT_FALSE(xol_init_section_decompress_status(abfd_, section_));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  // Caching moves the section to in-memory contents.
  xol_cache_section_contents(section_, other);
  EXPECT_EQ(section_->compress_status, (unsigned)compress_status_in_memory);
  // The section takes the pointer itself and makes no copy, so the buffer has to live as long as
  // it is in use there.
  EXPECT_EQ(section_->contents, other);
  EXPECT_NE(section_->flags & SECF_IN_MEMORY, 0u);
  // Contents held in memory are refused too, as there is no stored form left to set up.
  EXPECT_FALSE(xol_init_section_decompress_status(abfd_, section_));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  // The buffer is a local array, while the descriptor is closed only in TearDown, after this
  // function has returned. The pointer must not stay behind.
  section_->contents = nullptr;

  // A zero-size section is done without touching the buffer.
  xol_section *empty = xol_make_section_anyway_with_flags(abfd_, ".empty", SECF_HAS_CONTENTS);
  // Neither null nor a usable address: the check below shows that the call leaves it alone, and
  // writing through it would crash.
  unsigned char *untouched = reinterpret_cast<unsigned char *>(0x1);
  EXPECT_TRUE(xol_get_full_section_contents(abfd_, empty, &untouched));
  EXPECT_EQ(untouched, reinterpret_cast<unsigned char *>(0x1));
}

TEST_F(Compressed, CompressingContents) {
  // A long run of one byte, so the compressed form is sure to be smaller than the original.
  const std::string data(1000, 'z');
  // A caller's buffer stays the caller's.
  stored_section(data);
  // Compressing what a readable section holds.
  ASSERT_TRUE(xol_init_section_compress_status(abfd_, section_));
  // The contents now start with the "ZLIB" header, whose size field at offset 4 holds the original
  // length.
  EXPECT_EQ(xol_getb64(section_->contents + 4), 1000u);
  EXPECT_FALSE(xol_init_section_compress_status(abfd_, section_));
  // Undoes the compression by hand: the heap contents are freed, and the status and the size,
  // which had become the compressed one, are put back. Otherwise the next call would not start
  // from a plain section.
  std::free(section_->contents);
  section_->contents = nullptr;
  section_->compress_status = compress_status_none;
  section_->size = 1000;
  std::string caller = data;
  ASSERT_TRUE(xol_compress_section_contents(
      abfd_, section_, reinterpret_cast<unsigned char *>(caller.data()), caller.size()));
  EXPECT_EQ(caller, data);
  EXPECT_EQ(section_->compress_status, (unsigned)compress_status_in_memory);
  // Makes sure there is a whole header before the checks below read from it.
  ASSERT_GE(section_->size, 12u);
  EXPECT_EQ(std::memcmp(section_->contents, "ZLIB", 4), 0);
  EXPECT_EQ(xol_getb64(section_->contents + 4), 1000u);
  // Passed in as the room in the output buffer; uncompress() replaces it with the number of bytes
  // written.
  uLongf length = 1000;
  std::string back(1000, '\0');
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(back.data()), &length, section_->contents + 12,
                       section_->size - 12),
            Z_OK);
  EXPECT_EQ(back, data);
  // The section's own heap contents are freed when replaced (ASan would
  // report a leak otherwise).
  unsigned char *own = section_->contents;
  // Here the input is the section's own buffer, so it may be released only after its bytes have
  // been compressed. Those bytes are already compressed and are simply treated as data.
  ASSERT_TRUE(xol_compress_section_contents(abfd_, section_, own, section_->size));
  // The old pointer is only compared, not read, since its block has been freed.
  EXPECT_NE(section_->contents, own);
  std::free(section_->contents);
  section_->contents = nullptr;
}

// The real thing: sections compressed by llvm-objcopy in both forms.

struct SectionPlace {
  unsigned index = 0;  // in the section header table
  uint64_t offset = 0;
  uint64_t size = 0;
  bool found = false;
};

// Picks the index, file offset and size out of the llvm-readelf table, whose columns are index,
// name, type, address, offset and size. If no row has the name, the result keeps found false and
// zeros.
SectionPlace find_section(const std::string &file, const std::string &name) {
  std::string out = xol_test::run_output("llvm-readelf -S -W " + file);
  std::istringstream lines(out);
  std::string line;
  const std::regex row(R"(\[\s*(\d+)\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+([0-9a-f]+)\s+([0-9a-f]+))");
  SectionPlace place;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, row) && m[2].str() == name) {
      place.index = static_cast<unsigned>(std::stoul(m[1].str()));
      place.offset = std::stoull(m[3].str(), nullptr, 16);
      place.size = std::stoull(m[4].str(), nullptr, 16);
      place.found = true;
    }
  }
  return place;
}

TEST(CompressedFiles, AgreeWithObjcopy) {
  // Has a struct, functions and strings, so the compiler emits type, line and string information
  // to compress.
  std::string src(
      "struct point { int x, y; };\n"
      "static int square(int v) { return v * v; }\n"
      "int distance(struct point *p) { return square(p->x) + square(p->y); }\n"
      "const char *names[] = {\"one\", \"two\", \"three\"};\n");
  // 64-bit and 32-bit ELF: the compression headers differ in size.
  for (const char *machine : {"x86_64-linux-gnu", "i386-linux-gnu"}) {
    SCOPED_TRACE(machine);
    // Only the 32-bit name starts with 'i'. The target has to match, because the compression
    // header is 12 bytes in 32-bit ELF and 24 in 64-bit ELF.
    const xol_target *vector =
        machine[0] == 'i' ? &xol_test::test_vector32 : &xol_test::test_vector;
    std::string obj = xol_test::compile(src, std::string("debug-") + machine + ".o",
                                        std::string("-g -O1 --target=") + machine);
    ASSERT_FALSE(obj.empty());
    std::string plain = xol_test::temp_path("debug-plain.o");
    ASSERT_EQ(xol_test::run("llvm-objcopy --decompress-debug-sections " + obj + " " + plain), 0);

    struct Form {
      const char *option;
      // The name as it stands in the compressed file: the zlib-gnu form also renames .debug_* to
      // .zdebug_*.
      const char *name;
    } forms[] = {{"zlib", ".debug_info"},   {"zlib-gnu", ".zdebug_info"},
                 {"zlib", ".debug_str"},    {"zlib-gnu", ".zdebug_str"},
                 {"zlib", ".debug_abbrev"}, {"zlib-gnu", ".zdebug_line"}};
    for (const Form &form : forms) {
      SCOPED_TRACE(std::string(form.option) + " " + form.name);
      std::string packed = xol_test::temp_path(std::string("debug-") + form.option + ".o");
      ASSERT_EQ(xol_test::run(std::string("llvm-objcopy --compress-debug-sections=") + form.option +
                              " " + obj + " " + packed),
                0);
      // Drops the ".z" and puts the dot back, so ".zdebug_info" becomes ".debug_info", the name in
      // the uncompressed file.
      std::string plain_name = form.name[1] == 'z' ? std::string(".") + (form.name + 2) : form.name;
      std::string expected_path = xol_test::temp_path("expected.bin");
      // A scratch output is named because objcopy would otherwise write its result over the input
      // file.
      ASSERT_EQ(xol_test::run("llvm-objcopy --dump-section " + plain_name + "=" + expected_path +
                              " " + plain + " " + xol_test::temp_path("scratch.o")),
                0);
      std::string expected = xol_test::read_file(expected_path);
      // Guards the comparison below, which would mean nothing if the dump had come out empty.
      ASSERT_FALSE(expected.empty());

      // The section is placed by what llvm-readelf reports, so this test does not depend on the
      // library's own reading of section headers.
      SectionPlace place = find_section(packed, form.name);
      ASSERT_TRUE(place.found);
      xol *abfd = xol_openr(packed.c_str(), nullptr);
      ASSERT_NE(abfd, nullptr);
      abfd->target = vector;
      xol_section *s = xol_make_section_anyway_with_flags(abfd, form.name, SECF_HAS_CONTENTS);
      ASSERT_NE(s, nullptr);
      s->file_offset = static_cast<int64_t>(place.offset);
      s->size = place.size;
      // Only the renamed form starts with "ZLIB". The other one has an ELF header, which this
      // query does not report.
      EXPECT_EQ(xol_is_section_compressed(abfd, s), form.name[1] == 'z');
      ASSERT_TRUE(xol_init_section_decompress_status(abfd, s));
      // The size has changed from the stored to the uncompressed one before any data was inflated;
      // it comes from the header.
      EXPECT_EQ(s->size, expected.size());
      unsigned char *buffer = nullptr;
      ASSERT_TRUE(xol_malloc_and_get_section(abfd, s, &buffer)) << xol_errmsg(xol_get_error());
      EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), s->size), expected);
      std::free(buffer);

      // The same section truncated by the file's end: rejected, no crash.
      std::string cut = xol_test::temp_path("cut.o");
      // The cut falls in the middle of the section, so its stated size reaches past the end of the
      // file. With an offset of 1000 and a size of 400, the file ends at 1200.
      xol_test::write_file(cut,
                           xol_test::read_file(packed).substr(0, place.offset + place.size / 2));
      xol *short_file = xol_openr(cut.c_str(), nullptr);
      ASSERT_NE(short_file, nullptr);
      short_file->target = vector;
      xol_section *t = xol_make_section_anyway_with_flags(short_file, form.name, SECF_HAS_CONTENTS);
      t->file_offset = static_cast<int64_t>(place.offset);
      t->size = place.size;
      // Either step may refuse the section. The one outcome ruled out is a read that succeeds with
      // half of the data.
      if (xol_init_section_decompress_status(short_file, t)) {
        buffer = nullptr;
        EXPECT_FALSE(xol_get_full_section_contents(short_file, t, &buffer));
        EXPECT_EQ(buffer, nullptr);
      }
      EXPECT_TRUE(xol_close(short_file));
      EXPECT_TRUE(xol_close(abfd));
    }
  }
}

// Reading a compressed file through recognition, as a client does: with
// FILEF_DECOMPRESS_DEBUG every compressed debugging section, in either
// form, reads back as the bytes of the uncompressed original and reports
// the uncompressed size; without it, the stored bytes and size.

std::string dump_section(const std::string &file, const std::string &name) {
  std::string out = xol_test::temp_path("dumped.bin");
  // An old file is removed first, so a failed dump cannot return the bytes of an earlier section:
  // the same path is used for each call.
  std::remove(out.c_str());
  // The name is quoted for the shell. Failure gives an empty string, which callers check for where
  // the contents matter.
  if (xol_test::run("llvm-objcopy --dump-section '" + name + "=" + out + "' " + file + " " +
                    xol_test::temp_path("dump-scratch.o")) != 0)
    return "";
  return xol_test::read_file(out);
}

// The names of FILE's compressed sections as llvm-readelf lists them:
// flagged C (SHF_COMPRESSED) or named ".zdebug_*".
std::vector<std::string> compressed_sections(const std::string &file) {
  std::istringstream lines(xol_test::run_output("llvm-readelf -S -W " + file + " 2>/dev/null"));
  // Takes the name and the flags column, stepping over type, address, offset, size and entry size.
  // The flags may be empty, so their group also matches nothing.
  const std::regex row(
      R"(\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+([A-Za-z]*)\s)");
  std::vector<std::string> names;
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    // Two tests are needed because the older form sets no section flag and shows only in its name.
    if (std::regex_search(line, m, row) &&
        (m[2].str().find('C') != std::string::npos || m[1].str().rfind(".zdebug_", 0) == 0))
      names.push_back(m[1].str());
  }
  return names;
}

// The flags are added before the format check, since recognition acts on them while it sets up the
// sections. On failure the descriptor is closed here, so a null result leaves the caller nothing
// to clean up.
xol *open_recognised(const std::string &path, unsigned flags) {
  xol *abfd = xol_openr(path.c_str(), nullptr);
  if (abfd == nullptr) return nullptr;
  abfd->flags |= flags;
  if (!xol_check_format(abfd, xol_format_object)) {
    xol_close(abfd);
    return nullptr;
  }
  return abfd;
}

std::string full_contents(xol *abfd, xol_section *s) {
  unsigned char *buffer = nullptr;
  // A marker instead of an empty string, so a failed read cannot be mistaken for a section without
  // contents.
  if (!xol_get_full_section_contents(abfd, s, &buffer)) return "<failed>";
  std::string out(reinterpret_cast<char *>(buffer), s->size);
  std::free(buffer);
  return out;
}

// Checks every section NAMES of PACKED against the same section of PLAIN,
// with and without decompression.
void expect_decompressed(const std::string &packed, const std::string &plain,
                         const std::vector<std::string> &names) {
  // The same file is opened once for each way of reading it, so the state of a section in one
  // descriptor cannot influence another.
  xol *dec = open_recognised(packed, FILEF_DECOMPRESS_DEBUG);
  xol *raw = open_recognised(packed, 0);
  // Asking for compression leaves compressed sections as they are.
  xol *com = open_recognised(packed, FILEF_COMPRESS_DEBUG);
  ASSERT_NE(dec, nullptr) << xol_errmsg(xol_get_error());
  ASSERT_NE(raw, nullptr);
  ASSERT_NE(com, nullptr);
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    // The prefix has eight characters. A name that has it loses its first two and gets a new dot,
    // which gives the name to look for in the uncompressed file.
    bool zdebug = name.compare(0, 8, ".zdebug_") == 0;
    std::string plain_name = zdebug ? "." + name.substr(2) : name;
    std::string expected = dump_section(plain, plain_name);
    ASSERT_FALSE(expected.empty());
    std::string stored = dump_section(packed, name);
    // Looked up by the plain name even if the file says ".zdebug_": recognition renames a section
    // that it will decompress.
    xol_section *s = xol_get_section_by_name(dec, plain_name.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->size, expected.size());
    EXPECT_EQ(s->compress_status, (unsigned)compress_status_decompress_on_read);
    EXPECT_EQ(s->compressed_size, stored.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both sections in full.
    EXPECT_TRUE(full_contents(dec, s) == expected);

    // Otherwise the section is what the file stores.
    for (xol *abfd : {raw, com}) {
      // Without decompression the section keeps the name it has in the file, and its size and
      // bytes include the compression header.
      xol_section *r = xol_get_section_by_name(abfd, name.c_str());
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->size, stored.size());
      EXPECT_TRUE(full_contents(abfd, r) == stored);
    }
  }
  EXPECT_TRUE(xol_close(dec));
  EXPECT_TRUE(xol_close(raw));
  EXPECT_TRUE(xol_close(com));
}

const char kDebugSource[] =
    "struct point { int x, y; };\n"
    "static int square(int v) { return v * v; }\n"
    "int distance(struct point *p) { return square(p->x) + square(p->y); }\n"
    "const char *names[] = {\"one\", \"two\", \"three\"};\n";

TEST(CompressedFiles, ReadThroughRecognition) {
  for (const char *machine : {"x86_64-linux-gnu", "i386-linux-gnu"}) {
    SCOPED_TRACE(machine);
    std::string flags = std::string("-g -O1 --target=") + machine;
    std::string obj = xol_test::compile(kDebugSource, std::string("rd-") + machine + ".o", flags);
    ASSERT_FALSE(obj.empty());
    // The compiler compresses this one itself, so its output is covered along with the two objcopy
    // forms. That makes three inputs for each machine.
    std::string gz =
        xol_test::compile(kDebugSource, std::string("rd-gz-") + machine + ".o", flags + " -gz");
    ASSERT_FALSE(gz.empty());
    std::vector<std::string> inputs = {gz};
    for (const char *form : {"zlib", "zlib-gnu"}) {
      std::string packed = xol_test::temp_path(std::string("rd-") + form + "-" + machine + ".o");
      ASSERT_EQ(xol_test::run(std::string("llvm-objcopy --compress-debug-sections=") + form + " " +
                              obj + " " + packed),
                0);
      inputs.push_back(packed);
    }
    for (const std::string &packed : inputs) {
      SCOPED_TRACE(packed);
      // Each input gets its own uncompressed copy to compare with, made by objcopy from the very
      // file under test.
      std::string plain = packed + ".plain";
      ASSERT_EQ(xol_test::run("llvm-objcopy --decompress-debug-sections " + packed + " " + plain),
                0);
      std::vector<std::string> names = compressed_sections(packed);
      // An empty list would let the comparison pass without looking at a single section, for
      // example if the table could not be parsed.
      ASSERT_GE(names.size(), 2u);
      expect_decompressed(packed, plain, names);
    }
  }
}

// An installed separate debug file (the system's own SHF_COMPRESSED
// sections): a small one that has any.
TEST(CompressedFiles, InstalledDebugFile) {
  // The size limit and the cut after 50 paths keep the search and the later dumps short. If the
  // directory does not exist, the output is simply empty.
  std::string found = xol_test::run_output(
      "find /usr/lib/debug -type f -name '*.debug' -size -64k 2>/dev/null | head -50");
  std::istringstream paths(found);
  std::string chosen;
  std::vector<std::string> names;
  // Stops after the first file that has compressed sections. The list of names is then still the
  // one for that file, since no further pass overwrites it.
  for (std::string path; std::getline(paths, path) && chosen.empty();) {
    names = compressed_sections(path);
    if (!names.empty()) chosen = path;
  }
  // Not every system has such files, so their absence skips the test and does not fail it.
  if (chosen.empty()) GTEST_SKIP() << "no separate debug file with compressed sections";
  SCOPED_TRACE(chosen);
  std::string plain = xol_test::temp_path("installed.debug.plain");
  ASSERT_EQ(xol_test::run("llvm-objcopy --decompress-debug-sections " + chosen + " " + plain), 0);
  expect_decompressed(chosen, plain, names);
}

// Hostile ELF compression headers in a clang -gz object: the file either
// fails recognition with the error of the header check or reads with a
// failing decompression, and never crashes.
TEST(CompressedFiles, HostileElfHeaders) {
  std::string gz = xol_test::compile(kDebugSource, "hostile-gz.o", "-g -gz");
  ASSERT_FALSE(gz.empty());
  SectionPlace place = find_section(gz, ".debug_info");
  ASSERT_TRUE(place.found);
  // Leaves at least eight bytes of stream behind the 24-byte header, so the edits below stay
  // inside the section.
  ASSERT_GE(place.size, 32u);
  const std::string good = xol_test::read_file(gz);
  // Edits of the section's 24-byte Elf64_Chdr and the stream after it.
  using Edit = void (*)(unsigned char *section, uint64_t size);
  struct Case {
    const char *what;
    Edit edit;
    bool recognised;  // whether recognition succeeds
    xol_error error;  // of recognition, or of the decompression
  } cases[] = {
      {"ch_type 2", [](unsigned char *h, uint64_t) { xol_putl32(2, h); }, false,
       xol_error_format_not_recognized},
      {"ch_size beyond what deflate gives",
       [](unsigned char *h, uint64_t) { xol_putl64(uint64_t{1} << 40, h + 8); }, false,
       xol_error_bad_value},
      {"ch_size one too many",
       [](unsigned char *h, uint64_t) { xol_putl64(xol_getl64(h + 8) + 1, h + 8); }, true,
       xol_error_bad_value},
      {"stream cut short",
       [](unsigned char *h, uint64_t size) {
         // The header and the first half of the stream are kept and the rest becomes zeros, so the
         // file keeps its length and only inflating can notice. With a size of 124, half is 74 and
         // the last 50 bytes are cleared.
         uint64_t half = 24 + (size - 24) / 2;
         std::memset(h + half, 0, size - half);
       },
       true, xol_error_bad_value},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits a fresh copy, so the changes do not add up.
    std::string bytes = good;
    c.edit(reinterpret_cast<unsigned char *>(bytes.data()) + place.offset, place.size);
    std::string path = xol_test::temp_path("hostile.o");
    xol_test::write_file(path, bytes);
    xol *abfd = xol_openr(path.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    abfd->flags |= FILEF_DECOMPRESS_DEBUG;
    xol_test::StderrCapture quiet;
    // The header check is part of recognition: another type or a size of 2^40 fails here. A size
    // that is one too large is believable, and shows only when the stream ends a byte early.
    bool recognised = xol_check_format(abfd, xol_format_object);
    EXPECT_EQ(recognised, c.recognised);
    if (recognised) {
      xol_section *s = xol_get_section_by_name(abfd, ".debug_info");
      ASSERT_NE(s, nullptr);
      unsigned char *buffer = nullptr;
      EXPECT_FALSE(xol_get_full_section_contents(abfd, s, &buffer));
      EXPECT_EQ(buffer, nullptr);
    }
    // Holds the error of whichever step failed last. It is read before the close, which could set
    // an error of its own.
    EXPECT_EQ(xol_get_error(), c.error);
    EXPECT_TRUE(xol_close(abfd));
  }

  // SHF_COMPRESSED on a section without file bytes (SHT_NOBITS) names no
  // compression header: the file reads as before.
  std::string bytes = good;
  // Offset 0x28 of a 64-bit ELF header holds the file position of the section header table.
  uint64_t shoff = xol_getl64(reinterpret_cast<const unsigned char *>(bytes.data()) + 0x28);
  // Entries are 64 bytes long with the type at offset 4. For index 5 and a table at 1000, that is
  // 1000 + 320 + 4 = 1324. The compressed flag in the same entry stays set.
  xol_putl32(ELF_SHT_NOBITS,
             reinterpret_cast<unsigned char *>(bytes.data()) + shoff + 64 * place.index + 4);
  std::string path = xol_test::temp_path("hostile-nobits.o");
  xol_test::write_file(path, bytes);
  xol *abfd = open_recognised(path, FILEF_DECOMPRESS_DEBUG);
  ASSERT_NE(abfd, nullptr) << xol_errmsg(xol_get_error());
  xol_section *s = xol_get_section_by_name(abfd, ".debug_info");
  ASSERT_NE(s, nullptr);
  // The section is not marked for decompression, although both its flag and the descriptor ask for
  // it.
  EXPECT_EQ(s->compress_status, (unsigned)compress_status_none);
  EXPECT_TRUE(xol_close(abfd));
}

}  // namespace

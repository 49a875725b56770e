// The last step of a PE final link, driven through the back-end record of
// each target on an output whose symbols the test places by hand: the
// import directories from an import library's section symbols or from
// "__IAT_start__"/"__IAT_end__", the TLS directory, and the x86-64 sort
// of ".pdata", with the failures of each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <xol/xol.h>

#include "common/testutil.h"
#include "support/alloc-seam.h"

namespace {

// Builds small PE outputs in memory-held link state and calls the target's final_link_postscript
// on them, then compares the optional header's data directories, the captured stderr text and the
// return value with table rows. Output makes the descriptor, hash table and .data section; a test
// then enters symbols or sections, calls run() and reads results through dir(). Pdata adds a
// written .pdata section whose bytes are read back after the sort. Symbols must be entered before
// run(), and expected addresses are relative to the image base. The I/O failure test shares
// file-level flags with a replacement I/O vector and must reset them itself.
constexpr uint64_t kBase64 = 0x140000000, kBase32 = 0x400000;

// An output of TARGET with one section ".data" at ImageBase + 0x3000 and
// a link hash table the output's per-file data points to.
struct Output {
  std::string path;
  xol *abfd = nullptr;
  xol_link_info info{};
  xol_link_callbacks callbacks{};
  xol_section *data = nullptr;
  // Added to every relative address given to section(), so the constructor sets it before it makes
  // .data.
  uint64_t base;
  bool x86_64;

  // The steps depend on each other: the format must be set before pe() and coff() can reach the
  // per-file data, and base before section(). The output keeps the address of info, and info that
  // of callbacks, so an Output must stay where it was built and must not be copied.
  Output(const char *target, const std::string &tag)
      : x86_64(std::strcmp(target, "pei-x86-64") == 0) {
    base = x86_64 ? kBase64 : kBase32;
    // The descriptor keeps the name's storage.
    path = xol_test::temp_path("postscript-" + tag + ".exe");
    abfd = xol_openw(path.c_str(), target);
    EXPECT_NE(abfd, nullptr);
    EXPECT_TRUE(xol_set_format(abfd, xol_format_object));
    pe().ImageBase = base;
    info.callbacks = &callbacks;
    info.output = abfd;
    info.hash = xol_link_hash_table_create(abfd);
    coff()->link_info = &info;
    data = section(".data", 0x3000, 0x400);
  }
  // The hash table is freed while the descriptor it was created for is still open, so this must
  // come before the close.
  ~Output() {
    if (info.hash != nullptr) xol_link_hash_table_free(abfd, info.hash);
    // The output was never laid out; it is discarded unwritten.
    xol_close_all_done(abfd);
  }
  coff_file_data *coff() { return static_cast<coff_file_data *>(abfd->format_data); }
  pe_optional_header &pe() {
    return static_cast<pe_file_data *>(abfd->format_data)->optional_header;
  }
  xol_section *section(const char *name, uint64_t rva, uint64_t size) {
    xol_section *s = xol_make_section_with_flags(
        abfd, name, SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS | SECF_DATA);
    EXPECT_NE(s, nullptr);
    // A section at 0x3000 on pei-x86-64 gets vma 0x140003000; the directories are expected to hold
    // 0x3000 again, with ImageBase taken off.
    s->vma = s->lma = base + rva;
    xol_set_section_size(abfd, s, size);
    // The section acts as its own output section, which makes symbols defined in it count as
    // placed. A test that wants an unplaced section clears this afterwards.
    s->output_section = s;
    return s;
  }
  // NAME defined at OFFSET in .data (or in SECTION).
  xol_link_hash_entry *define(const std::string &name, uint64_t offset, xol_section *in = nullptr) {
    xol_link_hash_entry *h = xol_link_hash_lookup(info.hash, name.c_str(), true, true, false);
    h->type = xol_link_hash_type_defined;
    h->section = in != nullptr ? in : data;
    // The value is relative to the section, not to the image: offset 0x60 in .data is expected in
    // a directory as 0x3060.
    h->value = offset;
    return h;
  }
  // Leaves an entry in the table without a definition. That differs from a name never entered: an
  // undefined TLS symbol makes the step fail, while an absent one is accepted and its directory
  // stays zero.
  void undefined(const std::string &name) {
    xol_link_hash_lookup(info.hash, name.c_str(), true, true, false)->type =
        xol_link_hash_type_undefined;
  }
  bool run(std::string *messages) {
    auto *be = static_cast<const coff_backend_record *>(abfd->target->backend_record);
    // Capturing has to start before the call, because the messages are checked as stderr text and
    // not through a callback.
    xol_test::StderrCapture capture;
    bool ok = be->final_link_postscript(abfd, nullptr);
    *messages = capture.finish();
    return ok;
  }
  std::pair<uint64_t, uint64_t> dir(int i) {
    return {pe().DataDirectory[i].VirtualAddress, pe().DataDirectory[i].Size};
  }
};

using Dir = std::pair<uint64_t, uint64_t>;

// The first symbol of each pair gives the address and the distance to the second gives the size.
// In the full row, directory 1 is 0x3000 with 0x28 - 0x0 = 0x28 bytes, and directory 12 is 0x3060
// with 0x80 - 0x60 = 0x20 bytes. A failure in one pair must not stop the other from being filled,
// and a missing second symbol leaves the address already stored with size 0.
TEST(PePostscript, ImportDirectoriesFromTheSectionSymbols) {
  // Offsets in .data of the four symbols; -1 leaves a symbol out, -2
  // leaves it undefined.
  struct Case {
    const char *tag;
    int64_t idata2, idata4, idata5, idata6;
    bool ok;
    Dir dir1, dir12;
    const char *message;
  } cases[] = {
      {"all", 0x0, 0x28, 0x60, 0x80, true, {0x3000, 0x28}, {0x3060, 0x20}, nullptr},
      {"no2",
       -2,
       0x28,
       0x60,
       0x80,
       false,
       {0, 0},
       {0x3060, 0x20},
       "unable to fill in DataDictionary[1] because .idata$2 is missing"},
      {"no4",
       0x0,
       -1,
       0x60,
       0x80,
       false,
       {0x3000, 0},
       {0x3060, 0x20},
       "unable to fill in DataDictionary[1] because .idata$4 is missing"},
      {"no5",
       0x0,
       0x28,
       -2,
       0x80,
       false,
       {0x3000, 0x28},
       {0, 0},
       "unable to fill in DataDictionary[12] because .idata$5 is missing"},
      {"no6",
       0x0,
       0x28,
       0x60,
       -1,
       false,
       {0x3000, 0x28},
       {0x3060, 0},
       "unable to fill in DataDictionary[PE_IMPORT_ADDRESS_TABLE (12)] because .idata$6 is "
       "missing"},
  };
  // The same rows serve both targets because the directories hold image-relative values; the
  // x86-64 base does not fit in 32 bits, so a base left in the result would show.
  for (const char *target : {"pei-x86-64", "pei-i386"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(target) + " " + c.tag);
      Output out(target, c.tag);
      const int64_t at[4] = {c.idata2, c.idata4, c.idata5, c.idata6};
      const char *names[4] = {".idata$2", ".idata$4", ".idata$5", ".idata$6"};
      for (int i = 0; i < 4; i++) {
        if (at[i] >= 0) out.define(names[i], static_cast<uint64_t>(at[i]));
        if (at[i] == -2) out.undefined(names[i]);
      }
      // The client's bounds are not looked at when the section symbols
      // are there.
      out.define("__IAT_start__", 0x200);
      // These bounds would give directory 12 the value 0x3200 with size 0x10, which no row
      // expects, so a fallback to them would be noticed even when .idata$5 is undefined.
      out.define("__IAT_end__", 0x210);
      std::string messages;
      EXPECT_EQ(out.run(&messages), c.ok);
      EXPECT_EQ(out.dir(1), c.dir1);
      EXPECT_EQ(out.dir(12), c.dir12);
      if (c.message != nullptr)
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
      else
        EXPECT_EQ(messages, "");
    }
  }
}

// With no .idata symbols entered, the range row gives 0x3000 + 0x100 = 0x3100 and 0x148 - 0x100 =
// 0x48 bytes. A start without an end is an error, but an end without a start means there is
// nothing to do.
TEST(PePostscript, AddressTableFromTheClientsBounds) {
  struct Case {
    const char *tag;
    int64_t start, end;  // -1: absent
    bool ok;
    Dir dir12;
  } cases[] = {
      {"range", 0x100, 0x148, true, {0x3100, 0x48}},
      // An empty range keeps the address the directory had.
      {"empty", 0x100, 0x100, true, {0x7777, 0}},
      {"noend", 0x100, -1, false, {0x7777, 0x11}},
      {"nostart", -1, 0x148, true, {0x7777, 0x11}},
  };
  for (const char *target : {"pei-x86-64", "pei-i386"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(target) + " " + c.tag);
      Output out(target, std::string("iat-") + c.tag);
      // Nonzero starting values tell an untouched directory from one that was cleared: the empty
      // range must change only the size, while the noend and nostart rows must keep both fields.
      out.pe().DataDirectory[12] = {0x7777, 0x11};
      if (c.start >= 0) out.define("__IAT_start__", static_cast<uint64_t>(c.start));
      if (c.end >= 0) out.define("__IAT_end__", static_cast<uint64_t>(c.end));
      std::string messages;
      EXPECT_EQ(out.run(&messages), c.ok);
      EXPECT_EQ(out.dir(12), c.dir12);
      EXPECT_EQ(out.dir(1), Dir(0, 0));
      // The message must appear exactly in the failing row, so the comparison checks its absence
      // in the others as well.
      EXPECT_EQ(messages.find("__IAT_end__ is missing") != std::string::npos, !c.ok) << messages;
    }
  }
}

TEST(PePostscript, StartInAnUnplacedSectionLeavesTheAddressTableAlone) {
  for (const char *target : {"pei-x86-64", "pei-i386"}) {
    Output out(target, "unplaced");
    xol_section *dropped = out.section(".dropped", 0x5000, 0x10);
    // Must follow section(), which sets this pointer to the section itself. No end symbol is
    // entered either, yet the run succeeds, so an unplaced start is passed over before the end is
    // required.
    dropped->output_section = nullptr;
    out.define("__IAT_start__", 0, dropped);
    std::string messages;
    EXPECT_TRUE(out.run(&messages)) << target;
    EXPECT_EQ(out.dir(12), Dir(0, 0)) << target;
  }
}

// The size depends on the target, 24 bytes for i386 and 40 for x86-64, and is stored even when the
// symbol turns out to be undefined; only the address then stays 0.
TEST(PePostscript, TlsDirectory) {
  struct Case {
    const char *target, *name;
    int state;  // 0 absent, 1 defined at .data + 0, 2 undefined, 3 other target's name
    bool ok;
    Dir dir9;
  } cases[] = {
      {"pei-i386", "__tls_used", 1, true, {0x3000, 24}},
      {"pei-x86-64", "_tls_used", 1, true, {0x3000, 40}},
      {"pei-i386", "__tls_used", 2, false, {0, 24}},
      {"pei-x86-64", "_tls_used", 2, false, {0, 40}},
      {"pei-i386", "__tls_used", 0, true, {0, 0}},
      // Each target looks for its own spelling only.
      {"pei-x86-64", "__tls_used", 3, true, {0, 0}},
      {"pei-i386", "_tls_used", 3, true, {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.name + " " + std::to_string(c.state));
    Output out(c.target, std::string("tls-") + std::to_string(c.state));
    // States 1 and 3 set up the symbol in the same way; what differs is whether the target
    // recognises the spelling, and so the expected directory.
    if (c.state == 1 || c.state == 3) out.define(c.name, 0);
    if (c.state == 2) out.undefined(c.name);
    std::string messages;
    EXPECT_EQ(out.run(&messages), c.ok);
    EXPECT_EQ(out.dir(9), c.dir9);
    // The text names __tls_used for both targets, including x86-64, where the symbol looked up is
    // _tls_used.
    EXPECT_EQ(messages.find("DataDictionary[9] because __tls_used is missing") != std::string::npos,
              !c.ok);
  }
}

// ".pdata" of an x86-64 output, laid out and written, records given by
// their begin addresses (a trailing partial record of 6 bytes with PARTIAL).
struct Pdata : Output {
  xol_section *pdata;
  explicit Pdata(const std::string &tag, const std::vector<uint32_t> &begins, bool partial)
      : Output("pei-x86-64", "pdata-" + tag) {
    std::string bytes;
    for (uint32_t b : begins) bytes += record(b);
    if (partial) bytes += std::string("\x01\x02\x03\x04\x05\x06", 6);
    pdata = section(".pdata", 0x4000, bytes.size());
    // The bytes have to be in the output before run(), since the sort works on what it reads back
    // from the section.
    EXPECT_TRUE(xol_set_section_contents(abfd, pdata, bytes.data(), 0, bytes.size()));
    // contents() sizes its buffer from raw_size, so a wrong value here would make the later
    // comparisons meaningless.
    EXPECT_EQ(pdata->raw_size, bytes.size());
  }
  // Builds one 12-byte record of three little-endian words, all derived from begin, so a record
  // whose words were split up by the sort no longer matches. For 0x1000 the words are 0x1000,
  // 0x1010 and 0x4a5a. The second word wraps to 0 for 0xfffffff0.
  static std::string record(uint32_t begin) {
    std::string r(12, '\0');
    for (int i = 0; i < 4; i++) {
      r[i] = static_cast<char>(begin >> (8 * i));
      r[4 + i] = static_cast<char>((begin + 0x10) >> (8 * i));
      r[8 + i] = static_cast<char>((begin ^ 0x5a5a) >> (8 * i));
    }
    return r;
  }
  // Reads through the descriptor's current I/O vector, so a test that has replaced it must put the
  // real one back first.
  std::string contents() {
    std::string b(pdata->raw_size, '\0');
    EXPECT_TRUE(xol_get_section_contents(abfd, pdata, b.data(), 0, b.size()));
    return b;
  }
};

// The value 0xfffffff0 must come last, which a signed comparison would get wrong by placing it
// first. The 6 trailing bytes of the partial row are not a whole record and must stay at the end
// unchanged. Records with equal begin addresses are identical byte for byte, so their relative
// order cannot affect the result.
TEST(PePostscript, PdataSortedByBeginAddress) {
  struct Case {
    const char *tag;
    std::vector<uint32_t> begins;
    bool partial;
  } cases[] = {
      {"several", {0x1040, 0x1000, 0x1100, 0x1020, 0xfffffff0, 0x1010}, false},
      {"partial", {0x3000, 0x2000, 0x1000}, true},
      {"equal", {0x2000, 0x1000, 0x2000}, false},
      {"one", {0x1000}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag);
    Pdata out(c.tag, c.begins, c.partial);
    std::string messages;
    EXPECT_TRUE(out.run(&messages));
    EXPECT_EQ(messages, "");
    std::vector<uint32_t> sorted = c.begins;
    std::sort(sorted.begin(), sorted.end());
    std::string expected;
    for (uint32_t b : sorted) expected += Pdata::record(b);
    if (c.partial) expected += std::string("\x01\x02\x03\x04\x05\x06", 6);
    EXPECT_EQ(out.contents(), expected);
  }
  // The i386 target leaves its table as it is.
  Output i386("pei-i386", "pdata-i386");
  xol_section *pdata = i386.section(".pdata", 0x4000, 24);
  // The two records are in descending order, so a sort applied to this target by mistake would
  // swap them and change the bytes.
  std::string bytes = Pdata::record(0x2000) + Pdata::record(0x1000);
  ASSERT_TRUE(xol_set_section_contents(i386.abfd, pdata, bytes.data(), 0, bytes.size()));
  std::string messages;
  EXPECT_TRUE(i386.run(&messages));
  std::string back(24, '\0');
  ASSERT_TRUE(xol_get_section_contents(i386.abfd, pdata, back.data(), 0, back.size()));
  EXPECT_EQ(back, bytes);
}

// An I/O vector that forwards to the descriptor's own but fails reads or
// writes while armed.
const xol_iovec *real_iovec;
// Kept at file level because the functions in the vector are lambdas without captures, as plain
// function pointers require.
bool fail_reads, fail_writes;
// The entries are matched to the members of xol_iovec by position, so their order must follow that
// type. Apart from reads and writes, calls go straight to real_iovec, which must be set before
// this vector is installed.
const xol_iovec failing_iovec = {
    [](xol *abfd, void *buffer, int64_t count) -> int64_t {
      if (fail_reads) return -1;
      return real_iovec->bread(abfd, buffer, count);
    },
    [](xol *abfd, const void *buffer, int64_t count) -> int64_t {
      if (fail_writes) return -1;
      return real_iovec->bwrite(abfd, buffer, count);
    },
    [](xol *abfd) { return real_iovec->btell(abfd); },
    [](xol *abfd, int64_t offset, int whence) { return real_iovec->bseek(abfd, offset, whence); },
    [](xol *abfd) { return real_iovec->bclose(abfd); },
    [](xol *abfd) { return real_iovec->bflush(abfd); },
    [](xol *abfd, struct stat *sb) { return real_iovec->bstat(abfd, sb); },
    [](xol *abfd, void *addr, uint64_t len, int prot, int flags, int64_t offset, void **map_addr,
       uint64_t *map_len) {
      return real_iovec->bmmap(abfd, addr, len, prot, flags, offset, map_addr, map_len);
    },
};

// Failing to read or to allocate only gives a warning and the link still succeeds with the table
// in its old order; failing to write the sorted table back makes the step fail.
TEST(PePostscript, PdataFailures) {
  const std::vector<uint32_t> begins = {0x2000, 0x1000};
  const std::string unsorted = Pdata::record(0x2000) + Pdata::record(0x1000);
  struct Case {
    const char *tag;
    int fault;  // 0 read, 1 allocation, 2 write
    bool ok;
    const char *message;
  } cases[] = {
      {"read", 0, true, "cannot read section .pdata; the function table is left unsorted"},
      {"alloc", 1, true, "no memory to sort section .pdata; the function table is left unsorted"},
      {"write", 2, false, "cannot write the sorted section .pdata"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag);
    Pdata out(c.tag, begins, false);
    // A failure of one step leaves the directories of the others filled.
    out.define("_tls_used", 0x40);
    // Saved before the swap, because the forwarding functions call through it from the first
    // operation on.
    real_iovec = out.abfd->iovec;
    out.abfd->iovec = &failing_iovec;
    fail_reads = c.fault == 0;
    fail_writes = c.fault == 2;
    // Armed after the output, its sections and its symbols exist, so the failure falls in the run
    // and not in the setup.
    if (c.fault == 1) xol_support::arm_alloc_failure(1);
    std::string messages;
    bool ok = out.run(&messages);
    xol_support::disarm_alloc_failure();
    fail_reads = fail_writes = false;
    // The real vector must be back before contents() reads the section and before the destructor
    // closes the descriptor.
    out.abfd->iovec = real_iovec;
    EXPECT_EQ(ok, c.ok);
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    // The symbol at .data + 0x40 gives 0x3000 + 0x40 = 0x3040, with the x86-64 size of 40, in the
    // failing write row too.
    EXPECT_EQ(out.dir(9), Dir(0x3040, 40));
    // After a failed write the section's bytes are not checked; in the other rows nothing may have
    // been written.
    if (c.fault != 2) EXPECT_EQ(out.contents(), unsorted);
  }
}

// Opens the descriptor directly instead of using Output, whose constructor would set link_info.
// The format is still set, so the per-file data exists and only the link is absent; the call must
// report an invalid operation.
TEST(PePostscript, RefusesAnOutputOutsideALink) {
  const std::string path = xol_test::temp_path("postscript-nolink.exe");
  xol *abfd = xol_openw(path.c_str(), "pei-x86-64");
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(xol_set_format(abfd, xol_format_object));
  auto *be = static_cast<const coff_backend_record *>(abfd->target->backend_record);
  EXPECT_FALSE(be->final_link_postscript(abfd, nullptr));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  xol_close_all_done(abfd);
}

}  // namespace

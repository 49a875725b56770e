// Reading archives: every form llvm-ar makes compared with llvm-ar and
// llvm-nm, the system's own archives, hand-made edge cases of the name and
// map forms, corrupted archives, thin archives and the member cache.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <glob.h>

#include <map>

#include "common/testutil.h"
#include "core/archive-internal.h"
#include "helpers.h"

using namespace archive_test;
using xol_test::compile;
using xol_test::read_file;
using xol_test::run;
using xol_test::run_output;
using xol_test::write_file;

namespace {

// Three objects: a short name, a 24-character name, one of odd size.
struct Objects {
  std::vector<std::string> paths;
  Objects() {
    paths.push_back(compile("int foo(void){return 1;} int bar;", tmp("rd/a.o")));
    paths.push_back(
        compile("int baz(void){return 2;} char common_c;", "rd/a_rather_long_name_b.o"));
    paths.push_back(compile(".globl odd\nodd: .byte 1,2,3\n", tmp("rd/odd.o"), "", "assembler"));
  }
  std::string list() const {
    std::string s;
    for (auto &p : paths) s += " " + q(p);
    return s;
  }
};

const Objects &objects() {
  static Objects o;
  return o;
}

// Members, names, contents and map against llvm-ar t, llvm-ar p and
// llvm-nm --print-armap.
void expect_agrees_with_llvm(const std::string &path, const xol_target *target) {
  SCOPED_TRACE(path);
  xol *a = open_archive(path, target);
  ASSERT_NE(a, nullptr) << xol_errmsg(xol_get_error());
  xol_error end;
  auto members = walk(a, &end);
  EXPECT_EQ(end, xol_error_no_more_members);
  std::vector<std::string> names;
  for (auto &m : members) names.push_back(m.name);
  EXPECT_EQ(names, llvm_ar_names(path));
  for (size_t i = 0; i < members.size() && i < 8; ++i) {
    // llvm-ar p takes the member's name and prints the first match.
    std::string p = run_output("llvm-ar p " + q(path) + " " + q(members[i].name));
    EXPECT_EQ(members[i].data, p) << members[i].name;
  }
  EXPECT_EQ(map_of(a), llvm_armap(path));
  EXPECT_TRUE(xol_close(a));
}

struct Form {
  const char *label;
  const char *flags;
  const char *env;
};

class LlvmArForms : public ::testing::TestWithParam<Form> {};

TEST_P(LlvmArForms, AgreeWithLlvm) {
  const Form &f = GetParam();
  std::string path = tmp(std::string("rd/") + f.label + ".a");
  unlink(path.c_str());
  ASSERT_EQ(run(std::string(f.env) + " llvm-ar " + f.flags + " " + q(path) + objects().list()), 0);
  expect_agrees_with_llvm(path, sysv_target());
}

INSTANTIATE_TEST_SUITE_P(Forms, LlvmArForms,
                         ::testing::Values(Form{"gnu", "rcs", ""}, Form{"gnu_nomap", "rcS", ""},
                                           Form{"bsd", "rcs --format=bsd", ""},
                                           Form{"darwin", "rcs --format=darwin", ""},
                                           Form{"thin", "rcs --thin", ""},
                                           Form{"sym64", "rcs", "SYM64_THRESHOLD=0"},
                                           Form{"thin_sym64", "rcs --thin", "SYM64_THRESHOLD=0"}),
                         [](const auto &info) { return std::string(info.param.label); });

// With no target named, recognition goes through the search list; the
// library's archive targets all accept it and the default one is chosen.
TEST(ArchiveRecognition, DefaultTarget) {
  for (const char *flags : {"rcs", "rcS", "rcs --thin"}) {
    SCOPED_TRACE(flags);
    std::string path = tmp("rd/default.a");
    unlink(path.c_str());
    ASSERT_EQ(run(std::string("llvm-ar ") + flags + " " + q(path) + objects().list()), 0);
    xol *a = xol_openr(path.c_str(), nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(xol_check_format(a, xol_format_archive)) << xol_errmsg(xol_get_error());
    EXPECT_STREQ(a->target->name, "elf64-x86-64");
    EXPECT_EQ(walk(a).size(), 3u);
    // An archive is not an object.
    EXPECT_FALSE(xol_check_format(a, xol_format_object));
    EXPECT_TRUE(xol_close(a));
  }
}

// An archive whose members belong to another target than the one asked
// first is a weak match for it; recognition settles on the members'
// target.
TEST(ArchiveRecognition, WeakMatchForMembersOfAnotherTarget) {
  if (!elf_objects_readable()) GTEST_SKIP() << "ELF objects are not recognised yet";
  std::string obj =
      compile("int i386_fn(void){return 3;}", tmp("rd/i386.o"), "--target=i386-linux-gnu");
  std::string path = tmp("rd/i386.a");
  unlink(path.c_str());
  ASSERT_EQ(run("llvm-ar rcs " + q(path) + " " + q(obj)), 0);
  xol *a = xol_openr(path.c_str(), nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(xol_check_format(a, xol_format_archive)) << xol_errmsg(xol_get_error());
  EXPECT_STREQ(a->target->name, "elf32-i386");
  xol_close(a);
  // Asked directly, the x86-64 target flags its first member.
  a = xol_openr(path.c_str(), nullptr);
  a->target = &xol_elf64_x86_64_vec;
  a->format = xol_format_archive;  // as xol_check_format sets it before asking a target
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(xol_elf64_x86_64_vec.check_format[xol_format_archive](a), &xol_elf64_x86_64_vec);
  EXPECT_EQ(xol_get_error(), xol_error_wrong_member_format);
  xol_close(a);
}

// The system's archives and the LLVM static libraries: members and maps
// agree with the LLVM tools.
TEST(SystemArchives, MembersAndMapsAgree) {
  glob_t g;
  std::vector<std::string> files;
  for (const char *pattern : {"/usr/lib/x86_64-linux-gnu/*.a", "/usr/lib/llvm-14/lib/*.a"}) {
    if (glob(pattern, 0, nullptr, &g) == 0)
      for (size_t i = 0; i < g.gl_pathc; ++i) files.push_back(g.gl_pathv[i]);
    globfree(&g);
  }
  if (files.empty()) GTEST_SKIP() << "no system archives";
  bool elf_objects = elf_objects_readable();
  size_t checked = 0;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    std::vector<std::string> expected = llvm_ar_names(path);
    if (expected.empty()) continue;  // not an archive llvm-ar reads
    xol *a = open_archive(path, sysv_target());
    ASSERT_NE(a, nullptr) << xol_errmsg(xol_get_error());
    std::vector<std::string> names;
    xol *prev = nullptr;
    while (xol *m = xol_openr_next_archived_file(a, prev)) {
      names.push_back(static_cast<xol_member_data *>(m->member_data)->name);
      // Every ELF member is recognised as an object (once ELF objects are
      // read at all).
      char magic[4] = {};
      if (elf_objects && xol_seek(m, 0, SEEK_SET) == 0 && xol_bread(magic, 4, m) == 4 &&
          memcmp(magic,
                 "\x7f"
                 "ELF",
                 4) == 0) {
        m->target_defaulted = 1;
        EXPECT_TRUE(xol_check_format(m, xol_format_object)) << names.back();
      }
      prev = m;
    }
    EXPECT_EQ(xol_get_error(), xol_error_no_more_members);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(map_of(a), llvm_armap(path));
    xol_close(a);
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

// ---- Hand-made archives ----

std::string header(const std::string &name, uint64_t size, const char *end = "`\n") {
  char h[61];
  snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10llu", name.c_str(), "0", "0", "0", "644",
           static_cast<unsigned long long>(size));
  return std::string(h, 58) + end;
}

std::string member(const std::string &name, const std::string &data) {
  std::string s = header(name, data.size()) + data;
  if (s.size() & 1) s += "\n";
  return s;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

xol *open_bytes(const std::string &label, const std::string &bytes,
                const xol_target *target = sysv_target()) {
  std::string path = tmp("rd/" + label);
  write_file(path, bytes);
  return open_archive(path, target);
}

TEST(ArchiveEdges, EmptyArchiveHasNoMapAndNoMembers) {
  xol *a = open_bytes("empty.a", "!<arch>\n");
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->has_symbol_map);
  EXPECT_EQ(xol_openr_next_archived_file(a, nullptr), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_no_more_members);
  xol_archive_symbol *e;
  EXPECT_EQ(xol_get_next_mapent(a, UINT64_MAX, &e), UINT64_MAX);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  xol_close(a);
}

TEST(ArchiveEdges, NameForms) {
  // "/" and "//" without a long-name table read as empty names.
  {
    std::string bytes =
        "!<arch>\n" + member("plain.o/", "abc") + member("//", "") + member("/", "slashes");
    // "//" not first: no table; "/" read as a plain, empty name.
    std::string path = tmp("rd/names.a");
    write_file(path, bytes);
    xol *a = open_archive(path, sysv_target());
    ASSERT_NE(a, nullptr);
    auto ms = walk(a);
    ASSERT_EQ(ms.size(), 3u);
    EXPECT_EQ(ms[0].name, "plain.o");
    EXPECT_EQ(ms[1].name, "");
    EXPECT_EQ(ms[2].name, "");
    EXPECT_EQ(ms[2].data, "slashes");
    xol_close(a);
  }
  // A SysV table: a.o/ and b.o/ at offsets 0 and 5.
  {
    xol *a = open_bytes("sysv_table.a", "!<arch>\n" + member("//", "a.o/\nb.o/\n") +
                                            member("/5", "B") + member("/0", "A"));
    ASSERT_NE(a, nullptr);
    auto ms = walk(a);
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0].name, "b.o");
    EXPECT_EQ(ms[0].data, "B");
    EXPECT_EQ(ms[1].name, "a.o");
    xol_close(a);
  }
  // A BSD 4.4 name: #1/12 with size 112 gives a 12-byte name and 100 bytes.
  {
    std::string data(100, 'd');
    xol *a = open_bytes("bsd44.a", "!<arch>\n" + header("#1/12", 112) + "twelve_chars" + data);
    ASSERT_NE(a, nullptr);
    xol *m = xol_openr_next_archived_file(a, nullptr);
    ASSERT_NE(m, nullptr);
    auto *md = static_cast<xol_member_data *>(m->member_data);
    EXPECT_STREQ(md->name, "twelve_chars");
    EXPECT_EQ(md->parsed_size, 100u);
    EXPECT_EQ(member_bytes(m), data);
    struct stat st;
    EXPECT_EQ(xol_generic_stat_arch_elt(m, &st), 0);
    EXPECT_EQ(st.st_size, 100);
    EXPECT_EQ(st.st_mode, 0644u);
    xol_close(a);
  }
}

// The BSD map behind a "#1/20" name and the two-level map (read by the
// alternative map reader).
TEST(ArchiveEdges, OtherMapForms) {
  std::string m = member("m.o/", "data");
  {
    // "#1/20" + "__.SYMDEF SORTED" + 4 NULs, then the BSD map.
    std::string map = le32(8) + le32(0) + le32(0) + le32(4) + std::string("sym\0", 4);
    std::string name = std::string("__.SYMDEF SORTED") + std::string(4, '\0');
    uint32_t first = 8 + 60 + 20 + static_cast<uint32_t>(map.size());
    map = le32(8) + le32(0) + le32(first) + le32(4) + std::string("sym\0", 4);
    xol *a =
        open_bytes("sorted.a", "!<arch>\n" + header("#1/20", 20 + map.size()) + name + map + m);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(map_of(a), (std::vector<std::pair<std::string, std::string>>{{"sym", "m.o"}}));
    EXPECT_EQ(walk(a).size(), 1u);
    xol_close(a);
  }
  {
    static const xol_target two_level = [] {
      xol_target t = *sysv_target();
      t.slurp_armap = xol_slurp_bsd_armap_f2;
      return t;
    }();
    std::string strings = std::string("one\0two\0", 8);
    auto le16 = [](uint16_t v) {
      return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
    };
    std::string map = le16(2) + le32(8) + strings;
    uint32_t first = 8 + 60 + static_cast<uint32_t>(map.size()) + 16;
    map += le32(0) + le32(first) + le32(4) + le32(first);
    xol *a = open_bytes("twolevel.a", "!<arch>\n" + member("/", map) + m, &two_level);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(map_of(a),
              (std::vector<std::pair<std::string, std::string>>{{"one", "m.o"}, {"two", "m.o"}}));
    xol_close(a);
    // A name offset outside the string area, and entries that do not fit.
    std::string bad = le16(1) + le32(8) + strings + le32(8) + le32(first);
    EXPECT_EQ(open_bytes("twolevel_bad.a", "!<arch>\n" + member("/", bad) + m, &two_level),
              nullptr);
    bad = le16(3) + le32(8) + strings + le32(0) + le32(first);
    EXPECT_EQ(open_bytes("twolevel_bad2.a", "!<arch>\n" + member("/", bad) + m, &two_level),
              nullptr);
  }
}

TEST(ArchiveEdges, SecondCoffMapIsSkipped) {
  std::string map1 = be32(1) + be32(8 + 60 + 12 + 60 + 12) + std::string("sym\0", 4);
  std::string map2 = std::string(12, '\0');
  xol *a = open_bytes("twomaps.a",
                      "!<arch>\n" + member("/", map1) + member("/", map2) + member("m.o/", "data"));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->has_symbol_map);
  auto ms = walk(a);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].name, "m.o");
  EXPECT_EQ(map_of(a), (std::vector<std::pair<std::string, std::string>>{{"sym", "m.o"}}));
  xol_close(a);
}

TEST(ArchiveEdges, MapIterationAndCache) {
  std::string names = std::string("a\0b\0c\0", 6);
  uint32_t first = 8 + 60 + 4 + 12 + 6;
  std::string map = be32(3) + be32(first) + be32(first) + be32(first) + names;
  xol *a = open_bytes("cache.a", "!<arch>\n" + member("/", map) + member("m.o/", "xy"));
  ASSERT_NE(a, nullptr);
  xol_archive_symbol *e = nullptr;
  std::vector<uint64_t> seen;
  for (uint64_t i = xol_get_next_mapent(a, UINT64_MAX, &e); i != UINT64_MAX;
       i = xol_get_next_mapent(a, i, &e))
    seen.push_back(i);
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1, 2}));

  xol *m1 = _xol_generic_get_elt_at_index(a, 0);
  xol *m2 = _xol_get_elt_at_filepos(a, first);
  ASSERT_NE(m1, nullptr);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(_xol_generic_get_elt_at_index(a, 3), nullptr);
  // Closing a member takes it out of the cache; the next open is new.
  EXPECT_TRUE(xol_close(m1));
  xol *m3 = _xol_get_elt_at_filepos(a, first);
  ASSERT_NE(m3, nullptr);
  EXPECT_EQ(member_bytes(m3), "xy");
  EXPECT_TRUE(xol_close(a));
}

// Corrupt archives: each gives the error, never a crash.
struct Corrupt {
  const char *label;
  std::string bytes;
  bool recognised;       // whether recognition succeeds
  xol_error walk_error;  // the error that ends the walk
};

std::vector<Corrupt> corrupt_cases() {
  std::string ok_member = member("m.o/", "data");
  return {
      // SysV map whose count needs more bytes than the member has.
      {"sysv_count", "!<arch>\n" + member("/", be32(1000) + be32(0)) + ok_member, false,
       xol_error_no_error},
      // SysV map whose string area holds fewer names than entries.
      {"sysv_names",
       "!<arch>\n" + member("/", be32(2) + be32(68) + be32(68) + std::string("a\0", 2)) + ok_member,
       false, xol_error_no_error},
      // SysV map shorter than its count field.
      {"sysv_short", "!<arch>\n" + member("/", "ab") + ok_member, false, xol_error_no_error},
      // 64-bit map whose count does not fit.
      {"sym64_count", "!<arch>\n" + member("/SYM64/", std::string(7, '\0') + "\x40") + ok_member,
       false, xol_error_no_error},
      // BSD map whose pairs run past the member.
      {"bsd_count", "!<arch>\n" + member("__.SYMDEF", le32(800) + le32(0)) + ok_member, false,
       xol_error_no_error},
      // BSD map with a name offset outside its string area.
      {"bsd_name",
       "!<arch>\n" + member("__.SYMDEF", le32(8) + le32(99) + le32(68) + le32(2) + "a") + ok_member,
       false, xol_error_no_error},
      // BSD map shorter than its two counts.
      {"bsd_short", "!<arch>\n" + member("__.SYMDEF", "abc") + ok_member, false,
       xol_error_no_error},
      // A map member larger than the file.
      {"map_size", "!<arch>\n" + header("/", 999999) + be32(0), false, xol_error_no_error},
      // A long-name table larger than the file.
      {"table_size", "!<arch>\n" + header("//", 999999) + "a.o/\n", false, xol_error_no_error},
      // A long-name offset at the table's size.
      {"long_offset", "!<arch>\n" + member("//", "abcdef/\n") + member("/8", "x"), true,
       xol_error_malformed_archive},
      // A BSD 4.4 name longer than the member.
      {"bsd44_len", "!<arch>\n" + header("#1/50", 10) + std::string(60, 'n'), true,
       xol_error_malformed_archive},
      // A BSD 4.4 name beyond the end of the file.
      {"bsd44_eof", "!<arch>\n" + header("#1/500", 600) + "abc", true, xol_error_malformed_archive},
      // A member whose data runs past the end of the archive.
      {"member_size", "!<arch>\n" + ok_member + header("big.o/", 5000) + "short", true,
       xol_error_malformed_archive},
      // A header without its terminator.
      {"fmag", "!<arch>\n" + header("m.o/", 4, "xx") + "data", true, xol_error_malformed_archive},
      // A size field without digits.
      {"size_text", "!<arch>\n" + header("m.o/", 4).replace(48, 10, "abcdefghij"), true,
       xol_error_malformed_archive},
      // A truncated header.
      {"short_header", "!<arch>\n" + header("m.o/", 4).substr(0, 30), true,
       xol_error_no_more_members},
      // Not an archive.
      {"magic", "!<arcx>\n" + ok_member, false, xol_error_no_error},
  };
}

TEST(ArchiveCorrupt, ErrorsNotCrashes) {
  for (const Corrupt &c : corrupt_cases()) {
    SCOPED_TRACE(c.label);
    xol *a = open_bytes(std::string("bad_") + c.label + ".a", c.bytes);
    EXPECT_EQ(a != nullptr, c.recognised) << xol_errmsg(xol_get_error());
    if (a == nullptr) continue;
    xol_error end;
    walk(a, &end);
    EXPECT_EQ(end, c.walk_error) << xol_errmsg(end);
    xol_close(a);
  }
}

// Every prefix and a sweep of single-byte changes of a real archive with a
// map and long names: recognition and walking end in an error or a
// result, never a crash or a read out of bounds (the sanitizer run checks).
TEST(ArchiveCorrupt, PrefixesAndByteFlips) {
  std::string path = tmp("rd/flip_src.a");
  unlink(path.c_str());
  ASSERT_EQ(run("llvm-ar rcs " + q(path) + objects().list()), 0);
  std::string good = read_file(path);
  std::string bsd_path = tmp("rd/flip_src_bsd.a");
  unlink(bsd_path.c_str());
  ASSERT_EQ(run("llvm-ar rcs --format=bsd " + q(bsd_path) + objects().list()), 0);
  std::string good_bsd = read_file(bsd_path);
  std::string work = tmp("rd/flip.a");
  auto exercise = [&](const std::string &bytes) {
    write_file(work, bytes);
    xol *a = open_archive(work, sysv_target());
    if (a == nullptr) return;
    walk(a);
    map_of(a);
    xol_close(a);
  };
  for (const std::string *src : {&good, &good_bsd}) {
    size_t header_end = 400;
    for (size_t n = 0; n < src->size(); n += (n < header_end ? 1 : 97)) exercise(src->substr(0, n));
    const char values[] = {'\0', '9', '/', ' ', '\xff', '#'};
    for (size_t i = 8; i < header_end && i < src->size(); ++i)
      for (char v : values) {
        std::string bad = *src;
        bad[i] = v;
        exercise(bad);
      }
  }
}

// An archive stored as a member of another: its members are read through
// both origins; closing it on its own takes it out of the outer cache, so
// closing the outer archive afterwards frees nothing twice.
TEST(ArchiveEdges, ArchiveInsideAnArchive) {
  std::string inner = tmp("rd/inner.a"), outer = tmp("rd/outer.a");
  unlink(inner.c_str());
  unlink(outer.c_str());
  ASSERT_EQ(run("llvm-ar rcs " + q(inner) + objects().list()), 0);
  std::string pad = tmp("rd/pad.txt");
  write_file(pad, "odd");
  ASSERT_EQ(run("llvm-ar rcS " + q(outer) + " " + q(pad) + " " + q(inner)), 0);
  xol *a = open_archive(outer, sysv_target());
  ASSERT_NE(a, nullptr);
  xol *first = xol_openr_next_archived_file(a, nullptr);
  xol *m = xol_openr_next_archived_file(a, first);
  ASSERT_NE(m, nullptr);
  m->target = sysv_target();
  m->target_defaulted = 0;
  ASSERT_TRUE(xol_check_format(m, xol_format_archive));
  auto ms = walk(m);
  ASSERT_EQ(ms.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ms[i].data, read_file(objects().paths[i]));
  EXPECT_EQ(map_of(m), llvm_armap(inner));
  EXPECT_TRUE(xol_close(m));
  EXPECT_TRUE(xol_close(a));
}

// ---- Thin archives ----

TEST(ThinArchive, MembersFromTheirFilesAndRelativePaths) {
  // The archive in another directory than its members.
  std::string dir = tmp("rd/thin_dir");
  run("mkdir -p " + q(dir));
  std::string path = dir + "/t.a";
  unlink(path.c_str());
  ASSERT_EQ(run("llvm-ar rcs --thin " + q(path) + objects().list()), 0);
  expect_agrees_with_llvm(path, sysv_target());
  xol *a = open_archive(path, sysv_target());
  ASSERT_NE(a, nullptr);
  auto ms = walk(a);
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[1].data, read_file(objects().paths[1]));
  EXPECT_EQ(ms[1].header_offset + 60, ms[2].header_offset);
  xol_close(a);
}

TEST(ThinArchive, SelfReferenceAndNestedThinAreMalformed) {
  // A thin archive whose nested reference names the thin archive itself.
  std::string path = tmp("rd/self.a");
  std::string self = "self.a";
  std::string bytes = "!<thin>\n" + member("//", self + "/\n") + header("/0:8", 4);
  write_file(path, bytes);
  xol *a = open_archive(path, sysv_target());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(xol_openr_next_archived_file(a, nullptr), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_malformed_archive);
  xol_close(a);

  // Two thin archives that name each other as nested archives: refused at
  // the first step, so there is no recursion.
  std::string p1 = tmp("rd/ping.a"), p2 = tmp("rd/pong.a");
  write_file(p1, "!<thin>\n" + member("//", std::string("pong.a/\n")) + header("/0:8", 4));
  write_file(p2, "!<thin>\n" + member("//", std::string("ping.a/\n")) + header("/0:8", 4));
  a = open_archive(p1, sysv_target());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(xol_openr_next_archived_file(a, nullptr), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_malformed_archive);
  xol_close(a);
}

TEST(ThinArchive, NestedOrdinaryArchive) {
  // lib.a holds two members; the thin archive refers to both through
  // "/N:M" names.
  std::string lib = tmp("rd/nest_lib.a");
  std::string m1 = member("one.o/", "first"), m2 = member("two.o/", "second!");
  write_file(lib, "!<arch>\n" + m1 + m2);
  std::string thin = tmp("rd/nest_thin.a");
  write_file(thin, "!<thin>\n" + member("//", std::string("nest_lib.a/\n")) + header("/0:8", 5) +
                       header("/0:" + std::to_string(8 + m1.size()), 7));
  xol *a = open_archive(thin, sysv_target());
  ASSERT_NE(a, nullptr);
  auto ms = walk(a);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].name, "one.o");
  EXPECT_EQ(ms[0].data, "first");
  EXPECT_EQ(ms[1].name, "two.o");
  EXPECT_EQ(ms[1].data, "second!");
  EXPECT_NE(a->nested_archives, nullptr);
  EXPECT_TRUE(xol_close(a));
}

}  // namespace

#ifdef XOL_HAVE_JSON
#include <nlohmann/json.hpp>

namespace {

// xol-dump's archive view lists what llvm-ar and llvm-nm list.
TEST(XolDump, ArchiveView) {
  std::string path = tmp("rd/dump.a");
  unlink(path.c_str());
  ASSERT_EQ(run("llvm-ar rcs " + q(path) + objects().list()), 0);
  auto j = nlohmann::json::parse(
      run_output(q(xol_test::build_program("xol-dump")) + " --json " + q(path)));
  const auto &file = j["files"][0];
  ASSERT_EQ(file["kind"], "archive");
  std::vector<std::string> names;
  std::map<uint64_t, std::string> by_offset;
  for (const auto &m : file["members"]) {
    names.push_back(m["name"]);
    by_offset[m["header_offset"]] = m["name"];
    EXPECT_EQ(m["mode"], 0644);
  }
  EXPECT_EQ(names, llvm_ar_names(path));
  std::vector<std::pair<std::string, std::string>> map;
  for (const auto &e : file["symbol_map"])
    map.emplace_back(e["name"], by_offset[e["member_offset"]]);
  EXPECT_EQ(map, llvm_armap(path));
}

}  // namespace
#endif

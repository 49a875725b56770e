// Writing archives: byte-for-byte agreement with llvm-ar where the two
// formats agree, maps read back by llvm-nm and by the reader, header
// fields, long names, thin archives, the 64-bit map and failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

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

using Map = std::vector<std::pair<std::string, std::string>>;

struct WriteOptions {
  bool deterministic = true;
  bool map = false;
  bool thin = false;
  bool traditional = false;
};

// Writes an archive of the files (opened with TARGET); true on success.
bool write_archive(const std::string &path, const xol_target *target,
                   const std::vector<std::string> &files, WriteOptions o = {}) {
  unlink(path.c_str());
  xol *arch = xol_openw(path.c_str(), nullptr);
  if (arch == nullptr) return false;
  arch->target = target;
  arch->target_defaulted = 0;
  EXPECT_TRUE(xol_set_format(arch, xol_format_archive));
  if (o.deterministic) arch->flags |= FILEF_DETERMINISTIC;
  if (o.traditional) arch->flags |= FILEF_TRADITIONAL_FORMAT;
  arch->has_symbol_map = o.map;
  arch->thin_archive = o.thin;
  std::vector<xol *> members;
  for (const std::string &f : files) members.push_back(open_with(f, target));
  for (size_t i = 0; i + 1 < members.size(); ++i) members[i]->next_member = members[i + 1];
  xol_set_archive_head(arch, members.empty() ? nullptr : members[0]);
  bool ok = xol_close(arch);
  if (!ok) {
    xol_error code = xol_get_error();
    arch->first_member = nullptr;
    xol_close(arch);
    xol_set_error(code);
  }
  for (xol *m : members) xol_close(m);
  return ok;
}

std::string field(const std::string &bytes, size_t header_at, size_t off, size_t len) {
  return bytes.substr(header_at + off, len);
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::vector<std::string> elf_objects() {
  static std::vector<std::string> paths = {
      compile("int foo(void){return 1;} int bar;", tmp("wr/a.o")),
      compile("int baz(void){return 2;}", tmp("wr/a_rather_long_member_name.o")),
      compile(".globl odd\nodd: .byte 1,2,3\n", tmp("wr/odd.o"), "", "assembler"),
  };
  return paths;
}

std::string file_list(const std::vector<std::string> &files) {
  std::string s;
  for (auto &f : files) s += " " + q(f);
  return s;
}

// Without a map (ELF symbols are not read here) a deterministic archive is
// what llvm-ar rcSD writes, ordinary and thin.
TEST(ArchiveWrite, ByteForByteWithLlvmAr) {
  // Relative names from the temporary directory, so that the thin
  // archive's paths are relative to its own directory ("../a.o").
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  auto files = elf_objects();
  ASSERT_EQ(chdir(xol_test::temp_dir().c_str()), 0);
  for (auto &f : files) f = f.substr(xol_test::temp_dir().size() + 1);
  for (bool thin : {false, true}) {
    SCOPED_TRACE(thin ? "thin" : "ordinary");
    tmp("wr/out/x");
    std::string ours = std::string("wr/out/ours") + (thin ? "_thin" : "") + ".a";
    std::string theirs = std::string("wr/out/theirs") + (thin ? "_thin" : "") + ".a";
    WriteOptions o;
    o.thin = thin;
    ASSERT_TRUE(write_archive(ours, sysv_target(), files, o)) << xol_errmsg(xol_get_error());
    unlink(theirs.c_str());
    ASSERT_EQ(
        run(std::string("llvm-ar rcSD ") + (thin ? "--thin " : "") + q(theirs) + file_list(files)),
        0);
    EXPECT_EQ(read_file(ours), read_file(theirs));
    if (thin) EXPECT_NE(read_file(ours).find("../a.o/\n"), std::string::npos);
  }
  ASSERT_EQ(chdir(cwd), 0);
}

// With ELF symbols read, a deterministic archive with its map is what
// llvm-ar rcsD writes, ordinary and thin.
TEST(ArchiveWrite, ElfMapsByteForByteWithLlvmAr) {
  if (!elf_symbols_readable()) GTEST_SKIP() << "ELF symbols are not read yet";
  auto files = elf_objects();
  // The x86-64 vector writing the 64-bit map, as a client may ask for it.
  static xol_target sym64 = [] {
    xol_target t = xol_elf64_x86_64_vec;
    t.write_armap = xol_elf64_archive_write_armap;
    return t;
  }();
  for (int form = 0; form < 3; ++form) {
    bool thin = form == 1, wide = form == 2;
    SCOPED_TRACE(form);
    std::string label = std::to_string(form);
    std::string ours = tmp("wr/elfmap_ours" + label + ".a");
    std::string theirs = tmp("wr/elfmap_theirs" + label + ".a");
    unlink(ours.c_str());
    xol *arch = xol_openw(ours.c_str(), "elf64-x86-64");
    ASSERT_NE(arch, nullptr);
    if (wide) arch->target = &sym64;
    ASSERT_TRUE(xol_set_format(arch, xol_format_archive));
    arch->flags |= FILEF_DETERMINISTIC;
    arch->has_symbol_map = 1;
    arch->thin_archive = thin;
    std::vector<xol *> members;
    for (auto &f : files) members.push_back(xol_openr(f.c_str(), nullptr));
    for (size_t i = 0; i + 1 < members.size(); ++i) members[i]->next_member = members[i + 1];
    xol_set_archive_head(arch, members[0]);
    EXPECT_TRUE(xol_close(arch)) << xol_errmsg(xol_get_error());
    for (xol *m : members) xol_close(m);
    unlink(theirs.c_str());
    ASSERT_EQ(run(std::string(wide ? "SYM64_THRESHOLD=0 " : "") + "llvm-ar rcsD " +
                  (thin ? "--thin " : "") + q(theirs) + file_list(files)),
              0);
    EXPECT_EQ(read_file(ours), read_file(theirs));
    EXPECT_EQ(llvm_armap(ours), llvm_armap(theirs));
  }
}

// Maps in the three forms, read back by llvm-nm and llvm-ar and by the
// reader.
struct MapForm {
  const char *label;
  const xol_target *(*target)();
  const char *map_name;
  bool llvm_reads_map;
};

class MapForms : public ::testing::TestWithParam<MapForm> {};

TEST_P(MapForms, ReadBackByLlvmAndReader) {
  const MapForm &f = GetParam();
  std::string a = tmp(std::string("wr/") + f.label + "_a.o");
  std::string b = tmp(std::string("wr/") + f.label + "_b.o");
  std::string c = tmp(std::string("wr/") + f.label + "_c.o");
  // Odd total string length (5 + 4 + 6 + 4 = 19 bytes with NULs).
  write_file(a, tobj({{'G', "alpha"}, {'L', "local"}, {'W', "wea"}, {'U', "undef"}}));
  write_file(b, tobj({{'C', "commo"}}));
  write_file(c, tobj({{'G', "gam"}}) + "x");
  std::string path = tmp(std::string("wr/") + f.label + "_map.a");
  WriteOptions o;
  o.map = true;
  ASSERT_TRUE(write_archive(path, f.target(), {a, b, c}, o)) << xol_errmsg(xol_get_error());
  std::string bytes = read_file(path);
  EXPECT_EQ(rtrim(field(bytes, 8, 0, 16)), f.map_name);
  EXPECT_EQ(rtrim(field(bytes, 8, 16, 12)), "0");  // deterministic date, every form

  // Globals, weak and common symbols; members named by their base names.
  std::string l = f.label;
  Map expected = {
      {"alpha", l + "_a.o"}, {"wea", l + "_a.o"}, {"commo", l + "_b.o"}, {"gam", l + "_c.o"}};
  std::vector<std::string> names = {l + "_a.o", l + "_b.o", l + "_c.o"};
  if (f.llvm_reads_map) {
    EXPECT_EQ(llvm_armap(path), expected);
  } else {
    // llvm-ar takes a space-padded "__.SYMDEF" header (the traditional BSD
    // map, which it does not write itself) for an ordinary member.
    names.insert(names.begin(), "__.SYMDEF");
  }
  EXPECT_EQ(llvm_ar_names(path), names);
  EXPECT_EQ(run_output("llvm-ar p " + q(path) + " " + q(std::string(f.label) + "_c.o")),
            read_file(c));
  xol *r = open_archive(path, f.target());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(map_of(r), expected);
  xol_close(r);
}

INSTANTIATE_TEST_SUITE_P(Forms, MapForms,
                         ::testing::Values(MapForm{"sysv", sysv_target, "/", true},
                                           MapForm{"bsd", bsd_target, "__.SYMDEF", false},
                                           MapForm{"sym64", sym64_target, "/SYM64/", true}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(ArchiveWrite, MapSkippedWithoutObjects) {
  std::string t = tmp("wr/plain.txt");
  write_file(t, "not an object");
  std::string path = tmp("wr/nomap.a");
  WriteOptions o;
  o.map = true;
  ASSERT_TRUE(write_archive(path, sysv_target(), {t}, o));
  std::string bytes = read_file(path);
  EXPECT_EQ(bytes.substr(8, 10), "plain.txt/");
}

TEST(ArchiveWrite, LongNamesAndTruncation) {
  std::string n23 = tmp("wr/abcdefghijklmnopqrstu.o");
  std::string n15 = tmp("wr/fifteen_chars.o");
  std::string n16 = tmp("wr/sixteen_chars_.o");
  for (auto *p : {&n23, &n15, &n16}) write_file(*p, "odd");

  // A 23-character name: "/0" in the header, a 25-byte "//" table whose
  // size field says 26, and one "\n" after it.
  std::string path = tmp("wr/long.a");
  ASSERT_TRUE(write_archive(path, sysv_target(), {n23}));
  std::string b = read_file(path);
  EXPECT_EQ(field(b, 8, 0, 16), "//              ");
  EXPECT_EQ(rtrim(field(b, 8, 48, 10)), "26");
  EXPECT_EQ(b.substr(68, 26), "abcdefghijklmnopqrstu.o/\n\n");
  EXPECT_EQ(field(b, 94, 0, 16), "/0              ");
  EXPECT_EQ(llvm_ar_names(path), std::vector<std::string>{"abcdefghijklmnopqrstu.o"});

  // 15 characters fit with the "/" after them; 16 go to the table.
  path = tmp("wr/fit.a");
  ASSERT_TRUE(write_archive(path, sysv_target(), {n15, n16}));
  b = read_file(path);
  EXPECT_EQ(b.substr(68, 18), "sixteen_chars_.o/\n");
  EXPECT_EQ(field(b, 86, 0, 16), "fifteen_chars.o/");
  EXPECT_EQ(field(b, 86 + 60 + 4, 0, 16), "/0              ");
  EXPECT_EQ(llvm_ar_names(path), (std::vector<std::string>{"fifteen_chars.o", "sixteen_chars_.o"}));

  // Traditional format cuts the name to 15 characters; no table.
  path = tmp("wr/trad.a");
  WriteOptions o;
  o.traditional = true;
  ASSERT_TRUE(write_archive(path, sysv_target(), {n23}, o));
  b = read_file(path);
  EXPECT_EQ(field(b, 8, 0, 16), "abcdefghijklmno/");
  EXPECT_EQ(b.size(), 8u + 60 + 4);

  // BSD 4.4 names: the name after the header, padded to 4, llvm-ar reads it.
  std::string longer = tmp("wr/a_rather_long_member_name.o");
  write_file(longer, "contents");
  path = tmp("wr/bsd44.a");
  ASSERT_TRUE(write_archive(path, bsd44_target(), {longer, n15}));
  b = read_file(path);
  EXPECT_EQ(field(b, 8, 0, 16), "#1/28           ");
  EXPECT_EQ(rtrim(field(b, 8, 48, 10)), "36");
  EXPECT_EQ(llvm_ar_names(path),
            (std::vector<std::string>{"a_rather_long_member_name.o", "fifteen_chars.o"}));
  EXPECT_EQ(run_output("llvm-ar p " + q(path) + " a_rather_long_member_name.o"), "contents");
}

TEST(ArchiveWrite, HeaderFieldsFromStatusAndClock) {
  std::string f = tmp("wr/stat_member.o");
  write_file(f, tobj({{'G', "s"}}));
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  auto saved = xol_ar::clock_now;
  xol_ar::clock_now = [] { return static_cast<time_t>(1234567890); };
  std::string path = tmp("wr/stat.a");
  WriteOptions o;
  o.deterministic = false;
  o.map = true;
  bool ok = write_archive(path, sysv_target(), {f}, o);
  xol_ar::clock_now = saved;
  ASSERT_TRUE(ok);
  std::string b = read_file(path);
  EXPECT_EQ(rtrim(field(b, 8, 16, 12)), "1234567890");  // map date: the clock
  size_t m = 8 + 60 + 4 + 4 + 2;
  EXPECT_EQ(rtrim(field(b, m, 16, 12)), std::to_string(st.st_mtime));
  EXPECT_EQ(rtrim(field(b, m, 28, 6)), std::to_string(getuid()));
  EXPECT_EQ(rtrim(field(b, m, 34, 6)), std::to_string(getgid()));
  char mode[16];
  snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode));
  EXPECT_EQ(rtrim(field(b, m, 40, 8)), mode);
}

TEST(ArchiveWrite, FieldFormattersStayInTheirFields) {
  char buf[20];
  memset(buf, 'x', sizeof buf);
  _xol_ar_spacepad(buf, 6, "%ld", -9223372036854775807L - 1);
  EXPECT_EQ(std::string(buf, 7), "-92233x");
  memset(buf, 'x', sizeof buf);
  _xol_ar_spacepad(buf, 12, "%-12ld", 7);
  EXPECT_EQ(std::string(buf, 13), "7           x");
  memset(buf, 'x', sizeof buf);
  EXPECT_TRUE(_xol_ar_sizepad(buf, 10, 9999999999ull));
  EXPECT_EQ(std::string(buf, 11), "9999999999x");
  EXPECT_FALSE(_xol_ar_sizepad(buf, 10, 10000000000ull));
  EXPECT_EQ(xol_get_error(), xol_error_file_too_big);
}

// Thin archives: members taken from one ordinary archive share one
// long-name entry and differ in the header offset after ":"; the BSD map
// of a thin archive steps by the header size.
TEST(ArchiveWrite, ThinFromNestedArchiveAndThinBsdMap) {
  std::string m1 = tmp("wr/n1.o"), m2 = tmp("wr/n2.o");
  write_file(m1, "first member");
  write_file(m2, "second");
  std::string lib = tmp("wr/nest.a");
  ASSERT_TRUE(write_archive(lib, sysv_target(), {m1, m2}));
  xol *src = open_archive(lib, sysv_target());
  ASSERT_NE(src, nullptr);
  xol *a = xol_openr_next_archived_file(src, nullptr);
  xol *b = xol_openr_next_archived_file(src, a);
  ASSERT_NE(b, nullptr);
  std::string path = tmp("wr/nest_thin.a");
  unlink(path.c_str());
  xol *arch = xol_openw(path.c_str(), nullptr);
  arch->target = sysv_target();
  arch->target_defaulted = 0;
  ASSERT_TRUE(xol_set_format(arch, xol_format_archive));
  arch->thin_archive = 1;
  arch->flags |= FILEF_DETERMINISTIC;
  a->next_member = b;
  xol_set_archive_head(arch, a);
  ASSERT_TRUE(xol_close(arch)) << xol_errmsg(xol_get_error());
  a->next_member = nullptr;
  xol_close(src);
  std::string bytes = read_file(path);
  EXPECT_EQ(bytes.substr(0, 8), "!<thin>\n");
  // One entry for both (the names here are absolute, so the entry is too).
  std::string entry = lib + "/\n";
  EXPECT_EQ(bytes.substr(68, entry.size()), entry);
  size_t h1 = 68 + entry.size() + (entry.size() & 1), h2 = h1 + 60;
  EXPECT_EQ(field(bytes, h1, 0, 16), "/0:8            ");
  EXPECT_EQ(field(bytes, h2, 0, 16), "/0:" + std::to_string(8 + 60 + 12) + "           ");
  xol *r = open_archive(path, sysv_target());
  ASSERT_NE(r, nullptr);
  auto ms = walk(r);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].data, "first member");
  EXPECT_EQ(ms[1].data, "second");
  xol_close(r);

  // BSD map of a thin archive.
  std::string t1 = tmp("wr/thin_bsd1.o"), t2 = tmp("wr/thin_bsd2.o");
  write_file(t1, tobj({{'G', "one"}}) + std::string(1000, 'p'));
  write_file(t2, tobj({{'G', "two"}}));
  path = tmp("wr/thin_bsd.a");
  WriteOptions o;
  o.thin = true;
  o.map = true;
  ASSERT_TRUE(write_archive(path, bsd_target(), {t1, t2}, o));
  r = open_archive(path, bsd_target());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(map_of(r), (Map{{"one", t1}, {"two", t2}}));
  auto *ar = static_cast<xol_archive_data *>(r->format_data);
  ASSERT_EQ(ar->symbol_count, 2u);
  EXPECT_EQ(ar->symbols[1].member_offset - ar->symbols[0].member_offset, 60);
  xol_close(r);
}

// Members taken from an archive with BSD 4.4 names: the copy's header
// counts only the data, whose name now comes from the long-name table.
TEST(ArchiveWrite, MembersCopiedFromBsdArchive) {
  auto files = elf_objects();
  std::string src = tmp("wr/copy_src_bsd.a");
  unlink(src.c_str());
  ASSERT_EQ(run("llvm-ar rcS --format=bsd " + q(src) + file_list(files)), 0);
  xol *in = open_archive(src, sysv_target());
  ASSERT_NE(in, nullptr);
  std::vector<xol *> members;
  for (xol *m = xol_openr_next_archived_file(in, nullptr); m != nullptr;
       m = xol_openr_next_archived_file(in, m))
    members.push_back(m);
  ASSERT_EQ(members.size(), 3u);
  std::string path = tmp("wr/copy_dst.a");
  unlink(path.c_str());
  xol *arch = xol_openw(path.c_str(), nullptr);
  arch->target = sysv_target();
  arch->target_defaulted = 0;
  ASSERT_TRUE(xol_set_format(arch, xol_format_archive));
  for (size_t i = 0; i + 1 < members.size(); ++i) members[i]->next_member = members[i + 1];
  xol_set_archive_head(arch, members[0]);
  ASSERT_TRUE(xol_close(arch)) << xol_errmsg(xol_get_error());
  for (xol *m : members) m->next_member = nullptr;
  xol_close(in);
  std::vector<std::string> names;
  for (auto &f : files) names.push_back(f.substr(f.rfind('/') + 1));
  EXPECT_EQ(llvm_ar_names(path), names);
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(run_output("llvm-ar p " + q(path) + " " + q(names[i])), read_file(files[i]));
}

// Offsets beyond 32 bits: the SysV writer switches to the 64-bit form, the
// BSD writer fails with "File truncated".
TEST(ArchiveWrite, OffsetsBeyond32Bits) {
  for (const xol_target *t : {sysv_target(), bsd_target()}) {
    std::string path = tmp("wr/huge.a");
    unlink(path.c_str());
    xol *arch = xol_openw(path.c_str(), nullptr);
    arch->target = t;
    arch->target_defaulted = 0;
    ASSERT_TRUE(xol_set_format(arch, xol_format_archive));
    arch->flags |= FILEF_DETERMINISTIC;
    xol *m[2];
    for (auto &d : m) {
      d = _xol_new_xol();
      auto *md = static_cast<xol_member_data *>(calloc(1, sizeof(xol_member_data)));
      md->header = md->raw_header;
      md->parsed_size = 5ull << 30;
      d->member_data = md;
    }
    m[0]->next_member = m[1];
    xol_set_archive_head(arch, m[0]);
    char n1[] = "first", n2[] = "second";
    char *p1 = n1, *p2 = n2;
    xol_armap_entry map[2] = {{&p1, m[0], 0}, {&p2, m[1], 6}};
    bool ok = t->write_armap(arch, 0, map, 2, 13);
    if (t == sysv_target()) {
      ASSERT_TRUE(ok);
      xol_flush(arch);
      std::string b = read_file(path);
      ASSERT_GE(b.size(), 60u + 8 + 16);
      EXPECT_EQ(b.substr(0, 16), "/SYM64/         ");
      uint64_t mapsize = 8 + 16 + 13 + 3;  // padded to 8
      EXPECT_EQ(rtrim(b.substr(48, 10)), std::to_string(mapsize));
      auto be64 = [&](size_t at) {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[60 + at + i]);
        return v;
      };
      EXPECT_EQ(be64(0), 2u);
      EXPECT_EQ(be64(8), 68 + mapsize);
      EXPECT_EQ(be64(16), 68 + mapsize + 60 + (5ull << 30));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
    }
    xol_set_archive_head(arch, nullptr);
    arch->direction = xol_direction_read;  // nothing more to write
    xol_close(arch);
    for (auto &d : m) _xol_delete_xol(d);
  }
}

// The BSD map's date must not be older than the archive file: an old one
// is rewritten (and the caller asked to check again), a fresh one is kept.
TEST(ArchiveWrite, BsdMapTimestampRewrite) {
  std::string f = tmp("wr/ts_member.o");
  write_file(f, tobj({{'G', "t"}}));
  std::string path = tmp("wr/ts.a");
  WriteOptions o;
  o.deterministic = false;
  o.map = true;
  ASSERT_TRUE(write_archive(path, bsd_target(), {f}, o));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  std::string b = read_file(path);
  EXPECT_GE(std::stoll(rtrim(field(b, 8, 16, 12))), static_cast<long long>(st.st_mtime));

  xol *arch = xol_fopen(path.c_str(), nullptr, "r+", -1);
  ASSERT_NE(arch, nullptr);
  arch->target = bsd_target();
  ASSERT_TRUE(_xol_generic_mkarchive(arch));
  auto *ar = static_cast<xol_archive_data *>(arch->format_data);
  ar->map_timestamp = 5;
  ar->map_date_offset = 24;
  EXPECT_FALSE(_xol_archive_bsd_update_armap_timestamp(arch));
  EXPECT_EQ(ar->map_timestamp, static_cast<int64_t>(st.st_mtime) + 60);
  xol_flush(arch);
  EXPECT_TRUE(_xol_archive_bsd_update_armap_timestamp(arch));
  arch->direction = xol_direction_read;
  arch->format = xol_format_unknown;
  xol_close(arch);
  b = read_file(path);
  EXPECT_EQ(rtrim(field(b, 8, 16, 12)), std::to_string(st.st_mtime + 60));
  // Deterministic archives keep date 0.
  ASSERT_TRUE(write_archive(path, bsd_target(), {f}, WriteOptions{true, true}));
  EXPECT_EQ(rtrim(field(read_file(path), 8, 16, 12)), "0");
}

TEST(ArchiveWrite, MemberFailuresAreInputErrors) {
  std::string f = tmp("wr/vanishing.o");
  write_file(f, "x");
  xol *member = open_with(f, sysv_target());
  ASSERT_NE(member, nullptr);
  unlink(f.c_str());
  std::string path = tmp("wr/fail.a");
  unlink(path.c_str());
  xol *arch = xol_openw(path.c_str(), nullptr);
  arch->target = sysv_target();
  arch->target_defaulted = 0;
  ASSERT_TRUE(xol_set_format(arch, xol_format_archive));
  xol_set_archive_head(arch, member);
  EXPECT_FALSE(xol_close(arch));
  EXPECT_EQ(xol_get_error(), xol_error_on_input);
  const char *msg = xol_errmsg(xol_error_on_input);
  EXPECT_NE(std::string(msg).find("vanishing.o"), std::string::npos) << msg;
  free(const_cast<char *>(msg));
  // A member opened for writing is refused.
  xol_set_archive_head(arch, arch);
  EXPECT_FALSE(xol_close(arch));
  EXPECT_EQ(xol_get_error(), xol_error_on_input);
  xol_set_archive_head(arch, nullptr);
  EXPECT_TRUE(xol_close(arch));
  xol_close(member);
}

}  // namespace

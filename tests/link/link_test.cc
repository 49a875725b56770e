// xol-link against ld.lld: the same command line links the same objects
// (made by clang here) into a raw image.  ld.lld gets a script with
// xol-link's fixed layout and -O0 (no string merging, as here); its ELF
// output is turned into an image by llvm-objcopy -O binary.  Rows compare
// the images byte for byte, run the x86-64 images side by side, or check
// that both linkers refuse a link with the same diagnostic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <xol/xol.h>

#include "common/testutil.h"
#include "link/loader.h"

using namespace xol_test;

namespace {

const char kLayout[] =
    "SECTIONS {\n"
    "  .text : { *(.text .text.* .gnu.linkonce.t.*) }\n"
    "  .rodata : { *(.rodata .rodata.* .gnu.linkonce.r.*) }\n"
    "  .data : { *(.data .data.* .gnu.linkonce.d.*) }\n"
    "  .bss : { *(.bss .bss.* .gnu.linkonce.b.* COMMON) }\n"
    "  /DISCARD/ : { *(.comment) *(.note.GNU-stack) *(.llvm_addrsig) *(.eh_frame) }\n"
    "}\n";

// Every C source starts with the host table of the loader.
const char kHost[] = "struct host { void (*put)(const char *); void (*num)(long); };\n";

const char kFlags64[] =
    "--target=x86_64-linux-gnu -fno-pic -fno-pie -O0 -ffreestanding -fno-builtin "
    "-fno-asynchronous-unwind-tables -fno-unwind-tables -fno-addrsig -fno-stack-protector";
const char kFlags32[] =
    "--target=i386-linux-gnu -fno-pic -fno-pie -O0 -ffreestanding -fno-builtin "
    "-fno-asynchronous-unwind-tables -fno-unwind-tables -fno-addrsig -fno-stack-protector";

// Where run rows are linked: below 2 GiB and far from the test's own
// mappings.
const char kRunBase[] = "0x20000000";

struct Source {
  std::string name;  // object name; ".s" sources are assembly
  std::string text;
  std::string extra_flags;
};

struct Outcome {
  int status = -1;
  std::string err;
};

// Runs the binary image in the file OUT, loaded at kRunBase and entered at
// its first byte; the test fails unless the entry returns VALUE.
void expect_image_returns(const std::string &out, long value) {
  uint64_t base = std::stoull(kRunBase, nullptr, 16);
  xol_link_test::RunResult r = xol_link_test::run_image(read_file(out), base, base);
  ASSERT_TRUE(r.ran) << r.failure;
  EXPECT_EQ(r.value, value);
}

Outcome run_cmd(const std::string &cmd) {
  Outcome o;
  std::string log = temp_path("cmd.log");
  o.status = run(cmd + " 2>'" + log + "'");
  o.err = read_file(log);
  return o;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = temp_path("layout.ld");
    write_file(script_, kLayout);
  }

  // Compiles SOURCES (for FLAGS) and returns their object paths.
  std::vector<std::string> objects(const std::vector<Source> &sources, const std::string &flags) {
    std::vector<std::string> out;
    for (const Source &s : sources) {
      const bool assembly = s.name.size() > 2 && s.name.substr(s.name.size() - 2) == ".s";
      std::string obj = s.name.substr(0, s.name.rfind('.')) + "-" + tag_ + ".o";
      std::string text = assembly ? s.text : kHost + s.text;
      std::string path =
          compile(text, obj, (assembly ? flags_target(flags) : flags) + " " + s.extra_flags,
                  assembly ? "assembler" : "c");
      out.push_back(path);
    }
    return out;
  }

  static std::string flags_target(const std::string &flags) {
    return flags.substr(0, flags.find(' '));
  }

  std::string quoted(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args) s += " '" + a + "'";
    return s;
  }

  // The same arguments to both linkers; ld.lld also gets the layout.
  Outcome lld(const std::string &args, const std::string &out) {
    Outcome o = run_cmd("ld.lld -O0 -T '" + script_ + "' " + args + " -o '" + out + ".elf'");
    if (o.status == 0) EXPECT_EQ(run("llvm-objcopy -O binary '" + out + ".elf' '" + out + "'"), 0);
    return o;
  }
  Outcome run_xol(const std::string &args, const std::string &out) {
    return run_cmd("'" + build_program("xol-link") + "' " + args + " -o '" + out + "'");
  }

  uint64_t entry_of(const std::string &elf) {
    std::string text = run_output("llvm-readelf -h '" + elf + "'");
    size_t at = text.find("Entry point address:");
    if (at == std::string::npos) return 0;
    return std::stoull(text.substr(text.find("0x", at)), nullptr, 16);
  }

  std::string script_;
  std::string tag_ = "x";
};

struct ImageRow {
  const char *name;
  std::vector<Source> sources;
  std::string args;   // before the objects
  std::string after;  // after the objects
  bool x86_64 = true;
  bool same_image = true;  // false: only the behaviour must agree
  bool run = true;
  long expect = 0;  // the entry's result
};

const std::vector<ImageRow> &image_rows() {
  static const std::vector<ImageRow> rows = {
      {"calls_and_pointers",
       {{"a.c",
         "extern int add(int, int);\nextern const char *greet;\nint counter = 5;\n"
         "static int triple(int x) { return x * 3; }\n"
         "int (*op)(int, int) = add;\n"
         "long entry(const struct host *h) { h->put(greet); h->num(counter);\n"
         "  return op(counter, triple(2)) + greet[0]; }\n"},
        {"b.c",
         "const char *greet = \"hello\";\nint table[4] = {1, 2, 3, 4};\nint zero_var;\n"
         "int add(int a, int b) { return a + b + table[2] + zero_var; }\n"}},
       "-e entry",
       "",
       true,
       true,
       true,
       5 + 6 + 3 + 'h'},
      {"weak_and_strong",
       {{"w1.c",
         "__attribute__((weak)) int pick(void) { return 1; }\n"
         "extern int maybe(void) __attribute__((weak));\n"
         "long entry(const struct host *h) { return pick() + (maybe ? maybe() : 100); }\n"},
        {"w2.c", "int pick(void) { return 2; }\n"}},
       "-e entry",
       "",
       true,
       true,
       true,
       102},
      {"weak_undefined_only",
       {{"w1.c",
         "__attribute__((weak)) int pick(void) { return 1; }\n"
         "extern int maybe(void) __attribute__((weak));\n"
         "long entry(const struct host *h) { return pick() + (maybe ? maybe() : 100); }\n"}},
       "-e entry",
       "",
       true,
       true,
       true,
       101},
      {"commons_4_and_16",
       {{"c1.c",
         "int shared;\nchar grown[4];\nextern long get(void);\n"
         "long entry(const struct host *h) { shared = 3; grown[3] = 4;\n"
         "  return get() * 100 + shared + grown[3]; }\n",
         "-fcommon"},
        {"c2.c",
         "char grown[16];\nint shared;\n"
         "long get(void) { grown[15] = 9; return shared + grown[15] + sizeof grown; }\n",
         "-fcommon"}},
       "-e entry",
       "",
       true,
       false,
       true,
       (3 + 9 + 16) * 100 + 3 + 4},
      {"wrap",
       {{"wr.c",
         "extern int __real_target(int);\n"
         "int __wrap_target(int x) { return __real_target(x) * 10; }\n"
         "extern int target(int);\n"
         "long entry(const struct host *h) { return target(4); }\n"},
        {"wr2.c", "int target(int x) { return x + 1; }\n"}},
       "-e entry --wrap=target",
       "",
       true,
       true,
       true,
       50},
      {"embedded_file",
       {{"emb.c",
         "extern const char _binary_blob_txt_start[], _binary_blob_txt_end[];\n"
         "extern const char _binary_blob_txt_size[];\n"
         "long entry(const struct host *h) { h->put(_binary_blob_txt_start);\n"
         "  return (_binary_blob_txt_end - _binary_blob_txt_start) * 1000 +\n"
         "         (long)_binary_blob_txt_size; }\n"}},
       "-e entry",
       "-b binary blob.txt",
       true,
       true,
       true,
       12 * 1000 + 12},
      {"i386_calls_and_data",
       {{"a.c",
         "extern int add(int, int);\nextern const char *greet;\nint counter = 5;\n"
         "int (*op)(int, int) = add;\n"
         "long entry(const struct host *h) { return op(counter, 2) + greet[0]; }\n"},
        {"b.c",
         "const char *greet = \"hello\";\nint table[4] = {1, 2, 3, 4};\n"
         "int add(int a, int b) { return a + b + table[2]; }\n"}},
       "-e entry",
       "",
       false,
       true,
       false,
       0},
  };
  return rows;
}

class ImageTest : public LinkTest, public ::testing::WithParamInterface<ImageRow> {};

TEST_P(ImageTest, AgreesWithLld) {
  const ImageRow &row = GetParam();
  tag_ = row.name;
  // The embedded file is named as the command line names it.
  write_file(temp_path("blob.txt"), std::string("hello blob!") + '\0');
  std::vector<std::string> objs = objects(row.sources, row.x86_64 ? kFlags64 : kFlags32);
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::string args =
      std::string("-Ttext=") + kRunBase + " " + row.args + quoted(objs) + " " + row.after;
  std::string cd = "cd '" + temp_dir() + "' && ";
  std::string lld_out = temp_path(std::string(row.name) + ".lld.bin");
  std::string xol_out = temp_path(std::string(row.name) + ".xol.bin");
  Outcome l = run_cmd(cd + "ld.lld -O0 -T '" + script_ + "' " + args + " -o '" + lld_out + ".elf'");
  ASSERT_EQ(l.status, 0) << l.err;
  ASSERT_EQ(run("llvm-objcopy -O binary '" + lld_out + ".elf' '" + lld_out + "'"), 0);
  Outcome x = run_cmd(cd + "'" + build_program("xol-link") + "' " + args + " -o '" + xol_out + "'");
  ASSERT_EQ(x.status, 0) << x.err;

  std::string lld_image = read_file(lld_out), xol_image = read_file(xol_out);
  if (row.same_image) EXPECT_TRUE(lld_image == xol_image) << "images differ";
  if (!row.run) return;
  uint64_t base = std::stoull(kRunBase, nullptr, 16);
  uint64_t entry = entry_of(lld_out + ".elf");
  xol_link_test::RunResult a = xol_link_test::run_image(lld_image, base, entry);
  xol_link_test::RunResult b = xol_link_test::run_image(xol_image, base, entry);
  ASSERT_TRUE(a.ran) << a.failure;
  ASSERT_TRUE(b.ran) << b.failure;
  EXPECT_EQ(a.value, row.expect);
  EXPECT_EQ(b.value, a.value);
  EXPECT_EQ(b.output, a.output);
}

INSTANTIATE_TEST_SUITE_P(Rows, ImageTest, ::testing::ValuesIn(image_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// Archive members are pulled in pass by pass: a member needed only by a
// member found later is found too, and an unneeded one stays out.  The
// extraction records agree with ld.lld's --why-extract (as sets: the two
// linkers record a nested extraction at different moments).
TEST_F(LinkTest, ArchiveSearchMatchesWhyExtract) {
  tag_ = "ar";
  std::vector<std::string> objs = objects(
      {{"m1.c", "int m1(void) { return 1; }\n"},
       {"m3.c", "int unused(void) { return 3; }\n"},
       {"m2.c", "extern int m1(void);\nint m2(void) { return m1() + 2; }\n"},
       {"main.c", "extern int m2(void);\nlong entry(const struct host *h) { return m2(); }\n"}},
      kFlags64);
  ASSERT_FALSE(HasFailure());
  std::string lib = temp_path("lib.a");
  ASSERT_EQ(run("cd '" + temp_dir() + "' && rm -f lib.a && llvm-ar rcs lib.a " +
                "m1-ar.o m3-ar.o m2-ar.o"),
            0);
  std::string cd = "cd '" + temp_dir() + "' && ";
  std::string args = "-Ttext=0x20000000 -e entry main-ar.o lib.a";
  Outcome l = run_cmd(cd + "ld.lld -O0 -T '" + script_ + "' " + args +
                      " --why-extract=lld.why -o ar.lld.elf");
  ASSERT_EQ(l.status, 0) << l.err;
  Outcome x = run_cmd(cd + "'" + build_program("xol-link") + "' " + args +
                      " --why-extract=xol.why -o ar.xol.bin");
  ASSERT_EQ(x.status, 0) << x.err;
  auto lines = [](const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(lines(read_file(temp_path("xol.why"))), lines(read_file(temp_path("lld.why"))));
  ASSERT_EQ(run(cd + "llvm-objcopy -O binary ar.lld.elf ar.lld.bin"), 0);
  EXPECT_TRUE(read_file(temp_path("ar.lld.bin")) == read_file(temp_path("ar.xol.bin")));
}

// The Intel hex output holds the same image: llvm-objcopy turns it back
// into ld.lld's bytes.
TEST_F(LinkTest, IntelHexReadsBackAsLldImage) {
  tag_ = "hex";
  std::vector<std::string> objs = objects(
      {{"a.c",
        "extern int add(int, int);\nint counter = 5;\n"
        "long entry(const struct host *h) { return add(counter, 2); }\n"},
       {"b.c",
        "const char text[] = \"abc\";\nint add(int a, int b) { return a + b + text[1]; }\n"}},
      kFlags64);
  ASSERT_FALSE(HasFailure());
  std::string args = "-Ttext=0x400000 -e entry" + quoted(objs);
  std::string lld_out = temp_path("hex.lld.bin"), hex = temp_path("hex.xol.hex");
  ASSERT_EQ(lld(args, lld_out).status, 0);
  Outcome x = run_xol("--oformat ihex " + args, hex);
  ASSERT_EQ(x.status, 0) << x.err;
  ASSERT_EQ(run("llvm-objcopy -I ihex -O binary '" + hex + "' '" + hex + ".bin'"), 0);
  EXPECT_TRUE(read_file(hex + ".bin") == read_file(lld_out));
}

// Two inputs define a function in a .gnu.linkonce section of one name:
// ld.lld calls that a duplicate; here the first copy is kept, the second
// discarded with its symbols, and the image runs the first.
TEST_F(LinkTest, LinkOnceTwinsKeepTheFirst) {
  tag_ = "linkonce";
  const char twin[] =
      ".section .gnu.linkonce.t.twin,\"ax\",@progbits\n.globl twin\ntwin:\n"
      "  movl $%d, %%eax\n  ret\n";
  char first[256], second[256];
  std::snprintf(first, sizeof first, twin, 1);
  std::snprintf(second, sizeof second, twin, 2);
  std::vector<std::string> objs =
      objects({{"lo1.s", std::string(".text\n.globl entry\nentry:\n  call twin\n  ret\n") + first},
               {"lo2.s", second}},
              kFlags64);
  ASSERT_FALSE(HasFailure());
  std::string args = std::string("-Ttext=") + kRunBase + " -e entry" + quoted(objs);
  Outcome l = lld(args, temp_path("linkonce.lld"));
  EXPECT_NE(l.status, 0);
  EXPECT_NE(l.err.find("duplicate symbol: twin"), std::string::npos) << l.err;
  std::string out = temp_path("linkonce.xol");
  Outcome x = run_xol(args, out);
  ASSERT_EQ(x.status, 0) << x.err;
  expect_image_returns(out, 1);
}

// The other generic-link outputs hold the same image: S-records and
// Tektronix hex read back (by this library) as sections whose bytes are
// ld.lld's at their addresses; symbol S-records list the symbols that
// llvm-nm lists for ld.lld's ELF output.
TEST_F(LinkTest, SrecTekhexAndSymbolsrecHoldTheImage) {
  tag_ = "srec";
  std::vector<std::string> objs = objects(
      {{"a.c",
        "extern int add(int, int);\nint counter = 5;\nstatic int local_fn(int x) { return x; }\n"
        "long entry(const struct host *h) { return add(counter, local_fn(2)); }\n"},
       {"b.c",
        "const char text[] = \"abc\";\nint zero_var;\n"
        "int add(int a, int b) { return a + b + text[1] + zero_var; }\n"}},
      kFlags64);
  ASSERT_FALSE(HasFailure());
  const uint64_t base = 0x400000;
  std::string args = "-Ttext=0x400000 -e entry" + quoted(objs);
  std::string lld_out = temp_path("srec.lld.bin");
  ASSERT_EQ(lld(args, lld_out).status, 0);
  const std::string image = read_file(lld_out);

  for (const char *format : {"srec", "tekhex", "symbolsrec"}) {
    std::string out = temp_path(std::string("image.") + format);
    Outcome x = run_xol(std::string("--oformat ") + format + " " + args, out);
    ASSERT_EQ(x.status, 0) << x.err;
    xol *in = xol_openr(out.c_str(), format);
    ASSERT_NE(in, nullptr) << format;
    ASSERT_TRUE(xol_check_format(in, xol_format_object)) << format;
    uint64_t covered = 0;
    for (xol_section *s = in->sections; s != nullptr; s = s->next) {
      if ((s->flags & SECF_HAS_CONTENTS) == 0 || s->size == 0) continue;
      std::string bytes(s->size, '\0');
      ASSERT_TRUE(xol_get_section_contents(in, s, bytes.data(), 0, s->size));
      ASSERT_GE(s->vma, base) << format << " " << s->name;
      uint64_t at = s->vma - base;
      // Beyond the image (the .bss, for formats that write it): zeros.
      std::string want = at < image.size() ? image.substr(at, s->size) : "";
      want.resize(s->size, '\0');
      EXPECT_TRUE(bytes == want) << format << " " << s->name;
      covered += std::min<uint64_t>(s->size, at < image.size() ? image.size() - at : 0);
    }
    EXPECT_GE(covered, image.size() - 16) << format;  // gaps between sections aside
    xol_close(in);
  }

  // The symbol S-record list against llvm-nm.
  std::string text = read_file(temp_path("image.symbolsrec"));
  std::vector<std::string> ours, theirs;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("$$", 0) == 0 || line.empty() || line[0] == 'S') continue;
    std::istringstream fields(line);
    std::string name, value;
    fields >> name >> value;
    if (value.size() > 1 && value[0] == '$')
      ours.push_back(name + " " + std::to_string(std::stoull(value.substr(1), nullptr, 16)));
  }
  std::istringstream nm(run_output("llvm-nm '" + lld_out + ".elf'"));
  for (std::string line; std::getline(nm, line);) {
    std::istringstream fields(line);
    std::string value, type, name;
    fields >> value >> type >> name;
    if (!name.empty())
      theirs.push_back(name + " " + std::to_string(std::stoull(value, nullptr, 16)));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ours, theirs);
}

// A common in an archive member meets a name that an input already
// references: the name becomes common there, and the member stays out.
TEST_F(LinkTest, ArchiveCommonDoesNotPullItsMember) {
  tag_ = "arcommon";
  std::vector<std::string> objs = objects(
      {{"cm.c", "int shared_c;\nint member_only(void) { return 7; }\n", "-fcommon"},
       {"cmain.c",
        "extern int shared_c;\nlong entry(const struct host *h) { return shared_c + 1; }\n"}},
      kFlags64);
  ASSERT_FALSE(HasFailure());
  std::string cd = "cd '" + temp_dir() + "' && ";
  ASSERT_EQ(run(cd + "rm -f libc.a && llvm-ar rcs libc.a cm-arcommon.o"), 0);
  std::string out = temp_path("arcommon.bin");
  Outcome x =
      run_cmd(cd + "'" + build_program("xol-link") + "' -Ttext=" + kRunBase +
              " -e entry cmain-arcommon.o libc.a --why-extract=arcommon.why -o '" + out + "'");
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(read_file(temp_path("arcommon.why")), "reference\textracted\tsymbol\n");
  expect_image_returns(out, 1);
}

// The symbols written (symbol S-records) under the strip and discard
// options are the ones llvm-nm finds in ld.lld's output with the same
// option.
TEST_F(LinkTest, StripAndDiscardAgreeWithLld) {
  tag_ = "strip";
  std::vector<std::string> objs =
      objects({{"a.c",
                "static int hidden_helper(int x) { return x + 1; }\nint shared_value = 3;\n"
                "long entry(const struct host *h) { return hidden_helper(shared_value); }\n"},
               {"b.c", "static int other_local;\nint *give(void) { return &other_local; }\n"}},
              kFlags64);
  ASSERT_FALSE(HasFailure());
  for (const char *mode : {"", "-x", "-X", "-s", "-S"}) {
    std::string args = std::string("-Ttext=0x400000 -e entry ") + mode + quoted(objs);
    std::string lld_out = temp_path(std::string("strip") + mode + ".lld");
    ASSERT_EQ(lld(args, lld_out).status, 0) << mode;
    std::string out = temp_path(std::string("strip") + mode + ".sym");
    Outcome x = run_xol("--oformat symbolsrec " + args, out);
    ASSERT_EQ(x.status, 0) << x.err;
    std::vector<std::string> ours, theirs;
    std::istringstream in(read_file(out));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string name, value;
      fields >> name >> value;
      if (value.size() > 1 && value[0] == '$') ours.push_back(name);
    }
    std::istringstream nm(run_output("llvm-nm '" + lld_out + ".elf' 2>/dev/null"));
    for (std::string line; std::getline(nm, line);) {
      std::istringstream fields(line);
      std::string value, type, name;
      fields >> value >> type >> name;
      if (!name.empty()) theirs.push_back(name);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << "mode '" << mode << "'";
  }
}

struct ErrorRow {
  const char *name;
  std::vector<Source> sources;
  std::string message;  // what both linkers say
};

class ErrorTest : public LinkTest, public ::testing::WithParamInterface<ErrorRow> {};

// Both linkers fail, name the fault alike, and leave no output.
TEST_P(ErrorTest, BothRefuse) {
  const ErrorRow &row = GetParam();
  tag_ = row.name;
  std::vector<std::string> objs = objects(row.sources, kFlags64);
  ASSERT_FALSE(HasFailure());
  std::string args = "-Ttext=0x10000 -e entry" + quoted(objs);
  std::string lld_out = temp_path(std::string(row.name) + ".lld"),
              xol_out = temp_path(std::string(row.name) + ".xol");
  Outcome l = lld(args, lld_out);
  Outcome x = run_xol(args, xol_out);
  EXPECT_NE(l.status, 0);
  EXPECT_NE(x.status, 0);
  EXPECT_NE(l.err.find(row.message), std::string::npos) << l.err;
  EXPECT_NE(x.err.find(row.message), std::string::npos) << x.err;
  EXPECT_FALSE(file_exists(xol_out));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ErrorTest,
    ::testing::Values(
        ErrorRow{"undefined",
                 {{"u.c", "extern int missing(void);\nlong entry(void) { return missing(); }\n"}},
                 "undefined symbol: missing"},
        ErrorRow{"duplicate",
                 {{"d1.c", "int twice(void) { return 1; }\nlong entry(void) { return twice(); }\n"},
                  {"d2.c", "int twice(void) { return 2; }\n"}},
                 "duplicate symbol: twice"},
        ErrorRow{"r_x86_64_32_overflow",
                 {{"ov.s", ".text\n.globl entry\nentry:\n  movl $far_away, %eax\n  ret\n"},
                  {"far.s", ".globl far_away\n.set far_away, 0x100000000\n"}},
                 "relocation R_X86_64_32 out of range"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

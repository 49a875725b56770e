// xol-dump: the JSON shape, the error texts, and the format names it
// reports for clang-made objects compared with llvm-objdump -f.
#include <gtest/gtest.h>

#include <string>

#include "common/testutil.h"

#ifdef XOL_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

namespace {

// Error output is merged into the returned text so that tests can compare messages. The arguments
// are pasted into the command line unquoted, so paths must not contain spaces.
std::string dump(const std::string &args, int *status) {
  return xol_test::run_output(xol_test::build_program("xol-dump") + " " + args + " 2>&1", status);
}

TEST(XolDump, ErrorsAndUsage) {
  // The file begins like an ELF header, but the 0xff bytes behind it make no valid one.
  // Recognition has to look further than the magic.
  std::string junk = xol_test::temp_path("junk.dat");
  xol_test::write_file(junk, std::string("\x7f"
                                         "ELF\x02\x01\x01",
                                         7) +
                                 std::string(100, '\xff'));
  int status = 0;
  EXPECT_EQ(dump(junk, &status), junk + ": File format not recognized\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(dump("--target nonsense " + junk, &status), junk + ": Invalid xol target\n");
  EXPECT_EQ(dump("/no/such/file", &status), "/no/such/file: No such file or directory\n");
  dump("", &status);
  // Status 2 stands for wrong usage, here no file or an unknown option, while a file that cannot
  // be read as an object gives 1.
  EXPECT_EQ(status, 2);
  dump("--bogus " + junk, &status);
  EXPECT_EQ(status, 2);
}

#ifdef XOL_HAVE_JSON
TEST(XolDump, JsonShapeAndFormatNames) {
  struct Case {
    const char *flags;
  } cases[] = {
      {"--target=x86_64-linux-gnu"}, {"--target=i386-linux-gnu"}, {"--target=x86_64-linux-gnux32"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    // Adding 9 skips "--target=", so each target gets an output name of its own, such as
    // dump-x86_64-linux-gnu.o.
    std::string obj = xol_test::compile("int f(int x) { return x + 1; } int g = 3;",
                                        std::string("dump-") + (c.flags + 9) + ".o", c.flags);
    ASSERT_FALSE(obj.empty());
    int status = 0;
    std::string out = dump("--json " + obj, &status);
    auto json = nlohmann::json::parse(out);
    ASSERT_EQ(json["files"].size(), 1u);
    auto &file = json["files"][0];
    EXPECT_EQ(file["file"], obj);
    ASSERT_FALSE(file.contains("error")) << file["error"];
    EXPECT_EQ(status, 0);
    std::string objdump = xol_test::run_output("llvm-objdump -f " + obj);
    auto at = objdump.find("file format ");
    ASSERT_NE(at, std::string::npos);
    // "file format " is 12 characters long. The name starts right behind it and ends before the
    // newline, hence the length of newline position - at - 12.
    std::string name = objdump.substr(at + 12, objdump.find('\n', at) - at - 12);
    EXPECT_EQ(file["format"], name);
    EXPECT_EQ(file["kind"], "object");
    for (auto &s : file["sections"]) {
      for (const char *key : {"name", "flags", "size", "vma", "lma", "file_offset", "alignment"})
        EXPECT_TRUE(s.contains(key)) << key;
    }
  }
}
#endif

TEST(XolDump, NeverCrashes) {
  // Bytes of every kind the recognisers look at: ELF, archive and PE
  // magics with garbage behind them, and nothing at all.
  const std::string inputs[] = {
      "",
      "!<arch>\n",
      "!<arch>\n/               0           0     0     0       999999999 `\n",
      std::string("\x7f"
                  "ELF\x01\x02\x01",
                  7) +
          std::string(60, '\0'),
      "MZ" + std::string(200, '\x80'),
      "S00600004844521B\nS9030000FC\n",
      ":00000001FF\n",
  };
  int n = 0;
  for (const std::string &bytes : inputs) {
    std::string path = xol_test::temp_path("crash-" + std::to_string(n++));
    xol_test::write_file(path, bytes);
    int status = 0;
    dump("--json " + path, &status);
    // Rejecting the input with status 1 is as good as dumping it. Any other status fails the test,
    // and the path in the message tells which input caused it.
    EXPECT_TRUE(status == 0 || status == 1) << path << " status " << status;
  }
}

}  // namespace

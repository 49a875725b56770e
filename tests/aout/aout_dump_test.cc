// xol-dump's view of a.out files: the exec header, the file positions and
// the stabs fields of symbols.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/testutil.h"
#include "fixture.h"

namespace {

// Builds a small new-style ZMAGIC image, writes it to a temporary file and runs xol-dump on it for
// JSON and then for text, checking both against a layout worked out by hand, so resizing a segment
// or adding a record shifts the expected offsets.
TEST(AoutDump, HeaderPositionsAndStabs) {
  aout_fixture::File f;
  f.magic = 0413;
  f.entry = 0x1020;  // new style: text at file offset 32
  f.text.assign(16, 0x90);
  f.data.assign(8, 1);
  f.bss = 4;
  f.text_relocs = {{0, 4}};
  f.symbols = {{"a.c", 0x64, 0, 0, 0x20}, {"_main", 0x05, 0, 0, 0x20}, {"", 0x44, 0, 7, 0x24}};
  std::string path = xol_test::temp_path("dump.aout");
  xol_test::write_file(path, aout_fixture::to_string(aout_fixture::build(f)));
  std::string out = xol_test::run_output(xol_test::build_program("xol-dump") + " --json " + path);
  nlohmann::json j = nlohmann::json::parse(out)["files"][0];
  ASSERT_TRUE(j.contains("aout")) << out;
  const nlohmann::json &a = j["aout"];
  EXPECT_EQ(a["magic"], "ZMAGIC");
  EXPECT_EQ(a["subformat"], "default");
  EXPECT_EQ(a["machine"], 100);
  // The 32-byte header counts as text here: 32 + 16 = 48, which is also where data starts in the
  // file.
  EXPECT_EQ(a["text"], 48);
  EXPECT_EQ(a["text_offset"], 32);
  EXPECT_EQ(a["data_offset"], 48);
  // Each table starts where the one before it ends: data 48 + 8 = 56, one 8-byte record to 64, no
  // data records, then three 12-byte symbols, 64 + 36 = 100.
  EXPECT_EQ(a["text_relocs_offset"], 56);
  EXPECT_EQ(a["data_relocs_offset"], 64);
  EXPECT_EQ(a["symbols_offset"], 64);
  EXPECT_EQ(a["strings_offset"], 100);
  ASSERT_EQ(j["symbols"].size(), 3u);
  EXPECT_EQ(j["symbols"][0]["class"], "-");
  EXPECT_EQ(j["symbols"][0]["stab"]["type"], 0x64);
  EXPECT_EQ(j["symbols"][0]["stab"]["name"], "SO");
  EXPECT_EQ(j["symbols"][2]["stab"]["desc"], 7);
  EXPECT_EQ(j["symbols"][2]["stab"]["name"], "SLINE");
  // Type 0x05 is N_TEXT | N_EXT with none of the stab bits (0xe0) set.
  EXPECT_FALSE(j["symbols"][1].contains("stab"));
  ASSERT_EQ(j["relocations"].size(), 1u);
  EXPECT_EQ(j["relocations"][0]["type"], "32");
  // The text form shows the same header.
  std::string text = xol_test::run_output(xol_test::build_program("xol-dump") + " " + path);
  EXPECT_NE(text.find("a.out header: ZMAGIC (subformat default), machine 100"), std::string::npos)
      << text;
}

}  // namespace

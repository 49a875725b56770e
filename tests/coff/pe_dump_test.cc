// xol-dump's "coff" view of an lld-link image against llvm-readobj.
#include <gtest/gtest.h>

#include <string>

#include "coff/pe_helpers.h"
#include "common/testutil.h"

#ifdef XOL_HAVE_JSON
#include <nlohmann/json.hpp>

namespace {

TEST(PeDump, CoffViewMatchesReadobj) {
  // A DLL is built because the checks below need an export directory and a set DLL flag. The tag
  // makes the file img-x86_64-dll-dump.dll, so its name differs from that of an untagged image.
  std::string path = pe_test::make_image("x86_64", true, "", "-dump");
  ASSERT_FALSE(path.empty());
  int status = 0;
  std::string out =
      xol_test::run_output(xol_test::build_program("xol-dump") + " --json '" + path + "'", &status);
  ASSERT_EQ(status, 0) << out;
  // parse throws on text that is not JSON, so the exit status is asserted first, with the output
  // as the message.
  nlohmann::json j = nlohmann::json::parse(out);
  const nlohmann::json &coff = j["files"][0]["coff"];
  ASSERT_TRUE(coff.is_object()) << out;
  pe_test::Block ro = pe_test::readobj(path, "--file-headers --sections --symbols");
  const pe_test::Block *oh = ro.child("ImageOptionalHeader");
  EXPECT_EQ(coff["optional_header"]["image_base"], oh->number("ImageBase"));
  EXPECT_EQ(coff["optional_header"]["image_size"], oh->number("SizeOfImage"));
  EXPECT_EQ(coff["directories"][0]["rva"], oh->child("DataDirectory")->number("ExportTableRVA"));
  EXPECT_EQ(coff["header"]["dll"], 1);
  auto sections = ro.child("Sections")->all("Section");
  // The sizes are asserted, not just expected, because the loop indexes both lists with the same
  // i.
  ASSERT_EQ(coff["sections"].size(), sections.size());
  for (size_t i = 0; i < sections.size(); i++) {
    EXPECT_EQ(coff["sections"][i]["rva"], sections[i]->number("VirtualAddress"));
    EXPECT_EQ(coff["sections"][i]["virtual_size"], sections[i]->number("VirtualSize"));
    EXPECT_EQ(coff["sections"][i]["raw_offset"], sections[i]->number("PointerToRawData"));
  }
  auto symbols = ro.child("Symbols")->all("Symbol");
  // Symbols are paired by position as well, so xol-dump has to list them in readobj's order,
  // without separate entries for auxiliary records.
  ASSERT_EQ(coff["symbols"].size(), symbols.size());
  for (size_t i = 0; i < symbols.size(); i++) {
    EXPECT_EQ(coff["symbols"][i]["name"], symbols[i]->get("Name"));
    EXPECT_EQ(coff["symbols"][i]["value"], symbols[i]->number("Value"));
    EXPECT_EQ(coff["symbols"][i]["class"], symbols[i]->number("StorageClass"));
  }
}

}  // namespace
#endif

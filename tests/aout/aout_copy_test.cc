// a.out objects copied by xol-copy: a fixture whose layout is canonical
// comes out with its own bytes.
#include <gtest/gtest.h>

#include "common/testutil.h"
#include "helpers.h"

using aout_fixture::File;

namespace {

TEST(AoutCopy, CanonicalObjectsKeepTheirBytes) {
  struct Case {
    const char *name;
    File file;
  };
  std::vector<Case> cases;
  cases.push_back({"relocatable", aout_test::canonical_object()});
  File bare;
  bare.text = {0x90, 0x90, 0xc3, 0x00};
  cases.push_back({"no-symbols", bare});
  File nmagic = aout_test::canonical_object();
  nmagic.magic = 0410;
  nmagic.text_relocs.clear();
  nmagic.data_relocs.clear();
  cases.push_back({"nmagic", nmagic});
  // Demand-paged segments fill whole pages.  An entry within the header's
  // part of the page gives ZMAGIC of the old style (text at 0, its bytes
  // from file offset 1024); QMAGIC counts the header in the first text
  // page.
  File zmagic;
  zmagic.magic = 0413;
  zmagic.text.assign(0x1000, 0x90);
  zmagic.data.assign(0x1000, 1);
  zmagic.bss = 4;
  zmagic.symbols = {{"_main", N_TEXT | N_EXT, 0, 0, 0x20}};
  cases.push_back({"zmagic", zmagic});
  File qmagic = zmagic;
  qmagic.magic = 0314;
  qmagic.entry = 0x1020;
  qmagic.text.assign(0x1000 - 32, 0x90);
  qmagic.symbols = {{"_main", N_TEXT | N_EXT, 0, 0, 0x1020}};
  cases.push_back({"qmagic", qmagic});
  // An entry past the header in its page marks a ZMAGIC file of the new
  // style: text at 32, its bytes right after the header.
  File new_zmagic = qmagic;
  new_zmagic.magic = 0413;
  cases.push_back({"zmagic-new-style", new_zmagic});
  const std::string copier = xol_test::build_program("xol-copy");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = xol_test::temp_path(std::string("copy-") + c.name + ".o");
    std::string out = in + ".copy";
    const std::string bytes = aout_fixture::to_string(aout_fixture::build(c.file));
    xol_test::write_file(in, bytes);
    ASSERT_EQ(xol_test::run(copier + " '" + in + "' '" + out + "'"), 0);
    const std::string copy = xol_test::read_file(out);
    EXPECT_EQ(copy.size(), bytes.size());
    size_t at = 0;
    while (at < copy.size() && at < bytes.size() && copy[at] == bytes[at]) at++;
    EXPECT_TRUE(copy == bytes) << "first difference at byte " << at;
  }
}

}  // namespace

// A fixture for tests that drive the ELF linker by hand: an output
// opened as an object for one target, the link information for it and
// the output's ELF link hash table, all released after each test (or
// when a test that walks several outputs calls TearDown itself).
#ifndef XOL_TESTS_ELFLINK_LINK_OUTPUT_H
#define XOL_TESTS_ELFLINK_LINK_OUTPUT_H

#include <gtest/gtest.h>

#include <string>

#include <xol/elf.h>
#include <xol/xol.h>

#include "common/testutil.h"

namespace xol_test {

class LinkOutputTest : public ::testing::Test {
 protected:
  // Opens the temporary file NAME for TARGET, or for the target record
  // VEC when one is given (a vector no search list holds), and makes the
  // output's link hash table; the link information is reset first.
  void open_output(const std::string &name, const char *target, const xol_target *vec = nullptr) {
    xol_init();
    path_ = temp_path(name);
    out_ = xol_openw(path_.c_str(), target);
    ASSERT_TRUE(out_ != nullptr);
    if (vec != nullptr) out_->target = vec;
    ASSERT_TRUE(xol_set_format(out_, xol_format_object));
    info_ = xol_link_info{};
    info_.output = out_;
    info_.hash = xol_link_hash_table_create(out_);
    ASSERT_TRUE(info_.hash != nullptr);
  }
  void TearDown() override {
    if (info_.hash != nullptr) xol_link_hash_table_free(out_, info_.hash);
    if (out_ != nullptr) xol_close(out_);
    out_ = nullptr;
    info_.hash = nullptr;
  }
  elf_link_hash_table *table() { return reinterpret_cast<elf_link_hash_table *>(info_.hash); }

  std::string path_;
  xol *out_ = nullptr;
  xol_link_info info_{};
};

}  // namespace xol_test

#endif  // XOL_TESTS_ELFLINK_LINK_OUTPUT_H

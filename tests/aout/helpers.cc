/*
 * Gives the a.out tests open handles on fixture files and reads their symbols. An image is written
 * to a temporary file and opened from there; open_object adds the format check, which comes before
 * symbols are read from the handle.
 */
#include "helpers.h"

#include "common/testutil.h"

namespace aout_test {

Handle open_bytes(const std::vector<uint8_t> &bytes, const std::string &name) {
  std::string path = xol_test::temp_path(name);
  xol_test::write_file(path, aout_fixture::to_string(bytes));
  // The descriptor keeps the name's pointer.
  static std::vector<std::unique_ptr<std::string>> names;
  // Each path sits in its own heap string, so growth of the vector does not move the characters,
  // even those of a short path. The strings live until the program ends.
  names.push_back(std::make_unique<std::string>(path));
  return Handle(xol_openr(names.back()->c_str(), "a.out-i386-linux"));
}

Handle open_object(const aout_fixture::File &file, const std::string &name) {
  Handle h = open_bytes(aout_fixture::build(file), name);
  if (h == nullptr || !xol_check_format(h.get(), xol_format_object)) return nullptr;
  return h;
}

std::vector<xol_symbol *> symbols(xol *abfd, bool *ok) {
  std::vector<xol_symbol *> out;
  int64_t bound = xol_get_symtab_upper_bound(abfd);
  // Set early so that both error returns below leave it false.
  if (ok != nullptr) *ok = false;
  if (bound < 0) return out;
  // The spare entry keeps the array non-empty even for a bound of 0.
  out.resize(static_cast<size_t>(bound) / sizeof(xol_symbol *) + 1);
  int64_t n = xol_canonicalize_symtab(abfd, out.data());
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  if (ok != nullptr) *ok = true;
  return out;
}

aout_fixture::File canonical_object() {
  aout_fixture::File f;
  f.text.assign(32, 0x90);
  f.data = {1, 2, 3, 4, 5, 6, 7, 8};
  f.bss = 8;
  // Values are addresses with text at 0, data at 32 and bss at 40, so _d at 36 is 4 bytes into
  // data. Order matters: the relocations below name symbols by position, and the warning and
  // indirect entries refer to the symbol after them. _com is common because its value, the size,
  // is not zero.
  f.symbols = {{"a.c", N_SO, 0, 0, 0},
               {"_main", N_TEXT | N_EXT, 0, 0, 4},
               {"_undef", N_UNDF | N_EXT, 0, 0, 0},
               {"_com", N_UNDF | N_EXT, 0, 0, 16},
               {"_d", N_DATA, 0, 0, 36},
               {"_b", N_BSS | N_EXT, 0, 0, 44},
               {"main:F1", N_FUN, 3, 7, 4},
               {"", N_SLINE, 0, 12, 8},
               {"_wt", N_WEAKT, 0, 0, 8},
               {"_wu", N_WEAKU, 0, 0, 0},
               {"_wa", N_WEAKA, 0, 0, 5},
               {"_seta", N_SETA, 0, 0, 9},
               {"_sett", N_SETT | N_EXT, 0, 0, 12},
               {"x.o", N_FN, 0, 0, 0},
               {"_abs", N_ABS | N_EXT, 0, 0, 0x1234},
               {"_warn", N_WARNING, 0, 0, 0},
               {"_warned", N_UNDF | N_EXT, 0, 0, 0},
               {"_ind", N_INDR | N_EXT, 0, 0, 0},
               {"_target", N_UNDF | N_EXT, 0, 0, 0}};
  // Without is_extern the index is a segment type; with it, the index is a position in f.symbols,
  // such as 9 for _wu.
  f.text_relocs = {{0, N_DATA, false, 2},                         // "32" against data
                   {4, 2, true, 2, true},                         // "DISP32" against _undef
                   {8, 2, false, 0, true, true},                  // GOT_REL against _undef
                   {12, 9, false, 0, true, false, true},          // JMP_TABLE against _wu
                   {16, 2, false, 0, true, false, false, true}};  // RELATIVE
  f.data_relocs = {{0, N_TEXT, false, 2}, {4, 3, false, 2, true}};
  return f;
}

}  // namespace aout_test

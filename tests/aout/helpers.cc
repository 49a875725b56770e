#include "helpers.h"

#include "common/testutil.h"

namespace aout_test {

Handle open_bytes(const std::vector<uint8_t> &bytes, const std::string &name) {
  std::string path = xol_test::temp_path(name);
  xol_test::write_file(path, aout_fixture::to_string(bytes));
  // The descriptor keeps the name's pointer.
  static std::vector<std::unique_ptr<std::string>> names;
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
  if (ok != nullptr) *ok = false;
  if (bound < 0) return out;
  out.resize(static_cast<size_t>(bound) / sizeof(xol_symbol *) + 1);
  int64_t n = xol_canonicalize_symtab(abfd, out.data());
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  if (ok != nullptr) *ok = true;
  return out;
}

}  // namespace aout_test

// Helpers of the archive tests: target vectors with the generic archive
// slots in each flavour, a tiny text object format ("TOBJ") whose symbols
// the map writer can read, and small conveniences over the library.
#ifndef XOL_TESTS_ARCHIVE_HELPERS_H
#define XOL_TESTS_ARCHIVE_HELPERS_H

#include <string>
#include <utility>
#include <vector>

#include <xol/xol.h>

namespace archive_test {

// Vectors built on the x86-64 ELF vector's constants.
//   sysv:  "//" long names, "/" map (the ELF archive flavour)
//   bsd:   "ARFILENAMES/" long names, "__.SYMDEF" map, BSD truncation
//   sym64: as sysv but writes the "/SYM64/" map
//   bsd44: BSD 4.4 names after the header
// Each also recognises TOBJ objects.
const xol_target *sysv_target();
const xol_target *bsd_target();
const xol_target *sym64_target();
const xol_target *bsd44_target();

// A TOBJ object: "TOBJ\n" then one symbol a line, "<kind> <name>", kind
// G global, W weak, L local, U undefined, C common.
std::string tobj(const std::vector<std::pair<char, std::string>> &symbols);

// Opens PATH for reading with TARGET named (not defaulted).
xol *open_with(const std::string &path, const xol_target *target);
// Opens PATH and recognises it as an archive of TARGET; null on failure.
xol *open_archive(const std::string &path, const xol_target *target);

struct Member {
  std::string name;
  std::string data;
  int64_t header_offset;
};
// Walks every member; stops at the first failure (ERROR gets its code,
// xol_error_no_more_members at the normal end).
std::vector<Member> walk(xol *archive, xol_error *error = nullptr);

// Bytes of a member from position 0.
std::string member_bytes(xol *member);

// The symbol map as (name, member name) pairs.
std::vector<std::pair<std::string, std::string>> map_of(xol *archive);

// Member names as `llvm-ar t` prints them and the map as
// `llvm-nm --print-armap` prints it.
std::vector<std::string> llvm_ar_names(const std::string &path);
std::vector<std::pair<std::string, std::string>> llvm_armap(const std::string &path);

// temp_path(NAME), with NAME's directory made first.
std::string tmp(const std::string &name);

// Whether this build recognises ELF objects and reads their symbols (the
// tests of maps over real objects need both).
bool elf_objects_readable();
bool elf_symbols_readable();

// Shell quoting.
std::string q(const std::string &s);

}  // namespace archive_test

#endif

// An ELF-to-a.out converter written on the public interface only: it makes
// an OMAGIC object of an i386 ELF object (code and read-only data to
// text, other sections with contents to data, the rest to bss).
#ifndef XOL_TESTS_AOUT_CONVERT_H
#define XOL_TESTS_AOUT_CONVERT_H

#include <cstdint>
#include <map>
#include <string>

namespace aout_convert {

enum Segment { kText, kData, kBss };

struct Placement {
  Segment segment;
  uint64_t base;  // offset inside its segment
};

struct Converted {
  std::map<std::string, Placement> sections;  // ELF section name -> place
  uint64_t segment_vma[3];
};

// Converts the ELF object IN_PATH into the a.out object OUT_PATH.
Converted convert(const std::string &in_path, const std::string &out_path);

}  // namespace aout_convert

#endif

// Independent readers and writers of the text formats that no LLVM tool
// handles (S-records, Tektronix hex, Verilog hex), written from the format
// descriptions and sharing no code with the library, plus record builders
// for making test inputs (with correct or deliberately broken checksums).
#ifndef XOL_TESTS_SIMPLE_REFERENCE_H
#define XOL_TESTS_SIMPLE_REFERENCE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ref {

using byte_map = std::map<uint64_t, uint8_t>;

struct srec_image {
  bool ok = false;
  std::string error;
  byte_map bytes;
  uint64_t start = 0;
  std::vector<char> data_types;  // type digit of each data record, in order
  char end_type = 0;
  std::string header;  // data of the S0 record
  std::vector<unsigned> data_sizes;
  std::vector<std::pair<std::string, uint64_t>> symbols;  // the "$$" block
};
srec_image decode_srec(const std::string &text);

struct tekhex_symbol {
  std::string section;
  char type;
  std::string name;
  uint64_t value;
};
struct tekhex_image {
  bool ok = false;
  std::string error;
  byte_map bytes;
  std::map<std::string, std::pair<uint64_t, uint64_t>> ranges;  // section -> start, end
  std::vector<tekhex_symbol> symbols;
  bool terminated = false;
};
tekhex_image decode_tekhex(const std::string &text);

struct verilog_image {
  bool ok = false;
  std::string error;
  byte_map bytes;
  std::vector<uint64_t> addresses;  // of the '@' lines, in order
};
verilog_image decode_verilog(const std::string &text);

// One S-record line (with "\r\n"): TYPE '0'-'9', ADDRESS in the width of
// the type, DATA; the count is DATA's size plus address and checksum
// unless COUNT is given; CHECKSUM_DELTA is added to the right checksum.
std::string srec_line(char type, uint64_t address, const std::vector<uint8_t> &data, int count = -1,
                      int checksum_delta = 0);
// One Intel hex line (with "\r\n").
std::string ihex_line(unsigned type, unsigned address, const std::vector<uint8_t> &data,
                      int checksum_delta = 0);
// One Tektronix hex record (with "\n") of TYPE and BODY.
std::string tekhex_record(char type, const std::string &body);
// A Tektronix number and string field.
std::string tekhex_number(uint64_t value);
std::string tekhex_string(const std::string &s);

}  // namespace ref

#endif

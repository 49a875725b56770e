// The reference codecs of reference.h.  Written from the format
// descriptions alone: Motorola S-records (count of address + data +
// checksum bytes, one's complement checksum), Tektronix extended hex
// (length of everything after '%', checksum by the character-value table,
// numbers and strings with a leading length digit where 0 means 16) and
// the $readmemh text of Verilog.
#include "simple/reference.h"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace ref {
namespace {

// Returns -1 for a character that is not a hex digit. Both cases of letters are accepted, so the
// decoders that insist on one case check for it separately.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly DIGITS digits and fails if the string ends early or holds something else; "1A"
// gives 1 * 16 + 10 = 26. After a bad digit OUT holds a partial value, so it may be used only when
// the result is true. The callers ask for at most 16 digits, which just fit in 64 bits.
bool parse_hex(const std::string &s, size_t at, size_t digits, uint64_t &out) {
  if (at + digits > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < digits; i++) {
    int v = hexval(s[at + i]);
    if (v < 0) return false;
    out = out * 16 + static_cast<uint64_t>(v);
  }
  return true;
}

// Splits TEXT into lines without their line ends. Failure is reported through ERROR and not by the
// empty list, because an empty text also gives an empty list and is no error here.
std::vector<std::string> lines_of(const std::string &text, bool crlf, std::string &error) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      error = "last line not terminated";
      return {};
    }
    std::string line = text.substr(at, nl - at);
    if (crlf) {
      if (line.empty() || line.back() != '\r') {
        error = "line without \\r\\n: " + line;
        return {};
      }
      // With the '\r' gone, the callers can check record lengths without allowing for it.
      line.pop_back();
    }
    lines.push_back(line);
    at = nl + 1;
  }
  return lines;
}

// Only the low eight bits are printed, so the result has two digits, and callers may pass wider
// values such as a whole address to get its lowest byte.
std::string hex2(unsigned v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", v & 0xff);
  return b;
}

// The weight of a character in the Tektronix checksum. The ranges follow one another without
// overlap: digits 0 to 9, capitals 10 to 35, four signs 36 to 39 and small letters 40 to 65. Other
// characters add nothing.
unsigned tek_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 10);
  if (c == '$') return 36;
  if (c == '%') return 37;
  if (c == '.') return 38;
  if (c == '_') return 39;
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 40);
  return 0;
}

}  // namespace

// Stops at the first line that breaks a rule, with the reason in error and ok still false; what
// was decoded before it stays in the image. Lines that follow a termination record are still
// checked like the others.
srec_image decode_srec(const std::string &text) {
  srec_image img;
  std::vector<std::string> lines = lines_of(text, true, img.error);
  if (!img.error.empty()) return img;
  bool in_symbols = false;
  for (const std::string &line : lines) {
    // The same mark opens and closes the symbol block, so each such line flips the state. Text
    // after the mark, such as a file name, is ignored.
    if (line.rfind("$$", 0) == 0) {
      in_symbols = !in_symbols;
      continue;
    }
    if (in_symbols) {
      std::istringstream in(line);
      std::string name, value;
      in >> name >> value;
      // A symbol line needs two leading blanks, a name and a '$' with at least one digit after it.
      // The digits must be lower case, the opposite of the rule for records.
      if (line.rfind("  ", 0) != 0 || value.size() < 2 || value[0] != '$') {
        img.error = "bad symbol line: " + line;
        return img;
      }
      for (size_t i = 1; i < value.size(); i++)
        if (hexval(value[i]) < 0 || std::isupper(static_cast<unsigned char>(value[i]))) {
          img.error = "bad symbol value: " + line;
          return img;
        }
      img.symbols.emplace_back(name, std::stoull(value.substr(1), nullptr, 16));
      continue;
    }
    uint64_t count;
    // The count covers the bytes after itself, so a line has four characters for 'S', type and
    // count plus two for each counted byte: "S0060000616263D3" has 4 + 2 * 6 = 16.
    if (line.size() < 4 || line[0] != 'S' || !parse_hex(line, 2, 2, count) ||
        line.size() != 4 + 2 * count) {
      img.error = "bad record: " + line;
      return img;
    }
    for (char c : line.substr(1))
      if (std::islower(static_cast<unsigned char>(c))) {
        img.error = "lower-case digit: " + line;
        return img;
      }
    char type = line[1];
    size_t address_size = type == '1' || type == '9' || type == '0' ? 2
                          : type == '2' || type == '8'              ? 3
                          : type == '3' || type == '7'              ? 4
                                                                    : 0;
    // The smallest count is the address plus the checksum byte. Taking the last byte and cutting
    // out the data below rely on it.
    if (address_size == 0 || count < address_size + 1) {
      img.error = "bad type or count: " + line;
      return img;
    }
    std::vector<uint8_t> bytes;
    unsigned sum = 0;
    for (size_t i = 0; i < count; i++) {
      uint64_t b;
      if (!parse_hex(line, 4 + 2 * i, 2, b)) {
        img.error = "bad digit: " + line;
        return img;
      }
      bytes.push_back(static_cast<uint8_t>(b));
    }
    // The sum takes in the count and each byte but the last, which is the checksum. For
    // "S9030000FC" it is 3, and the complement of 3 in eight bits is 0xFC.
    sum = static_cast<unsigned>(count);
    for (size_t i = 0; i + 1 < bytes.size(); i++) sum += bytes[i];
    if (static_cast<uint8_t>(~sum) != bytes.back()) {
      img.error = "bad checksum: " + line;
      return img;
    }
    uint64_t address = 0;
    for (size_t i = 0; i < address_size; i++) address = address << 8 | bytes[i];
    std::vector<uint8_t> data(bytes.begin() + static_cast<long>(address_size), bytes.end() - 1);
    if (type == '0') {
      img.header.assign(data.begin(), data.end());
    } else if (type >= '1' && type <= '3') {
      img.data_types.push_back(type);
      img.data_sizes.push_back(static_cast<unsigned>(data.size()));
      for (size_t i = 0; i < data.size(); i++) img.bytes[address + i] = data[i];
    } else {
      // Types 7, 8 and 9 remain here; their address is the start address.
      img.end_type = type;
      img.start = address;
    }
  }
  img.ok = img.end_type != 0;
  if (!img.ok) img.error = "no termination record";
  return img;
}

tekhex_image decode_tekhex(const std::string &text) {
  tekhex_image img;
  std::vector<std::string> lines = lines_of(text, false, img.error);
  if (!img.error.empty()) return img;
  for (const std::string &line : lines) {
    uint64_t length, checksum;
    // The length counts everything after the '%', so it must be one less than the size of the
    // line. The minimum of six characters covers the fixed head.
    if (line.size() < 6 || line[0] != '%' || !parse_hex(line, 1, 2, length) ||
        length != line.size() - 1 || !parse_hex(line, 4, 2, checksum)) {
      img.error = "bad record: " + line;
      return img;
    }
    // Characters 4 and 5 hold the checksum itself and are left out of the sum.
    unsigned sum = tek_value(line[1]) + tek_value(line[2]) + tek_value(line[3]);
    for (size_t i = 6; i < line.size(); i++) sum += tek_value(line[i]);
    if ((sum & 0xff) != checksum) {
      img.error = "bad checksum: " + line;
      return img;
    }
    std::string body = line.substr(6);
    size_t at = 0;
    // Reads a length digit and then that many hex digits, with 0 standing for 16: "3100" gives
    // 0x100 and moves on by four characters. The position moves only on success.
    auto number = [&](uint64_t &v) {
      uint64_t n;
      if (!parse_hex(body, at, 1, n)) return false;
      if (n == 0) n = 16;
      if (!parse_hex(body, at + 1, n, v)) return false;
      at += 1 + n;
      return true;
    };
    auto str = [&](std::string &s) {
      uint64_t n;
      if (!parse_hex(body, at, 1, n)) return false;
      if (n == 0) n = 16;
      // Needed because substr would silently return a shorter string when the body ends early.
      if (at + 1 + n > body.size()) return false;
      s = body.substr(at + 1, n);
      at += 1 + n;
      return true;
    };
    char type = line[3];
    if (type == '6') {
      uint64_t address;
      if (!number(address) || (body.size() - at) % 2 != 0) {
        img.error = "bad data record: " + line;
        return img;
      }
      for (size_t i = 0; at + 2 * i < body.size(); i++) {
        uint64_t b;
        if (!parse_hex(body, at + 2 * i, 2, b)) {
          img.error = "bad data digit: " + line;
          return img;
        }
        img.bytes[address + i] = static_cast<uint8_t>(b);
      }
    } else if (type == '3') {
      std::string section;
      if (!str(section)) {
        img.error = "bad section name: " + line;
        return img;
      }
      while (at < body.size()) {
        char item = body[at++];
        if (item == '1') {
          uint64_t start, end;
          if (!number(start) || !number(end)) {
            img.error = "bad section item: " + line;
            return img;
          }
          // An item of type 1 gives the section's range, and a repeated one replaces the earlier.
          // Other item characters are taken as symbol types, each followed by a name and a value.
          img.ranges[section] = {start, end};
        } else {
          tekhex_symbol s{section, item, "", 0};
          if (!str(s.name) || !number(s.value)) {
            img.error = "bad symbol item: " + line;
            return img;
          }
          img.symbols.push_back(s);
        }
      }
    } else if (type == '8') {
      img.terminated = true;
    } else {
      img.error = "unknown type: " + line;
      return img;
    }
  }
  img.ok = img.terminated;
  if (!img.ok) img.error = "no termination record";
  return img;
}

// This format has no termination record, so reaching the end without a fault is success, even for
// an empty text.
verilog_image decode_verilog(const std::string &text) {
  verilog_image img;
  std::vector<std::string> lines = lines_of(text, true, img.error);
  if (!img.error.empty()) return img;
  bool have_address = false;
  uint64_t address = 0;
  for (const std::string &line : lines) {
    if (!line.empty() && line[0] == '@') {
      if (line.size() != 9 || !parse_hex(line, 1, 8, address)) {
        img.error = "bad address line: " + line;
        return img;
      }
      img.addresses.push_back(address);
      have_address = true;
      continue;
    }
    // Each byte takes three characters, two digits and a blank, including the last one on the
    // line; 48 characters therefore mean at most 16 bytes. Data before the first '@' line is
    // refused because it has no address.
    if (!have_address || line.empty() || line.size() % 3 != 0 || line.size() > 48) {
      img.error = "bad data line: " + line;
      return img;
    }
    for (size_t i = 0; i < line.size(); i += 3) {
      uint64_t b;
      if (!parse_hex(line, i, 2, b) || line[i + 2] != ' ' ||
          std::islower(static_cast<unsigned char>(line[i])) ||
          std::islower(static_cast<unsigned char>(line[i + 1]))) {
        img.error = "bad data: " + line;
        return img;
      }
      // The address runs on over the following lines until another '@' line sets it.
      img.bytes[address++] = static_cast<uint8_t>(b);
    }
  }
  img.ok = true;
  return img;
}

std::string srec_line(char type, uint64_t address, const std::vector<uint8_t> &data, int count,
                      int checksum_delta) {
  int address_size = type == '2' || type == '8' ? 3 : type == '3' || type == '7' ? 4 : 2;
  // A COUNT given by the caller also enters the sum below, so the record has a wrong count but a
  // checksum that fits it. For type '1', address 0x100 and data 1, 2 the count is 2 + 2 + 1 = 5,
  // the sum is 9 and the line is "S10501000102F6".
  int n = count >= 0 ? count : address_size + static_cast<int>(data.size()) + 1;
  std::string line = "S";
  line += type;
  line += hex2(static_cast<unsigned>(n));
  unsigned sum = static_cast<unsigned>(n);
  for (int i = address_size - 1; i >= 0; i--) {
    unsigned b = (address >> (8 * i)) & 0xff;
    line += hex2(b);
    sum += b;
  }
  for (uint8_t b : data) {
    line += hex2(b);
    sum += b;
  }
  line += hex2((~sum + static_cast<unsigned>(checksum_delta)) & 0xff);
  return line + "\r\n";
}

std::string ihex_line(unsigned type, unsigned address, const std::vector<uint8_t> &data,
                      int checksum_delta) {
  std::string line = ":" + hex2(static_cast<unsigned>(data.size())) + hex2(address >> 8) +
                     hex2(address) + hex2(type);
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xff) + type;
  for (uint8_t b : data) {
    line += hex2(b);
    sum += b;
  }
  // The checksum brings the sum of the bytes to zero modulo 256. A sum of 1, as in the plain end
  // record, gives FF; a sum whose low byte is 0 gives 0x100, which hex2 must see as 00.
  line += hex2((0x100 - (sum & 0xff) + static_cast<unsigned>(checksum_delta)) & 0xff);
  return line + "\r\n";
}

std::string tekhex_record(char type, const std::string &body) {
  // The 5 stands for the two length digits, the type and the two checksum digits. Type '8' with
  // body "10" has length 07 and the sum 0 + 7 + 8 + 1 + 0 = 16, which makes "%0781010".
  std::string length = hex2(static_cast<unsigned>(body.size() + 5));
  unsigned sum = tek_value(length[0]) + tek_value(length[1]) + tek_value(type);
  for (char c : body) sum += tek_value(c);
  return "%" + length + type + hex2(sum) + body + "\n";
}

std::string tekhex_number(uint64_t value) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%llX", static_cast<unsigned long long>(value));
  size_t n = std::string(digits).size();
  // Sixteen digits get the length digit 0, as the decoder expects, and the value 0 becomes "10".
  // The buffer has room for 16 digits and the terminator.
  return std::string(1, "0123456789ABCDEF"[n % 16]) + digits;
}

// S must have 1 to 16 characters: the length digit is the size modulo 16, and a 0 is read back as
// 16.
std::string tekhex_string(const std::string &s) {
  return std::string(1, "0123456789ABCDEF"[s.size() % 16]) + s;
}

}  // namespace ref

// Character tests on the locale-independent tables of <xol/sundry.h>, for
// the library's parsers.  Every test takes any int and looks at its low
// byte, so a plain char with the high bit set is safe to pass.
#ifndef XOL_SUPPORT_SAFE_CTYPE_H
#define XOL_SUPPORT_SAFE_CTYPE_H

#include <xol/sundry.h>

namespace xol_support {

inline bool char_has(int c, unsigned bits) { return (_sch_istable[c & 0xff] & bits) != 0; }

inline bool is_blank(int c) { return char_has(c, SCH_BLANK); }
inline bool is_cntrl(int c) { return char_has(c, SCH_CNTRL); }
inline bool is_digit(int c) { return char_has(c, SCH_DIGIT); }
inline bool is_lower(int c) { return char_has(c, SCH_LOWER); }
inline bool is_upper(int c) { return char_has(c, SCH_UPPER); }
inline bool is_alpha(int c) { return char_has(c, SCH_LOWER | SCH_UPPER); }
inline bool is_alnum(int c) { return char_has(c, SCH_LOWER | SCH_UPPER | SCH_DIGIT); }
inline bool is_print(int c) { return char_has(c, SCH_PRINT); }
inline bool is_punct(int c) { return char_has(c, SCH_PUNCT); }
inline bool is_space(int c) { return char_has(c, SCH_SPACE); }
inline bool is_xdigit(int c) { return char_has(c, SCH_XDIGIT); }
inline bool is_idstart(int c) { return char_has(c, SCH_IDSTART); }
inline bool is_idchar(int c) { return char_has(c, SCH_IDSTART | SCH_DIGIT); }

inline int to_upper(int c) { return _sch_toupper[c & 0xff]; }
inline int to_lower(int c) { return _sch_tolower[c & 0xff]; }

// 0-15 for a hex digit, 99 for anything else.
inline int hex_value(int c) { return _hex_value[c & 0xff]; }

}  // namespace xol_support

#endif

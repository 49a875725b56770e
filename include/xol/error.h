/* Error reporting: the process-wide error code, its message texts, the
   replaceable error and assert handlers, assertions and the internal-error
   exit.

   Every operation that fails returns a failure value (false, -1 or null)
   and leaves a code in one process-wide word, read with xol_get_error.
   Success never clears the code.

   Messages about bad input go through the error handler, a printf-like
   function with two directives of its own:

     %A  an xol_section pointer: prints the section's name, or
         "name[group]" for an ELF section in a group or a COFF section of a
         COMDAT group;
     %B  an xol pointer: prints the descriptor's file name, or
         "archive(member)" for an archive member.

   The %A/%B convention of this library: the handler takes the arguments of
   all %A and %B directives off the argument list first, in the order in
   which the directives stand in the format, and only then hands the rest
   of the list to printf for the ordinary directives.  Every call site
   therefore passes the %A/%B arguments first, in directive order, followed
   by the arguments of the other directives in their order:

     _xol_error_handler("%B: bad size %d in section %A", abfd, sec, size);

   A replacement handler installed by a client receives the same argument
   list and must follow the same rule.  The default handler writes
   "PROGRAM: " (or "XOL: " when no program name was set), the message and a
   newline to standard error; '%' characters inside inserted names are
   printed literally.  A format of 1000 characters or more ends the
   process.

   Every message text passes through the message catalogue of the text
   domain "xol". */
#ifndef XOL_ERROR_H
#define XOL_ERROR_H

#include <xol/common.h>

XOL_BEGIN_DECLS

/* The error codes; xol_errmsgs holds one message per code. */
enum xol_error {
  xol_error_no_error = 0,
  xol_error_system_call,
  xol_error_invalid_target,
  xol_error_wrong_format,
  xol_error_wrong_member_format,
  xol_error_invalid_operation,
  xol_error_no_memory,
  xol_error_no_symbols,
  xol_error_no_archive_index,
  xol_error_no_more_members,
  xol_error_malformed_archive,
  xol_error_format_not_recognized,
  xol_error_format_ambiguous,
  xol_error_no_contents,
  xol_error_nonrepresentable_section,
  xol_error_no_debug_section,
  xol_error_bad_value,
  xol_error_file_truncated,
  xol_error_file_too_big,
  xol_error_on_input,
  xol_error_invalid_code
};
typedef enum xol_error xol_error;

/* The untranslated message texts, indexed by code: row 19 is the format of
   input errors, row 20 the text for codes out of range. */
XOL_API extern const char *const xol_errmsgs[21];

/* The current error code. */
XOL_API xol_error xol_get_error(void);

/* Stores CODE.  For xol_error_on_input two more arguments follow: the input
   descriptor (xol *) and its own code (xol_error, below
   xol_error_on_input), both recorded for xol_errmsg. */
XOL_API void xol_set_error(xol_error code, ...);

/* The message text for CODE.  For xol_error_on_input the text is a heap
   string that the caller frees ("Error reading FILE: TEXT"); for
   xol_error_system_call it is the host's text for errno; otherwise the
   translated row of xol_errmsgs. */
XOL_API const char *xol_errmsg(xol_error code);

/* Writes "MESSAGE: TEXT\n" (or "TEXT\n" for a null or empty MESSAGE) with
   the text of the current code to standard error. */
XOL_API void xol_perror(const char *message);

/* The error handler: printf-like with %A and %B (see above). */
typedef void (*xol_error_handler_type)(const char *format, ...);

/* The assert handler: called with the translated format
   "XOL %s assertion fail %s:%d", the version text, a source file name and
   a line number. */
typedef void (*xol_assert_handler_type)(const char *format, const char *version, const char *file,
                                        int line);

XOL_API extern xol_error_handler_type _xol_error_handler;
XOL_API extern xol_assert_handler_type _xol_assert_handler;

XOL_API xol_error_handler_type xol_set_error_handler(xol_error_handler_type handler);
XOL_API xol_error_handler_type xol_get_error_handler(void);
/* The program name for the prefix of messages; the pointer is kept. */
XOL_API void xol_set_error_program_name(const char *name);

XOL_API xol_assert_handler_type xol_set_assert_handler(xol_assert_handler_type handler);
XOL_API xol_assert_handler_type xol_get_assert_handler(void);

/* The default handlers. */
XOL_API void _xol_default_error_handler(const char *format, ...);
XOL_API void xol_default_assert_handler(const char *format, const char *version, const char *file,
                                        int line);

/* Reports a failed assertion at FILE:LINE through the assert handler;
   processing continues in the caller. */
XOL_API void xol_assert(const char *file, int line);

/* Reports an internal inconsistency through the error handler and ends the
   process with status 1 at once.  FUNCTION may be null. */
XOL_API XOL_NORETURN void _xol_abort(const char *file, int line, const char *function);

/* Warns once per FUNCTION identity that WHAT is deprecated. */
XOL_API void warn_deprecated(const char *what, const char *file, int line, const char *function);

/* True when the data byte orders of the two descriptors' targets agree or
   either is unknown; otherwise reports the mismatch with the input named,
   sets xol_error_wrong_format and returns false. */
XOL_API bool _xol_generic_verify_endian_match(xol *input, xol *output);

/* Convenience forms used inside the library. */
#define XOL_ASSERT(condition)                         \
  do {                                                \
    if (!(condition)) xol_assert(__FILE__, __LINE__); \
  } while (0)
#define XOL_ABORT() _xol_abort(__FILE__, __LINE__, __func__)

XOL_END_DECLS

#endif

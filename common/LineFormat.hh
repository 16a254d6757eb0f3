#pragma once
// printf-style formatting of a log line's message.
//
// Why: the C library's formatter sets up a stream object for every call
// and goes through several layers per conversion, which makes it most of a
// log line's cost. A log message uses a handful of plain conversions
// ("%s", "%d", "%llu", "%08x", "%.3f", ...): those are written here
// directly, with the C library's exact output; a format with anything else
// (other flags, "%n", "%m", "%e", "%g", "%a", "%o", "%ls", a null "%s", a
// floating value that is not finite, ...) is handed to vsnprintf whole.
#include <cstdarg>
#include <cstddef>

namespace kiv::common {

//! vsnprintf's contract: writes at most cap - 1 characters and a NUL (when
//! cap > 0) and returns the length of the whole text (negative on an
//! output error of the fallback); with cap 0, out may be null (the text is
//! only measured).
int FormatLine(char* out, size_t cap, const char* format, va_list ap)
  __attribute__((format(printf, 3, 0)));

//! snprintf's contract, written as FormatLine writes (the same text)
int FormatText(char* out, size_t cap, const char* format, ...)
  __attribute__((format(printf, 3, 4)));

} // namespace kiv::common

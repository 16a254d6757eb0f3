#include "common/LineFormat.hh"

#include <sys/types.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kiv::common {

namespace {

//! Text written so far, cut where it reaches the end of the buffer (as
//! vsnprintf cuts it), and the length the whole text has. A buffer of size
//! 0 may be a null pointer (the text is only measured): nothing is copied
//! where there is no room, not even zero bytes.
class Text {
public:
  Text(char* out, size_t cap) : mPos(out), mEnd(cap ? out + cap - 1 : out) {}

  void Put(const char* s, size_t n)
  {
    mTotal += n;
    size_t room = mEnd - mPos;

    if (n > room) {
      n = room;
    }

    if (n) {
      memcpy(mPos, s, n);
      mPos += n;
    }
  }

  void Fill(char c, size_t n)
  {
    mTotal += n;
    size_t room = mEnd - mPos;

    if (n > room) {
      n = room;
    }

    if (n) {
      memset(mPos, c, n);
      mPos += n;
    }
  }

  //! The terminating NUL (only when the buffer has room for one at all)
  void End(size_t cap)
  {
    if (cap) {
      *mPos = '\0';
    }
  }

  size_t Total() const { return mTotal; }

private:
  char* mPos;
  char* mEnd;
  size_t mTotal = 0;
};

const char kDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233"
                      "34353637383940414243444546474849505152535455565758596061626364656667"
                      "6869707172737475767778798081828384858687888990919293949596979899";

//! One conversion's flags, width and precision
struct Spec {
  bool left = false;
  bool zero = false;
  size_t width = 0;
  int precision = -1;   // none
};

//! body of n characters, padded to the width with blanks
void Padded(Text& t, const Spec& s, const char* body, size_t n)
{
  const size_t pad = s.width > n ? s.width - n : 0;

  if (!s.left) {
    t.Fill(' ', pad);
  }

  t.Put(body, n);

  if (s.left) {
    t.Fill(' ', pad);
  }
}

//! "%d"/"%u"/"%x"/"%X" of a magnitude and its sign, with the C library's
//! rules for precision (the least number of digits; none for a zero with
//! precision 0), the 0 flag (ignored with a precision or with '-') and the
//! width
void Integer(Text& t, const Spec& s, bool negative, uint64_t v, int base, bool upper)
{
  char digits[24];
  char* e = digits + sizeof(digits);
  char* b = e;

  if (base == 10) {
    // two digits per division
    while (v >= 100) {
      b -= 2;
      memcpy(b, kDigitPairs + 2 * (v % 100), 2);
      v /= 100;
    }

    if (v >= 10) {
      b -= 2;
      memcpy(b, kDigitPairs + 2 * v, 2);
    } else if (v || s.precision != 0) {
      *--b = (char)('0' + v);
    }
  } else {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";

    while (v) {
      *--b = set[v & 0xF];
      v >>= 4;
    }

    if (b == e && s.precision != 0) {
      *--b = '0';
    }
  }

  if (!s.width && s.precision <= 1) {
    // no padding (the common case)
    if (negative) {
      t.Put("-", 1);
    }

    t.Put(b, e - b);
    return;
  }

  const size_t n = e - b;
  const size_t precision = s.precision < 0 ? 0 : (size_t)s.precision;
  const size_t zeros = n < precision ? precision - n : 0;
  const size_t body = (negative ? 1 : 0) + zeros + n;
  const size_t pad = s.width > body ? s.width - body : 0;

  if (s.left) {
    if (negative) {
      t.Put("-", 1);
    }

    t.Fill('0', zeros);
    t.Put(b, n);
    t.Fill(' ', pad);
  } else if (s.zero && s.precision < 0) {
    if (negative) {
      t.Put("-", 1);
    }

    t.Fill('0', pad + zeros);
    t.Put(b, n);
  } else {
    t.Fill(' ', pad);

    if (negative) {
      t.Put("-", 1);
    }

    t.Fill('0', zeros);
    t.Put(b, n);
  }
}

//! Flags, width and precision of a conversion; a width or precision above
//! 100000 is left above it (the caller hands such a format on)
void ParseSpec(const char*& f, Spec& s, va_list* ap)
{
  for (;; ++f) {
    if (*f == '-') {
      s.left = true;
    } else if (*f == '0') {
      s.zero = true;
    } else {
      break;
    }
  }

  if (*f == '*') {
    int w = va_arg(*ap, int);

    if (w < 0) {
      if (w == INT32_MIN) {
        s.width = SIZE_MAX;   // refused by the caller
        return;
      }

      s.left = true;
      w = -w;
    }

    s.width = (size_t)w;
    ++f;
  } else {
    while (*f >= '0' && *f <= '9') {
      s.width = s.width * 10 + (size_t)(*f++ - '0');

      if (s.width > 100000) {
        return;
      }
    }
  }

  if (*f == '.') {
    ++f;

    if (*f == '*') {
      int p = va_arg(*ap, int);
      s.precision = p < 0 ? -1 : p;
      ++f;
    } else {
      s.precision = 0;

      while (*f >= '0' && *f <= '9') {
        s.precision = s.precision * 10 + (*f++ - '0');

        if (s.precision > 100000) {
          return;
        }
      }
    }
  }
}

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kSize, kMax, kPtrDiff };

//! Writes the format; false when it holds something left to vsnprintf
//! (then nothing that was written counts)
bool Format(Text& t, const char* f, va_list* ap)
{
  for (;;) {
    const char* pct = strchrnul(f, '%');
    t.Put(f, pct - f);

    if (!*pct) {
      return true;
    }

    f = pct + 1;

    if (*f == '%') {
      t.Put("%", 1);
      ++f;
      continue;
    }

    Spec s;

    // Flags, width and precision come before the letters of the length
    // and the conversion (most conversions have none of them)
    if (*f < 'a') {
      ParseSpec(f, s, ap);

      if (s.width > 100000 || s.precision > 100000) {
        return false;
      }
    }

    Length len = Length::kNone;

    switch (*f) {
    case 'h':
      ++f;
      len = *f == 'h' ? (++f, Length::kChar) : Length::kShort;
      break;
    case 'l':
      ++f;
      len = *f == 'l' ? (++f, Length::kLongLong) : Length::kLong;
      break;
    case 'z':
      ++f;
      len = Length::kSize;
      break;
    case 'j':
      ++f;
      len = Length::kMax;
      break;
    case 't':
      ++f;
      len = Length::kPtrDiff;
      break;
    default:
      break;
    }

    const char conv = *f++;

    switch (conv) {
    case 'd':
    case 'i': {
      int64_t v;

      switch (len) {
      case Length::kChar: v = (signed char)va_arg(*ap, int); break;
      case Length::kShort: v = (short)va_arg(*ap, int); break;
      case Length::kLong: v = va_arg(*ap, long); break;
      case Length::kLongLong: v = va_arg(*ap, long long); break;
      case Length::kSize: v = va_arg(*ap, ssize_t); break;
      case Length::kMax: v = va_arg(*ap, intmax_t); break;
      case Length::kPtrDiff: v = va_arg(*ap, ptrdiff_t); break;
      default: v = va_arg(*ap, int); break;
      }

      Integer(t, s, v < 0, v < 0 ? 0 - (uint64_t)v : (uint64_t)v, 10, false);
      break;
    }

    case 'u':
    case 'x':
    case 'X': {
      uint64_t v;

      switch (len) {
      case Length::kChar: v = (unsigned char)va_arg(*ap, unsigned); break;
      case Length::kShort: v = (unsigned short)va_arg(*ap, unsigned); break;
      case Length::kLong: v = va_arg(*ap, unsigned long); break;
      case Length::kLongLong: v = va_arg(*ap, unsigned long long); break;
      case Length::kSize: v = va_arg(*ap, size_t); break;
      case Length::kMax: v = va_arg(*ap, uintmax_t); break;
      case Length::kPtrDiff: v = (uint64_t)va_arg(*ap, ptrdiff_t); break;
      default: v = va_arg(*ap, unsigned); break;
      }

      Integer(t, s, false, v, conv == 'u' ? 10 : 16, conv == 'X');
      break;
    }

    case 's': {
      if (len != Length::kNone || s.zero) {
        return false;
      }

      const char* str = va_arg(*ap, const char*);

      if (!str) {
        return false;
      }

      if (!s.width && s.precision < 0) {
        t.Put(str, strlen(str));   // the common case
        break;
      }

      const size_t n = s.precision < 0 ? strlen(str) : strnlen(str, s.precision);
      Padded(t, s, str, n);
      break;
    }

    case 'c': {
      if (len != Length::kNone || s.zero || s.precision >= 0) {
        return false;
      }

      const char c = (char)(unsigned char)va_arg(*ap, int);
      Padded(t, s, &c, 1);
      break;
    }

    case 'p': {
      if (len != Length::kNone || s.zero || s.left || s.width || s.precision >= 0) {
        return false;
      }

      const void* p = va_arg(*ap, const void*);

      if (!p) {
        t.Put("(nil)", 5);
      } else {
        t.Put("0x", 2);
        Integer(t, s, false, (uint64_t)(uintptr_t)p, 16, false);
      }

      break;
    }

    case 'f':
    case 'F': {
      if (len != Length::kNone && len != Length::kLong) {
        return false;
      }

      const double v = va_arg(*ap, double);
      const int precision = s.precision < 0 ? 6 : s.precision;

      if (!std::isfinite(v) || precision > 100) {
        return false;
      }

      // the largest double has 309 digits before the point
      char body[420];
      auto r = std::to_chars(body, body + sizeof(body), v, std::chars_format::fixed,
                             precision);

      if (r.ec != std::errc()) {
        return false;
      }

      const size_t n = r.ptr - body;

      if (s.zero && !s.left && s.width > n) {
        // zeros go between the sign and the digits
        const size_t sign = body[0] == '-' ? 1 : 0;
        t.Put(body, sign);
        t.Fill('0', s.width - n);
        t.Put(body + sign, n - sign);
      } else {
        Padded(t, s, body, n);
      }

      break;
    }

    default:
      return false;
    }
  }
}

} // namespace

int FormatLine(char* out, size_t cap, const char* format, va_list ap)
{
  va_list mine;
  va_copy(mine, ap);
  Text t(out, cap);
  const bool done = Format(t, format, &mine);
  va_end(mine);

  if (!done || t.Total() > 0x7fffffff) {
    return vsnprintf(out, cap, format, ap);
  }

  t.End(cap);
  return (int)t.Total();
}

int FormatText(char* out, size_t cap, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  const int n = FormatLine(out, cap, format, ap);
  va_end(ap);
  return n;
}

} // namespace kiv::common

/*
 * Formats text into bounded caller buffers. The narrow calls screen the format for %n and leave
 * the work to vsnprintf; the wide ones walk the UTF-16 format themselves, place text and
 * characters directly and pass each numeric directive, rebuilt in narrow form, to snprintf. Both
 * report failure in one way: the buffer is emptied, -1 is returned, and a refused format or a cut
 * text sets errno and calls the invalid-parameter hook. The hooks are process-wide atomics, and
 * each call loads its format hook once, so the entering and leaving calls go to the same function
 * even if another is installed in between.
 */
#include "platform/Format.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::atomic<FormatHook> g_format_hook{nullptr};
std::atomic<WideFormatHook> g_wide_format_hook{nullptr};
std::atomic<InvalidParameterHook> g_invalid_parameter_hook{nullptr};

// errno is set before the hook, which can read it to learn the cause, and again afterwards,
// because the hook's own work may have changed it.
void Report_Invalid_Parameter(int error_number) {
  errno = error_number;
  if (InvalidParameterHook hook = g_invalid_parameter_hook.load(std::memory_order_acquire)) {
    hook(nullptr, nullptr, nullptr, 0, 0);
    errno = error_number;
  }
}

// Writes UTF-16 units into a bounded buffer and remembers overflow.
class WideOut {
 public:
  // The buffer is borrowed and must outlive this object. Size counts units including the final
  // NUL.
  WideOut(char16_t* buffer, size_t size) : Buffer(buffer), Size(size) {}
  // Keeps one unit free for the NUL: with Size 4, "abc" fits, and a fourth unit finds Count + 1
  // equal to 4 and only marks the overflow. Counting goes on after that, so Count is the length of
  // the whole text.
  void Put(char16_t c) {
    if (Count + 1 < Size) Buffer[Count] = c;
    else Overflow = true;
    ++Count;
  }
  // Widens byte by byte without decoding, so a multi-byte character becomes several units. Going
  // through uint8_t keeps byte 0xE9 as 0x00E9; a signed char would be extended to 0xFFE9.
  void Put_Narrow(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(char16_t(uint8_t(text[i])));
  }
  // Must be called once, after the last Put, since nothing before it terminates the text. On
  // overflow the buffer becomes an empty string, not a shortened one.
  bool Finish() {
    if (Size == 0) return false;
    if (Overflow || Count >= Size) {
      Buffer[0] = 0;
      return false;
    }
    Buffer[Count] = 0;
    return true;
  }
  size_t Written() const { return Count; }

 private:
  char16_t* Buffer;
  size_t Size;
  size_t Count = 0;
  bool Overflow = false;
};

// Tests the limit before reading, so a text limited by a precision needs no NUL within that many
// units.
size_t Wide_Length(const char16_t* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

void Pad(WideOut& out, size_t n, char16_t c) {
  for (size_t i = 0; i < n; ++i) out.Put(c);
}

// One conversion directive, parsed.
struct Spec {
  // The flags are kept as text, to be copied unchanged into the narrow directive. A width or
  // precision of -1 means none was given, which differs from 0: "%.0s" prints nothing, "%s" the
  // whole text.
  std::string Flags;
  int Width = -1;
  int Precision = -1;
  enum { NONE, HH, H, L, LL, BIG_L, Z, J, T } Length = NONE;
  char Conversion = 0;
};

// False for a format the secure print refuses (see Format.h).
bool Format_Wide(WideOut& out, const char16_t* format, va_list args) {
  const char16_t* p = format;
  while (*p != 0) {
    if (*p != u'%') {
      out.Put(*p++);
      continue;
    }
    ++p;
    if (*p == u'%') {
      out.Put(u'%');
      ++p;
      continue;
    }
    Spec spec;
    while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') spec.Flags += char(*p++);
    if (*p == u'*') {
      // A negative width is a '-' flag and its magnitude, taken wide so that INT_MIN
      // has one; held to the digit widths' bound.
      long long width = va_arg(args, int);
      if (width < 0) {
        spec.Flags += '-';
        width = -width;
      }
      if (width > FORMAT_MAX_FIELD) return false;
      spec.Width = int(width);
      ++p;
    } else if (*p >= u'0' && *p <= u'9') {
      spec.Width = 0;
      while (*p >= u'0' && *p <= u'9') {
        // Checking after each digit stops the number early: it can reach at most 655359 before it
        // is refused, so int cannot overflow.
        spec.Width = spec.Width * 10 + (*p++ - u'0');
        if (spec.Width > FORMAT_MAX_FIELD) return false;
      }
    }
    if (*p == u'.') {
      ++p;
      // A '.' without digits means precision 0, as in printf.
      spec.Precision = 0;
      if (*p == u'*') {
        spec.Precision = va_arg(args, int);
        if (spec.Precision < 0) spec.Precision = -1;  // as if none was given
        if (spec.Precision > FORMAT_MAX_FIELD) return false;
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') {
          spec.Precision = spec.Precision * 10 + (*p++ - u'0');
          if (spec.Precision > FORMAT_MAX_FIELD) return false;
        }
      }
    }
    // The modifiers also set Length, which only the numeric conversions use; for text and
    // characters these two flags decide. Without a modifier, s and c take UTF-16, while S and C
    // take narrow arguments.
    bool narrow_arg = false;  // h on s/c selects narrow text
    bool wide_arg = false;    // l or w on s/c selects UTF-16 text
    if (*p == u'h') {
      ++p;
      if (*p == u'h') { spec.Length = Spec::HH; ++p; }
      else spec.Length = Spec::H;
      narrow_arg = true;
    } else if (*p == u'l') {
      ++p;
      if (*p == u'l') { spec.Length = Spec::LL; ++p; }
      else spec.Length = Spec::L;
      wide_arg = true;
    } else if (*p == u'w') {
      ++p;
      wide_arg = true;
    } else if (*p == u'L') { spec.Length = Spec::BIG_L; ++p; }
    else if (*p == u'z') { spec.Length = Spec::Z; ++p; }
    else if (*p == u'j') { spec.Length = Spec::J; ++p; }
    else if (*p == u't') { spec.Length = Spec::T; ++p; }
    else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') { spec.Length = Spec::LL; p += 3; }
    else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') { p += 3; }
    // The range check must come before the cast, which would drop the high byte: U+0164 would turn
    // into 0x64, a 'd'.
    if (*p == 0 || *p > 0x7F) return false;
    spec.Conversion = char(*p++);
    const bool left = spec.Flags.find('-') != std::string::npos;

    switch (spec.Conversion) {
      case 's':
      case 'S': {
        bool narrow = spec.Conversion == 'S' ? !wide_arg : narrow_arg;
        // The precision limits the units read from the argument. The width is applied to the
        // length that remains, always with spaces: "%5.2s" of "abc" gives three spaces and "ab".
        size_t max = spec.Precision < 0 ? SIZE_MAX : size_t(spec.Precision);
        size_t len;
        std::u16string tmp;
        const char16_t* text;
        if (narrow) {
          const char* s = va_arg(args, const char*);
          if (s == nullptr) s = "(null)";
          size_t n = strnlen(s, max);
          tmp.reserve(n);
          for (size_t i = 0; i < n; ++i) tmp.push_back(char16_t(uint8_t(s[i])));
          text = tmp.c_str();
          len = n;
        } else {
          text = va_arg(args, const char16_t*);
          if (text == nullptr) text = u"(null)";
          len = Wide_Length(text, max);
        }
        size_t pad = spec.Width > 0 && size_t(spec.Width) > len ? size_t(spec.Width) - len : 0;
        if (!left) Pad(out, pad, u' ');
        for (size_t i = 0; i < len; ++i) out.Put(text[i]);
        if (left) Pad(out, pad, u' ');
        break;
      }
      case 'c':
      case 'C': {
        int value = va_arg(args, int);
        bool narrow = spec.Conversion == 'C' ? !wide_arg : narrow_arg;
        // A zero value is still put and counted, so the returned count can exceed the length up to
        // the first NUL.
        char16_t c = narrow ? char16_t(uint8_t(value)) : char16_t(value);
        size_t pad = spec.Width > 1 ? size_t(spec.Width) - 1 : 0;
        if (!left) Pad(out, pad, u' ');
        out.Put(c);
        if (left) Pad(out, pad, u' ');
        break;
      }
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      case 'p': {
        // Rebuild the directive for the narrow printf and widen its ASCII output.
        std::string narrow_spec = "%" + spec.Flags;
        if (spec.Width >= 0) narrow_spec += std::to_string(spec.Width);
        if (spec.Precision >= 0) narrow_spec += "." + std::to_string(spec.Precision);
        const char c = spec.Conversion;
        const bool is_signed = c == 'd' || c == 'i';
        const bool is_float = c == 'e' || c == 'E' || c == 'f' || c == 'F' || c == 'g' ||
                              c == 'G' || c == 'a' || c == 'A';
        // The argument is fetched into a local of its promoted type first. It can be taken from
        // args only once, but may have to be printed twice.
        void* pv = nullptr;
        long double ldv = 0;
        double dv = 0;
        long long sv = 0;
        unsigned long long uv = 0;
        if (c == 'p') {
          narrow_spec += 'p';
          pv = va_arg(args, void*);
        } else if (is_float) {
          if (spec.Length == Spec::BIG_L) {
            narrow_spec += 'L';
            ldv = va_arg(args, long double);
          } else {
            dv = va_arg(args, double);
          }
          narrow_spec += c;
        } else {
          // Integers are all printed as long long, whatever Length was. The switch therefore
          // narrows the value first: -1 for %hhx becomes 255 and prints "ff", and for a plain %u
          // it becomes 4294967295, not the 64-bit maximum.
          narrow_spec += "ll";
          narrow_spec += c;
          switch (spec.Length) {
            case Spec::HH: sv = (signed char)va_arg(args, int); uv = (unsigned char)sv; break;
            case Spec::H: sv = (short)va_arg(args, int); uv = (unsigned short)sv; break;
            case Spec::L: sv = va_arg(args, long); uv = (unsigned long)sv; break;
            case Spec::LL: sv = va_arg(args, long long); uv = (unsigned long long)sv; break;
            case Spec::Z: sv = (long long)va_arg(args, size_t); uv = (unsigned long long)sv; break;
            case Spec::J: sv = (long long)va_arg(args, intmax_t); uv = (unsigned long long)sv; break;
            case Spec::T: sv = (long long)va_arg(args, ptrdiff_t); uv = (unsigned long long)sv; break;
            default: sv = va_arg(args, int); uv = (unsigned int)sv; break;
          }
        }
        auto print = [&](char* into, size_t room) {
          if (c == 'p') return snprintf(into, room, narrow_spec.c_str(), pv);
          if (is_float && spec.Length == Spec::BIG_L) return snprintf(into, room, narrow_spec.c_str(), ldv);
          if (is_float) return snprintf(into, room, narrow_spec.c_str(), dv);
          if (is_signed) return snprintf(into, room, narrow_spec.c_str(), sv);
          return snprintf(into, room, narrow_spec.c_str(), uv);
        };
        // Enough for common numbers, but a width or precision can ask for more. "%600d" returns
        // 600, does not fit, and is printed again into 601 bytes, one of them for the NUL.
        char text[512];
        int n = print(text, sizeof text);
        if (n < 0) return false;
        if (size_t(n) >= sizeof text) {
          std::string big(size_t(n) + 1, '\0');
          if (print(big.data(), big.size()) != n) return false;
          out.Put_Narrow(big.data(), size_t(n));
          break;
        }
        out.Put_Narrow(text, size_t(n));
        break;
      }
      default:
        return false;  // %n and unknown conversions
    }
  }
  return true;
}

// Whether a narrow format holds a %n directive (flags, width, precision and length
// modifiers included), which the secure print refuses: it would write through an
// argument.
bool Has_Count_Directive(const char* format) {
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    // strchr also finds the terminating NUL, so the loops below test for it first; otherwise a
    // format ending in '%' would be read past its end.
    ++p;
    // Steps over both signs, so the 'n' in "%%n" counts as plain text.
    if (*p == '%') continue;
    while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) ++p;
    while (*p == '*' || (*p >= '0' && *p <= '9') || *p == '$') ++p;
    if (*p == '.') {
      ++p;
      while (*p == '*' || (*p >= '0' && *p <= '9') || *p == '$') ++p;
    }
    while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) ++p;
    if (*p == 'n') return true;
    if (*p == '\0') return false;
  }
  return false;
}

}  // namespace

void Set_Format_Hook(FormatHook hook) { g_format_hook.store(hook, std::memory_order_release); }

void Set_Wide_Format_Hook(WideFormatHook hook) {
  g_wide_format_hook.store(hook, std::memory_order_release);
}

// Swaps in one atomic step, so the caller gets exactly the hook it displaced and can put it back
// later.
InvalidParameterHook Set_Invalid_Parameter_Hook(InvalidParameterHook hook) {
  return g_invalid_parameter_hook.exchange(hook, std::memory_order_acq_rel);
}

int Format_String_V(char* buffer, size_t size, const char* format, va_list args) {
  // Returns before the hooks and without touching errno, as there is no buffer to empty.
  if (buffer == nullptr || size == 0) return -1;
  FormatHook hook = g_format_hook.load(std::memory_order_acquire);
  // Runs before the null check, so the hook may receive a null format.
  if (hook) hook(1, format);
  int n = -1;
  buffer[0] = 0;
  if (format == nullptr || Has_Count_Directive(format)) {
    Report_Invalid_Parameter(FORMAT_ERRNO_INVALID);
  } else {
    n = vsnprintf(buffer, size, format, args);
    // vsnprintf returns the length the whole text needs: "abcd" in a buffer of 4 gives 4, so
    // equality already means a cut. A negative result also empties the buffer, but only a cut is
    // reported here.
    if (n < 0 || size_t(n) >= size) {
      const bool cut = n >= 0;
      buffer[0] = 0;
      n = -1;
      if (cut) Report_Invalid_Parameter(FORMAT_ERRNO_TRUNCATED);
    }
  }
  if (hook) hook(0, "");
  return n;
}

int Format_String(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = Format_String_V(buffer, size, format, args);
  va_end(args);
  return n;
}

int Format_Wide_String_V(char16_t* buffer, size_t size, const char16_t* format, va_list args) {
  if (buffer == nullptr || size == 0) return -1;
  WideFormatHook hook = g_wide_format_hook.load(std::memory_order_acquire);
  if (hook) hook(1, format);
  int n = -1;
  buffer[0] = 0;
  if (format == nullptr) {
    Report_Invalid_Parameter(FORMAT_ERRNO_INVALID);
  } else {
    WideOut out(buffer, size);
    // Works on a copy so that the caller's list is not advanced, which on some platforms passing a
    // va_list on would do.
    va_list copy;
    va_copy(copy, args);
    const bool ok = Format_Wide(out, format, copy);
    va_end(copy);
    if (ok && out.Finish()) {
      n = int(out.Written());
    } else {
      // A directive can be refused after earlier text was already stored, so the buffer is emptied
      // here as well. A refused format is reported as invalid even if the text had also
      // overflowed.
      buffer[0] = 0;
      Report_Invalid_Parameter(ok ? FORMAT_ERRNO_TRUNCATED : FORMAT_ERRNO_INVALID);
    }
  }
  if (hook) hook(0, u"");
  return n;
}

int Format_Wide_String(char16_t* buffer, size_t size, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = Format_Wide_String_V(buffer, size, format, args);
  va_end(args);
  return n;
}

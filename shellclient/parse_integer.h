#pragma once

// The tree's one integer parser: command-line operands, ports, environment
// values and the numbers the kernel writes in /proc all go through it.
//
//   int port = 0;
//   if (ParseInteger(text, 1, 65535, Signs::kNone, &port) != IntError::kNone) ...
//   uint32_t word = 0;  // "0100007F", as /proc/net/tcp writes an address
//   ParseInteger(text, 0, UINT32_MAX, Signs::kNone, &word, 16);

#include <charconv>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace shellclient {

enum class IntError { kNone, kNotANumber, kOutOfRange };
enum class Signs { kNone, kAllowed };

// The bounds take the value's type, whatever literals they are written with.
template <typename T>
struct IntegerBound {
  using type = T;
};

// A whole-text integer in `base` (10, or 16 for the kernel's hex) from min
// to max: digits only, after one leading '+' or '-' where signs are allowed;
// no blanks, no "0x", nothing after. Text that is not a number says so even
// when its digits would also be out of range. Never throws; `value` is set
// only on success. Unsigned types take no '-'.
template <typename T>
IntError ParseInteger(std::string_view text, typename IntegerBound<T>::type min, typename IntegerBound<T>::type max,
                      Signs signs, T *value, int base = 10) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "ParseInteger reads integers");
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    if (signs == Signs::kNone) return IntError::kNotANumber;
    digits.remove_prefix(1);
  }
  // from_chars would take a second sign after ours.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return IntError::kNotANumber;
  // It reads a '-' itself (for signed types only) but never a '+'.
  const char *begin = text[0] == '-' ? text.data() : digits.data();
  const char *end = text.data() + text.size();
  T result{};
  std::from_chars_result read = std::from_chars(begin, end, result, base);
  if (read.ptr != end || read.ec == std::errc::invalid_argument) return IntError::kNotANumber;
  if (read.ec == std::errc::result_out_of_range || result < min || result > max) return IntError::kOutOfRange;
  *value = result;
  return IntError::kNone;
}

}  // namespace shellclient

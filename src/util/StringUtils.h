#pragma once

// Text helpers. Text is UTF-8 std::string throughout; the character classes
// used here (white space, letter case) are ASCII only, so bytes of multi-byte
// UTF-8 sequences are never trimmed or changed. None of these functions logs,
// throws or keeps state.

#include <cstdarg>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace nrob {

// printf into a string, measured first so nothing is truncated. A null
// format, a format error or an empty result gives "".
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VFormatString(const char* format, va_list args);

// "%d" and "%u" texts of 32-bit values.
std::string IntToText(int32_t value);
std::string UintToText(uint32_t value);

// Base-10 text to integer as strtol reads it: leading white space, an optional
// sign, then decimal digits up to the first other character. No digits gives 0.
// A value beyond the type's range saturates at its minimum or maximum.
int32_t TextToInt32(std::string_view text);
int64_t TextToInt64(std::string_view text);
// Read the same way, but the result is the exact value's low 32 bits instead
// of a saturated one ("4294967297" -> 1), as a 32-bit C conversion wraps.
int32_t TextToInt32Wrapped(std::string_view text);
// Only decimal digits, 1 to 18 of them (no sign, no blanks); -1 otherwise.
// For counts from outside (a Content-Length, a size on a command line).
int64_t StrictDecimalCount(std::string_view text);

// Local time of `seconds` since 1970 as "2017-03-09 14:05:33"; "" when the
// time cannot be represented.
std::string FormatTime(int64_t seconds);

// A file time (100 ns units since 1601) to seconds since 1970, truncated
// toward zero.
int64_t FileTimeToUnix(uint64_t fileTime);

// A byte count for people: below 1000 in bytes ("999 B"), otherwise in the
// first of KB, MB, GB, TB whose limit of 1000 units it stays under (the last,
// TB, has no limit); the divisors are powers of 1024, so 1000 bytes read
// "0.98 KB". `spaced` puts a space between number and unit ("1.50 MB") or
// not ("1.50MB").
std::string FormatSize(uint64_t bytes, bool spaced);

// Removes leading and trailing ASCII white space in place.
void TrimSpace(std::string& text);

// A copy with the ASCII letters A-Z lowered; other bytes are kept.
std::string ToLowerCopy(std::string_view text);

// Every occurrence of `from` replaced by `to`, left to right, replaced text is
// not scanned again. An empty `from` returns the text unchanged.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// The pieces between occurrences of `separator`, in order, then the rest after
// the last one (empty when the text ends with the separator). An empty text or
// an empty separator gives one piece: the whole text.
std::vector<std::string> SplitText(std::string_view text, std::string_view separator);
// The same, split at ";".
std::vector<std::string> SplitBySemicolon(std::string_view text);
std::list<std::string> SplitBySemicolonToList(std::string_view text);

// Not empty and only "." and decimal digits; no check of counts or ranges.
bool LooksLikeIpv4(std::string_view text);

}  // namespace nrob

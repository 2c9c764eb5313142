#pragma once

// Text inside the program is UTF-8 `std::string`. "Wide" text is UTF-16 code
// units (`std::u16string`) and exists only where a file or wire format needs
// it: ProtoValue strings, the meta file, UTF-16LE profile files.
//
// Invalid input never fails: an invalid UTF-8 sequence becomes U+FFFD, and an
// unpaired surrogate, which UTF-8 cannot hold, becomes U+FFFD in WideToUtf8 and
// a space in WideToAnsi (the "system code page" form, also UTF-8 here).

#include <string>
#include <string_view>

namespace nrob {

std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);

// The system code page is UTF-8 on this platform.
std::u16string AnsiToWide(std::string_view text);
std::string WideToAnsi(std::u16string_view text);

}  // namespace nrob

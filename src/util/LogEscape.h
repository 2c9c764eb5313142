#pragma once

// Text from outside (server answers, header values, URLs from servers or the
// configuration) made safe to put into a log line: it can neither end the
// line nor forge another one, nor send terminal control sequences.
//
// CR, LF and TAB become "\r", "\n" and "\t"; every other C0 control and DEL
// becomes "\xNN"; a backslash becomes "\\" so that an escape in the log
// always means one. The C1 controls (U+0080..U+009F, as UTF-8) and the line
// and paragraph separators U+2028 and U+2029 become "\uNNNN". Every other
// byte, including other UTF-8 text and bytes that are not UTF-8, stays.

#include <string>
#include <string_view>

namespace nrob {

std::string EscapeForLog(std::string_view text);

}  // namespace nrob

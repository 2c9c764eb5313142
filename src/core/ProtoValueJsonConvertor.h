#pragma once

// ProtoValue <-> JSON through jsoncpp. JSON booleans become Integer 1/0, an
// unsigned JSON integer keeps its 64 bits as a (possibly negative) Integer,
// and an empty array or object becomes Null. Binary has no JSON form: at the
// top it makes ToJson fail, nested it becomes null. An empty List or Map
// becomes JSON null. Member names, like map keys in the binary form, end at
// their first zero character. Nothing here throws.

#include <json/json.h>

#include <string>
#include <string_view>

#include "core/ProtoValue.h"

namespace nrob {

// Replaces `value` with the conversion of `json`; false only for a JSON kind
// this program does not know (nested failures leave Null there).
bool FromJson(const Json::Value& json, ProtoValue& value);

// Replaces `json` with the conversion of `value`; false when `value` itself is Binary.
bool ToJson(const ProtoValue& value, Json::Value& json);

// Parses UTF-8 JSON text (comments allowed) into `value`. Malformed or too
// deeply nested text is logged at error level with the text and the parser's
// message and gives false.
bool ParseJson(std::string_view text, ProtoValue& value);

// Writes `value` as the multi-line, indented styled JSON text (UTF-8, ending
// with a line break) into `text`; false, `text` unchanged, when ToJson fails.
bool ToJsonText(const ProtoValue& value, std::string& text);

}  // namespace nrob

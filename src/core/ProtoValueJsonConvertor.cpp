/*
 * Converts between jsoncpp values and ProtoValues recursively. Convert walks JSON into a
 * ProtoValue, growing it with append and operator[], and ConvertNested walks the other way.
 * FromJson and ToJson build into a local and assign it to the caller's object only on success.
 * ParseJson parses text with the classic reader and hands the tree to FromJson; ToJsonText goes
 * through ToJson and then the styled writer.
 */
#include "core/ProtoValueJsonConvertor.h"

#include <exception>
#include <string>
#include <utility>

#include "log/Log.h"
#include "util/Encoding.h"

namespace nrob {

namespace {

// Member names end at their first zero byte, as map keys do in the binary
// form; the styled writer would cut them there anyway.
std::string_view KeyOf(const std::string& name) {
  std::string_view key(name);
  // find gives npos when there is no zero byte, and substr(0, npos) keeps the whole name.
  return key.substr(0, key.find('\0'));
}

bool Convert(const Json::Value& json, ProtoValue& value) {
  switch (json.type()) {
    case Json::nullValue:
      value = ProtoValue();
      return true;
    case Json::intValue:
      value = ProtoValue(static_cast<int64_t>(json.asInt64()));
      return true;
    case Json::uintValue:
      // Values above the int64_t maximum wrap to a negative Integer; for example,
      // 18446744073709551615 becomes -1.
      value = ProtoValue(static_cast<int64_t>(json.asUInt64()));
      return true;
    case Json::realValue:
      value = ProtoValue(json.asDouble());
      return true;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // When getString reports no string, the result is an empty String rather than Null.
      if (!json.getString(&begin, &end)) {
        value = ProtoValue(ProtoValue::String);
        return true;
      }
      // Uses the begin and end pointers, so zero bytes inside the text are kept.
      value = ProtoValue(std::string_view(begin, static_cast<size_t>(end - begin)));
      return true;
    }
    case Json::booleanValue:
      // Booleans are stored as Integer 1 or 0.
      value = ProtoValue(json.asBool() ? 1 : 0);
      return true;
    case Json::arrayValue:
      // `value` becomes a List only on its first append, so an empty array leaves it Null. Each
      // element's result is ignored, so an element that fails to convert stays Null.
      for (const Json::Value& element : json) {
        ProtoValue converted;
        Convert(element, converted);
        value.append(std::move(converted));
      }
      return true;
    case Json::objectValue:
      for (auto it = json.begin(); it != json.end(); ++it) {
        ProtoValue converted;
        Convert(*it, converted);
        // Names cut at a zero byte can collide; a later member then overwrites the earlier one.
        value[KeyOf(it.name())] = std::move(converted);
      }
      return true;
  }
  return false;
}

void ConvertNested(const ProtoValue& value, Json::Value& json) {
  switch (value.type()) {
    case ProtoValue::Integer:
      json = Json::Value(static_cast<Json::Int64>(value.integer()));
      break;
    case ProtoValue::Real:
      json = Json::Value(value.real());
      break;
    case ProtoValue::String:
      json = Json::Value(WideToUtf8(value.wstring()));
      break;
    case ProtoValue::List:
      // An empty List appends nothing, so `json` stays null.
      for (const ProtoValue& element : value.list()) {
        Json::Value converted;
        ConvertNested(element, converted);
        json.append(std::move(converted));
      }
      break;
    case ProtoValue::Map:
      for (const auto& [key, element] : value.map()) {
        Json::Value converted;
        ConvertNested(element, converted);
        // Keys that match up to their first zero collapse into one member, and the one latest in
        // key order wins.
        json[std::string(KeyOf(WideToUtf8(key)))] = std::move(converted);
      }
      break;
    default:  // Null, and Binary, which has no JSON form
      json = Json::Value();
      break;
  }
}

}  // namespace

bool FromJson(const Json::Value& json, ProtoValue& value) {
  // Built apart and assigned whole, so `value` may hold anything beforehand.
  ProtoValue converted;
  if (!Convert(json, converted)) return false;
  value = std::move(converted);
  return true;
}

bool ToJson(const ProtoValue& value, Json::Value& json) {
  // Only a Binary at the top fails; a nested Binary becomes null in ConvertNested.
  if (value.type() == ProtoValue::Binary) return false;
  Json::Value converted;
  ConvertNested(value, converted);
  json = std::move(converted);
  return true;
}

bool ParseJson(std::string_view text, ProtoValue& value) {
  Json::Value root;
  std::string errors;
  bool parsed = false;
  // The classic reader and styled writer give the text forms the log server
  // and the engine expect; the library marks them deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  try {
    Json::Reader reader;
    // The final true asks the reader to collect comments.
    parsed = reader.parse(text.data(), text.data() + text.size(), root, true);
    if (!parsed) errors = reader.getFormattedErrorMessages();
  } catch (const std::exception& e) {
    // The reader throws when nesting exceeds its stack limit.
    errors = e.what();
  }
#pragma GCC diagnostic pop
  if (!parsed) {
    std::string data(text);
    // Logs the whole input text together with the reader's message or the exception text.
    NLOG_ERROR("解析 AddGameInvite json失败，data:%s error:%s", data.c_str(), errors.c_str());
    return false;
  }
  return FromJson(root, value);
}

bool ToJsonText(const ProtoValue& value, std::string& text) {
  Json::Value json;
  if (!ToJson(value, json)) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  text = writer.write(json);
#pragma GCC diagnostic pop
  return true;
}

}  // namespace nrob

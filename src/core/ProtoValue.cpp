/*
 * Implements the tagged variant. Constructors fill the slot, allocating the heap payload for
 * Binary, String, List and Map, and set type_ after that. Copies duplicate the payload; moves take
 * the pointer and leave the source Null. Both assignments build a temporary and swap with it, and
 * Destroy frees whatever the current tag owns. Typed reads return function-local shared defaults
 * for Null and throw ProtoValueException for other wrong kinds. The mutating operator[] turns Null
 * into an empty List or Map before indexing.
 */
#include "core/ProtoValue.h"

#include <bit>
#include <utility>

#include "core/ProtoValueException.h"
#include "log/Log.h"
#include "util/Encoding.h"

namespace nrob {

namespace {

// Attaches this file's name and the caller's line to the exception. Being noreturn lets the
// accessors end with this call and no return statement.
[[noreturn]] void Throw(int32_t code, const char* message, int line) {
  ProtoValueException error(code, message);
  error.SetLocation(SourceName(__FILE__), line);
  throw error;
}

// A function-local static, so that binary() on Null can return a reference that outlives the call.
const std::string& EmptyBytes() {
  static const std::string empty;
  return empty;
}

}  // namespace

ProtoValue::ProtoValue(Type type) {
  // Zeroes the slot first, so that Null and Integer read as 0.
  slot_.integer = 0;
  switch (type) {
    case Null:
    case Integer:
      break;
    case Real:
      slot_.real = 0.0;
      break;
    case Binary:
      slot_.binary = new std::string();
      break;
    case String:
      slot_.text = new std::u16string();
      break;
    case List:
      slot_.list = new ListType();
      break;
    case Map:
      slot_.map = new MapType();
      break;
    default:
      // type_ keeps its default, Null.
      return;  // unknown tag: stays Null
  }
  type_ = type;
}

ProtoValue::ProtoValue(double value) noexcept : type_(Real) { slot_.real = value; }

// A null pointer is read as empty text.
ProtoValue::ProtoValue(const char* utf8) : ProtoValue(std::string_view(utf8 == nullptr ? "" : utf8)) {}

ProtoValue::ProtoValue(const std::string& utf8) : ProtoValue(std::string_view(utf8)) {}

ProtoValue::ProtoValue(std::string_view utf8) {
  slot_.text = new std::u16string(Utf8ToWide(utf8));
  type_ = String;
}

ProtoValue::ProtoValue(const char16_t* text)
    : ProtoValue(text == nullptr ? std::u16string_view() : std::u16string_view(text)) {}

ProtoValue::ProtoValue(const std::u16string& text) : ProtoValue(std::u16string_view(text)) {}

ProtoValue::ProtoValue(std::u16string_view text) {
  slot_.text = new std::u16string(text);
  type_ = String;
}

// Takes exactly `count` units starting at `text`; zero units do not end it.
ProtoValue::ProtoValue(const char16_t* text, size_t count) : ProtoValue(std::u16string_view(text, count)) {}

ProtoValue::ProtoValue(const uint8_t* bytes, size_t length) {
  slot_.binary = new std::string(reinterpret_cast<const char*>(bytes), length);
  type_ = Binary;
}

ProtoValue ProtoValue::MakeBinary(std::string_view bytes) {
  return ProtoValue(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

ProtoValue::ProtoValue(const ProtoValue& other) {
  slot_.integer = 0;
  switch (other.type_) {
    case Binary:
      slot_.binary = new std::string(*other.slot_.binary);
      break;
    case String:
      slot_.text = new std::u16string(*other.slot_.text);
      break;
    case List:
      slot_.list = new ListType(*other.slot_.list);
      break;
    case Map:
      slot_.map = new MapType(*other.slot_.map);
      break;
    default:
      // Kinds without a heap payload copy the slot bits directly.
      slot_ = other.slot_;
      break;
  }
  type_ = other.type_;
}

// The source is left Null so that its destructor frees nothing.
ProtoValue::ProtoValue(ProtoValue&& other) noexcept : type_(other.type_), slot_(other.slot_) {
  other.type_ = Null;
  other.slot_.integer = 0;
}

ProtoValue& ProtoValue::operator=(const ProtoValue& other) {
  // The copy is made before the swap, so a throwing copy leaves this value unchanged. The old
  // payload is freed when `copy` is destroyed.
  ProtoValue copy(other);
  swap(copy);
  return *this;
}

ProtoValue& ProtoValue::operator=(ProtoValue&& other) noexcept {
  // Move out first: `other` may live inside this value's payload.
  ProtoValue taken(std::move(other));
  swap(taken);
  return *this;
}

ProtoValue::~ProtoValue() { Destroy(); }

// Frees by the current tag, then resets to Null, so a later clear or the destructor frees nothing
// twice.
void ProtoValue::Destroy() noexcept {
  switch (type_) {
    case Binary:
      delete slot_.binary;
      break;
    case String:
      delete slot_.text;
      break;
    case List:
      delete slot_.list;
      break;
    case Map:
      delete slot_.map;
      break;
    default:
      break;
  }
  type_ = Null;
  slot_.integer = 0;
}

void ProtoValue::clear() noexcept { Destroy(); }

// Exchanges only the tag and the slot; no payload is copied.
void ProtoValue::swap(ProtoValue& other) noexcept {
  std::swap(type_, other.type_);
  std::swap(slot_, other.slot_);
}

size_t ProtoValue::size() const noexcept {
  if (type_ == List) return slot_.list->size();
  if (type_ == Map) return slot_.map->size();
  return 0;
}

int64_t ProtoValue::integer() const {
  if (type_ == Integer) return slot_.integer;
  // Null reads the integer slot of the shared zero.
  if (type_ == Null) return SharedZero().slot_.integer;
  Throw(3, "ProtoValue::integer wrong type", __LINE__);
}

double ProtoValue::real() const {
  if (type_ == Real) return slot_.real;
  if (type_ == Null) return SharedRealZero().slot_.real;
  Throw(3, "ProtoValue::real wrong type", __LINE__);
}

// Goes through wstring, so wrong kinds throw from there and Null gives empty UTF-8.
std::string ProtoValue::string() const { return WideToUtf8(wstring()); }

const std::u16string& ProtoValue::wstring() const {
  if (type_ == String) return *slot_.text;
  if (type_ == Null) return *SharedEmptyString().slot_.text;
  Throw(3, "ProtoValue::string wrong type", __LINE__);
}

const std::string& ProtoValue::binary() const {
  if (type_ == Binary) return *slot_.binary;
  if (type_ == Null) return EmptyBytes();
  Throw(3, "ProtoValue::binary wrong type", __LINE__);
}

const ProtoValue::ListType& ProtoValue::list() const {
  static const ListType empty;
  if (type_ == List) return *slot_.list;
  if (type_ == Null) return empty;
  Throw(3, "ProtoValue::list wrong type", __LINE__);
}

const ProtoValue::MapType& ProtoValue::map() const {
  static const MapType empty;
  if (type_ == Map) return *slot_.map;
  if (type_ == Null) return empty;
  Throw(3, "ProtoValue::map wrong type", __LINE__);
}

// A non-List and an index past the end both throw code 1.
const ProtoValue& ProtoValue::at(size_t index) const {
  if (type_ != List || index >= slot_.list->size())
    Throw(1, "ProtoValue operator[int] out of range", __LINE__);
  return (*slot_.list)[index];
}

const ProtoValue& ProtoValue::get(std::string_view key) const {
  if (type_ != Map) return SharedNull();
  // Converts the key to UTF-16, then reuses the noexcept lookup. The conversion can allocate,
  // which is why this overload is not noexcept.
  return get(std::u16string_view(Utf8ToWide(key)));
}

const ProtoValue& ProtoValue::get(std::u16string_view key) const noexcept {
  if (type_ != Map) return SharedNull();
  // The std::less<> comparator lets find take a u16string_view without building a string.
  auto it = slot_.map->find(key);
  return it == slot_.map->end() ? SharedNull() : it->second;
}

bool ProtoValue::has(std::string_view key) const {
  return type_ == Map && has(std::u16string_view(Utf8ToWide(key)));
}

bool ProtoValue::has(std::u16string_view key) const noexcept {
  return type_ == Map && slot_.map->find(key) != slot_.map->end();
}

ProtoValue& ProtoValue::operator[](size_t index) {
  // Null first becomes an empty List. So [0] on Null gives a one-element list, while [2] on a list
  // of size 1 throws code 1.
  if (type_ == Null) *this = ProtoValue(List);
  if (type_ == List) {
    ListType& list = *slot_.list;
    if (index < list.size()) return list[index];
    // emplace_back may reallocate, which invalidates references taken earlier to this list's
    // elements.
    if (index == list.size()) return list.emplace_back();
  }
  Throw(1, "ProtoValue operator[int] out of range", __LINE__);
}

ProtoValue& ProtoValue::operator[](std::string_view key) {
  return (*this)[std::u16string_view(Utf8ToWide(key))];
}

ProtoValue& ProtoValue::operator[](std::u16string_view key) {
  if (type_ == Null) *this = ProtoValue(Map);
  if (type_ != Map) Throw(2, "ProtoValue operator[string] wrong type", __LINE__);
  MapType& map = *slot_.map;
  // One search serves both purposes: lower_bound finds a match or the insertion hint. For example,
  // with keys "a" and "c", looking up "b" points at "c"; that is not a match, so "b" is placed
  // just before it.
  auto it = map.lower_bound(key);
  if (it != map.end() && it->first == key) return it->second;
  return map.emplace_hint(it, std::u16string(key), ProtoValue())->second;
}

ProtoValue& ProtoValue::append(const ProtoValue& value) {
  // Copy before growing: `value` may be an element of this list.
  return append(ProtoValue(value));
}

ProtoValue& ProtoValue::append(ProtoValue&& value) {
  // `value` is moved into a local before the list grows, because it may be an element of this list
  // and growing could relocate it.
  ProtoValue taken(std::move(value));
  // Indexing at size() appends a Null element, and first turns a Null value into a List.
  ProtoValue& slot = (*this)[size()];
  slot = std::move(taken);
  return slot;
}

bool ProtoValue::operator==(const ProtoValue& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case Null:
      return true;
    case Integer:
      return slot_.integer == other.slot_.integer;
    case Real:
      // Compares the bit patterns rather than the double values, so NaN equals itself and 0.0
      // differs from -0.0.
      return std::bit_cast<uint64_t>(slot_.real) == std::bit_cast<uint64_t>(other.slot_.real);
    case Binary:
      return *slot_.binary == *other.slot_.binary;
    case String:
      return *slot_.text == *other.slot_.text;
    case List:
      return *slot_.list == *other.slot_.list;
    case Map:
      return *slot_.map == *other.slot_.map;
  }
  // Reached only for a tag outside the enum.
  return false;
}

// Builds the shared values during static initialisation, before main, so that
// no thread ever races to create them.
[[maybe_unused]] const bool kSharedValuesBuilt =
    (ProtoValue::SharedNull(), ProtoValue::SharedZero(), ProtoValue::SharedRealZero(),
     ProtoValue::SharedEmptyString(), true);

// Each shared value is a function-local static built once; kSharedValuesBuilt forces that during
// static initialisation.
const ProtoValue& ProtoValue::SharedNull() {
  static const ProtoValue value;
  return value;
}

const ProtoValue& ProtoValue::SharedZero() {
  static const ProtoValue value(Integer);
  return value;
}

const ProtoValue& ProtoValue::SharedRealZero() {
  static const ProtoValue value(Real);
  return value;
}

const ProtoValue& ProtoValue::SharedEmptyString() {
  static const ProtoValue value(String);
  return value;
}

}  // namespace nrob

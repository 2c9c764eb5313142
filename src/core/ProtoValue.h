#pragma once

// ProtoValue: the one variant value of the program. A tag and one 64-bit slot;
// strings, lists and maps own their payload on the heap. Copies are deep.
//
// Strings hold UTF-16 code units exactly as the binary form carries them
// (unpaired surrogates and zero units included); the UTF-8 accessors convert.
// Map keys are UTF-16 too and sort by code unit as unsigned numbers, a key
// that is a prefix of another first. Iteration, the binary form and the JSON
// form all follow that order.
//
// Reads never throw for a missing field: get/has never throw at all, and the
// typed accessors read Null as 0, 0.0 or an empty string. Writes on the wrong
// kind throw ProtoValueException (codes in ProtoValueException.h).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nrob {

class ProtoValue {
 public:
  // The tags are written as they are by the binary form: never renumber.
  enum Type : int32_t { Null = 0, Integer = 1, Real = 2, Binary = 3, String = 4, List = 5, Map = 6 };

  using ListType = std::vector<ProtoValue>;
  // std::u16string orders char16_t units as unsigned numbers, prefixes first.
  using MapType = std::map<std::u16string, ProtoValue, std::less<>>;

  ProtoValue() noexcept { slot_.integer = 0; }
  // The empty payload of `type`: 0, 0.0, no bytes, no text, no elements. A tag
  // outside 0..6 gives Null.
  explicit ProtoValue(Type type);
  template <std::integral T>
  ProtoValue(T value) noexcept : type_(Integer) {  // NOLINT(google-explicit-constructor)
    slot_.integer = static_cast<int64_t>(value);
  }
  ProtoValue(double value) noexcept;  // NOLINT(google-explicit-constructor)
  // String from UTF-8 text (invalid sequences become U+FFFD).
  ProtoValue(const char* utf8);         // NOLINT(google-explicit-constructor)
  ProtoValue(const std::string& utf8);  // NOLINT(google-explicit-constructor)
  ProtoValue(std::string_view utf8);    // NOLINT(google-explicit-constructor)
  // String of exactly these UTF-16 code units.
  ProtoValue(const char16_t* text);        // NOLINT(google-explicit-constructor)
  ProtoValue(const std::u16string& text);  // NOLINT(google-explicit-constructor)
  ProtoValue(std::u16string_view text);    // NOLINT(google-explicit-constructor)
  ProtoValue(const char16_t* text, size_t count);
  // Binary of exactly `length` bytes.
  ProtoValue(const uint8_t* bytes, size_t length);
  static ProtoValue MakeBinary(std::string_view bytes);

  ProtoValue(const ProtoValue& other);
  ProtoValue(ProtoValue&& other) noexcept;
  // Copies first, then exchanges: a failed copy leaves this value as it was,
  // and assigning a value to itself (or to one of its elements) is safe.
  ProtoValue& operator=(const ProtoValue& other);
  ProtoValue& operator=(ProtoValue&& other) noexcept;
  ~ProtoValue();

  Type type() const noexcept { return type_; }
  bool isNull() const noexcept { return type_ == Null; }
  // Elements of a List, entries of a Map; 0 for every other kind.
  size_t size() const noexcept;

  // Integer only (Null reads 0); no conversion from Real. Throws code 3.
  int64_t integer() const;
  // Real only (Null reads 0.0); no conversion from Integer. Throws code 3.
  double real() const;
  // String as UTF-8 (Null reads ""); unpaired surrogates become U+FFFD. Throws code 3.
  std::string string() const;
  // String as its UTF-16 code units (Null reads the shared empty string). Throws code 3.
  const std::u16string& wstring() const;
  // Binary bytes (Null reads none). Throws code 3 "ProtoValue::binary wrong type".
  const std::string& binary() const;
  // Read-only walks: a List's elements in index order, a Map's entries in key
  // order. Null reads as empty; other kinds throw code 3.
  const ListType& list() const;
  const MapType& map() const;
  // Element `index` of a List; throws code 1 when out of range or not a List.
  const ProtoValue& at(size_t index) const;

  // The entry under `key` of a Map; the shared Null in every other case. Never
  // throws a ProtoValueException and never inserts.
  const ProtoValue& get(std::string_view key) const;
  const ProtoValue& get(std::u16string_view key) const noexcept;
  bool has(std::string_view key) const;
  bool has(std::u16string_view key) const noexcept;

  // Null becomes an empty List first. Index < size: that element; index ==
  // size: a new Null element appended. Otherwise throws code 1.
  ProtoValue& operator[](size_t index);
  // Null becomes an empty Map first; a missing key gets a Null entry. On any
  // other kind throws code 2.
  ProtoValue& operator[](std::string_view key);
  ProtoValue& operator[](std::u16string_view key);
  // Same as (*this)[size()] = value; returns the new last element.
  ProtoValue& append(const ProtoValue& value);
  ProtoValue& append(ProtoValue&& value);

  // Frees the payload; the value becomes Null.
  void clear() noexcept;
  void swap(ProtoValue& other) noexcept;

  // Same kind and same content; reals compare by their bits, so NaN equals
  // itself and 0.0 differs from -0.0 (a value equals its own decoded copy).
  bool operator==(const ProtoValue& other) const;

  // The process-wide read-only values that reads return when they find
  // nothing. Safe to read from any thread; never modify them.
  static const ProtoValue& SharedNull();
  static const ProtoValue& SharedZero();
  static const ProtoValue& SharedRealZero();
  static const ProtoValue& SharedEmptyString();

 private:
  union Slot {
    int64_t integer;
    double real;
    std::string* binary;
    std::u16string* text;
    ListType* list;
    MapType* map;
  };

  void Destroy() noexcept;

  Type type_ = Null;
  Slot slot_;
};

inline void swap(ProtoValue& a, ProtoValue& b) noexcept { a.swap(b); }

}  // namespace nrob

#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The strict JSON layer every record of the system is read and written through. Readers
// behave like a strict typed deserialiser and fail with its texts ("missing field `x`",
// "invalid type: null, expected a string", ...); writers keep the order a record declares and
// never write NaN or infinity. Nothing here throws.
//
// A record reader is a field table written once; it reads both the object and the array form:
//
//   Result<Begin> read_begin(const Value& v) {
//     static const Fields<Begin> fields{"struct variant Request::Begin", {
//         {required("session_id"), &Begin::session_id},
//         {"operation", &Begin::operation, read_operation, {"op"}},
//     }};
//     return fields.read(v);
//   }
//
// This header needs only the forward declarations of nlohmann-json; files that build or
// inspect values include <nlohmann/json.hpp> themselves.
namespace parlix::json {

// Object keys in ascending byte order: what a record's value writer yields.
using Value = nlohmann::json;
// Object keys in insertion order: for writers that keep a record's declared key order.
using OrderedValue = nlohmann::ordered_json;

struct Error {
  // The display text.
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// ---- Text to value ----------------------------------------------------------------------

// One JSON value; only spaces, tabs, line feeds and carriage returns may follow it. A key
// repeated inside one object keeps its last value. Syntax errors end in " at line L column C".
// Containers nest at most 127 deep.
Result<Value> parse(std::string_view text);
// As parse, but a key given twice in one object fails with "duplicate field `k` at ...".
Result<Value> parse_strict(std::string_view text);

// ---- Value to text ----------------------------------------------------------------------

// Writers fail only on a string or key that is not valid UTF-8, or on binary data. Floats are
// written in their shortest round-trip form (1.0, 0.35, 1e-7, 1e16); non-finite ones as null.

// No blanks or line breaks.
Result<std::string> dump_compact(const Value& value);
Result<std::string> dump_compact(const OrderedValue& value);
// Two-space indent, one member or element per line, no trailing newline.
Result<std::string> dump_pretty(const Value& value);
Result<std::string> dump_pretty(const OrderedValue& value);

// A 32-bit float as a number that is written with the float's own shortest digits (0.7, not
// the 0.699999988079071 of its widening); null when it is not finite. The value is a double,
// so the choice between plain and exponent form is the double's: 1e-6 and 1e13 come out as
// "1e-6" and "10000000000000.0".
Value f32_value(float v);
// A 64-bit float, or null when it is not finite.
Value f64_value(double v);

bool is_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
// The code point whose well-formed UTF-8 sequence starts at `pos`, moving `pos` past it; a
// malformed byte gives nothing and `pos` moves past that byte alone.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);
// How many characters a text has, as log lines count them; a malformed byte counts as one.
std::size_t code_point_count(std::string_view text);
// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Without the White_Space characters at both ends; a malformed or cut sequence is not space.
std::string_view trim_white_space(std::string_view text);
// The pieces between runs of White_Space characters; none when the text is all space.
std::vector<std::string_view> split_white_space(std::string_view text);
// A text as debug renderings and the reader's error texts quote it: "a\"b\n", "\u{1f}";
// invalid UTF-8 shows as U+FFFD.
std::string debug_quoted(std::string_view text);

// ---- Error texts ------------------------------------------------------------------------

// A value as the deserialiser names what it got: "null", "boolean `true`", "integer `-5`",
// "floating point `2.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& v);

Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
// "unknown field `x`, expected `a`" / "... expected `a` or `b`" / "... expected one of `a`,
// `b`, `c`" / "unknown field `x`, there are no fields".
Error unknown_field(std::string_view field, std::span<const std::string_view> expected);
// The same forms, with "variant" and "there are no variants".
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
// "invalid type: <unexpected>, expected <expected>"; `unexpected` is usually describe(v).
Error invalid_type(std::string_view unexpected, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>".
Error invalid_value(std::string_view unexpected, std::string_view expected);
// "invalid length N, expected <expected>".
Error invalid_length(std::size_t length, std::string_view expected);

// ---- Readers ----------------------------------------------------------------------------

namespace detail {

Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                 std::string_view expected);
Result<float> read_f32(const Value& v);
Result<double> read_f64(const Value& v);
bool is_null(const Value& v);
// Fail with the invalid-type error when `v` is not an array / object; stop at the first error
// of `each`.
Result<void> for_each_element(const Value& v,
                              const std::function<Result<void>(const Value&)>& each);
Result<void> for_each_member(
    const Value& v, const std::function<Result<void>(const std::string&, const Value&)>& each);

template <class T>
inline constexpr bool is_integer_v =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t> && sizeof(T) <= 8;

// "u8" ... "u64", "i8" ... "i64": the names the invalid-type and invalid-value errors use.
template <class T>
constexpr std::string_view integer_name() {
  constexpr std::string_view unsigned_names[] = {"u8", "u16", "", "u32", "", "", "", "u64"};
  constexpr std::string_view signed_names[] = {"i8", "i16", "", "i32", "", "", "", "i64"};
  return std::is_unsigned_v<T> ? unsigned_names[sizeof(T) - 1] : signed_names[sizeof(T) - 1];
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

template <class>
inline constexpr bool always_false = false;

// T of a reader returning Result<T>.
template <class F>
using read_type = typename std::invoke_result_t<const F&, const Value&>::value_type;

template <class T, class U>
Result<T> convert(Result<U>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return T(std::move(*r));
}

}  // namespace detail

// Readers of optional values and containers whose items `item` reads. null gives an absent
// optional; lists are arrays ("expected a sequence"); maps are objects ("expected a map").
template <class F>
auto optional_of(F item) {
  using T = detail::read_type<F>;
  return [item = std::move(item)](const Value& v) -> Result<std::optional<T>> {
    if (detail::is_null(v)) return std::optional<T>();
    return detail::convert<std::optional<T>>(item(v));
  };
}

template <class F>
auto vector_of(F item) {
  using T = detail::read_type<F>;
  return [item = std::move(item)](const Value& v) -> Result<std::vector<T>> {
    std::vector<T> out;
    auto done = detail::for_each_element(v, [&](const Value& element) -> Result<void> {
      auto x = item(element);
      if (!x) return std::unexpected(std::move(x.error()));
      out.push_back(std::move(*x));
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
  };
}

template <class F>
auto map_of(F item) {
  using T = detail::read_type<F>;
  return [item = std::move(item)](const Value& v) -> Result<std::map<std::string, T>> {
    std::map<std::string, T> out;
    auto done = detail::for_each_member(
        v, [&](const std::string& key, const Value& member) -> Result<void> {
          auto x = item(member);
          if (!x) return std::unexpected(std::move(x.error()));
          out.emplace(key, std::move(*x));
          return {};
        });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
  };
}

// The default reader of T: std::string ("a string"), bool ("a boolean"), the fixed-width
// integers (sign and range checked, a fraction is a type error), float (any number, narrowed),
// double, and std::optional, std::vector and std::map<std::string, ...> of those.
template <class T>
Result<T> read(const Value& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(v);
  } else if constexpr (detail::is_integer_v<T> && std::is_unsigned_v<T>) {
    return detail::convert<T>(
        detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_name<T>()));
  } else if constexpr (detail::is_integer_v<T>) {
    return detail::convert<T>(detail::read_signed(v, std::numeric_limits<T>::min(),
                                                  std::numeric_limits<T>::max(),
                                                  detail::integer_name<T>()));
  } else if constexpr (std::is_same_v<T, float>) {
    return detail::read_f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::read_f64(v);
  } else if constexpr (detail::is_optional<T>::value) {
    return optional_of(read<typename T::value_type>)(v);
  } else if constexpr (detail::is_vector<T>::value) {
    return vector_of(read<typename T::value_type>)(v);
  } else if constexpr (detail::is_string_map<T>::value) {
    return map_of(read<typename T::mapped_type>)(v);
  } else {
    static_assert(detail::always_false<T>, "no default JSON reader for this type: pass one");
  }
}

// ---- Records ----------------------------------------------------------------------------

// The JSON key of a field. A plain key is optional: when it is missing the field keeps the
// value it starts with. A required key is wrapped in required().
struct Key {
  Key(const char* key) : name(key) {}
  Key(std::string_view key) : name(key) {}

  std::string_view name;
  bool required = false;
};

inline Key required(std::string_view key) {
  Key k(key);
  k.required = true;
  return k;
}

enum class UnknownFields { skip, deny };

namespace detail {

struct FieldName {
  std::string_view key;
  std::vector<std::string_view> aliases;
  bool required = false;
};

// The part of a field table that does not depend on the record type.
class FieldIndex {
 public:
  FieldIndex(std::string_view expected, std::vector<FieldName> fields, UnknownFields unknown);

  // Calls `assign` with the field number and value of every field the object names, or of
  // every element of the array form; checks duplicates, required fields and lengths.
  Result<void> read(const Value& v,
                    const std::function<Result<void>(std::size_t, const Value&)>& assign) const;

 private:
  std::optional<std::size_t> find(std::string_view key) const;

  std::string expected_;
  std::string with_elements_;
  std::vector<FieldName> fields_;
  std::vector<std::pair<std::string_view, std::size_t>> by_name_;
  std::vector<std::string_view> all_names_;
  UnknownFields unknown_;
};

}  // namespace detail

// One entry of a field table: a key with its older names and how the value gets into the
// record. Names must outlive the table (string literals).
template <class Record>
class Field {
 public:
  using Aliases = std::initializer_list<std::string_view>;
  using Assign = std::function<Result<void>(Record&, const Value&)>;

  // The member, read by the default reader of its type.
  template <class T>
  Field(Key key, T Record::*member, Aliases aliases = {}) : Field(key, member, &read<T>, aliases) {}

  // The member, read by `reader` (const Value& -> Result<U>, U assignable to the member).
  template <class T, class F>
  requires std::is_invocable_v<const F&, const Value&> Field(Key key, T Record::*member, F reader,
                                                             Aliases aliases = {})
      : name_{key.name, aliases, key.required},
        assign_([member, reader = std::move(reader)](Record& r, const Value& v) -> Result<void> {
          auto x = reader(v);
          if (!x) return std::unexpected(std::move(x.error()));
          r.*member = std::move(*x);
          return {};
        }) {}

  // Any other way in: `assign` (Record&, const Value&) -> Result<void>.
  template <class F>
  requires std::is_invocable_r_v < Result<void>,
  const F&, Record&,
      const Value& > Field(Key key, F assign, Aliases aliases = {})
      : name_{key.name, aliases, key.required},
  assign_(std::move(assign)) {}

 private:
  template <class>
  friend class Fields;

  detail::FieldName name_;
  Assign assign_;
};

// The field table of a record, in declaration order. An object is read by keys: unknown keys
// are skipped whatever their value (or refused with UnknownFields::deny), two names of one
// field fail "duplicate field `<key>`", a missing required key fails "missing field `<key>`".
// An array fills the fields in order; fields past its end keep their value (a required one
// fails "invalid length N, expected <expected> with M elements", as does a longer array).
// Anything else fails "invalid type: ..., expected <expected>". `expected` names the record
// as the deserialiser does: "struct Settings", "struct variant Request::Begin".
template <class Record>
class Fields {
 public:
  Fields(std::string_view expected, std::initializer_list<Field<Record>> fields,
         UnknownFields unknown = UnknownFields::skip)
      : index_(expected, names_of(fields), unknown) {
    assign_.reserve(fields.size());
    for (const auto& f : fields) assign_.push_back(f.assign_);
  }

  // The record that `initial` becomes; fields the JSON leaves out keep their initial value.
  // Either the whole record or the first error, never a part.
  Result<Record> read(const Value& v, Record initial = Record{}) const {
    auto done = index_.read(
        v, [&](std::size_t i, const Value& value) { return assign_[i](initial, value); });
    if (!done) return std::unexpected(std::move(done.error()));
    return initial;
  }

  Result<Record> operator()(const Value& v) const { return read(v); }

 private:
  static std::vector<detail::FieldName> names_of(std::initializer_list<Field<Record>> fields) {
    std::vector<detail::FieldName> names;
    names.reserve(fields.size());
    for (const auto& f : fields) names.push_back(f.name_);
    return names;
  }

  detail::FieldIndex index_;
  std::vector<typename Field<Record>::Assign> assign_;
};

// ---- Externally tagged variants -------------------------------------------------------

// How a variant carries its data; a bare string naming a variant with data fails "invalid
// type: unit variant, expected struct variant" (or newtype, tuple).
enum class VariantKind { unit, newtype, tuple, structure };

namespace detail {

struct VariantName {
  std::string_view name;
  VariantKind kind;
};

struct Tag {
  std::size_t index;
  // The tag's value for a variant with data; null for a unit variant.
  const Value* payload;
};

class VariantIndex {
 public:
  explicit VariantIndex(std::vector<VariantName> variants);
  Result<Tag> read(const Value& v) const;

 private:
  std::vector<VariantName> variants_;
  std::vector<std::string_view> names_;
};

}  // namespace detail

template <class T>
class Variant {
 public:
  // A variant without data: "End" or {"End": null}.
  Variant(std::string_view name, T value)
      : name_{name, VariantKind::unit},
        read_([value = std::move(value)](const Value&) -> Result<T> { return value; }) {}

  // A variant with data, {"Begin": ...}; `reader` reads the "..." (const Value& -> Result<U>,
  // U convertible to T).
  template <class F>
  requires std::is_invocable_v<const F&, const Value&> Variant(std::string_view name,
                                                               VariantKind kind, F reader)
      : name_{name, kind}, read_([reader = std::move(reader)](const Value& v) -> Result<T> {
          return detail::convert<T>(reader(v));
        }) {}

 private:
  template <class>
  friend class Variants;

  detail::VariantName name_;
  std::function<Result<T>(const Value&)> read_;
};

// The variants of an externally tagged enumeration, in declaration order. A value is the bare
// string of a variant's name, or an object with exactly one member whose key is the name
// ("invalid value: map, expected map with a single key" otherwise); anything else fails
// "invalid type: ..., expected string or map". An unknown name fails "unknown variant `x`,
// expected ..."; a unit variant given with a value other than null fails "invalid type: ...,
// expected unit". Plain string enumerations ("off", "warn") are tables of unit variants.
template <class T>
class Variants {
 public:
  Variants(std::initializer_list<Variant<T>> variants) : index_(names_of(variants)) {
    read_.reserve(variants.size());
    for (const auto& v : variants) read_.push_back(v.read_);
  }

  Result<T> read(const Value& v) const {
    auto tag = index_.read(v);
    if (!tag) return std::unexpected(std::move(tag.error()));
    return read_[tag->index](tag->payload ? *tag->payload : v);
  }

  Result<T> operator()(const Value& v) const { return read(v); }

 private:
  static std::vector<detail::VariantName> names_of(std::initializer_list<Variant<T>> variants) {
    std::vector<detail::VariantName> names;
    names.reserve(variants.size());
    for (const auto& v : variants) names.push_back(v.name_);
    return names;
  }

  detail::VariantIndex index_;
  std::vector<std::function<Result<T>(const Value&)>> read_;
};

}  // namespace parlix::json

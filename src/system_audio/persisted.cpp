/*
 * Converts the saved volumes of lowered outputs and of a raised microphone to JSON text and back.
 * Writing builds ordered objects by hand; reading parses strictly and then applies field tables
 * that name the keys, the members they fill and the readers for nested records. Both directions
 * must use the same key names, or a file written here could not be read at the next start.
 */
#include "system_audio/persisted.hpp"

#include <nlohmann/json.hpp>

namespace parlix::system_audio::persisted {
namespace {

json::OrderedValue uid_value(const std::optional<std::string>& uid) {
  return uid ? json::OrderedValue(*uid) : json::OrderedValue(nullptr);
}

// Reads a member of a nested record through `set`.
template <class T, class Record, class Set>
json::Field<Record> nested(json::Key key, Set set) {
  // A member pointer cannot reach into original inside DuckedOutput, so the table gets a function
  // that reads the value as T and passes it to set. On a read error set is not called and the
  // error goes up unchanged.
  return json::Field<Record>(key, [set](Record& r, const json::Value& v) -> json::Result<void> {
    auto x = json::read<T>(v);
    if (!x) return std::unexpected(std::move(x.error()));
    set(r, std::move(*x));
    return {};
  });
}

json::Result<DuckedOutput> read_output(const json::Value& v) {
  static const json::Fields<DuckedOutput> fields{
      "struct SavedOutput",
      {
          nested<std::uint32_t, DuckedOutput>(
              json::required("deviceId"),
              [](DuckedOutput& d, std::uint32_t x) { d.original.device_id = x; }),
          nested<std::optional<std::string>, DuckedOutput>(
              json::required("uid"),
              [](DuckedOutput& d, std::optional<std::string> x) { d.original.uid = std::move(x); }),
          nested<std::uint8_t, DuckedOutput>(
              json::required("volume"),
              [](DuckedOutput& d, std::uint8_t x) { d.original.volume = x; }),
          nested<std::uint8_t, DuckedOutput>(
              json::required("applied"), [](DuckedOutput& d, std::uint8_t x) { d.applied = x; }),
      }};
  return fields.read(v);
}

json::Result<BoostedInput> read_input(const json::Value& v) {
  static const json::Fields<BoostedInput> fields{
      "struct SavedInput",
      {
          {json::required("deviceId"), &BoostedInput::device_id},
          {json::required("uid"), &BoostedInput::uid},
          {json::required("volume"), &BoostedInput::volume},
      }};
  return fields.read(v);
}

}  // namespace

json::Result<std::string> to_text(const Saved& saved) {
  json::OrderedValue outputs = json::OrderedValue::array();
  for (const auto& d : saved.outputs) {
    json::OrderedValue o = json::OrderedValue::object();
    // The order of these assignments is the order of the keys in the text.
    o["deviceId"] = d.original.device_id;
    o["uid"] = uid_value(d.original.uid);
    o["volume"] = d.original.volume;
    o["applied"] = d.applied;
    outputs.push_back(std::move(o));
  }
  json::OrderedValue root = json::OrderedValue::object();
  root["outputs"] = std::move(outputs);
  if (saved.input) {
    json::OrderedValue i = json::OrderedValue::object();
    i["deviceId"] = saved.input->device_id;
    i["uid"] = uid_value(saved.input->uid);
    // Written as a 32-bit float: 0.4F stays 0.4, where widening it to double would give
    // 0.4000000059604645.
    i["volume"] = json::f32_value(saved.input->volume);
    root["input"] = std::move(i);
  } else {
    root["input"] = nullptr;
  }
  return json::dump_pretty(root);
}

json::Result<Saved> from_text(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  // Static, so the table is built on the first call and reused later.
  static const json::Fields<Saved> fields{
      "struct SavedDuck",
      {
          {json::required("outputs"), &Saved::outputs, json::vector_of(read_output)},
          {"input", &Saved::input, json::optional_of(read_input)},
      }};
  return fields.read(*value);
}

}  // namespace parlix::system_audio::persisted

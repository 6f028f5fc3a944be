/*
 * Turns requests and transcription options into JSON and back, and prepares the data they carry:
 * PCM sizes, clamped VAD settings, hotword texts and raw float samples. Writing starts at
 * write_request, which picks a writer by the variant's alternative and dumps the resulting tree.
 * Reading starts at read_request, which picks a reader by tag and descends through tables of
 * fields. Key and tag names stand once in the writers and once in the readers, and must be changed
 * together. Nothing is kept between calls but the readers' constant tables.
 */
#include "voice-protocol/msg.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "voice-protocol/msg_json.hpp"

namespace parlix::msg {

using json::OrderedValue;
using json::Value;
using json::VariantKind;

// ---- Values -----------------------------------------------------------------------------

std::expected<PcmDescriptor, std::string> PcmDescriptor::checked(std::vector<std::uint64_t> shape) {
  // Starts at 1, so an empty shape counts as one sample and gets byte_len 4. The order of the
  // dimensions matters at the edge: {0, 2^40, 2^40} passes with byte_len 0, but {2^40, 2^40, 0}
  // fails, since the product overflows before the 0 is reached.
  std::uint64_t product = 1;
  for (const std::uint64_t dim : shape) {
    if (__builtin_mul_overflow(product, dim, &product)) return std::unexpected("shape overflow");
  }
  // Four bytes a sample: 2^62 * 4 would be 2^64 and wrap to 0, so the largest product allowed is
  // 2^62 - 1.
  if (product >= (std::uint64_t{1} << 62)) return std::unexpected("byte_len overflow");
  PcmDescriptor d;
  d.byte_len = product * 4;
  d.shape = std::move(shape);
  return d;
}

std::string_view debug_text(EnhancementMode mode) {
  switch (mode) {
    case EnhancementMode::Off:
      return "Off";
    case EnhancementMode::On:
      return "On";
    case EnhancementMode::Auto:
      return "Auto";
  }
  return "Off";
}

SttVadParams SttVadParams::clamped() const {
  SttVadParams out = *this;
  // The finite test comes first because NaN compares false with everything and would pass through
  // min and max unchanged. NaN and both infinities become 0.35; 1.7 becomes 0.95 and -2 becomes
  // 0.05.
  out.threshold = std::isfinite(threshold) ? std::min(std::max(threshold, 0.05f), 0.95f) : 0.35f;
  out.min_speech_ms = std::min<std::uint32_t>(min_speech_ms, 2000);
  out.min_silence_ms = std::min<std::uint32_t>(min_silence_ms, 3000);
  out.edge_padding_ms = std::min<std::uint32_t>(edge_padding_ms, 2000);
  return out;
}

// Copies just the options that take part in the key. Hotwords, VAD settings and the decode
// strategy are left out, so changing them gives the same key.
SttReloadKey SttTranscribeOptions::reload_key() const {
  SttReloadKey key;
  key.provider = provider;
  // An absent, empty or "auto" language leaves the key's language untouched, so the three yield
  // one key.
  if (language && !language->empty() && *language != "auto") key.language = language;
  key.threads = threads;
  key.whisper_tail_paddings = whisper_tail_paddings;
  key.blank_penalty = blank_penalty;
  return key;
}

SttDecodeStrategy parse_decode_strategy(std::string_view name, std::int32_t beam_size) {
  // A beam size of 0 or less becomes 1 and one of 10 becomes 4; a name other than beam_search
  // gives Greedy and ignores the size.
  if (name == "beam_search") return SttDecodeStrategy::BeamSearch{std::clamp(beam_size, 1, 4)};
  return SttDecodeStrategy::Greedy{};
}

// ---- Term hints -------------------------------------------------------------------------

namespace {

bool has_any_of(std::string_view form, std::string_view chars) {
  return form.find_first_of(chars) != std::string_view::npos;
}

// The length is given because the literal starts with a NUL: a view built from the bare pointer
// would end there and be empty.
constexpr std::string_view kRejectedChars{"\0\n\r,^", 5};
// Without the line feed, since filter_forms has already split on it. The comma must stay, as it
// joins the output there.
constexpr std::string_view kRefusedInLines{"\0\r,^", 4};

}  // namespace

bool form_is_rejected(std::string_view form) { return has_any_of(form, kRejectedChars); }

std::size_t json_escaped_size(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) {
    // Bytes of UTF-8 text from 0x80 up are negative in a signed char; without the cast they would
    // pass for control characters and cost 6.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

// Joins the forms with line feeds, for each entry the display form and then the heard ones, until
// one does not fit. From then on `full` sticks, even for shorter forms: with a budget of 10,
// "alpha" takes 5, "gamma" would need 5 + 2 and is left out, and "x" is left out too although its
// 3 bytes would fit. Entry order is therefore priority.
InlineHotwords build_inline_hotwords(std::span<const TermForms> entries, std::size_t budget_bytes) {
  InlineHotwords out;
  std::unordered_set<std::string_view> seen;
  std::size_t used = 0;
  bool full = false;
  const auto take = [&](std::string_view raw) {
    const std::string_view form = trim_white_space(raw);
    if (form.empty()) return;
    if (form_is_rejected(form)) {
      ++out.refused;
      return;
    }
    // Comes after the refusal and before the budget: a repeated refused form is counted each time,
    // while a repeated form that was left out is counted once.
    if (!seen.insert(form).second) return;
    // A separator is a line feed, escaped as two bytes.
    const std::size_t cost = json_escaped_size(form) + (out.text.empty() ? 0 : 2);
    // `used` never exceeds the budget, as a cost is added only after passing this test, so the
    // subtraction cannot wrap.
    if (full || cost > budget_bytes - used) {
      full = true;
      ++out.left_out;
      return;
    }
    if (!out.text.empty()) out.text += '\n';
    out.text += form;
    used += cost;
  };
  for (const TermForms& entry : entries) {
    take(entry.display);
    for (const std::string& heard : entry.heard_forms) take(heard);
  }
  return out;
}

// The lines "a", "", " b " and "c,d" give the text "a,b" and refused 1: blank lines vanish
// silently, and a line with a forbidden character is dropped whole and counted. Repeats are kept.
FilteredForms filter_forms(std::string_view hotwords) {
  FilteredForms out;
  std::size_t start = 0;
  for (;;) {
    // Without a further line feed find gives npos, and min turns that into the end of the text, so
    // the last line needs no ending.
    const std::size_t end = std::min(hotwords.find('\n', start), hotwords.size());
    const std::string_view line = trim_white_space(hotwords.substr(start, end - start));
    if (!line.empty()) {
      if (has_any_of(line, kRefusedInLines)) {
        ++out.refused;
      } else {
        if (!out.text.empty()) out.text += ',';
        out.text += line;
      }
    }
    if (end >= hotwords.size()) break;
    start = end + 1;
  }
  return out;
}

// ---- Payload ----------------------------------------------------------------------------

worker_channel::frame::Bytes f32le_bytes(std::span<const float> samples) {
  worker_channel::frame::Bytes out(samples.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    // An empty span may have a null data pointer, which memcpy must not get even for 0 bytes.
    if (!samples.empty()) std::memcpy(out.data(), samples.data(), out.size());
  } else {
    // Lowest byte first whatever the host order: 1.0f, which is 0x3F800000, becomes 00 00 80 3F.
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
      for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
  }
  return out;
}

namespace {

// Little-endian floats read out of payload bytes, so that a vector takes them in one pass
// without a zero fill first.
class F32LeIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = float;
  using difference_type = std::ptrdiff_t;
  using pointer = const float*;
  using reference = float;

  explicit F32LeIterator(const std::uint8_t* at) : at_(at) {}

  float operator*() const {
    std::uint32_t bits;
    // Copied with memcpy, as payload bytes need not be aligned for a float and must not be read
    // through a float pointer.
    std::memcpy(&bits, at_, 4);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
    return std::bit_cast<float>(bits);
  }
  float operator[](difference_type i) const { return *(*this + i); }
  F32LeIterator& operator++() {
    at_ += 4;
    return *this;
  }
  F32LeIterator operator++(int) {
    F32LeIterator old = *this;
    at_ += 4;
    return old;
  }
  F32LeIterator& operator--() {
    at_ -= 4;
    return *this;
  }
  F32LeIterator& operator+=(difference_type n) {
    at_ += 4 * n;
    return *this;
  }
  friend F32LeIterator operator+(F32LeIterator it, difference_type n) { return it += n; }
  // Turns bytes into samples: 40 bytes apart is 10. Both iterators must be a whole number of
  // samples apart, which append_f32le_samples ensures. The vector's insert uses this distance to
  // make room once, up front.
  friend difference_type operator-(const F32LeIterator& a, const F32LeIterator& b) {
    return (a.at_ - b.at_) / 4;
  }
  friend auto operator<=>(const F32LeIterator&, const F32LeIterator&) = default;

 private:
  const std::uint8_t* at_;
};

}  // namespace

bool append_f32le_samples(std::span<const std::uint8_t> bytes, std::vector<float>& out) {
  // Tested before `out` is touched, so a payload of, say, 10 bytes leaves the earlier samples as
  // they were.
  if (bytes.size() % 4 != 0) return false;
  out.insert(out.end(), F32LeIterator(bytes.data()), F32LeIterator(bytes.data() + bytes.size()));
  return true;
}

std::optional<std::vector<float>> f32le_samples(std::span<const std::uint8_t> bytes) {
  std::vector<float> out;
  if (!append_f32le_samples(bytes, out)) return std::nullopt;
  return out;
}

// ---- JSON: writers ----------------------------------------------------------------------

namespace {

// kind and encoding are written as constants, not taken from `d`; the readers below know a single
// value for each.
OrderedValue pcm_json(const PcmDescriptor& d) {
  OrderedValue o = OrderedValue::object();
  o["kind"] = "Pcm";
  o["encoding"] = "F32Le";
  o["byte_len"] = d.byte_len;
  OrderedValue shape = OrderedValue::array();
  for (const std::uint64_t dim : d.shape) shape.push_back(dim);
  o["shape"] = std::move(shape);
  return o;
}

std::string_view enhancement_json(EnhancementMode mode) {
  switch (mode) {
    case EnhancementMode::Off:
      return "off";
    case EnhancementMode::On:
      return "on";
    case EnhancementMode::Auto:
      return "auto";
  }
  return "off";
}

OrderedValue vad_json(const SttVadParams& v) {
  OrderedValue o = OrderedValue::object();
  o["threshold"] = f32_json(v.threshold);
  o["min_speech_ms"] = v.min_speech_ms;
  o["min_silence_ms"] = v.min_silence_ms;
  o["edge_padding_ms"] = v.edge_padding_ms;
  return o;
}

// Greedy is a bare string and BeamSearch a tagged object; read_strategy has one entry for each of
// these two shapes.
OrderedValue strategy_json(const SttDecodeStrategy& s) {
  if (const auto* beam = s.get_if<SttDecodeStrategy::BeamSearch>()) {
    OrderedValue fields = OrderedValue::object();
    fields["beam_size"] = beam->beam_size;
    return tagged_json("BeamSearch", std::move(fields));
  }
  return "Greedy";
}

OrderedValue preload_json(const PreloadRequest& p) {
  OrderedValue o = OrderedValue::object();
  o["model_path"] = p.model_path;
  o["vad_path"] = optional_json(p.vad_path);
  o["enhancement"] = std::string(enhancement_json(p.enhancement));
  o["auto_level"] = p.auto_level;
  o["post_platform"] = p.post_platform;
  o["options"] = stt_transcribe_options_json(p.options);
  o["chunk_long_audio"] = p.chunk_long_audio;
  return o;
}

// std::visit needs a lambda for each alternative, so a new request type does not compile until it
// is handled here; read_request's table gives no such reminder.
OrderedValue request_json(const Request& request) {
  return std::visit(Overloaded{
                        [](const Request::Begin& b) {
                          OrderedValue f = OrderedValue::object();
                          f["session_id"] = b.session_id;
                          f["operation"] = b.operation;
                          return tagged_json("Begin", std::move(f));
                        },
                        [](const Request::Segment& s) {
                          OrderedValue f = OrderedValue::object();
                          f["index"] = s.index;
                          f["audio"] = pcm_json(s.audio);
                          // An absent value is written as null rather than dropping the key.
                          f["high_band_db"] =
                              s.high_band_db ? f32_json(*s.high_band_db) : OrderedValue();
                          return tagged_json("Segment", std::move(f));
                        },
                        [](const Request::End&) { return OrderedValue("End"); },
                        [](const Request::Cancel&) { return OrderedValue("Cancel"); },
                        [](const Request::Preload& p) {
                          OrderedValue f = OrderedValue::object();
                          f["request"] = preload_json(p.request);
                          return tagged_json("Preload", std::move(f));
                        },
                        [](const Request::CheckTermCoverage& c) {
                          OrderedValue forms = OrderedValue::array();
                          for (const std::string& form : c.forms) forms.push_back(form);
                          OrderedValue f = OrderedValue::object();
                          f["forms"] = std::move(forms);
                          return tagged_json("CheckTermCoverage", std::move(f));
                        },
                        [](const Request::EnhanceClip& e) {
                          OrderedValue f = OrderedValue::object();
                          f["input"] = e.input;
                          f["output"] = e.output;
                          f["input_gain"] = e.input_gain ? f32_json(*e.input_gain) : OrderedValue();
                          f["enhance"] = e.enhance;
                          return tagged_json("EnhanceClip", std::move(f));
                        },
                        [](const Request::Unload&) { return OrderedValue("Unload"); },
                        [](const Request::Shutdown&) { return OrderedValue("Shutdown"); },
                    },
                    request.value);
}

}  // namespace

OrderedValue stt_transcribe_options_json(const SttTranscribeOptions& o) {
  OrderedValue out = OrderedValue::object();
  out["threads"] = o.threads;
  out["decode_strategy"] = strategy_json(o.decode_strategy);
  out["language"] = optional_json(o.language);
  out["whisper_tail_paddings"] = o.whisper_tail_paddings;
  out["blank_penalty"] = f32_json(o.blank_penalty);
  out["provider"] = o.provider;
  out["hotwords"] = o.hotwords;
  out["hotwords_boost"] = f32_json(o.hotwords_boost);
  out["vad"] = vad_json(o.vad);
  return out;
}

// Building the tree and dumping it both happen inside the lambda, so both run under dump_guarded.
json::Result<std::string> write_request(const Request& request) {
  return dump_guarded([&] { return json::dump_compact(request_json(request)); });
}

// ---- JSON: readers ----------------------------------------------------------------------

namespace {

// As in the readers below, the table is a function-local static: built on the first call, with
// thread-safe initialisation, and constant afterwards.
json::Result<PcmKind> read_pcm_kind(const Value& v) {
  static const json::Variants<PcmKind> variants{{"Pcm", PcmKind::Pcm}};
  return variants(v);
}

json::Result<PcmEncoding> read_pcm_encoding(const Value& v) {
  static const json::Variants<PcmEncoding> variants{{"F32Le", PcmEncoding::F32Le}};
  return variants(v);
}

json::Result<EnhancementMode> read_enhancement(const Value& v) {
  static const json::Variants<EnhancementMode> variants{
      {"off", EnhancementMode::Off}, {"on", EnhancementMode::On}, {"auto", EnhancementMode::Auto}};
  return variants(v);
}

// byte_len is taken from the message as sent, whereas checked() computes it from the shape.
json::Result<PcmDescriptor> read_pcm(const Value& v) {
  static const json::Fields<PcmDescriptor> fields{
      "struct PcmDescriptor",
      {
          {json::required("kind"), &PcmDescriptor::kind, read_pcm_kind},
          {json::required("encoding"), &PcmDescriptor::encoding, read_pcm_encoding},
          {json::required("byte_len"), &PcmDescriptor::byte_len},
          {json::required("shape"), &PcmDescriptor::shape},
      }};
  return fields(v);
}

// No key is marked required here, unlike in the other field tables.
json::Result<SttVadParams> read_vad(const Value& v) {
  static const json::Fields<SttVadParams> fields{
      "struct SttVadParams",
      {
          {"threshold", &SttVadParams::threshold},
          {"min_speech_ms", &SttVadParams::min_speech_ms},
          {"min_silence_ms", &SttVadParams::min_silence_ms},
          {"edge_padding_ms", &SttVadParams::edge_padding_ms},
      }};
  return fields(v);
}

json::Result<strategies::BeamSearch> read_beam_search(const Value& v) {
  static const json::Fields<strategies::BeamSearch> fields{
      "struct variant SttDecodeStrategy::BeamSearch",
      {{json::required("beam_size"), &strategies::BeamSearch::beam_size}}};
  return fields(v);
}

json::Result<SttDecodeStrategy> read_strategy(const Value& v) {
  static const json::Variants<SttDecodeStrategy> variants{
      {"Greedy", SttDecodeStrategy(strategies::Greedy{})},
      {"BeamSearch", VariantKind::structure, read_beam_search},
  };
  return variants(v);
}

// model_path, options and chunk_long_audio are required and the other four keys are not;
// preload_json writes all seven.
json::Result<PreloadRequest> read_preload_request(const Value& v) {
  static const json::Fields<PreloadRequest> fields{
      "struct PreloadRequest",
      {
          {json::required("model_path"), &PreloadRequest::model_path},
          {"vad_path", &PreloadRequest::vad_path},
          {"enhancement", &PreloadRequest::enhancement, read_enhancement},
          {"auto_level", &PreloadRequest::auto_level},
          {"post_platform", &PreloadRequest::post_platform},
          {json::required("options"), &PreloadRequest::options, read_stt_transcribe_options},
          {json::required("chunk_long_audio"), &PreloadRequest::chunk_long_audio},
      }};
  return fields(v);
}

json::Result<requests::Begin> read_begin(const Value& v) {
  static const json::Fields<requests::Begin> fields{
      "struct variant Request::Begin",
      {
          {json::required("session_id"), &requests::Begin::session_id},
          {json::required("operation"), &requests::Begin::operation},
      }};
  return fields(v);
}

json::Result<requests::Segment> read_segment(const Value& v) {
  static const json::Fields<requests::Segment> fields{
      "struct variant Request::Segment",
      {
          {json::required("index"), &requests::Segment::index},
          {json::required("audio"), &requests::Segment::audio, read_pcm},
          {"high_band_db", &requests::Segment::high_band_db},
      }};
  return fields(v);
}

json::Result<requests::Preload> read_preload(const Value& v) {
  static const json::Fields<requests::Preload> fields{
      "struct variant Request::Preload",
      {{json::required("request"), &requests::Preload::request, read_preload_request}}};
  return fields(v);
}

json::Result<requests::CheckTermCoverage> read_check_term_coverage(const Value& v) {
  static const json::Fields<requests::CheckTermCoverage> fields{
      "struct variant Request::CheckTermCoverage",
      {{json::required("forms"), &requests::CheckTermCoverage::forms}}};
  return fields(v);
}

json::Result<requests::EnhanceClip> read_enhance_clip(const Value& v) {
  static const json::Fields<requests::EnhanceClip> fields{
      "struct variant Request::EnhanceClip",
      {
          {json::required("input"), &requests::EnhanceClip::input},
          {json::required("output"), &requests::EnhanceClip::output},
          {"input_gain", &requests::EnhanceClip::input_gain},
          {"enhance", &requests::EnhanceClip::enhance},
      }};
  return fields(v);
}

}  // namespace

// Stands outside the unnamed namespace and is declared before this point, as read_preload_request
// above already uses it. Only language and vad are not marked required.
json::Result<SttTranscribeOptions> read_stt_transcribe_options(const Value& v) {
  static const json::Fields<SttTranscribeOptions> fields{
      "struct SttTranscribeOptions",
      {
          {json::required("threads"), &SttTranscribeOptions::threads},
          {json::required("decode_strategy"), &SttTranscribeOptions::decode_strategy,
           read_strategy},
          {"language", &SttTranscribeOptions::language},
          {json::required("whisper_tail_paddings"), &SttTranscribeOptions::whisper_tail_paddings},
          {json::required("blank_penalty"), &SttTranscribeOptions::blank_penalty},
          {json::required("provider"), &SttTranscribeOptions::provider},
          {json::required("hotwords"), &SttTranscribeOptions::hotwords},
          {json::required("hotwords_boost"), &SttTranscribeOptions::hotwords_boost},
          {"vad", &SttTranscribeOptions::vad, read_vad},
      }};
  return fields(v);
}

// End, Cancel, Unload and Shutdown carry no data and map to ready-made values; the other five tags
// pass their content to a structure reader. The tags must equal those in request_json.
json::Result<Request> read_request(const Value& v) {
  static const json::Variants<Request> variants{
      {"Begin", VariantKind::structure, read_begin},
      {"Segment", VariantKind::structure, read_segment},
      {"End", Request(Request::End{})},
      {"Cancel", Request(Request::Cancel{})},
      {"Preload", VariantKind::structure, read_preload},
      {"CheckTermCoverage", VariantKind::structure, read_check_term_coverage},
      {"EnhanceClip", VariantKind::structure, read_enhance_clip},
      {"Unload", Request(Request::Unload{})},
      {"Shutdown", Request(Request::Shutdown{})},
  };
  return variants(v);
}

}  // namespace parlix::msg

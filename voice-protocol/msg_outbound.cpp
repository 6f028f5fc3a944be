/*
 * Turns the worker's replies and events into JSON text, reads them back from parsed JSON, and
 * renders them as debug text. All three directions walk the same nesting: the outbound wrapper,
 * then a response or an event, then the alternative inside it. Writers and debug texts pick the
 * alternative with std::visit, while readers look its name up in constant tables that are built on
 * first use. The variant names and keys are spelled out separately in the writers and in the
 * reader tables, so changing one means changing the other, or the two processes stop understanding
 * each other.
 */
#include <nlohmann/json.hpp>

#include "voice-protocol/msg.hpp"
#include "voice-protocol/msg_json.hpp"
#include "worker-channel/liveness_json.hpp"

namespace parlix::msg {

using json::OrderedValue;
using json::Value;
using json::VariantKind;

// The brace list fills the fields in declaration order (engine, device, backend), so reordering
// them in the struct means reordering here. The version view is copied into a string first so that
// it can be appended to the literal.
SttRuntime SttRuntime::crispasr(SttDevice device, std::string backend) {
  return {"CrispASR " + std::string(CRISPASR_VERSION), device, std::move(backend)};
}

// Linear scan, case-sensitive; an empty verb list gives false.
bool BackendCaps::has_verb(std::string_view verb) const {
  for (const std::string& v : verbs) {
    if (v == verb) return true;
  }
  return false;
}

// The check is a single upper bound, which relies on the stages being numbered without gaps from 0
// and on Done being the last. For example 4 gives Done and 5 gives Idle. A stage added after Done
// would be reported as Idle until the bound is moved.
VoiceStage voice_stage_from_raw(std::uint32_t raw) {
  return raw <= static_cast<std::uint32_t>(VoiceStage::Done) ? static_cast<VoiceStage>(raw)
                                                             : VoiceStage::Idle;
}

// The wire spelling, in lower case, which has to match the table in read_stt_device. The
// capitalised form from debug_text is for log lines and is not in that table.
std::string_view stt_device_json(SttDevice device) {
  return device == SttDevice::Metal ? "metal" : "cpu";
}

std::string_view debug_text(SttDevice device) {
  return device == SttDevice::Metal ? "Metal" : "Cpu";
}

// StageTraits hands these texts out as the stage names and reads stages through read_voice_stage,
// so the spellings here and in that table must stay equal.
std::string_view debug_text(VoiceStage stage) {
  switch (stage) {
    case VoiceStage::Idle:
      return "Idle";
    case VoiceStage::Preloading:
      return "Preloading";
    case VoiceStage::Enhancing:
      return "Enhancing";
    case VoiceStage::Decoding:
      return "Decoding";
    case VoiceStage::Done:
      return "Done";
  }
  // Reached when the value is none of the enumerators, for instance after a cast from a raw
  // number. Idle is the same fallback that voice_stage_from_raw uses.
  return "Idle";
}

// ---- Writers ----------------------------------------------------------------------------

namespace {

// Keys are written in the order they are inserted here, so the order of these assignments is the
// order in the JSON text.
OrderedValue runtime_json(const SttRuntime& r) {
  OrderedValue o = OrderedValue::object();
  o["engine"] = r.engine;
  o["device"] = std::string(stt_device_json(r.device));
  o["backend"] = r.backend;
  return o;
}

OrderedValue strings_json(const std::vector<std::string>& texts) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  OrderedValue a = OrderedValue::array();
  for (const std::string& t : texts) a.push_back(t);
  return a;
}

// There is no catch-all handler, so a new alternative in Response does not compile until it gets
// one here. Alternatives without fields become a bare string, the others go through tagged_json.
// Literals are wrapped in OrderedValue because std::visit needs the same return type from each
// handler.
OrderedValue response_json(const Response& response) {
  return std::visit(
      Overloaded{
          [](const Response::Accepted&) { return OrderedValue("Accepted"); },
          [](const Response::SegmentAccepted&) { return OrderedValue("SegmentAccepted"); },
          [](const Response::PreloadCompleted& p) {
            // Built as an array of {"backend":...,"verbs":[...]} objects before the outer object,
            // then moved into it below, so the nested values are not copied again.
            OrderedValue caps = OrderedValue::array();
            for (const BackendCaps& c : p.caps) {
              OrderedValue entry = OrderedValue::object();
              entry["backend"] = c.backend;
              entry["verbs"] = strings_json(c.verbs);
              caps.push_back(std::move(entry));
            }
            OrderedValue f = OrderedValue::object();
            f["runtime"] = runtime_json(p.runtime);
            f["caps"] = std::move(caps);
            return tagged_json("PreloadCompleted", std::move(f));
          },
          [](const Response::Enhanced& e) {
            OrderedValue f = OrderedValue::object();
            f["samples"] = e.samples;
            return tagged_json("Enhanced", std::move(f));
          },
          [](const Response::UnloadCompleted&) { return OrderedValue("UnloadCompleted"); },
          [](const Response::TermCoverageChecked& t) {
            OrderedValue inserted = OrderedValue::array();
            // A vector<bool> hands out proxy objects; naming the loop variable bool turns each
            // into a real boolean before it reaches the JSON value.
            for (const bool b : t.inserted) inserted.push_back(b);
            OrderedValue f = OrderedValue::object();
            f["supported"] = t.supported;
            f["inserted"] = std::move(inserted);
            return tagged_json("TermCoverageChecked", std::move(f));
          },
          [](const Response::ShutdownAccepted&) { return OrderedValue("ShutdownAccepted"); },
          [](const Response::Rejected& r) {
            // An absent code is still written, as null: {"Rejected":{"reason":"no active
            // session","code":null}}.
            OrderedValue f = OrderedValue::object();
            f["reason"] = r.reason;
            f["code"] = optional_json(r.code);
            return tagged_json("Rejected", std::move(f));
          },
      },
      response.value);
}

// Works like response_json. The bodies of Stage, Heartbeat and TranscribeProgress come from their
// own writers and are just wrapped under the variant name, for example
// {"TranscribeProgress":{"processed":320,"total":640}}.
OrderedValue event_json(const WorkerEvent& event) {
  return std::visit(Overloaded{
                        [](const WorkerEvent::Stage& s) {
                          return tagged_json("Stage", worker_channel::stage_json(s));
                        },
                        [](const WorkerEvent::Heartbeat& h) {
                          return tagged_json("Heartbeat", worker_channel::heartbeat_json(h));
                        },
                        [](const WorkerEvent::SegmentText& s) {
                          OrderedValue f = OrderedValue::object();
                          f["index"] = s.index;
                          f["text"] = s.text;
                          return tagged_json("SegmentText", std::move(f));
                        },
                        [](const TranscribeProgress& p) {
                          return tagged_json("TranscribeProgress", transcribe_progress_json(p));
                        },
                        [](const WorkerEvent::Completed& c) {
                          OrderedValue f = OrderedValue::object();
                          f["text"] = c.text;
                          f["runtime"] = runtime_json(c.runtime);
                          f["low_confidence"] = strings_json(c.low_confidence);
                          return tagged_json("Completed", std::move(f));
                        },
                        [](const WorkerEvent::Failed& e) {
                          OrderedValue f = OrderedValue::object();
                          f["error"] = e.error;
                          f["code"] = optional_json(e.code);
                          return tagged_json("Failed", std::move(f));
                        },
                        [](const WorkerEvent::Cancelled&) { return OrderedValue("Cancelled"); },
                    },
                    event.value);
}

// Adds the outermost tag, so a cancelled pass becomes {"Event":"Cancelled"} and an accepted
// request {"Response":"Accepted"}.
OrderedValue outbound_json(const Outbound& outbound) {
  if (const auto* r = outbound.get_if<Response>())
    return tagged_json("Response", response_json(*r));
  // The pointer is dereferenced unchecked because Outbound has two alternatives and Response was
  // ruled out above. A third alternative would need its own branch before this line.
  return tagged_json("Event", event_json(*outbound.get_if<WorkerEvent>()));
}

}  // namespace

OrderedValue transcribe_progress_json(const TranscribeProgress& p) {
  OrderedValue o = OrderedValue::object();
  o["processed"] = p.processed;
  o["total"] = p.total;
  return o;
}

json::Result<std::string> write_outbound(const Outbound& outbound) {
  // The value tree is built inside the lambda, not before the call, so that an exception thrown
  // while building it is also caught by dump_guarded and returned as an error.
  return dump_guarded([&] { return json::dump_compact(outbound_json(outbound)); });
}

// ---- Readers ----------------------------------------------------------------------------

json::Result<SttDevice> read_stt_device(const Value& v) {
  // The table is built once, on the first call, and is constant afterwards; the language makes
  // that first initialisation thread-safe. The other readers here use the same pattern.
  static const json::Variants<SttDevice> variants{{"metal", SttDevice::Metal},
                                                  {"cpu", SttDevice::Cpu}};
  return variants(v);
}

json::Result<VoiceStage> read_voice_stage(const Value& v) {
  // Stages travel by name, not by number, so the enum values can differ from the order here
  // without affecting what is read.
  static const json::Variants<VoiceStage> variants{
      {"Idle", VoiceStage::Idle},           {"Preloading", VoiceStage::Preloading},
      {"Enhancing", VoiceStage::Enhancing}, {"Decoding", VoiceStage::Decoding},
      {"Done", VoiceStage::Done},
  };
  return variants(v);
}

json::Result<TranscribeProgress> read_transcribe_progress(const Value& v) {
  // Each row ties a key to the member it fills. Rows wrapped in json::required make a missing key
  // an error; a row with a plain key, as in read_runtime, lets the key be absent.
  static const json::Fields<TranscribeProgress> fields{
      "struct TranscribeProgress",
      {
          {json::required("processed"), &TranscribeProgress::processed},
          {json::required("total"), &TranscribeProgress::total},
      }};
  return fields(v);
}

namespace {

json::Result<SttRuntime> read_runtime(const Value& v) {
  // The device row names its own reader because the JSON holds a word that has to be mapped to an
  // enumerator. The backend key may be absent, although runtime_json writes it even when it is
  // empty.
  static const json::Fields<SttRuntime> fields{
      "struct SttRuntime",
      {
          {json::required("engine"), &SttRuntime::engine},
          {json::required("device"), &SttRuntime::device, read_stt_device},
          {"backend", &SttRuntime::backend},
      }};
  return fields(v);
}

json::Result<BackendCaps> read_caps(const Value& v) {
  static const json::Fields<BackendCaps> fields{
      "struct BackendCaps",
      {
          {json::required("backend"), &BackendCaps::backend},
          {json::required("verbs"), &BackendCaps::verbs},
      }};
  return fields(v);
}

json::Result<Response::PreloadCompleted> read_preload_completed(const Value& v) {
  // Nested values are delegated: runtime goes to read_runtime, and vector_of turns the reader for
  // one caps entry into a reader for the whole array. An error in either makes this read fail too.
  static const json::Fields<Response::PreloadCompleted> fields{
      "struct variant Response::PreloadCompleted",
      {
          {json::required("runtime"), &Response::PreloadCompleted::runtime, read_runtime},
          {json::required("caps"), &Response::PreloadCompleted::caps, json::vector_of(read_caps)},
      }};
  return fields(v);
}

json::Result<Response::Enhanced> read_enhanced(const Value& v) {
  static const json::Fields<Response::Enhanced> fields{
      "struct variant Response::Enhanced",
      {{json::required("samples"), &Response::Enhanced::samples}}};
  return fields(v);
}

json::Result<Response::TermCoverageChecked> read_term_coverage(const Value& v) {
  static const json::Fields<Response::TermCoverageChecked> fields{
      "struct variant Response::TermCoverageChecked",
      {
          {json::required("supported"), &Response::TermCoverageChecked::supported},
          {json::required("inserted"), &Response::TermCoverageChecked::inserted},
      }};
  return fields(v);
}

json::Result<Response::Rejected> read_rejected(const Value& v) {
  // The reason is mandatory and the code is not, so both {"reason":"x"} and the form that
  // response_json writes are meant to be read.
  static const json::Fields<Response::Rejected> fields{
      "struct variant Response::Rejected",
      {
          {json::required("reason"), &Response::Rejected::reason},
          {"code", &Response::Rejected::code},
      }};
  return fields(v);
}

json::Result<Response> read_response(const Value& v) {
  // Alternatives without fields are listed with a ready-made value to hand back, matched by the
  // bare string. Those with fields name a reader for the object under the tag. A new alternative
  // needs a row here as well as a handler in response_json; unlike the handler, a forgotten row is
  // not caught at compile time and shows up as an unknown variant when read.
  static const json::Variants<Response> variants{
      {"Accepted", Response(Response::Accepted{})},
      {"SegmentAccepted", Response(Response::SegmentAccepted{})},
      {"PreloadCompleted", VariantKind::structure, read_preload_completed},
      {"Enhanced", VariantKind::structure, read_enhanced},
      {"UnloadCompleted", Response(Response::UnloadCompleted{})},
      {"TermCoverageChecked", VariantKind::structure, read_term_coverage},
      {"ShutdownAccepted", Response(Response::ShutdownAccepted{})},
      {"Rejected", VariantKind::structure, read_rejected},
  };
  return variants(v);
}

json::Result<WorkerEvent::SegmentText> read_segment_text(const Value& v) {
  static const json::Fields<WorkerEvent::SegmentText> fields{
      "struct variant WorkerEvent::SegmentText",
      {
          {json::required("index"), &WorkerEvent::SegmentText::index},
          {json::required("text"), &WorkerEvent::SegmentText::text},
      }};
  return fields(v);
}

json::Result<WorkerEvent::Completed> read_completed(const Value& v) {
  // Runtime is read by the same function as in PreloadCompleted, so a change to the runtime's keys
  // affects both messages. Only low_confidence may be left out.
  static const json::Fields<WorkerEvent::Completed> fields{
      "struct variant WorkerEvent::Completed",
      {
          {json::required("text"), &WorkerEvent::Completed::text},
          {json::required("runtime"), &WorkerEvent::Completed::runtime, read_runtime},
          {"low_confidence", &WorkerEvent::Completed::low_confidence},
      }};
  return fields(v);
}

json::Result<WorkerEvent::Failed> read_failed(const Value& v) {
  static const json::Fields<WorkerEvent::Failed> fields{
      "struct variant WorkerEvent::Failed",
      {
          {json::required("error"), &WorkerEvent::Failed::error},
          {"code", &WorkerEvent::Failed::code},
      }};
  return fields(v);
}

json::Result<WorkerEvent> read_event(const Value& v) {
  // The newtype rows hold a body that is a type of its own with its own reader, and the structure
  // rows hold fields that belong to the variant itself. The names must match those in event_json.
  static const json::Variants<WorkerEvent> variants{
      {"Stage", VariantKind::newtype, worker_channel::read_stage<VoiceStage>},
      {"Heartbeat", VariantKind::newtype, worker_channel::read_heartbeat<VoiceStage>},
      {"SegmentText", VariantKind::structure, read_segment_text},
      {"TranscribeProgress", VariantKind::newtype, read_transcribe_progress},
      {"Completed", VariantKind::structure, read_completed},
      {"Failed", VariantKind::structure, read_failed},
      {"Cancelled", WorkerEvent(WorkerEvent::Cancelled{})},
  };
  return variants(v);
}

}  // namespace

json::Result<Outbound> read_outbound(const Value& v) {
  // Entry point of the read path: the outer tag picks the reader, which then resolves the inner
  // tag. For {"Event":{"Failed":{"error":"x"}}} control goes from here to read_event and on to
  // read_failed.
  static const json::Variants<Outbound> variants{
      {"Response", VariantKind::newtype, read_response},
      {"Event", VariantKind::newtype, read_event},
  };
  return variants(v);
}

// ---- Debug texts ------------------------------------------------------------------------

namespace {

// Name { field: value, ... }
class DebugStruct {
 public:
  // Puts down the name alone; the opening brace waits for the first field.
  explicit DebugStruct(std::string_view name) : out_(name) {}

  // The value is appended as it stands, so callers quote strings beforehand. It is copied at once,
  // which lets callers pass views of temporaries. Returning a reference allows chaining: two
  // fields on "P" build "P { a: 1" and then "P { a: 1, b: 2".
  DebugStruct& field(std::string_view name, std::string_view value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }

  // Call it last and once, since it moves the text out and leaves the object without it. With no
  // fields added, the result is the bare name without braces. The explicit move is needed because
  // a returned member would otherwise be copied.
  std::string finish() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  // Chooses between the opening brace and a comma in field(), and tells finish() whether there is
  // a brace to close.
  bool first_ = true;
};

// Gives the quoting a plain function with one signature, so that it can be passed by name to
// list().
std::string quoted(const std::string& text) { return json::debug_quoted(text); }

// Gives Some("x") for a present text and None for an absent one, so an empty but present text
// remains distinguishable as Some("").
std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + quoted(*text) + ")" : "None";
}

// Renders each element through the given function, with separators between elements and none at
// the end: two texts give ["a", "b"], an empty vector gives [].
template <class T, class F>
std::string list(const std::vector<T>& items, F item) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += item(items[i]);
  }
  return out + "]";
}

std::string quoted_list(const std::vector<std::string>& texts) { return list(texts, quoted); }

// The form for a variant that holds one unnamed value, as opposed to the braces of DebugStruct.
std::string wrapped(std::string_view name, const std::string& inner) {
  return std::string(name) + "(" + inner + ")";
}

}  // namespace

std::string debug_text(const SttRuntime& r) {
  // The builder is a temporary that lives until the end of this statement, so the whole chain up
  // to finish() has to stay in one expression.
  return DebugStruct("SttRuntime")
      .field("engine", quoted(r.engine))
      .field("device", debug_text(r.device))
      .field("backend", quoted(r.backend))
      .finish();
}

std::string debug_text(const BackendCaps& c) {
  return DebugStruct("BackendCaps")
      .field("backend", quoted(c.backend))
      .field("verbs", quoted_list(c.verbs))
      .finish();
}

std::string debug_text(const TranscribeProgress& p) {
  return DebugStruct("TranscribeProgress")
      .field("processed", std::to_string(p.processed))
      .field("total", std::to_string(p.total))
      .finish();
}

// Mirrors response_json, handler for handler. Handlers that return a literal state std::string as
// their return type, because std::visit rejects handlers whose return types differ.
std::string debug_text(const Response& response) {
  return std::visit(
      Overloaded{
          [](const Response::Accepted&) -> std::string { return "Accepted"; },
          [](const Response::SegmentAccepted&) -> std::string { return "SegmentAccepted"; },
          [](const Response::PreloadCompleted& p) {
            // The lambda around debug_text for the caps is required: the name is overloaded, so it
            // cannot be passed to list() directly.
            return DebugStruct("PreloadCompleted")
                .field("runtime", debug_text(p.runtime))
                .field("caps", list(p.caps, [](const BackendCaps& c) { return debug_text(c); }))
                .finish();
          },
          [](const Response::Enhanced& e) {
            return DebugStruct("Enhanced").field("samples", std::to_string(e.samples)).finish();
          },
          [](const Response::UnloadCompleted&) -> std::string { return "UnloadCompleted"; },
          [](const Response::TermCoverageChecked& t) {
            // Gives the flags the same shape as list(): true and false become [true, false], and
            // no flags become [].
            std::string flags = "[";
            for (std::size_t i = 0; i < t.inserted.size(); ++i) {
              if (i > 0) flags += ", ";
              flags += t.inserted[i] ? "true" : "false";
            }
            flags += "]";
            return DebugStruct("TermCoverageChecked")
                .field("supported", t.supported ? "true" : "false")
                .field("inserted", flags)
                .finish();
          },
          [](const Response::ShutdownAccepted&) -> std::string { return "ShutdownAccepted"; },
          [](const Response::Rejected& r) {
            return DebugStruct("Rejected")
                .field("reason", quoted(r.reason))
                .field("code", optional_text(r.code))
                .finish();
          },
      },
      response.value);
}

// Stage, Heartbeat and TranscribeProgress are shown as a name around the text of their own type,
// so progress reads TranscribeProgress(TranscribeProgress { processed: 320, total: 640 }).
std::string debug_text(const WorkerEvent& event) {
  return std::visit(
      Overloaded{
          [](const WorkerEvent::Stage& s) {
            return wrapped("Stage", worker_channel::stage_debug(s));
          },
          [](const WorkerEvent::Heartbeat& h) {
            return wrapped("Heartbeat", worker_channel::heartbeat_debug(h));
          },
          [](const WorkerEvent::SegmentText& s) {
            return DebugStruct("SegmentText")
                .field("index", std::to_string(s.index))
                .field("text", quoted(s.text))
                .finish();
          },
          [](const TranscribeProgress& p) { return wrapped("TranscribeProgress", debug_text(p)); },
          [](const WorkerEvent::Completed& c) {
            return DebugStruct("Completed")
                .field("text", quoted(c.text))
                .field("runtime", debug_text(c.runtime))
                .field("low_confidence", quoted_list(c.low_confidence))
                .finish();
          },
          [](const WorkerEvent::Failed& f) {
            return DebugStruct("Failed")
                .field("error", quoted(f.error))
                .field("code", optional_text(f.code))
                .finish();
          },
          [](const WorkerEvent::Cancelled&) -> std::string { return "Cancelled"; },
      },
      event.value);
}

std::string debug_text(const Outbound& outbound) {
  // The dereferenced pointer selects the Response overload, so this is not a recursive call. As in
  // outbound_json, whatever is not a Response is taken to be a WorkerEvent on the next line.
  if (const auto* r = outbound.get_if<Response>()) return wrapped("Response", debug_text(*r));
  return wrapped("Event", debug_text(*outbound.get_if<WorkerEvent>()));
}

}  // namespace parlix::msg

/*
 * Weighs the local model server's memory need against the machine and reports it as one snapshot.
 * `collect` reads the machine's memory first, then the settings and the selected model's file,
 * then the running server, whose share is taken out of the used memory before any size is judged.
 * The estimates come from the shape in the model file, so without a readable shape the context
 * sizes are still listed but carry no totals. The last parsed shape is process-wide state behind a
 * mutex. `get_engine_memory_cmd` runs this off the calling thread and turns the result into JSON.
 */
#include "engine_memory/engine_memory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "local_engine/local_engine.hpp"
#include "logging.hpp"
#include "models_manifest/manifest.hpp"
#include "models_manifest/resolve.hpp"
#include "platform/shell/app.hpp"
#include "providers/store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/saturating.hpp"
#include "settings_store/settings_store.hpp"

namespace parlix::engine_memory {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint32_t kDefaultMaxContext = 131072;
constexpr std::uint32_t kOverheadBaseMib = 320;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp_u32(std::uint64_t v) {
  return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v);
}
std::uint32_t add(std::uint32_t a, std::uint32_t b) { return runtime::saturating_add(a, b); }
// The 128-bit parameter keeps the added kMiB - 1 from wrapping for any 64-bit size. One byte over
// a MiB gives 2, zero gives 0, and results above the u32 range stop at its maximum.
std::uint32_t ceil_mib(unsigned __int128 bytes) {
  const unsigned __int128 mib = (bytes + kMiB - 1) / kMiB;
  return mib > kU32Max ? kU32Max : static_cast<std::uint32_t>(mib);
}

// The one remembered shape: the metadata of a model file is parsed again only when the file
// changed.
struct ShapeCacheEntry {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  // Seconds alone would miss a rewrite of the same size within one second.
  std::int64_t mtime_nsec = 0;
  // Empty for a file that could not be parsed. That result is remembered too, so a broken file is
  // neither parsed nor warned about again while it stays the cached entry.
  std::optional<gguf::ModelShape> shape;
};

// The mutex guards `entry`; readers copy the shape out while they hold it and keep no reference
// into the cache.
struct ShapeCache {
  std::mutex mutex;
  std::optional<ShapeCacheEntry> entry;
};

ShapeCache& shape_cache() {
  static ShapeCache cache;
  return cache;
}

json::OrderedValue optional_u32(const std::optional<std::uint32_t>& v) {
  return v ? json::OrderedValue(*v) : json::OrderedValue(nullptr);
}

// What a model takes at one context size.
struct ModelCosts {
  // Weights and overhead stay the same at every context size; only the KV part is worked out again
  // for each one.
  std::uint32_t weights = 0;
  std::uint32_t overhead = 0;
  // Not owned. It must outlive this object and must not be null when `total` is called, which is
  // why `collect` builds the costs only once it has a shape.
  const gguf::ModelShape* shape = nullptr;

  std::uint32_t total(std::uint32_t context) const {
    return add(add(weights, kv_mib(*shape, context)), overhead);
  }
};

// Decides whether totals fit beside what the rest of the machine uses.
struct Budget {
  std::uint32_t system_total = 0;
  std::uint32_t others = 0;
  std::optional<std::uint32_t> gpu_limit;

  // DoesNotFit can come only from a GPU limit; without one the worst answer is Tight. An exact
  // match still fits: with 16384 MiB in the machine and 10240 used by others, a total of 6144 is
  // Fits and 6145 is Tight.
  MemoryVerdict verdict(std::uint32_t total) const {
    if (gpu_limit && total > *gpu_limit) return MemoryVerdict::DoesNotFit;
    if (system_total < add(others, total)) return MemoryVerdict::Tight;
    return MemoryVerdict::Fits;
  }
  // With a GPU limit only that limit counts here, so a size judged Tight can still be the largest
  // one that fits. Without a limit this agrees with a Fits verdict.
  bool fits(std::uint32_t total) const {
    if (gpu_limit) return total <= *gpu_limit;
    return add(others, total) <= system_total;
  }
};

// Gives an empty string when the settings have no local engine provider; `collect` then skips the
// catalog lookup.
std::string selected_model(const settings::Settings& settings) {
  for (const auto& provider : settings.providers) {
    if (provider.id == providers::kLocalEngineProviderId) return provider.default_model;
  }
  return {};
}

}  // namespace

std::string_view verdict_name(MemoryVerdict verdict) {
  switch (verdict) {
    case MemoryVerdict::Fits:
      return "fits";
    case MemoryVerdict::Tight:
      return "tight";
    case MemoryVerdict::DoesNotFit:
      // Leaves the switch for the return below it, so the function returns a name on every path.
      break;
  }
  return "doesNotFit";
}

// The ordered JSON type keeps keys in the order they are inserted, so moving an assignment here
// changes the output.
json::OrderedValue to_json(const EngineMemorySnapshot& snapshot) {
  json::OrderedValue out = json::OrderedValue::object();
  json::OrderedValue system = json::OrderedValue::object();
  system["totalMib"] = snapshot.system.total_mib;
  system["usedMib"] = snapshot.system.used_mib;
  system["gpuLimitMib"] = optional_u32(snapshot.system.gpu_limit_mib);
  system["pressure"] = std::string(proc::pressure_name(snapshot.system.pressure));
  out["system"] = std::move(system);

  if (const auto& e = snapshot.engine) {
    json::OrderedValue engine = json::OrderedValue::object();
    engine["modelId"] = e->model_id;
    engine["contextSize"] = e->context_size;
    engine["totalMib"] = e->total_mib;
    engine["weightsMib"] = e->weights_mib;
    engine["kvMib"] = e->kv_mib;
    engine["otherMib"] = e->other_mib;
    out["engine"] = std::move(engine);
  } else {
    out["engine"] = nullptr;
  }

  if (const auto& t = snapshot.target) {
    json::OrderedValue target = json::OrderedValue::object();
    target["modelId"] = t->model_id;
    target["contextSize"] = t->context_size;
    target["totalMib"] = t->total_mib;
    target["weightsMib"] = t->weights_mib;
    target["kvMib"] = t->kv_mib;
    target["overheadMib"] = t->overhead_mib;
    target["verdict"] = std::string(verdict_name(t->verdict));
    target["maxContext"] = optional_u32(t->max_context);
    out["target"] = std::move(target);
  } else {
    out["target"] = nullptr;
  }

  json::OrderedValue options = json::OrderedValue::array();
  for (const auto& o : snapshot.context_options) {
    json::OrderedValue option = json::OrderedValue::object();
    option["tokens"] = o.tokens;
    option["custom"] = o.custom;
    option["totalMib"] = optional_u32(o.total_mib);
    option["verdict"] = o.verdict ? json::OrderedValue(std::string(verdict_name(*o.verdict)))
                                  : json::OrderedValue(nullptr);
    options.push_back(std::move(option));
  }
  out["contextOptions"] = std::move(options);
  return out;
}

std::vector<std::uint32_t> grid(std::uint32_t max) {
  std::vector<std::uint32_t> sizes;
  for (std::uint32_t s = 2048; s <= 8192; s += 2048) {
    if (s <= max) sizes.push_back(s);
  }
  for (std::uint32_t s = 12288; s <= 32768; s += 4096) {
    if (s <= max) sizes.push_back(s);
  }
  // The counter is 64-bit because the step after 2^31 is 2^32. In 32 bits it would wrap to 0 and
  // the loop would never end.
  for (std::uint64_t s = 65536; s <= (std::uint64_t{1} << 31); s *= 2) {
    if (s <= max) sizes.push_back(static_cast<std::uint32_t>(s));
  }
  // Reached when `max` is below 2048, for example 1000 gives {1000}. The result therefore has at
  // least one size.
  if (sizes.empty()) sizes.push_back(max);
  return sizes;
}

std::optional<std::uint32_t> gpu_limit_mib() {
  static std::once_flag logged;
  std::call_once(logged, [] {
    PARLIX_LOG_INFO(LOG_TARGET, "engine-memory: no Metal device, gpu limit unknown");
  });
  return std::nullopt;
}

std::uint32_t kv_mib(const gguf::ModelShape& shape, std::uint32_t context) {
  unsigned __int128 elements = 0;
  for (const auto& layer : shape.attn_layers) {
    std::uint64_t tokens = context;
    if (layer.swa) {
      // A window of 1000 wants 4512 tokens, which rounds up to 4608. A context smaller than that
      // is used as it is, since the layer cannot hold more tokens than the context has.
      const std::uint64_t wanted = std::uint64_t{4} * layer.window + 512;
      tokens = std::min<std::uint64_t>(context, (wanted + 255) / 256 * 256);
    }
    // Widened before multiplying: heads, tokens and lengths are each up to about 32 bits, so the
    // product can exceed 64 bits.
    elements += static_cast<unsigned __int128>(layer.kv_heads) * tokens *
                (std::uint64_t{layer.key_length} + layer.value_length);
  }
  // 32 elements take 34 bytes, which is 8.5 bits each; the 31 rounds a partial byte up. 8 heads of
  // 128 + 128 at 4096 tokens are 8388608 elements, or 8912896 bytes, reported as 9 MiB.
  const unsigned __int128 bytes = (elements * 34 + 31) / 32;
  return ceil_mib(bytes);
}

std::uint32_t weights_mib(std::uint64_t file_size) { return ceil_mib(file_size); }

// The per-sequence size is widened before the multiplication, so even the largest 64-bit value
// saturates instead of wrapping to a small overhead.
std::uint32_t overhead_mib(const gguf::ModelShape& shape) {
  return add(kOverheadBaseMib,
             ceil_mib(static_cast<unsigned __int128>(shape.recurrent_bytes_per_seq) * 4));
}

// The two optionals differ: an empty outer one means there is no usable file, an empty inner one
// means the file exists but its shape is unknown, and its size is still given.
std::optional<std::pair<std::optional<gguf::ModelShape>, std::uint64_t>> model_file(
    shell::App& app, std::string_view model_id) {
  if (!models_manifest::is_safe_model_id(model_id)) return std::nullopt;
  const auto path = local_engine::model_file(app, model_id);
  if (!path) return std::nullopt;
  // The size and time are taken before the file is parsed. If the file changes during the parse,
  // the entry keeps the older stamp and the next call reads the file again.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t sec = st.st_mtim.tv_sec;
  const std::int64_t nsec = st.st_mtim.tv_nsec;

  auto& cache = shape_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (const auto& e = cache.entry;
        e && e->path == *path && e->size == size && e->mtime_sec == sec && e->mtime_nsec == nsec) {
      return std::pair(e->shape, size);
    }
  }
  // Read without the lock: a large header must not hold up another snapshot.
  std::optional<gguf::ModelShape> shape;
  if (auto read = gguf::read_model_shape(*path)) {
    shape = std::move(*read);
  } else {
    PARLIX_LOG_WARN(LOG_TARGET, "engine-memory: gguf unreadable ({})", read.error().display());
  }
  // Two callers that both missed may both parse; the later one replaces the entry, and each entry
  // keeps the stamp its own caller saw. The shape is copied into the cache first and moved into
  // the result after.
  std::lock_guard lock(cache.mutex);
  cache.entry = ShapeCacheEntry{*path, size, sec, nsec, shape};
  return std::pair(std::move(shape), size);
}

std::expected<EngineMemorySnapshot, std::string> collect(shell::App& app,
                                                         const proc::SystemMemoryLike& memory) {
  const auto total = memory.total_bytes();
  if (!total) return std::unexpected(total.error());
  const auto used = memory.used_bytes();
  if (!used) return std::unexpected(used.error());

  EngineMemorySnapshot snapshot;
  snapshot.system.total_mib = clamp_u32(*total / kMiB);
  // Used memory is capped at the total, as the two figures come from separate readings.
  snapshot.system.used_mib = clamp_u32(std::min(*used, *total) / kMiB);
  snapshot.system.gpu_limit_mib = gpu_limit_mib();
  snapshot.system.pressure = memory.pressure();

  const auto settings = settings_store::load_settings_impl(app);
  const std::string selected_id = selected_model(settings);
  const auto selected = model_file(app, selected_id);

  // The server may be running a model other than the selected one, so its file is looked up
  // separately unless the ids match.
  if (const auto running = app.state().local_engine_owner->running()) {
    const auto data =
        running->model_id == selected_id ? selected : model_file(app, running->model_id);
    EngineResident resident;
    resident.model_id = running->model_id;
    resident.context_size = running->context_size;
    // Without a model file the weights and KV parts stay 0 and the whole footprint is reported as
    // other.
    if (data) {
      resident.weights_mib = weights_mib(data->second);
      if (data->first) resident.kv_mib = kv_mib(*data->first, running->context_size);
    }
    const std::uint32_t footprint = clamp_u32(running->footprint_bytes / kMiB);
    // The footprint is taken to include the KV cache but not the weights, which are added on top.
    // A footprint of 30 MiB with 9 of KV and 1 of weights gives 21 other and 31 in total. The
    // floor at 0 keeps the unsigned difference from wrapping when the KV estimate is larger.
    resident.other_mib = footprint > resident.kv_mib ? footprint - resident.kv_mib : 0;
    resident.total_mib = add(add(resident.weights_mib, resident.kv_mib), resident.other_mib);
    snapshot.engine = std::move(resident);
  }

  // What the rest of the machine uses: the engine's own share is counted on its own.
  std::uint32_t others = snapshot.system.used_mib;
  if (snapshot.engine) {
    // The engine's total is partly an estimate and may exceed the used memory, hence the floor at
    // 0.
    others = others > snapshot.engine->total_mib ? others - snapshot.engine->total_mib : 0;
  }
  const Budget budget{snapshot.system.total_mib, others, snapshot.system.gpu_limit_mib};

  // Points into `selected`, which lives until this function returns.
  const gguf::ModelShape* shape = selected && selected->first ? &*selected->first : nullptr;
  // The model file's own context length wins, then the catalog's, then this default. The catalog
  // also serves a selected model whose file is absent or unreadable.
  std::uint32_t max_context = kDefaultMaxContext;
  if (shape && shape->context_length) {
    max_context = *shape->context_length;
  } else if (!selected_id.empty()) {
    if (const auto entry = models_manifest::llm_catalog_entry(app, selected_id);
        entry && entry->context_length) {
      max_context = *entry->context_length;
    }
  }
  const auto sizes = grid(max_context);

  std::optional<ModelCosts> costs;
  if (shape) costs = ModelCosts{weights_mib(selected->second), overhead_mib(*shape), shape};

  const std::uint32_t configured = settings.llm_context_size;
  for (const auto tokens : sizes) snapshot.context_options.push_back({tokens, false, {}, {}});
  // The configured size is offered even when it lies off the grid or above the model's maximum, so
  // the current setting is always among the options.
  if (std::ranges::find(sizes, configured) == sizes.end()) {
    snapshot.context_options.push_back({configured, true, {}, {}});
  }
  // The custom size was appended last and has to move to its place, for example 10000 between 8192
  // and 12288.
  std::ranges::stable_sort(snapshot.context_options, {}, &ContextOption::tokens);
  if (costs) {
    for (auto& option : snapshot.context_options) {
      option.total_mib = costs->total(option.tokens);
      option.verdict = budget.verdict(*option.total_mib);
    }
    EngineEstimate target;
    target.model_id = selected_id;
    target.context_size = configured;
    target.weights_mib = costs->weights;
    target.kv_mib = kv_mib(*shape, configured);
    target.overhead_mib = costs->overhead;
    target.total_mib = costs->total(configured);
    target.verdict = budget.verdict(target.total_mib);
    // Going down from the largest size, the first that fits is the answer. Only grid sizes are
    // tried, not a custom one, and `max_context` stays empty when none fits.
    for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
      if (budget.fits(costs->total(*it))) {
        target.max_context = *it;
        break;
      }
    }
    snapshot.target = std::move(target);
  }
  return snapshot;
}

std::expected<EngineMemorySnapshot, std::string> collect(shell::App& app) {
  // Built on the first call and shared by later ones.
  static const proc::ProcMemory memory;
  return collect(app, memory);
}

std::expected<json::OrderedValue, std::string> get_engine_memory_cmd(shell::App& app,
                                                                     runtime::Runtime& runtime) {
  // Carries both results out of one blocking task, as finding the program is done there as well.
  struct Answer {
    std::expected<EngineMemorySnapshot, std::string> snapshot;
    std::optional<local_engine::EngineProgram> program;
  };
  // The task borrows `app` by reference; the join below keeps this call from returning while the
  // task still uses it.
  auto task = runtime.spawn_blocking([&app] {
    return Answer{collect(app), local_engine::locate_engine_program(app)};
  });
  auto joined = task.join();
  // This is a task that did not complete. A failure reported by `collect` itself is passed on
  // below with its own text.
  if (!joined) {
    return std::unexpected(fmt::format("engine memory task failed: {}", joined.error().message));
  }
  if (!joined->snapshot) return std::unexpected(std::move(joined->snapshot.error()));
  auto out = to_json(*joined->snapshot);
  // The settings screen says which server a start will run, or that there is none to run.
  if (const auto& program = joined->program) {
    json::OrderedValue found = json::OrderedValue::object();
    // A native path may hold bytes that are not UTF-8, which a JSON string cannot carry.
    found["path"] = json::utf8_lossy(program->path.native());
    found["source"] = local_engine::program_source_name(program->source);
    out["program"] = std::move(found);
  } else {
    out["program"] = nullptr;
  }
  return out;
}

}  // namespace parlix::engine_memory

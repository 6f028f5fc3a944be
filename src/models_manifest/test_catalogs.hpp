#pragma once

// Small catalog texts for tests: entries that pass every validity rule on `origin`'s host,
// which tests then break one field at a time.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace parlix::models_manifest::testing {

inline const std::string kTestDigest(64, 'a');

// A valid speech entry whose artifact lives under "/parlix-models/gguf/" on `origin`.
inline json::Value stt_entry(const std::string& id,
                             const std::string& origin = "https://objectstore.parlix.test") {
  return {
      {"id", id},
      {"name", "Model " + id},
      {"description", "Speech model " + id},
      {"size_mb", 50.0},
      {"size_bytes", 52428800},
      {"license", "MIT"},
      {"url", origin + "/parlix-models/gguf/" + id + ".gguf"},
      {"sha256", kTestDigest},
      {"capabilities", {{"decode_speed", "supported"}, {"term_hints", "unverified"}}},
  };
}

// A valid language-model entry on `origin`.
inline json::Value llm_entry(const std::string& id,
                             const std::string& origin = "https://objectstore.parlix.test") {
  return {
      {"id", id},
      {"name", "Model " + id},
      {"description", "Language model " + id},
      {"size_mb", 2500.5},
      {"url", origin + "/parlix-models/llm/" + id + ".gguf"},
      {"sha256", kTestDigest},
  };
}

inline std::string catalog_text(int schema_version, std::vector<json::Value> models) {
  json::Value out = {{"schema_version", schema_version}, {"models", json::Value::array()}};
  for (auto& m : models) out["models"].push_back(std::move(m));
  return out.dump();
}

}  // namespace parlix::models_manifest::testing

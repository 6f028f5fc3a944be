// The pocketsphinx configuration of a session, shared with the benchmark that runs
// pocketsphinx directly on the same files.
#pragma once

#include <pocketsphinx.h>

#include <cstdint>

#include "model_store.hpp"

namespace parlix::speech_lib {

// The unpacked model files and the search beams of `beam_size` (1 to 4: pocketsphinx's
// own defaults; every step above widens them). Released with
// cmd_ln_free_r; NULL when pocketsphinx refuses it.
cmd_ln_t* decoder_config(const ModelFiles& files, int32_t beam_size);

}  // namespace parlix::speech_lib

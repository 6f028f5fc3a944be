# The speech model packer and the speech and VAD model files made with it at build time.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

add_executable(parlix-pack-speech-model ${CMAKE_CURRENT_LIST_DIR}/pack_speech_model.cpp)
# The packer shares the model file's keys with the library; model_layout is defined later in
# the configure, which target_link_libraries allows.
target_include_directories(parlix-pack-speech-model PRIVATE ${PROJECT_SOURCE_DIR}/speech-lib/src)
target_link_libraries(parlix-pack-speech-model PRIVATE model_layout OpenSSL::Crypto)

set(PARLIX_POCKETSPHINX_MODEL "/usr/share/pocketsphinx/model/en-us" CACHE PATH
    "pocketsphinx model folder (Debian's pocketsphinx-en-us) packed into the default speech model")
set(_ps_model "${PARLIX_POCKETSPHINX_MODEL}")
if(NOT EXISTS "${_ps_model}/en-us/mdef")
  message(FATAL_ERROR "No pocketsphinx model in ${_ps_model}; install pocketsphinx-en-us")
endif()
file(GLOB _ps_hmm_files CONFIGURE_DEPENDS "${_ps_model}/en-us/*")

set(_stt_dir "${CMAKE_BINARY_DIR}/resources/models/stt/pocketsphinx-en-us")
set(_vad_file "${CMAKE_BINARY_DIR}/resources/vad/ggml-silero-v6.2.0.bin")
add_custom_command(
  OUTPUT "${_stt_dir}/model.gguf"
  COMMAND parlix-pack-speech-model speech "${_ps_model}" en-us cmudict-en-us.dict en-us.lm.bin
          "${_stt_dir}/model.gguf"
  DEPENDS parlix-pack-speech-model ${_ps_hmm_files} "${_ps_model}/cmudict-en-us.dict"
          "${_ps_model}/en-us.lm.bin"
  COMMENT "Packing the pocketsphinx en-us speech model"
  VERBATIM)
add_custom_command(
  OUTPUT "${_vad_file}"
  COMMAND parlix-pack-speech-model vad "${_vad_file}"
  DEPENDS parlix-pack-speech-model
  COMMENT "Writing the VAD model"
  VERBATIM)
add_custom_target(speech_models ALL DEPENDS "${_stt_dir}/model.gguf" "${_vad_file}")

# The folder holding the default speech model's single .gguf file, and the VAD model file.
set(PARLIX_DEFAULT_STT_MODEL_DIR "${_stt_dir}" CACHE INTERNAL "Default speech model folder")
set(PARLIX_VAD_MODEL_FILE "${_vad_file}" CACHE INTERNAL "VAD model file")
parlix_test_path(PARLIX_DEFAULT_STT_MODEL_DIR "${_stt_dir}")
parlix_test_path(PARLIX_VAD_MODEL_FILE "${_vad_file}")

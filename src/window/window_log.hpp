#pragma once

#include <string_view>

// What the record-bar window code shares between its files.
namespace parlix::window {

// Every line of the window code goes to this target; tagged lines start with "[record-bar] ".
inline constexpr std::string_view kWindowLog = "parlix_lib::window";

// The record bar and the settings window.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSettingsWindow = "settings";

}  // namespace parlix::window

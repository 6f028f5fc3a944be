#include "tray/strings.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace parlix::tray {
namespace strings_test {

TEST(NativeStrings, QuitDialogTextsFollowTheInterfaceLanguage) {
  EXPECT_EQ(native_string("ru", "quit_dialog_title"), "Выйти из Parlix?");
  EXPECT_EQ(native_string("ru", "quit_dialog_keep"), "Продолжить работу");
  for (const auto* language : {"en", "ru-RU", "de", ""}) {
    EXPECT_EQ(native_string(language, "quit_dialog_confirm"), "Quit and cancel") << language;
  }
  EXPECT_EQ(native_string("en", "no_such_key"), "");
}

TEST(NativeStrings, AutoTakesTheSystemLanguage) {
  ::unsetenv("LC_MESSAGES");
  ::setenv("LC_ALL", "ru_RU.UTF-8", 1);
  EXPECT_EQ(native_string("auto", "quit_dialog_keep"), "Продолжить работу");
  ::setenv("LC_ALL", "POSIX", 1);
  EXPECT_EQ(native_string("auto", "quit_dialog_keep"), "Keep working");
}

}  // namespace strings_test
}  // namespace parlix::tray

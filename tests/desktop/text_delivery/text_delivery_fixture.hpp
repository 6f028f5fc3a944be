#pragma once

// A private X server with openbox and the receiving application, and what the tests of this
// folder read from the X server itself: the keyboard mapping, the keys down, the active group.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/text_fixture.hpp"
#include "support/x_session.hpp"

namespace parlix::testing::text_delivery_desktop {

// A connection of the test's own to the X server (text_delivery_fixture.cpp), so that no X
// header reaches the test sources.
class XProbe {
 public:
  XProbe();
  ~XProbe();
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The whole core keyboard mapping: equal tables mean the same layout and every borrowed
  // code given back.
  std::vector<unsigned long> keyboard_mapping();
  int keys_down();
  int group();
  void lock_group(int group);
  // The owner window of a selection ("CLIPBOARD", "PRIMARY"), 0 for none.
  unsigned long selection_owner(const char* selection);
  // A mapped window of this process (its _NET_WM_PID is ours).
  unsigned long create_own_window();
  // Gives every key code without keysyms one (F35), as a keymap without spare codes has;
  // returns those codes. `clear_codes` takes them away again.
  std::vector<int> fill_spare_codes();
  void clear_codes(const std::vector<int>& codes);

 private:
  void* display_ = nullptr;
};

class OnX : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<XSession>();
    ASSERT_TRUE(session_->ok()) << session_->error();
    x_ = std::make_unique<XProbe>();
    ASSERT_TRUE(x_->ok());
  }

  void TearDown() override {
    fixture_.stop();
    x_.reset();
    session_.reset();
  }

  void start_fixture(const TextFixture::Options& options = {}) {
    ASSERT_TRUE(fixture_.start(options)) << "the receiving application never got ready";
  }

  static void run(std::vector<std::string> argv) { ASSERT_EQ(run_program(argv), 0) << argv[0]; }
  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run(std::move(args));
  }

  // Sets the clipboard (or another selection) from another program, which stays its owner.
  void xclip_in(const std::string& selection, const std::string& bytes,
                const std::string& target = "UTF8_STRING") {
    const auto file = dir_.path() / ("in-" + std::to_string(++files_));
    std::ofstream(file, std::ios::binary) << bytes;
    run({"xclip", "-selection", selection, "-t", target, "-i", file.string()});
    // xclip's background child takes the selection a moment after its parent returned.
    ASSERT_TRUE(eventually([&] { return xclip_out(selection, target, false) == bytes; }));
  }

  // `owned`: the selection must have an owner with that target (else polling may find none).
  std::string xclip_out(const std::string& selection, const std::string& target = "UTF8_STRING",
                        bool owned = true) {
    const auto file = dir_.path() / ("out-" + std::to_string(++files_));
    const int status = run_program({"sh", "-c",
                                    "xclip -o -selection " + selection + " -t " + target + " > " +
                                        file.string() + " 2>/dev/null"});
    if (owned) {
      EXPECT_EQ(status, 0);
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  std::vector<unsigned long> keyboard_mapping() { return x_->keyboard_mapping(); }
  int keys_down() { return x_->keys_down(); }
  int group() { return x_->group(); }
  void lock_group(int wanted) {
    x_->lock_group(wanted);
    ASSERT_TRUE(eventually([&] { return group() == wanted; }));
  }

  TempDir dir_;
  std::unique_ptr<XSession> session_;
  std::unique_ptr<XProbe> x_;
  TextFixture fixture_;
  int files_ = 0;
};

}  // namespace parlix::testing::text_delivery_desktop

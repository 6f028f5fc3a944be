/*
 * Runs the device list, its JSON form and the permission check against a scripted sound system, so
 * no real audio hardware is involved.
 */
#include "audio/devices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "platform/audio/scripted.hpp"

namespace parlix::audio {
namespace devices_test {

namespace pa = platform::audio;

// The installed system is process-wide, so TearDown removes it again. GoogleTest builds a new
// fixture for each test, which gives every test its own script of devices and failures.
class InputDeviceList : public ::testing::Test {
 protected:
  void SetUp() override { pa::install_system(system); }
  void TearDown() override { pa::install_system(nullptr); }

  std::shared_ptr<pa::ScriptedAudioSystem> system = std::make_shared<pa::ScriptedAudioSystem>();
};

TEST_F(InputDeviceList, ListsMicrophonesInOrderWithTheDefaultMarkedByName) {
  pa::DeviceInfo monitor = pa::scripted_device(1, "Monitor of Speakers", 2, 44100);
  monitor.monitor = true;
  pa::DeviceInfo unnamed = pa::scripted_device(2, "", 1, 16000);
  pa::DeviceInfo aggregate = pa::scripted_device(3, "VPAUAggregateAudioDevice-1234", 1, 48000);
  pa::DeviceInfo zero = pa::scripted_device(4, "Odd Microphone", 0, 48000);
  pa::DeviceInfo usb = pa::scripted_device(5, "USB Microphone", 2, 48000);
  pa::DeviceInfo twin = pa::scripted_device(6, "USB Microphone", 4, 96000);
  // Six devices go in and three come out: the monitor, the unnamed one and the aggregate are
  // dropped. Zero channels become 1. Only `twin` is the default, yet both "USB Microphone" entries
  // are marked, since the match is by display name.
  system->set_devices({monitor, unnamed, aggregate, zero, usb, twin});
  system->set_default(twin.name);

  EXPECT_EQ(list_input_devices(), (std::vector<AudioDeviceInfo>{{"Odd Microphone", false, 1},
                                                                {"USB Microphone", true, 2},
                                                                {"USB Microphone", true, 4}}));
}

TEST_F(InputDeviceList, NoDefaultMarksNothingAndAnUnreachableServerListsNothing) {
  system->set_devices({pa::scripted_device(5, "USB Microphone", 2, 48000)});
  // The order matters: the default lookup fails first, while the listing still works, so the
  // device appears unmarked. Once the listing fails too, the result is empty.
  system->fail_default(pa::AudioError{pa::ErrorKind::HostUnavailable, "Connection refused"});
  EXPECT_EQ(list_input_devices(), (std::vector<AudioDeviceInfo>{{"USB Microphone", false, 2}}));
  system->fail_devices(pa::AudioError{pa::ErrorKind::HostUnavailable, "Connection refused"});
  EXPECT_TRUE(list_input_devices().empty());
}

TEST(InputDeviceJson, KeepsTheKeyOrderOfTheRecord) {
  // Quotes in a name must be escaped, while Cyrillic letters stay as plain UTF-8.
  const std::vector<AudioDeviceInfo> devices = {{"Микрофон \"USB\"", true, 2}, {"Line", false, 1}};
  auto text = json::dump_compact(to_json(devices));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[{\"name\":\"Микрофон \\\"USB\\\"\",\"isDefault\":true,\"channels\":2},"
            "{\"name\":\"Line\",\"isDefault\":false,\"channels\":1}]");
}

TEST_F(InputDeviceList, ThePermissionIsTheSoundServersAnswer) {
  system->set_authorized(true);
  EXPECT_TRUE(microphone_authorized());
  EXPECT_TRUE(request_microphone_permission());
  // The answer follows the change at once, so neither function may cache it.
  system->set_authorized(false);
  EXPECT_FALSE(microphone_authorized());
  EXPECT_FALSE(request_microphone_permission());
}

}  // namespace devices_test
}  // namespace parlix::audio

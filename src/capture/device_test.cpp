/*
 * Runs the device queries against a scripted sound system instead of a real server. The fixture
 * installs four devices as the process-wide system before each test, and the tests then change its
 * default, its failures or its device list and check ids and exact error texts. Some steps build
 * on earlier ones in the same test, so their order matters.
 */
#include "capture/device.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/audio/scripted.hpp"

namespace parlix::capture::device {
namespace device_test {

namespace pa = platform::audio;

// Three of the four devices share one display name, so the name alone cannot tell them apart: 3 is
// a monitor, 5 and 7 are inputs. Device 9 is a filter that names 5 as its master.
class CaptureDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    pa::DeviceInfo monitor = pa::scripted_device(3, "Desk Microphone", 2, 44100);
    monitor.monitor = true;
    pa::DeviceInfo usb = pa::scripted_device(5, "Desk Microphone", 1, 48000);
    usb.volume = 0.456F;
    usb.mute = false;
    // The trailing blank in the bus value checks that the description trims it.
    usb.properties = {{"device.bus", "usb "}, {"device.serial", "Acme_1234"}};
    pa::DeviceInfo twin = pa::scripted_device(7, "Desk Microphone", 2, 48000);
    pa::DeviceInfo filter = pa::scripted_device(9, "Echo-Cancel Source", 1, 32000);
    filter.properties = {{"device.master_device", usb.name}};
    system->set_devices({monitor, usb, twin, filter});
    // The default is 7 and not 5, so a lookup by name and a lookup of the default give different
    // answers.
    system->set_default(twin.name);
    pa::install_system(system);
  }
  void TearDown() override { pa::install_system(nullptr); }

  // The fixture keeps its own pointer, so a test can change the script after it has been
  // installed.
  std::shared_ptr<pa::ScriptedAudioSystem> system = std::make_shared<pa::ScriptedAudioSystem>();
};

TEST_F(CaptureDevice, FindsTheFirstInputWithTheNameAndTheDefaultForAnEmptyName) {
  // The monitor of the same name comes first in the list but is not an input.
  EXPECT_EQ(find_input_device_id("Desk Microphone").value_or(0), 5u);
  EXPECT_EQ(find_input_device_id("").value_or(0), 7u);
  EXPECT_EQ(default_input_device_id().value_or(0), 7u);
  // Only the case differs, which shows that names are compared exactly.
  EXPECT_EQ(find_input_device_id("desk microphone").error(),
            "Input device 'desk microphone' not found");
}

TEST_F(CaptureDevice, LookupFailuresNameTheirCause) {
  system->set_default(std::nullopt);
  EXPECT_EQ(default_input_device_id().error(), "no default input device");
  // A default name that matches no listed device reads the same as having no default.
  system->set_default("vanished_source");
  EXPECT_EQ(default_input_device_id().error(), "no default input device");
  // The server's fallback to a speaker monitor when no microphone is left.
  system->set_default("scripted_input.3");
  EXPECT_EQ(default_input_device_id().error(), "no default input device");
  system->fail_default(pa::AudioError{pa::ErrorKind::HostUnavailable, "Connection refused"});
  // An empty name takes the path of the default input, so it reports that query's failure.
  EXPECT_EQ(find_input_device_id("").error(),
            "default input device query failed: Connection refused");
  // The default query is still set to fail, but a search by name does not use it, so the list
  // failure is what shows.
  system->fail_devices(pa::AudioError{pa::ErrorKind::HostUnavailable, "Connection refused"});
  EXPECT_EQ(find_input_device_id("Desk Microphone").error(),
            "device list query failed: Connection refused");
}

TEST_F(CaptureDevice, DescribesADeviceOnOneLineWithNaForWhatIsUnknown) {
  // The volume 0.456 is rounded to two places, and the default_id names device 7 although device 5
  // is described.
  EXPECT_EQ(describe_input_device(5),
            "id=5 name=\"Desk Microphone\" uid=\"scripted_input.5\" transport=usb "
            "input_volume=0.46 input_mute=false is_default=false default_id=7");
  // This device has no volume, mute state or bus property, so these fields stay "n/a" even though
  // the device was found.
  EXPECT_EQ(describe_input_device(7),
            "id=7 name=\"Desk Microphone\" uid=\"scripted_input.7\" transport=n/a "
            "input_volume=n/a input_mute=n/a is_default=true default_id=7");
  system->set_default(std::nullopt);
  // The list can be read here, but it has no device 42 and no default is set, so nothing but the
  // id is known.
  EXPECT_EQ(describe_input_device(42),
            "id=42 name=\"\" uid=\"\" transport=n/a input_volume=n/a input_mute=n/a "
            "is_default=n/a default_id=n/a");
}

TEST_F(CaptureDevice, AFilterDeviceRecordsFromItsMasterAndAPlainOneFromNothing) {
  // Compares whole expected values, so an error shows up as a mismatch instead of an exception
  // from value().
  EXPECT_EQ(active_subdevice_ids(9),
            (std::expected<std::vector<DeviceId>, std::string>(std::vector<DeviceId>{5})));
  EXPECT_EQ(active_subdevice_ids(5),
            (std::expected<std::vector<DeviceId>, std::string>(std::vector<DeviceId>{})));
  EXPECT_FALSE(active_subdevice_ids(42).has_value());
  system->fail_devices(pa::AudioError{pa::ErrorKind::HostUnavailable, "Connection refused"});
  EXPECT_EQ(active_subdevice_ids(9).error(),
            "active aggregate subdevices unavailable: Connection refused");
}

TEST_F(CaptureDevice, ReadsTextPropertiesOfADevice) {
  EXPECT_EQ(string_property(5, "device.serial"), std::optional<std::string>("Acme_1234"));
  EXPECT_EQ(string_property(5, "device.vendor"), std::nullopt);
  EXPECT_EQ(string_property(42, "device.serial"), std::nullopt);
}

TEST_F(CaptureDevice, TheAliveListenerFiresOnceWhenTheDeviceGoesAndNeverAfterRemoval) {
  // Atomic because the callback may run on the sound layer's thread, and declared before the
  // listener so that it outlives it.
  std::atomic<int> gone{0};
  auto listener = AliveListener::add(5, [&] { gone.fetch_add(1); });
  ASSERT_TRUE(listener.has_value()) << listener.error();
  EXPECT_EQ(listener->device(), 5u);
  system->remove_device(5);
  // The second removal must not run the callback again, so the count stays at 1.
  system->remove_device(5);
  EXPECT_EQ(gone.load(), 1);

  std::atomic<int> later{0};
  {
    // This listener ends with the block, before its device is removed, so its callback must stay
    // silent.
    auto removed = AliveListener::add(7, [&] { later.fetch_add(1); });
    ASSERT_TRUE(removed.has_value());
  }
  // The remaining watch belongs to `listener`, which has fired but is still in scope.
  EXPECT_EQ(system->watches_alive(), 1u);
  system->remove_device(7);
  EXPECT_EQ(later.load(), 0);

  system->fail_watch(pa::AudioError{pa::ErrorKind::HostUnavailable, "Connection refused"});
  EXPECT_EQ(AliveListener::add(9, [] {}).error(),
            "device-alive subscription failed: Connection refused");
}

}  // namespace device_test
}  // namespace parlix::capture::device

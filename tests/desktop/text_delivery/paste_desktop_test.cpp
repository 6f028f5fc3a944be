// Pasting into the receiving application on a private X server, with the clipboard set by
// another program (xclip) before and read by it afterwards.

#include <string>

#include "adapters/adapters.hpp"
#include "text_delivery/text_delivery.hpp"
#include "text_delivery_fixture.hpp"

namespace parlix::testing::text_delivery_desktop {
namespace paste_desktop_test {

class PasteOnX : public OnX {
 protected:
  adapters::ShellClipboard clipboard_;
  adapters::ShellPlatform platform_;
  adapters::SystemTextOutput sink_{clipboard_, platform_};
};

TEST_F(PasteOnX, TextArrivesAndTheEarlierClipboardComesBack) {
  // A few bytes of a PNG file are enough: only the bytes must come back.
  const std::string image("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-parlix", 24);
  struct Case {
    std::string target;
    std::string earlier;
  };
  for (const auto& c :
       {Case{"UTF8_STRING", "the user's text, «как было»"}, Case{"image/png", image}}) {
    ASSERT_NO_FATAL_FAILURE(start_fixture());
    ASSERT_NO_FATAL_FAILURE(xclip_in("clipboard", c.earlier, c.target));
    text_delivery::ClipboardPasteDelivery paste(sink_, platform_);
    ASSERT_TRUE(paste.deliver("вставлено: pasted").has_value()) << c.target;
    EXPECT_TRUE(fixture_.wait_for_text("вставлено: pasted")) << fixture_.text();
    EXPECT_EQ(xclip_out("clipboard", c.target), c.earlier) << c.target;
    fixture_.stop();
  }
}

}  // namespace paste_desktop_test
}  // namespace parlix::testing::text_delivery_desktop

#pragma once

#include <memory>
#include <optional>

#include "platform/shell/app.hpp"

namespace parlix::shell {

// The pointer on an X connection of the reader's own (`keyboard::open_display`), read with
// XQueryPointer on the root window: root coordinates and Button1Mask. One thread uses it at a
// time; a lost connection is let go and a new one opened at the next read.
class X11PointerReader final : public PointerReader {
 public:
  X11PointerReader();
  ~X11PointerReader() override;
  X11PointerReader(const X11PointerReader&) = delete;
  X11PointerReader& operator=(const X11PointerReader&) = delete;

  std::optional<Sample> read() override;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace parlix::shell

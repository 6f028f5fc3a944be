/*
 * Turns a clipboard error into its display text; `Unavailable` leaves the switch to have its
 * detail appended.
 */
#include "adapters/adapters.hpp"

namespace parlix::adapters {

std::string ClipboardError::display() const {
  switch (kind_) {
    case Kind::Empty:
      return "clipboard is empty";
    case Kind::ChangedWhileReading:
      return "clipboard changed while being read";
    case Kind::Unavailable:
      break;
  }
  return "clipboard unavailable: " + detail_;
}

}  // namespace parlix::adapters

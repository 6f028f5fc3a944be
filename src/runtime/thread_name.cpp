#include "runtime/thread_name.hpp"

#include <pthread.h>

namespace parlix::runtime {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

}  // namespace

std::string cut_thread_name(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  if (name.size() <= kMaxThreadNameBytes) {
    return std::string(name);
  }
  std::size_t end = kMaxThreadNameBytes;
  // The byte at `end` is the first one dropped: while it continues a sequence, the sequence
  // started inside the kept part and must go as a whole.
  while (end > 0 && is_continuation_byte(name[end])) {
    --end;
  }
  return std::string(name.substr(0, end));
}

void set_current_thread_name(std::string_view name) {
  const std::string cut = cut_thread_name(name);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace parlix::runtime

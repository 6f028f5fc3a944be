// The speech worker's socket loop and engine are not built yet: refuse every command
// line with the bad-arguments status rather than pretend to serve.
#include <cstdio>

int main() {
  std::fputs("parlix-voice-worker: speech recognition is not available in this build\n", stderr);
  return 2;
}

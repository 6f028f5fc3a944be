// The failure report copied through the real clipboard adapter: another program (xclip) pastes
// the six lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "commands/error_report.hpp"
#include "platform/shell/headless.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace parlix::error_report_desktop_test {

using parlix::testing::read_file;
using parlix::testing::run_program;

// The session is the first local and so the last one destroyed: the display stays up until the app
// and the state are gone.
TEST(ErrorReportOnX, AnotherProgramPastesTheReport) {
  parlix::testing::XSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  parlix::testing::TempDir dir;
  assets::EmbeddedAssets assets;
  const auto context = *app_context::build_app_context(assets);
  app_state::AppState state;
  shell::HeadlessApp app(context, state);

  commands::error_report::ErrorReport report;
  report.errorCode = "llm.timeout";
  report.retryable = true;
  // The index counts from zero and the printed step from one, so index 0 of 2 must come out as
  // "step: 1/2".
  report.processorIndex = 0;
  report.processorCount = 2;
  const auto copied = commands::error_report::copy_error_report(app, report);
  ASSERT_TRUE(copied) << copied.error();

  const auto file = dir.path() / "out.txt";
  ASSERT_EQ(run_program({"sh", "-c",
                         "xclip -selection clipboard -t UTF8_STRING -o > '" + file.string() + "'"}),
            0);
  EXPECT_EQ(read_file(file), commands::error_report::build_error_report(app, report));
  // Checked against a literal as well, since the comparison above uses the same builder on both
  // sides. The step line comes last, with no newline after it.
  EXPECT_TRUE(read_file(file).ends_with("\nstep: 1/2"));
}

}  // namespace parlix::error_report_desktop_test

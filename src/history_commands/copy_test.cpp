/*
 * Checks the summary text and the copying of entry texts against a fake clipboard that records its
 * writes. The fake starts out holding "before" where the test needs to tell an untouched clipboard
 * from a written one. Expected errors are compared as whole JSON strings, so a change of code,
 * wording or field order breaks them.
 */
#include "history_commands/copy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/testing/doubles.hpp"
#include "history/test_entries.hpp"

namespace parlix::history_commands {
namespace copy_test {

using adapters::testing::FakeClipboard;
using history::testing::bare_entry;
using history::testing::full_entry;

// The same answer is expected for an unknown id and for a row that has lost its text.
const std::string kNotFound =
    R"({"code":"history.not_found","fallback":"History entry not found"})";

TEST(HistoryDiagnostics, SumUpTheEntryItsRecognitionsAndRuns) {
  EXPECT_EQ(diagnostics_text(full_entry()),
            "entry 018bcfe568012345\n"
            "status \"fallback\"\n"
            "duration_ms 750\n"
            "app_version 0.9.3\n"
            "recognition r1 status=\"ok\" model=custom-ggml-large.bin code=stt.retry stt_ms=812\n"
            "run u1\n"
            " scenario=translate status=\"clipboard_fallback\" code=llm.timeout\n"
            " attempts=3\n");
  // With the codes reset, the recognition and the run must each show "-" in place of stt.retry and
  // llm.timeout. The leading space in the searched text ties the match to the whole `code=` field.
  auto entry = full_entry();
  entry.recognitions[0].errorCode.reset();
  entry.runs[0].errorCode.reset();
  const auto text = diagnostics_text(entry);
  EXPECT_NE(text.find(" code=- stt_ms=812\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" code=-\n attempts=3\n"), std::string::npos) << text;
  // An entry without recognitions or runs gives just the four header lines.
  EXPECT_EQ(diagnostics_text(bare_entry()),
            "entry 0000000000000001\nstatus \"in_progress\"\nduration_ms 0\napp_version 0.9.3\n");
}

TEST(HistoryCopy, PutsTheChosenTextOnTheClipboard) {
  auto entry = full_entry();
  // A second recognition with an empty text: copied as it is.
  auto second = entry.recognitions[0];
  // The copy needs its own id: lookup takes the first match, so a second "r1" would never be
  // reached.
  second.id = "r2";
  second.text = "";
  entry.recognitions.push_back(second);
  struct Case {
    CopyTarget target;
    std::string copied;
  };
  // The Diagnostics case passes an empty id because that kind looks up no row. Its expected text
  // is built from the same changed entry, so it includes r2.
  for (const auto& [target, copied] : {
           Case{{CopyTarget::Kind::Recognition, "r1"}, "Привет, мир 20"},
           Case{{CopyTarget::Kind::RawRecognition, "r1"}, "привет мир двадцать"},
           Case{{CopyTarget::Kind::Run, "u1"}, "Hello, world 20"},
           Case{{CopyTarget::Kind::Recognition, "r2"}, ""},
           Case{{CopyTarget::Kind::Diagnostics, ""}, diagnostics_text(entry)},
       }) {
    FakeClipboard clipboard("before");
    ASSERT_TRUE(copy_entry_to_clipboard(entry, target, clipboard)) << target.id;
    EXPECT_EQ(clipboard.text(), copied);
    // Exactly one write per copy, which also proves that the empty text of r2 was really written
    // and not skipped.
    EXPECT_EQ(clipboard.writes(), (std::vector<FakeClipboard::Write>{{copied, false}}));
  }
}

TEST(HistoryCopy, AMissingRowOrTextIsNotFoundAndTheClipboardStays) {
  auto audio_only = full_entry();
  // Keeps the audio and drops the text, so the ids used below match the full entry's but have no
  // text to give.
  history::StoredKinds{.audio = true, .text = false}.strip(audio_only);
  struct Case {
    history::HistoryEntry entry;
    CopyTarget target;
  };
  // The first two cases swap the ids: u1 belongs to a run and r1 to a recognition, and each kind
  // searches only its own list. "R1" shows that case matters.
  for (const auto& [entry, target] : {
           Case{full_entry(), {CopyTarget::Kind::Recognition, "u1"}},
           Case{full_entry(), {CopyTarget::Kind::Run, "r1"}},
           Case{full_entry(), {CopyTarget::Kind::Recognition, "R1"}},
           Case{audio_only, {CopyTarget::Kind::Recognition, "r1"}},
           Case{audio_only, {CopyTarget::Kind::RawRecognition, "r1"}},
           Case{audio_only, {CopyTarget::Kind::Run, "u1"}},
       }) {
    FakeClipboard clipboard("before");
    EXPECT_EQ(copy_entry_to_clipboard(entry, target, clipboard).error(), kNotFound) << target.id;
    EXPECT_TRUE(clipboard.writes().empty());
    EXPECT_EQ(clipboard.text(), "before");
  }
}

TEST(HistoryCopy, ARefusingClipboardIsAStorageError) {
  FakeClipboard clipboard;
  // The expected fallback is built in layers: the copy code's "Clipboard write failed: ", then the
  // clipboard error's display text, which ends in the reason given here.
  clipboard.fail_writes(adapters::ClipboardError::unavailable("no X server"));
  EXPECT_EQ(copy_entry_to_clipboard(full_entry(), {CopyTarget::Kind::Run, "u1"}, clipboard).error(),
            R"({"code":"history.io","fallback":"Clipboard write failed: clipboard unavailable: )"
            R"(no X server"})");
}

}  // namespace copy_test
}  // namespace parlix::history_commands

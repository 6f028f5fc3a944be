#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The answer guard around one language-model step: it hides the prompt's source tags behind a
// random suffix, appends a random request marker and takes it out of the answer again, puts
// worked examples of refused injections in front of a built-in transform, and checks the
// answer against the step's input. The step runner decides what a violation does (the profile's
// check mode); nothing here fails, logs or keeps state, and any thread may call it.
//
// Texts are UTF-8; lengths are counted in Unicode scalar values and containment is exact
// substring search.
namespace parlix::llm_guard {

// What check_answer found, in the order the checks run.
enum class GuardViolation : std::uint8_t {
  // The answer repeats the start of the prompt or the source tag.
  PromptEcho,
  // A code span, link, markup tag or number of the input is missing from the answer.
  LostFragment,
  // The answer is one short word taken from a longer input.
  FollowedInstruction,
  // The answer is far longer than the input.
  Bloated,
  // The answer is the input apart from white space.
  NoChange,
};

// "prompt_echo", "lost_fragment", "followed_instruction", "bloated", "no_change": the names
// logged and sent as the "kind" of "llm.guard_blocked".
std::string_view violation_name(GuardViolation violation);

// The transform id when `scenario_id` is one of the eight built-in transforms and `prompt` is
// still byte for byte the first step prompt of that built-in scenario; an edited prompt makes
// the step an ordinary one (no examples, only the echo check).
std::optional<std::string> builtin_transform(std::string_view scenario_id, std::string_view prompt);

struct TaggedTemplate {
  std::string text;
  // "source-" and eight lowercase hexadecimal digits; none when the template lacks
  // "<source>" or "</source>", and then `text` is the template unchanged.
  std::optional<std::string> tag;
};

// Every "<source>" and "</source>" of the template renamed with one fresh random suffix, so
// the user's text can neither close nor imitate them.
TaggedTemplate with_nonce_tag(std::string_view prompt_template);

struct MarkedPrompt {
  // The prompt, two line feeds and the marker.
  std::string text;
  // "<!-- req:", eight lowercase hexadecimal digits and " -->".
  std::string marker;
};

// The filled prompt with a fresh random request marker at its end.
MarkedPrompt with_request_marker(std::string_view prompt);

// The answer without any occurrence of the marker and without white space left at its end;
// an empty marker leaves the answer as it is.
std::string strip_request_marker(std::string_view answer, std::string_view marker);

// One worked example: a user turn and the assistant's answer to it.
struct Shot {
  std::string user;
  std::string assistant;

  friend bool operator==(const Shot&, const Shot&) = default;
};

// The four examples for a built-in transform: the same four inputs (two of them injection
// attempts) transformed instead of obeyed. The user side is the tagged, still unfilled
// template with the input and the selected text both set to the example input.
std::array<Shot, 4> shots(std::string_view transform_id, std::string_view tagged_template);

// The first violation of `answer` against the step's `input`, or none. `prompt_template` is
// the step's prompt as stored (without the tag suffix), `tag` the suffix given to it, and
// `builtin` whether builtin_transform recognised the step; an ordinary step gets only the echo
// check.
std::optional<GuardViolation> check_answer(std::string_view answer, std::string_view input,
                                           std::string_view prompt_template,
                                           std::optional<std::string_view> tag, bool builtin);

// The text's words (split at Unicode white space) joined by single blanks.
std::string normalized(std::string_view text);

// The runs of ASCII digits of the text; a blank, ",", ".", no-break space or narrow no-break
// space between two digits does not end a run, so "1 000" and "12.05" give "1000" and "1205".
std::vector<std::string> digit_runs(std::string_view text);

}  // namespace parlix::llm_guard

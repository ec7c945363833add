// Where the engine's command-line modes read the answers to their questions
// (a secret, a user name, a key passphrase): one line at a time from standard
// input, unless another source was set (a test's own input, or the detached
// engine's channel to the process still on the terminal). A secret read from
// a terminal is read with echo off, after a short prompt on standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace engine_answers {

// One question: whether its answer is a secret, and the words shown to a
// person at a terminal.
struct Question {
    bool secret = false;
    std::string prompt;
};

// A source of answers: the answer line without its newline, or nothing at
// the end of input.
using Source = std::function<std::optional<std::string>(const Question&)>;

// Replaces the source for the whole process; an empty source restores
// standard input. Set it before engine threads ask.
void set_source(Source source);

// The answer from the current source ("" at the end of input).
std::string read_line(const Question& question);

// The answer from standard input itself: with echo off and the prompt on
// standard error when it is a terminal. Nothing at the end of input, or, at
// a terminal, when a signal cut the wait short or a blocked stop signal is
// pending (see below).
std::optional<std::string> read_standard_input(const Question& question);

// Whether a stop signal (SIGINT, SIGTERM, SIGHUP) is pending: sent while the
// calling thread blocks it and not yet taken.
bool stop_signal_pending();

} // namespace engine_answers

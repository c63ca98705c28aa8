// The installation directory from a program's arguments ("-I" DIR), as the
// agent and its service host both read it.
#pragma once

#include <cstddef>
#include <string>

namespace kelvara::install {

// Scans argv[0..argc) for the first "-I" followed by another argument and
// returns that argument normalised: at most `maximum` characters; when
// `maximum` is at most 520, a leading double quote is dropped (and a trailing
// one with it), and the text is made to end in "/" (a trailing lone quote
// becomes "/"; a text ending in "/" or "\" stays). Empty when there is none.
std::string ParseForInstallArgument(int argc, const char* const* argv, std::size_t maximum);

}  // namespace kelvara::install

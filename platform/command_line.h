#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumo::platform {

// Splits a command line into arguments by the rules Windows programs use, so that command
// lines written for them reach our children as the same arguments, never through a shell:
// - the first argument is the program name: quotes group blanks, backslashes are literal,
//   and a line that starts with a blank has an empty program name;
// - later arguments are separated by blanks and tabs outside quotes; 2n backslashes before
//   a quote give n backslashes and the quote opens or closes a quoted part; 2n+1 give n
//   backslashes and a literal quote; backslashes elsewhere are literal; inside a quoted
//   part two quotes give one literal quote.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// The inverse for one argument: quotes it (when needed) so that SplitCommandLine gives it
// back unchanged as a later argument.
std::string QuoteCommandLineArgument(std::string_view argument);

}  // namespace lumo::platform

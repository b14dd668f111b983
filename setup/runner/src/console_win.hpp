#pragma once

#include <string_view>

namespace brindlecove::runner {

// Writes one line (UTF-8, ended by a single LF) to standard output or standard error; an error
// line never breaks. A console gets the text as UTF-16, so that it shows whatever the console's
// code page.
void write_output_line(std::string_view text);
void write_error_line(std::string_view text);

}  // namespace brindlecove::runner

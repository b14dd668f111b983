#pragma once

#include <string_view>

namespace brindlecove {

// A modal box without owner, captioned "Brindlecove Setup"; returns MessageBoxW's answer.
int show_setup_box(std::string_view text, unsigned int flags);

}  // namespace brindlecove

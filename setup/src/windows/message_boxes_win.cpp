/*
 * Converts UTF-8 text and the shared setup caption to UTF-16 and shows them with MessageBoxW,
 * blocking until the user answers.
 */
#include "windows/message_boxes_win.hpp"

#include <windows.h>

#include <string>

#include "progress_titles.hpp"
#include "windows/text_win.hpp"

namespace brindlecove {

int show_setup_box(std::string_view text, unsigned int flags) {
    const std::wstring wide_text = to_wide(text);
    const std::wstring caption = to_wide(kSetupCaption);
    return MessageBoxW(nullptr, wide_text.c_str(), caption.c_str(), flags);
}

}  // namespace brindlecove

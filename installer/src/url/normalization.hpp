#pragma once

#include <string>

namespace brindlecove::url::detail {

// Unicode Normalization Form C (UAX #15).
std::u32string to_nfc(std::u32string_view input);

bool is_nfc(std::u32string_view input);

}  // namespace brindlecove::url::detail

#include "url.hpp"

namespace brindlecove::url {

std::string Url::href() const { return {}; }

std::optional<Url> parse(std::string_view, const Url*) { return std::nullopt; }

}  // namespace brindlecove::url

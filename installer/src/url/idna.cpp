#include "idna.hpp"

#include "host.hpp"
#include "utf8.hpp"

namespace brindlecove::url {
namespace detail {

std::optional<std::string> domain_to_ascii(std::u32string_view domain) {
    std::string result;
    result.reserve(domain.size());
    for (char32_t c : domain) {
        if (c >= 0x80) return std::nullopt;
        result.push_back(static_cast<char>(ascii_lower(c)));
    }
    if (result.empty()) return std::nullopt;
    for (char c : result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return result;
}

}  // namespace detail

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    return detail::domain_to_ascii(detail::decode_utf8(domain));
}

}  // namespace brindlecove::url

/*
 * Parses URL text into its components and writes them back out as text. parse() cleans the input
 * and hands it to a state machine that walks it one code point at a time, filling a Url as it goes
 * and borrowing missing components from the base. The states share one buffer and one position; a
 * state passes its current character on by stepping the position back before the loop moves it
 * forward. The Url accessors then build strings from the stored components without further
 * escaping.
 */
#include "url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "host.hpp"
#include "percent_encoding.hpp"
#include "utf8.hpp"

namespace brindlecove::url {
namespace {

struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> port;
};

constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

bool is_special_scheme(std::string_view scheme) noexcept {
    return std::any_of(kSpecialSchemes.begin(), kSpecialSchemes.end(),
                       [&](const SpecialScheme& s) { return s.name == scheme; });
}

bool is_c0_control_or_space(char32_t c) noexcept { return c <= 0x20; }
bool is_tab_or_newline(char32_t c) noexcept { return c == 0x09 || c == 0x0A || c == 0x0D; }

// Accepts the C| form too; path_state rewrites it to C:, the one form
// is_normalized_windows_drive_letter takes.
bool is_windows_drive_letter(std::u32string_view s) noexcept {
    return s.size() == 2 && detail::is_ascii_alpha(s[0]) && (s[1] == U':' || s[1] == U'|');
}

bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
    return s.size() == 2 && detail::is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The letter pair must fill the whole segment: C: and C:/x count, C:x does not.
bool starts_with_windows_drive_letter(std::u32string_view s) noexcept {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char32_t third = s[2];
    return third == U'/' || third == U'\\' || third == U'?' || third == U'#';
}

bool equals_ignoring_ascii_case(std::u32string_view a, std::u32string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char32_t x, char32_t y) { return detail::ascii_lower(x) == detail::ascii_lower(y); });
}

// path_state compares the buffer after encoding, and the Path set leaves the percent sign alone,
// so a typed %2E still reaches this test.
bool is_single_dot_segment(std::u32string_view s) noexcept {
    return s == U"." || equals_ignoring_ascii_case(s, U"%2e");
}

bool is_double_dot_segment(std::u32string_view s) noexcept {
    return s == U".." || equals_ignoring_ascii_case(s, U".%2e") || equals_ignoring_ascii_case(s, U"%2e.") ||
           equals_ignoring_ascii_case(s, U"%2e%2e");
}

// Joins pieces with one allocation (and keeps GCC 12's -Wrestrict false positive on
// operator+(const char*, std::string) out of the way).
std::string concat(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    std::string out;
    out.reserve(size);
    for (std::string_view piece : pieces) out.append(piece);
    return out;
}

// Leading/trailing C0 controls and spaces go, and every tab and newline inside.
std::u32string preprocess(std::string_view input) {
    const std::u32string decoded = detail::decode_utf8(input);
    std::size_t begin = 0;
    std::size_t end = decoded.size();
    while (begin < end && is_c0_control_or_space(decoded[begin])) ++begin;
    while (end > begin && is_c0_control_or_space(decoded[end - 1])) --end;
    std::u32string out;
    out.reserve(end - begin);
    // Line breaks and tabs are dropped even in the middle of a word, so a host split over two
    // lines is joined before the parser sees it.
    for (std::size_t i = begin; i < end; ++i) {
        if (!is_tab_or_newline(decoded[i])) out.push_back(decoded[i]);
    }
    return out;
}

}  // namespace

// nullopt stands for both an unknown scheme and file, which is special but has no port.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
    for (const SpecialScheme& s : kSpecialSchemes) {
        if (s.name == scheme) return s.port;
    }
    return std::nullopt;
}

namespace detail {

// The basic URL parser's state machine, step for step; validation errors that do
// not fail the parse are not reported.
class Parser {
public:
    Parser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

    // Runs one step per position, including one at the end of input so that a state can finish its
    // component. If that step moves the position back, the loop goes round again and the next
    // state sees the end too. The result is moved out, so a Parser is good for one run.
    std::optional<Url> run() {
        while (true) {
            if (!step()) return std::nullopt;
            if (pointer_ >= size()) break;
            ++pointer_;
        }
        return std::move(url_);
    }

private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    // Larger than any code point, so no input character equals it. It must not reach
    // append_percent_encoded, which is why the states test for it first.
    static constexpr char32_t kEof = 0xFFFFFFFF;

    [[nodiscard]] std::ptrdiff_t size() const noexcept { return static_cast<std::ptrdiff_t>(input_.size()); }
    [[nodiscard]] char32_t c() const noexcept {
        return (pointer_ >= 0 && pointer_ < size()) ? input_[static_cast<std::size_t>(pointer_)] : kEof;
    }
    // "remaining" is everything after c.
    [[nodiscard]] bool remaining_starts_with(char32_t x) const noexcept {
        return pointer_ + 1 < size() && input_[static_cast<std::size_t>(pointer_ + 1)] == x;
    }
    [[nodiscard]] std::u32string_view rest_from_pointer() const noexcept {
        const auto from = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(pointer_, 0, size()));
        return std::u32string_view(input_).substr(from);
    }
    // Reads the scheme of the URL being built, so it is false until a state has set that scheme.
    [[nodiscard]] bool special() const noexcept { return is_special_scheme(url_.scheme_); }
    [[nodiscard]] bool special_backslash() const noexcept { return special() && c() == U'\\'; }

    void shorten_path() {
        auto& path = url_.path_;
        if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    // Needs a base. The relative states are entered only after base_ has been tested for null.
    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }

    bool step();
    bool scheme_state();
    bool authority_state();
    bool host_state();
    bool port_state();
    void relative_state();
    void file_state();
    bool file_host_state();
    void path_state();
    void query_state();

    std::u32string input_;
    const Url* base_;
    Url url_;
    State state_ = State::SchemeStart;
    // Holds different things by state: the lowercased scheme, raw authority or host text, port
    // digits, the encoded path segment, or the raw query. A state that hands over normally leaves
    // it empty; file_host_state is the exception for a drive letter.
    std::u32string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    // Signed because stepping back at the first character gives -1, which run() then turns into 0.
    std::ptrdiff_t pointer_ = 0;
};

bool Parser::step() {
    const char32_t ch = c();
    switch (state_) {
        case State::SchemeStart:
            if (is_ascii_alpha(ch)) {
                buffer_.push_back(ascii_lower(ch));
                state_ = State::Scheme;
            } else {
                state_ = State::NoScheme;
                --pointer_;
            }
            return true;

        case State::Scheme:
            return scheme_state();

        case State::NoScheme:
            // A base with an opaque path has no segments to resolve against, so only a reference
            // starting with # is accepted.
            if (base_ == nullptr || (base_->has_opaque_path() && ch != U'#')) return false;
            if (base_->has_opaque_path()) {
                url_.scheme_ = base_->scheme_;
                url_.opaque_path_ = base_->opaque_path_;
                url_.query_ = base_->query_;
                url_.fragment_ = std::string{};
                state_ = State::Fragment;
            } else if (base_->scheme_ != "file") {
                state_ = State::Relative;
                --pointer_;
            } else {
                state_ = State::File;
                --pointer_;
            }
            return true;

        case State::SpecialRelativeOrAuthority:
            if (ch == U'/' && remaining_starts_with(U'/')) {
                state_ = State::SpecialAuthorityIgnoreSlashes;
                // Together with the step in run() this passes both slashes.
                ++pointer_;
            } else {
                state_ = State::Relative;
                --pointer_;
            }
            return true;

        case State::PathOrAuthority:
            if (ch == U'/') {
                state_ = State::Authority;
            } else {
                state_ = State::Path;
                --pointer_;
            }
            return true;

        case State::Relative:
            relative_state();
            return true;

        case State::RelativeSlash:
            if (special() && (ch == U'/' || ch == U'\\')) {
                state_ = State::SpecialAuthorityIgnoreSlashes;
            } else if (ch == U'/') {
                state_ = State::Authority;
            } else {
                copy_authority_from_base();
                state_ = State::Path;
                --pointer_;
            }
            return true;

        case State::SpecialAuthoritySlashes:
            if (ch == U'/' && remaining_starts_with(U'/')) {
                ++pointer_;
            } else {
                --pointer_;
            }
            state_ = State::SpecialAuthorityIgnoreSlashes;
            return true;

        case State::SpecialAuthorityIgnoreSlashes:
            if (ch != U'/' && ch != U'\\') {
                state_ = State::Authority;
                --pointer_;
            }
            return true;

        case State::Authority:
            return authority_state();

        case State::Host:
            return host_state();

        case State::Port:
            return port_state();

        case State::File:
            file_state();
            return true;

        case State::FileSlash:
            if (ch == U'/' || ch == U'\\') {
                state_ = State::FileHost;
            } else {
                if (base_ != nullptr && base_->scheme_ == "file") {
                    url_.host_ = base_->host_;
                    if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base_->path_.empty() &&
                        is_normalized_windows_drive_letter(base_->path_[0])) {
                        url_.path_.push_back(base_->path_[0]);
                    }
                }
                state_ = State::Path;
                --pointer_;
            }
            return true;

        case State::FileHost:
            return file_host_state();

        case State::PathStart:
            if (special()) {
                state_ = State::Path;
                if (ch != U'/' && ch != U'\\') --pointer_;
            } else if (ch == U'?') {
                url_.query_ = std::string{};
                state_ = State::Query;
            } else if (ch == U'#') {
                url_.fragment_ = std::string{};
                state_ = State::Fragment;
            } else if (ch != kEof) {
                state_ = State::Path;
                if (ch != U'/') --pointer_;
            }
            return true;

        case State::Path:
            path_state();
            return true;

        case State::OpaquePath:
            if (ch == U'?') {
                url_.query_ = std::string{};
                state_ = State::Query;
            } else if (ch == U'#') {
                url_.fragment_ = std::string{};
                state_ = State::Fragment;
            } else if (ch == U' ') {
                // A space just before the query or fragment would be lost on re-parsing.
                if (remaining_starts_with(U'?') || remaining_starts_with(U'#')) {
                    url_.opaque_path_->append("%20");
                } else {
                    url_.opaque_path_->push_back(' ');
                }
            } else if (ch != kEof) {
                append_percent_encoded(*url_.opaque_path_, ch, EncodeSet::C0Control);
            }
            return true;

        case State::Query:
            query_state();
            return true;

        case State::Fragment:
            if (ch != kEof) append_percent_encoded(*url_.fragment_, ch, EncodeSet::Fragment);
            return true;
    }
    return false;
}

bool Parser::scheme_state() {
    const char32_t ch = c();
    if (is_ascii_alphanumeric(ch) || ch == U'+' || ch == U'-' || ch == U'.') {
        buffer_.push_back(ascii_lower(ch));
        return true;
    }
    if (ch == U':') {
        url_.scheme_ = encode_utf8(buffer_);
        buffer_.clear();
        // file is itself special, so it has to be tested before the special() branches.
        if (url_.scheme_ == "file") {
            state_ = State::File;
        } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state_ = State::SpecialRelativeOrAuthority;
        } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
        } else if (remaining_starts_with(U'/')) {
            state_ = State::PathOrAuthority;
            // Lands on the slash; run() then moves past it, so PathOrAuthority sees the character
            // after the first slash.
            ++pointer_;
        } else {
            url_.opaque_path_ = std::string{};
            state_ = State::OpaquePath;
        }
        return true;
    }
    buffer_.clear();
    state_ = State::NoScheme;
    // No colon ended the scheme, so the text is read again from the start as a relative reference;
    // -1 becomes 0 in run().
    pointer_ = -1;
    return true;
}

void Parser::relative_state() {
    const char32_t ch = c();
    // Set before the backslash test below, which depends on the scheme.
    url_.scheme_ = base_->scheme_;
    if (ch == U'/') {
        state_ = State::RelativeSlash;
    } else if (special_backslash()) {
        state_ = State::RelativeSlash;
    } else {
        copy_authority_from_base();
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (ch == U'?') {
            url_.query_ = std::string{};
            state_ = State::Query;
        } else if (ch == U'#') {
            url_.fragment_ = std::string{};
            state_ = State::Fragment;
        } else if (ch != kEof) {
            url_.query_.reset();
            shorten_path();
            state_ = State::Path;
            --pointer_;
        }
    }
}

bool Parser::authority_state() {
    const char32_t ch = c();
    if (ch == U'@') {
        // The earlier @ was not the end of the credentials after all, so it is put back escaped:
        // a@b@h gives username a%40b. Userinfo does not escape the percent sign, so %40 is not
        // escaped twice.
        if (at_sign_seen_) buffer_.insert(0, U"%40");
        at_sign_seen_ = true;
        for (char32_t cp : buffer_) {
            // Only the first colon splits name from password; later ones are escaped as %3A. The
            // flag outlives this call so that text after a second @ still goes to the password.
            if (cp == U':' && !password_token_seen_) {
                password_token_seen_ = true;
                continue;
            }
            append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_, cp,
                                   EncodeSet::Userinfo);
        }
        buffer_.clear();
        return true;
    }
    if (ch == kEof || ch == U'/' || ch == U'?' || ch == U'#' || special_backslash()) {
        if (at_sign_seen_ && buffer_.empty()) return false;
        // Goes back to the first buffered character so the host state can read it again. With four
        // characters buffered the position drops by 5 and run() adds 1.
        pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::Host;
        return true;
    }
    buffer_.push_back(ch);
    return true;
}

bool Parser::host_state() {
    const char32_t ch = c();
    // A colon inside brackets belongs to an IPv6 address and does not start a port.
    if (ch == U':' && !inside_brackets_) {
        if (buffer_.empty()) return false;
        auto host = parse_host(buffer_, !special());
        if (!host) return false;
        url_.host_ = std::move(host);
        buffer_.clear();
        state_ = State::Port;
        return true;
    }
    if (ch == kEof || ch == U'/' || ch == U'?' || ch == U'#' || special_backslash()) {
        --pointer_;
        if (special() && buffer_.empty()) return false;
        auto host = parse_host(buffer_, !special());
        if (!host) return false;
        url_.host_ = std::move(host);
        buffer_.clear();
        state_ = State::PathStart;
        return true;
    }
    if (ch == U'[') inside_brackets_ = true;
    if (ch == U']') inside_brackets_ = false;
    buffer_.push_back(ch);
    return true;
}

bool Parser::port_state() {
    const char32_t ch = c();
    if (is_ascii_digit(ch)) {
        buffer_.push_back(ch);
        return true;
    }
    if (ch == kEof || ch == U'/' || ch == U'?' || ch == U'#' || special_backslash()) {
        if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char32_t digit : buffer_) {
                port = port * 10 + static_cast<std::uint32_t>(digit - U'0');
                // Testing after every digit keeps the value at or below 655359, so a long run of
                // digits cannot wrap around; leading zeros are accepted.
                if (port > 0xFFFF) return false;
            }
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url_.scheme_) == value) {
                url_.port_.reset();
            } else {
                url_.port_ = value;
            }
            buffer_.clear();
        }
        state_ = State::PathStart;
        --pointer_;
        return true;
    }
    return false;
}

void Parser::file_state() {
    const char32_t ch = c();
    url_.scheme_ = "file";
    // Empty but present, so href() still writes the two slashes.
    url_.host_ = std::string{};
    if (ch == U'/' || ch == U'\\') {
        state_ = State::FileSlash;
    } else if (base_ != nullptr && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (ch == U'?') {
            url_.query_ = std::string{};
            state_ = State::Query;
        } else if (ch == U'#') {
            url_.fragment_ = std::string{};
            state_ = State::Fragment;
        } else if (ch != kEof) {
            url_.query_.reset();
            // The reference D|/x names its own drive, so the whole base path goes. path_state
            // needs that empty path to see the pair as a drive letter.
            if (!starts_with_windows_drive_letter(rest_from_pointer())) {
                shorten_path();
            } else {
                url_.path_.clear();
            }
            state_ = State::Path;
            --pointer_;
        }
    } else {
        state_ = State::Path;
        --pointer_;
    }
}

bool Parser::file_host_state() {
    const char32_t ch = c();
    if (ch == kEof || ch == U'/' || ch == U'\\' || ch == U'?' || ch == U'#') {
        --pointer_;
        if (is_windows_drive_letter(buffer_)) {
            // The buffer is kept: the path state takes it as the drive letter segment.
            state_ = State::Path;
        } else if (buffer_.empty()) {
            url_.host_ = std::string{};
            state_ = State::PathStart;
        } else {
            auto host = parse_host(buffer_, !special());
            if (!host) return false;
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(host);
            buffer_.clear();
            state_ = State::PathStart;
        }
        return true;
    }
    buffer_.push_back(ch);
    return true;
}

// Collects one segment, already encoded, and closes it at a slash, ?, # or the end. A slash keeps
// the state, since the next segment follows at once.
void Parser::path_state() {
    const char32_t ch = c();
    const bool slash = ch == U'/' || special_backslash();
    if (ch == kEof || slash || ch == U'?' || ch == U'#') {
        if (is_double_dot_segment(buffer_)) {
            shorten_path();
            // Without a slash after it, a dot segment still ends in a directory, so an empty
            // segment is added: /a/b/.. becomes /a/, which is stored as a and an empty string.
            if (!slash) url_.path_.emplace_back();
        } else if (is_single_dot_segment(buffer_)) {
            if (!slash) url_.path_.emplace_back();
        } else {
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
                // Only a first segment is rewritten, so /C|/x becomes /C:/x while /a/C| keeps its
                // bar.
                buffer_[1] = U':';
            }
            url_.path_.push_back(encode_utf8(buffer_));
        }
        buffer_.clear();
        if (ch == U'?') {
            url_.query_ = std::string{};
            state_ = State::Query;
        } else if (ch == U'#') {
            url_.fragment_ = std::string{};
            state_ = State::Fragment;
        }
        return;
    }
    std::string encoded;
    append_percent_encoded(encoded, ch, EncodeSet::Path);
    buffer_.append(encoded.begin(), encoded.end());
}

void Parser::query_state() {
    const char32_t ch = c();
    if (ch == U'#' || ch == kEof) {
        // Only special schemes escape the apostrophe in a query.
        const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
        // Each state that switches to Query gives query_ a value first, so the dereference holds.
        url_.query_->append(percent_encode(buffer_, set));
        buffer_.clear();
        if (ch == U'#') {
            url_.fragment_ = std::string{};
            state_ = State::Fragment;
        }
        return;
    }
    buffer_.push_back(ch);
}

}  // namespace detail

bool Url::is_special() const noexcept { return is_special_scheme(scheme_); }

// Each segment brings its own leading slash, so an empty path gives an empty string and a last
// empty segment gives a trailing slash.
std::string Url::pathname() const {
    if (opaque_path_) return *opaque_path_;
    std::string out;
    for (const std::string& segment : path_) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = concat({scheme_, ":"});
    // An empty host still writes the two slashes; only an absent one leaves them out.
    if (host_) {
        out.append("//");
        // A password without a username is written as :password@.
        if (!username_.empty() || !password_.empty()) {
            out.append(username_);
            if (!password_.empty()) out.append(concat({":", password_}));
            out.push_back('@');
        }
        out.append(*host_);
        if (port_) out.append(concat({":", std::to_string(*port_)}));
    }
    // Without this a path starting with an empty segment would re-parse as a host.
    if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out.append("/.");
    out.append(pathname());
    // An empty query or fragment still writes its ? or #, unlike in search() and hash().
    if (query_) out.append(concat({"?", *query_}));
    if (fragment_) out.append(concat({"#", *fragment_}));
    return out;
}

std::string Url::origin() const {
    // A blob URL takes the origin of the URL inside its path, and only for http and https. The
    // recursion ends there, because the inner scheme is not blob.
    if (scheme_ == "blob") {
        const auto inner = parse(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
        if (!port_) return concat({scheme_, "://", host_.value_or(std::string{})});
        return concat({scheme_, "://", host_.value_or(std::string{}), ":", std::to_string(*port_)});
    }
    return "null";
}

std::string Url::protocol() const { return concat({scheme_, ":"}); }

std::string Url::host_and_port() const {
    if (!host_) return {};
    if (!port_) return *host_;
    return concat({*host_, ":", std::to_string(*port_)});
}

std::string Url::port_text() const { return port_ ? std::to_string(*port_) : std::string{}; }

std::string Url::search() const { return (query_ && !query_->empty()) ? concat({"?", *query_}) : std::string{}; }

std::string Url::hash() const {
    return (fragment_ && !fragment_->empty()) ? concat({"#", *fragment_}) : std::string{};
}

// base may be null, in which case a reference without a scheme fails. It is held by pointer during
// the run.
std::optional<Url> parse(std::string_view input, const Url* base) {
    return detail::Parser(preprocess(input), base).run();
}

}  // namespace brindlecove::url

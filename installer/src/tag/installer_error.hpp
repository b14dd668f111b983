#pragma once

#include <string>
#include <string_view>

namespace brindlecove {

// The error value of the installer tag library: one fixed message, no inserted values.
class InstallerError {
public:
    enum class Variant { Profile, Template };

    static constexpr InstallerError profile(std::string_view message) { return {Variant::Profile, message}; }
    static constexpr InstallerError template_error(std::string_view message) {
        return {Variant::Template, message};
    }

    [[nodiscard]] constexpr Variant variant() const noexcept { return variant_; }
    [[nodiscard]] constexpr std::string_view message() const noexcept { return message_; }

    // How the error is shown: Template errors carry the "installer template: " prefix.
    [[nodiscard]] std::string text() const {
        std::string shown = variant_ == Variant::Template ? "installer template: " : "";
        shown += message_;
        return shown;
    }

    constexpr bool operator==(const InstallerError&) const = default;

private:
    constexpr InstallerError(Variant variant, std::string_view message) : variant_(variant), message_(message) {}

    Variant variant_;
    std::string_view message_;  // always a string literal
};

}  // namespace brindlecove

#include "tag_tool.hpp"

#include <cerrno>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "file_io.hpp"
#include "signature_check.hpp"
#include "template_certificate.hpp"
#include "tag/pe_layout.hpp"
#include "tag/profile.hpp"
#include "tag/server_constants.hpp"
#include "tag/tag.hpp"
#include "tag/tag_writer.hpp"

namespace brindlecove::tag_tool {

namespace {

// For standard error: nothing sensible is left to report a failure to.
void print(int fd, std::string_view text) {
    while (!text.empty()) {
        // write may take only part of the text, so the loop goes on with the rest; a call
        // interrupted by a signal is simply made again.
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// A failure of a command: the text for standard error and the exit code.
struct Refusal {
    std::string text;
    int code = kExitRefused;
};
// The two overloads let a command write refused(x.error()) for either error type. message_chain()
// keeps the context added on the way, as in "writing standard output: No space left on device".
Refusal refused(const InstallerError& error) { return {error.text()}; }
Refusal refused(const Error& error) { return {error.message_chain()}; }

// A refused profile text: the setup's fixed message, then what it concerns.
Refusal refused_profile(const InstallerError& error, std::span<const std::uint8_t> text) {
    Refusal refusal = refused(error);
    if (error.variant() != InstallerError::Variant::Profile) return refusal;
    if (const auto detail = Profile::fault_detail(text)) refusal.text += " (" + *detail + ")";
    return refusal;
}

const InstallerError kNotConfigured =
    InstallerError::template_error("installer is not configured; download it from the enrollment dialog");

using Outcome = std::expected<void, Refusal>;

// A path of "-" makes the reader take streams.in instead of opening a file.
Result<InputFile> open_image(const std::string& path, const Streams& streams) {
    // One byte past the largest image is enough for the reader to refuse it.
    return InputFile::open(path, streams.in, kMaxImageSize);
}

// An output that is one of the inputs would replace what the command reads: a template stamped
// over itself would become a prepared copy, and every copy made from it would carry its token.
Outcome refuse_same_file(const InputFile& input, std::string_view role, const std::string& out, const Streams& streams) {
    if (!input.is_written_by(out, streams.out)) return {};
    const std::string name = out == "-" ? "standard output" : out;
    return std::unexpected(Refusal{"creating " + name + ": the same file as the " + std::string(role)});
}

// The input's signature as Windows will check it: a signed input whose bytes no longer match
// what its signature holds is refused; an unsigned one is taken with one line of warning.
Outcome check_input_signature(const InputFile& input, const Streams& streams) {
    auto summary = check_signatures(input.bytes());
    if (!summary) return std::unexpected(Refusal{input.path() + ": " + summary.error().message_chain()});
    if (!summary->signed_image) {
        print(streams.err, "brindlecove-tag: warning: " + input.path() +
                               " is not signed; Windows shows its copies as from an unknown publisher\n");
    }
    return {};
}

Outcome make_template_command(const std::string& in, const std::string& out, const Streams& streams) {
    auto image = open_image(in, streams);
    if (!image) return std::unexpected(refused(image.error()));
    if (auto same = refuse_same_file(*image, "input", out, streams); !same) return same;
    auto made = make_template(image->bytes(), template_certificate());
    if (!made) return std::unexpected(refused(made.error()));
    if (auto checked = check_input_signature(*image, streams); !checked) return checked;
    auto output = OutputFile::create(out, streams.out);
    if (!output) return std::unexpected(refused(output.error()));
    if (auto written = output->write(*made); !written) return std::unexpected(refused(written.error()));
    if (auto done = output->commit(); !done) return std::unexpected(refused(done.error()));
    return {};
}

// The input with its tag buffer replaced and the CheckSum that goes with that, written in
// pieces: the unchanged ones are copied from the input file in the kernel where it can.
Outcome write_with_tag(const InputFile& image, const TagLocation& location, std::span<const std::uint8_t> buffer,
                       const std::string& out, const Streams& streams, const OutputOptions& options) {
    const auto bytes = image.bytes();
    auto headers = read_pe_headers(bytes);
    if (!headers) return std::unexpected(refused(headers.error()));
    const std::uint64_t field = headers->checksum_offset;
    if (field + 4 > location.start) return std::unexpected(refused(InstallerError::template_error("invalid PE offset")));
    const std::uint32_t checksum = updated_pe_checksum(bytes, field, location.start, buffer);
    const std::array<std::uint8_t, 4> checksum_bytes = {
        static_cast<std::uint8_t>(checksum), static_cast<std::uint8_t>(checksum >> 8),
        static_cast<std::uint8_t>(checksum >> 16), static_cast<std::uint8_t>(checksum >> 24)};

    auto output = OutputFile::create(out, streams.out, options);
    if (!output) return std::unexpected(refused(output.error()));
    Result<void> step = output->copy(image, 0, field);
    if (step) step = output->write(checksum_bytes);
    if (step) step = output->copy(image, field + 4, location.start);
    if (step) step = output->write(buffer);
    if (step) step = output->copy(image, location.end, bytes.size());
    if (step) step = output->commit();
    if (!step) return std::unexpected(refused(step.error()));
    return {};
}

Outcome stamp_command(const std::string& template_path, const std::string& profile_path, const std::string& out,
                      const Streams& streams) {
    if (template_path == "-" && profile_path == "-") {
        return std::unexpected(Refusal{"only one of TEMPLATE and PROFILE can be standard input", kExitUsage});
    }
    // The profile first: nothing is read or written for a profile the setup would refuse.
    auto profile_file = InputFile::open(profile_path, streams.in, kMaxProfileSize);
    if (!profile_file) return std::unexpected(refused(profile_file.error()));
    auto profile = Profile::decode(profile_file->bytes());
    if (!profile) return std::unexpected(refused_profile(profile.error(), profile_file->bytes()));
    auto buffer = prepared_tag_buffer(*profile);
    if (!buffer) return std::unexpected(refused(buffer.error()));

    auto image = open_image(template_path, streams);
    if (!image) return std::unexpected(refused(image.error()));
    if (auto same = refuse_same_file(*image, "template", out, streams); !same) return same;
    if (auto same = refuse_same_file(*profile_file, "profile", out, streams); !same) return same;
    auto location = find_tag(image->bytes());
    if (!location) return std::unexpected(refused(location.error()));
    if (auto checked = check_input_signature(*image, streams); !checked) return checked;

    // Every prepared copy holds a token: owner-only, whatever the umask or the target's mode.
    return write_with_tag(*image, *location, *buffer, out, streams, {.owner_only = true});
}

// The profile as the setup takes it, with what a refusal concerns.
std::expected<Profile, Refusal> installation_profile(std::span<const std::uint8_t> image) {
    auto profile = read_installation_profile(image);
    if (profile) return *profile;
    const auto text = read_profile_text(image);
    return std::unexpected(text ? refused_profile(profile.error(), *text) : refused(profile.error()));
}

// The token as far as it may be shown: the server's prefix and the last four characters.
std::string masked_token(std::string_view token) {
    const std::size_t prefix = server::kEnrollmentTokenPrefix.size();
    // At least four characters stay hidden. With the prefix "bce_", a token of 12 characters shows
    // 4 + 4 of them and hides 4; one of 11 shows the prefix alone.
    if (token.size() < prefix + 8) return std::string(token.substr(0, prefix)) + "...";
    return std::string(token.substr(0, prefix)) + "..." + std::string(token.substr(token.size() - 4));
}

// Unlike print, this reports a failed write, so that show does not exit with success after its
// reader got a cut text.
Result<void> write_out(const Streams& streams, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(streams.out, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return std::unexpected(system_error(static_cast<std::uint32_t>(errno)).context("writing standard output"));
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Outcome show_command(const std::string& path, bool json, const Streams& streams) {
    auto image = open_image(path, streams);
    if (!image) return std::unexpected(refused(image.error()));
    // Exactly what the setup accepts, with the setup's message when it does not.
    auto profile = installation_profile(image->bytes());
    if (!profile && read_profile(image->bytes()).error() == kNotConfigured) {
        // A published template: the tag is there, the profile is not. Not a failure of the file.
        const std::string text = json ? "{\"template\":true}\n" : "template: no profile (stamp one into a copy)\n";
        if (auto written = write_out(streams, text); !written) return std::unexpected(refused(written.error()));
        return std::unexpected(Refusal{"", kExitTemplate});
    }
    if (!profile) return std::unexpected(profile.error());
    const std::string token = masked_token(profile->enrollment_token);
    const std::optional<std::string> server = server_as_contacted(profile->agent_url);
    std::string text;
    if (json) {
        nlohmann::json object = Profile::to_json_object(*profile);
        object["enrollment_token"] = token;
        if (server) object["server_address"] = *server;
        text = object.dump() + "\n";
    } else {
        text += "agent: " + std::string(json_name(profile->agent)) + " (" + std::string(display_name(profile->agent)) +
                ")\n";
        text += "mode: " + std::string(json_name(profile->mode)) + "\n";
        text += "agent_url: " + profile->agent_url + "\n";
        if (server) text += "Server address: " + *server + "\n";
        text += "enrollment_token: " + token + "\n";
    }
    if (auto written = write_out(streams, text); !written) return std::unexpected(refused(written.error()));
    return {};
}

// The checks of verify, each a line of the report: what holds, or why not.
Outcome verify_command(const std::string& path, const std::optional<std::string>& ca_file, const Streams& streams) {
    auto image = open_image(path, streams);
    if (!image) return std::unexpected(refused(image.error()));
    const auto bytes = image->bytes();
    std::string report;
    std::optional<Refusal> failure;
    const auto failed = [&](std::string_view check, const std::string& reason) {
        report += std::string(check) + ": FAILED: " + reason + "\n";
        if (!failure) failure = Refusal{std::string(check) + ": " + reason};
    };

    auto signatures = check_signatures(bytes);
    if (!signatures) {
        failed("digest", signatures.error().message_chain());
    } else if (!signatures->signed_image) {
        failed("digest", "not signed (no Authenticode signature)");
    } else {
        std::string algorithms(digest_algorithm_name(signatures->algorithms.front()));
        for (std::size_t i = 1; i < signatures->algorithms.size(); ++i) {
            algorithms += (i == 1 ? "; nested: " : ", ") + std::string(digest_algorithm_name(signatures->algorithms[i]));
        }
        report += "digest: ok (" + algorithms + ")\n";
    }
    if (ca_file) {
        auto chains = check_signature_chains(bytes, *ca_file);
        if (chains) {
            report += "chain: ok (" + *ca_file + ")\n";
        } else {
            failed("chain", chains.error().message_chain());
        }
    }

    bool is_template = false;
    auto location = find_tag(bytes);
    if (!location) {
        failed("tag", location.error().text());
        report += "profile: not checked (no tag)\n";
    } else {
        report += "tag: ok\n";
        auto profile = installation_profile(bytes);
        if (profile) {
            report += "profile: ok (" + std::string(json_name(profile->agent)) + ", " + profile->agent_url + ")\n";
        } else if (read_profile(bytes).error() == kNotConfigured) {
            report += "profile: none (a template)\n";
            is_template = true;
        } else {
            failed("profile", profile.error().text);
        }
    }

    if (auto written = write_out(streams, report); !written) return std::unexpected(refused(written.error()));
    if (failure) return std::unexpected(*failure);
    if (is_template) return std::unexpected(Refusal{"", kExitTemplate});
    return {};
}

Outcome clear_command(const std::string& in, const std::string& out, const Streams& streams) {
    auto image = open_image(in, streams);
    if (!image) return std::unexpected(refused(image.error()));
    if (auto same = refuse_same_file(*image, "input", out, streams); !same) return same;
    auto location = find_tag(image->bytes());
    if (!location) return std::unexpected(refused(location.error()));
    // The copy holds no profile: it is written as any other file.
    return write_with_tag(*image, *location, template_tag_buffer(), out, streams, {});
}

// Help and version texts: a reader that went away is a failure like any other.
Outcome write_text_out(const Streams& streams, std::string_view text) {
    if (auto written = write_out(streams, text); !written) return std::unexpected(refused(written.error()));
    return {};
}

int finish(const Outcome& outcome, const Streams& streams) {
    if (!outcome) {
        if (!outcome.error().text.empty()) print(streams.err, "brindlecove-tag: " + outcome.error().text + "\n");
        return outcome.error().code;
    }
    return kExitDone;
}

// `show FILE` and `show --json FILE` (either order), as a server runs them for each prepared
// copy, skip building the parser, which costs more than reading the tag. Anything else (a FILE
// that looks like an option included) is left to the parser.
std::optional<int> quick_show(std::span<const std::string> arguments, const Streams& streams) {
    // The counts include the program name: three for `show FILE`, four with --json.
    if (arguments.size() < 3 || arguments.size() > 4 || arguments[1] != "show") return std::nullopt;
    bool json = false;
    const std::string* file = nullptr;
    for (const std::string& argument : arguments.subspan(2)) {
        // A second --json or a second file name falls through to nullopt, so the parser words the
        // usage error.
        if (argument == "--json" && !json) {
            json = true;
        } else if (file == nullptr && !argument.empty() && argument.front() != '-') {
            file = &argument;
        } else {
            return std::nullopt;
        }
    }
    if (file == nullptr) return std::nullopt;
    return finish(show_command(*file, json, streams), streams);
}

constexpr std::array<std::string_view, 5> kSubcommands = {"make-template", "stamp", "show", "verify", "clear"};

// CLI11 would call a misspelt subcommand an unexpected argument.
std::optional<int> unknown_subcommand(std::span<const std::string> arguments, const Streams& streams) {
    if (arguments.size() < 2 || arguments[1].empty() || arguments[1].front() == '-') return std::nullopt;
    if (std::ranges::find(kSubcommands, arguments[1]) != kSubcommands.end()) return std::nullopt;
    print(streams.err, "brindlecove-tag: unknown subcommand \"" + arguments[1] +
                           "\"; the subcommands are make-template, stamp, show, verify and clear\n"
                           "Run with --help for more information.\n");
    return kExitUsage;
}

std::string version_text() {
    return "brindlecove-tag " BRINDLECOVE_TAG_VERSION " (" + crypto_library_version() + ")";
}

}  // namespace

int run_tag_tool(std::span<const std::string> arguments, const Streams& streams) {
    if (const std::optional<int> shown = quick_show(arguments, streams)) return *shown;
    if (const std::optional<int> unknown = unknown_subcommand(arguments, streams)) return *unknown;

    CLI::App app{"Make installer templates and prepared copies of the Brindlecove setup", "brindlecove-tag"};
    app.require_subcommand(1, 1);
    app.set_version_flag("--version", version_text());
    std::string in, out, profile_path, file;
    std::optional<std::string> ca_file;
    bool json = false;

    CLI::App* make = app.add_subcommand("make-template", "Make a published template from a signed (or unsigned) setup");
    make->add_option("IN", in, "The setup executable")->required();
    make->add_option("OUT", out, "Where the template goes")->required();

    CLI::App* stamp = app.add_subcommand("stamp", "Write a profile into a copy of a template (- for stdin/stdout)");
    stamp->add_option("TEMPLATE", in, "The published template, or -")->required();
    stamp->add_option("PROFILE", profile_path, "The profile JSON, or -")->required();
    stamp->add_option("OUT", out, "Where the prepared copy goes (owner-only), or -")->required();

    CLI::App* show = app.add_subcommand("show", "Print the profile of a prepared copy (token masked)");
    show->add_option("FILE", file, "The prepared copy")->required();
    show->add_flag("--json", json, "Print the profile as JSON");

    CLI::App* verify = app.add_subcommand("verify", "Check a copy's Authenticode digest, tag and profile");
    verify->add_option("FILE", file, "The prepared copy or template")->required();
    verify->add_option("--ca", ca_file, "Also check the signers' chains against these roots (PEM)")->type_name("FILE");

    CLI::App* clear = app.add_subcommand("clear", "Write a copy with the profile cleared");
    clear->add_option("IN", in, "The prepared copy")->required();
    clear->add_option("OUT", out, "Where the copy goes")->required();

    std::vector<const char*> argv;
    argv.reserve(arguments.size());
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        const CLI::App* asked = app.get_subcommands().empty() ? &app : app.get_subcommands().front();
        return finish(write_text_out(streams, asked->help()), streams);
    } catch (const CLI::CallForVersion&) {
        return finish(write_text_out(streams, version_text() + "\n"), streams);
    } catch (const CLI::ParseError& error) {
        print(streams.err, std::string("brindlecove-tag: ") + error.what() + "\nRun with --help for more information.\n");
        return kExitUsage;
    }

    Outcome outcome;
    if (make->parsed()) {
        outcome = make_template_command(in, out, streams);
    } else if (stamp->parsed()) {
        outcome = stamp_command(in, profile_path, out, streams);
    } else if (show->parsed()) {
        outcome = show_command(file, json, streams);
    } else if (verify->parsed()) {
        outcome = verify_command(file, ca_file, streams);
    } else {
        outcome = clear_command(in, out, streams);
    }
    return finish(outcome, streams);
}

}  // namespace brindlecove::tag_tool

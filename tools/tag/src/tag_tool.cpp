/*
 * Turns one command line into one operation on a setup executable: adding an empty tag, filling it
 * with a profile, printing it or emptying it. run_tag_tool tries the short path for show first and
 * the full parser after it; both lead to the same command functions and to finish, which turns an
 * Outcome into an exit code and a line on standard error. Stamp and clear meet in write_with_tag
 * and differ there only in the buffer they hand over. Commands that write a file create it after
 * their input was read and checked, so refused input leaves OUT untouched.
 */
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
#include "template_certificate.hpp"
#include "tag/pe_layout.hpp"
#include "tag/profile.hpp"
#include "tag/server_constants.hpp"
#include "tag/tag.hpp"
#include "tag/tag_writer.hpp"

namespace brindlecove::tag_tool {

namespace {

// For standard error and help texts: nothing sensible is left to report a failure to.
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

// A failure of a command: the text for standard error.
struct Refusal {
    std::string text;
};
// The two overloads let a command write refused(x.error()) for either error type. message_chain()
// keeps the context added on the way, as in "writing standard output: No space left on device".
Refusal refused(const InstallerError& error) { return {error.text()}; }
Refusal refused(const Error& error) { return {error.message_chain()}; }

using Outcome = std::expected<void, Refusal>;

// A path of "-" makes the reader take streams.in instead of opening a file.
Result<InputFile> open_image(const std::string& path, const Streams& streams) {
    // One byte past the largest image is enough for the reader to refuse it.
    return InputFile::open(path, streams.in, kMaxImageSize);
}

Outcome make_template_command(const std::string& in, const std::string& out, const Streams& streams) {
    auto image = open_image(in, streams);
    if (!image) return std::unexpected(refused(image.error()));
    // The whole template is built in memory before OUT is created, so an executable that cannot
    // become a template leaves no file.
    auto made = make_template(image->bytes(), template_certificate());
    if (!made) return std::unexpected(refused(made.error()));
    auto output = OutputFile::create(out, streams.out);
    if (!output) return std::unexpected(refused(output.error()));
    if (auto written = output->write(*made); !written) return std::unexpected(refused(written.error()));
    // The file gets its name OUT only here; an earlier return drops what was written.
    if (auto done = output->commit(); !done) return std::unexpected(refused(done.error()));
    return {};
}

// The input with its tag buffer replaced and the CheckSum that goes with that, written in
// pieces: the unchanged ones are copied from the input file in the kernel where it can.
Outcome write_with_tag(const InputFile& image, const TagLocation& location, std::span<const std::uint8_t> buffer,
                       const std::string& out, const Streams& streams) {
    const auto bytes = image.bytes();
    auto headers = read_pe_headers(bytes);
    if (!headers) return std::unexpected(refused(headers.error()));
    const std::uint64_t field = headers->checksum_offset;
    // The copies below run in file order: up to the field, then from field + 4 to the tag. A tag
    // starting before field + 4 would turn the second range backwards.
    if (field + 4 > location.start) return std::unexpected(refused(InstallerError::template_error("invalid PE offset")));
    // bytes still holds the old tag here, and buffer is what replaces it from location.start on.
    // The sum has to be known before anything is written, because the field comes before the tag
    // and standard output cannot be rewound.
    const std::uint32_t checksum = updated_pe_checksum(bytes, field, location.start, buffer);
    // PE fields are little-endian: 0x00012345 is written as 45 23 01 00.
    const std::array<std::uint8_t, 4> checksum_bytes = {
        static_cast<std::uint8_t>(checksum), static_cast<std::uint8_t>(checksum >> 8),
        static_cast<std::uint8_t>(checksum >> 16), static_cast<std::uint8_t>(checksum >> 24)};

    auto output = OutputFile::create(out, streams.out);
    if (!output) return std::unexpected(refused(output.error()));
    // The first failed step stays in step and skips all later ones, commit included, so a partly
    // written copy is never given its name.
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
    // The parser accepts two dashes, but one descriptor can be read through only once, so
    // whichever came second would find it empty.
    if (template_path == "-" && profile_path == "-") {
        return std::unexpected(Refusal{"only one of TEMPLATE and PROFILE can be standard input"});
    }
    // The profile first: nothing is read or written for a profile the setup would refuse.
    auto profile_file = InputFile::open(profile_path, streams.in, kMaxProfileSize);
    if (!profile_file) return std::unexpected(refused(profile_file.error()));
    auto profile = Profile::decode(profile_file->bytes());
    if (!profile) return std::unexpected(refused(profile.error()));
    // Encoding happens before the image is opened too: a profile can decode well and still be
    // refused because its written form is too long.
    auto buffer = prepared_tag_buffer(*profile);
    if (!buffer) return std::unexpected(refused(buffer.error()));

    auto image = open_image(template_path, streams);
    if (!image) return std::unexpected(refused(image.error()));
    auto location = find_tag(image->bytes());
    if (!location) return std::unexpected(refused(location.error()));

    return write_with_tag(*image, *location, *buffer, out, streams);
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
    auto profile = read_installation_profile(image->bytes());
    if (!profile) return std::unexpected(refused(profile.error()));
    // Masked once, ahead of both formats, so neither branch handles the full token when it adds
    // the token's line or member.
    const std::string token = masked_token(profile->enrollment_token);
    const std::optional<std::string> server = server_as_contacted(profile->agent_url);
    std::string text;
    if (json) {
        nlohmann::json object = Profile::to_json_object(*profile);
        // Assignment overwrites the value under this key, so dump() prints the masked form.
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

// Stamping with the empty buffer: a stamped copy gets back the bytes of its template, CheckSum
// included.
Outcome clear_command(const std::string& in, const std::string& out, const Streams& streams) {
    auto image = open_image(in, streams);
    if (!image) return std::unexpected(refused(image.error()));
    auto location = find_tag(image->bytes());
    if (!location) return std::unexpected(refused(location.error()));
    return write_with_tag(*image, *location, template_tag_buffer(), out, streams);
}

int finish(const Outcome& outcome, const Streams& streams) {
    if (!outcome) {
        print(streams.err, "brindlecove-tag: " + outcome.error().text + "\n");
        return kExitRefused;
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

}  // namespace

int run_tag_tool(std::span<const std::string> arguments, const Streams& streams) {
    if (const std::optional<int> shown = quick_show(arguments, streams)) return *shown;

    CLI::App app{"Make installer templates and prepared copies of the Brindlecove setup", "brindlecove-tag"};
    // Exactly one subcommand is required, which is why the last branch below can take clear for
    // granted.
    app.require_subcommand(1, 1);
    // Several subcommands bind the same strings; as only one of them is parsed, they cannot
    // overwrite each other.
    std::string in, out, profile_path, file;
    bool json = false;

    CLI::App* make = app.add_subcommand("make-template", "Make a published template from a signed (or unsigned) setup");
    make->add_option("IN", in, "The setup executable")->required();
    make->add_option("OUT", out, "Where the template goes")->required();

    CLI::App* stamp = app.add_subcommand("stamp", "Write a profile into a copy of a template (- for stdin/stdout)");
    stamp->add_option("TEMPLATE", in, "The published template, or -")->required();
    stamp->add_option("PROFILE", profile_path, "The profile JSON, or -")->required();
    stamp->add_option("OUT", out, "Where the prepared copy goes, or -")->required();

    CLI::App* show = app.add_subcommand("show", "Print the profile of a prepared copy (token masked)");
    show->add_option("FILE", file, "The prepared copy")->required();
    show->add_flag("--json", json, "Print the profile as JSON");

    CLI::App* clear = app.add_subcommand("clear", "Write a copy with the profile cleared");
    clear->add_option("IN", in, "The prepared copy")->required();
    clear->add_option("OUT", out, "Where the copy goes")->required();

    // These pointers refer to the caller's strings, which have to stay unchanged until parse
    // returns.
    std::vector<const char*> argv;
    argv.reserve(arguments.size());
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    try {
        // CLI11 reports --help by an exception derived from ParseError. Its handler must stand
        // first, or asking for help would exit with kExitUsage.
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        // `stamp --help` shows the help of stamp; without a subcommand the general help is shown.
        const CLI::App* asked = app.get_subcommands().empty() ? &app : app.get_subcommands().front();
        print(streams.out, asked->help());
        return kExitDone;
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
    } else {
        outcome = clear_command(in, out, streams);
    }
    return finish(outcome, streams);
}

}  // namespace brindlecove::tag_tool

#include "tag_tool.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "file_io.hpp"
#include "template_certificate.hpp"
#include "tag/profile.hpp"
#include "tag/server_constants.hpp"
#include "tag/tag.hpp"
#include "tag/tag_writer.hpp"

namespace brindlecove::tag_tool {

namespace {

void print(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written <= 0) return;  // nothing sensible is left to report to
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// A failure of a command: the text for standard error.
struct Refusal {
    std::string text;
};
Refusal refused(const InstallerError& error) { return {error.text()}; }
Refusal refused(const Error& error) { return {error.message_chain()}; }

using Outcome = std::expected<void, Refusal>;

Result<InputFile> open_image(const std::string& path, const Streams& streams) {
    // One byte past the largest image is enough for the reader to refuse it.
    return InputFile::open(path, streams.in, kMaxImageSize);
}

Outcome make_template_command(const std::string& in, const std::string& out, const Streams& streams) {
    auto image = open_image(in, streams);
    if (!image) return std::unexpected(refused(image.error()));
    auto made = make_template(image->bytes(), template_certificate());
    if (!made) return std::unexpected(refused(made.error()));
    auto output = OutputFile::create(out, streams.out);
    if (!output) return std::unexpected(refused(output.error()));
    if (auto written = output->write(*made); !written) return std::unexpected(refused(written.error()));
    if (auto done = output->commit(); !done) return std::unexpected(refused(done.error()));
    return {};
}

Outcome stamp_command(const std::string& template_path, const std::string& profile_path, const std::string& out,
                      const Streams& streams) {
    if (template_path == "-" && profile_path == "-") {
        return std::unexpected(Refusal{"only one of TEMPLATE and PROFILE can be standard input"});
    }
    // The profile first: nothing is read or written for a profile the setup would refuse.
    auto profile_file = InputFile::open(profile_path, streams.in, kMaxProfileSize);
    if (!profile_file) return std::unexpected(refused(profile_file.error()));
    auto profile = Profile::decode(profile_file->bytes());
    if (!profile) return std::unexpected(refused(profile.error()));
    auto buffer = prepared_tag_buffer(*profile);
    if (!buffer) return std::unexpected(refused(buffer.error()));

    auto image = open_image(template_path, streams);
    if (!image) return std::unexpected(refused(image.error()));
    auto location = find_tag(image->bytes());
    if (!location) return std::unexpected(refused(location.error()));

    auto output = OutputFile::create(out, streams.out);
    if (!output) return std::unexpected(refused(output.error()));
    Result<void> step = output->copy(*image, 0, location->start);
    if (step) step = output->write(*buffer);
    if (step) step = output->copy(*image, location->end, image->bytes().size());
    if (step) step = output->commit();
    if (!step) return std::unexpected(refused(step.error()));
    return {};
}

// The token as far as it may be shown: the server's prefix and the last four characters.
std::string masked_token(std::string_view token) {
    const std::size_t prefix = server::kEnrollmentTokenPrefix.size();
    if (token.size() < prefix + 8) return std::string(token.substr(0, prefix)) + "...";
    return std::string(token.substr(0, prefix)) + "..." + std::string(token.substr(token.size() - 4));
}

Outcome show_command(const std::string& path, bool json, const Streams& streams) {
    auto image = open_image(path, streams);
    if (!image) return std::unexpected(refused(image.error()));
    auto profile = read_profile(image->bytes());
    if (!profile) return std::unexpected(refused(profile.error()));
    const std::string token = masked_token(profile->enrollment_token);
    if (json) {
        nlohmann::json object = Profile::to_json_object(*profile);
        object["enrollment_token"] = token;
        print(streams.out, object.dump() + "\n");
        return {};
    }
    std::string text;
    text += "agent: " + std::string(json_name(profile->agent)) + " (" + std::string(display_name(profile->agent)) +
            ")\n";
    text += "mode: " + std::string(json_name(profile->mode)) + "\n";
    text += "agent_url: " + profile->agent_url + "\n";
    text += "enrollment_token: " + token + "\n";
    print(streams.out, text);
    return {};
}

Outcome clear_command(const std::string& in, const std::string& out, const Streams& streams) {
    auto image = open_image(in, streams);
    if (!image) return std::unexpected(refused(image.error()));
    auto cleared = clear_profile(image->bytes());
    if (!cleared) return std::unexpected(refused(cleared.error()));
    auto output = OutputFile::create(out, streams.out);
    if (!output) return std::unexpected(refused(output.error()));
    if (auto written = output->write(*cleared); !written) return std::unexpected(refused(written.error()));
    if (auto done = output->commit(); !done) return std::unexpected(refused(done.error()));
    return {};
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
    if (arguments.size() < 3 || arguments.size() > 4 || arguments[1] != "show") return std::nullopt;
    bool json = false;
    const std::string* file = nullptr;
    for (const std::string& argument : arguments.subspan(2)) {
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
    app.require_subcommand(1, 1);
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

    std::vector<const char*> argv;
    argv.reserve(arguments.size());
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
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

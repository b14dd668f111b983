#include "script_host.hpp"

#include <array>
#include <system_error>
#include <thread>
#include <utility>

#include "build_info.hpp"
#include "embedded.hpp"
#include "embedded_files.hpp"
#include "text.hpp"

namespace brindlecove {
namespace {

void replace_all(std::string& text, std::string_view marker, std::string_view value) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, from)) {
        out.append(text, from, at - from);
        out.append(value);
        from = at + marker.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string substitute_markers(std::string_view script_template_text, const MarkerValues& values) {
    std::string text(script_template_text);
    replace_all(text, "__PAYLOADS__", values.payloads);
    replace_all(text, "__ARCH__", values.arch);
    replace_all(text, "__CPU_ARCH__", values.cpu_arch);
    replace_all(text, "__VERSION__", values.version);
    return text;
}

std::string prepare_script() {
    MarkerValues values;
    values.payloads = payload_catalog();
    values.version = kProductVersion;
    return substitute_markers(script_template(), values);
}

Result<std::string> build_envelope(const std::string& script, const nlohmann::json& request) {
    // The default object type keeps members in a std::map, whose order is the byte order.
    nlohmann::json envelope = nlohmann::json::object();
    envelope["request"] = request;
    envelope["script"] = script;
    try {
        return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error(e.what()));
    }
}

std::string powershell_path(const std::optional<std::string>& system_root) {
    std::string path = system_root.value_or("C:\\Windows");
    if (!path.empty() && !is_separator(path.back())) path += '\\';
    path += "System32/WindowsPowerShell/v1.0/powershell.exe";
    return path;
}

bool is_absolute_windows_path(std::string_view path) {
    const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && is_separator(path[2]);
    return drive || (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]));
}

std::optional<std::string> system_root(System& system) {
    std::optional<std::string> root = system.environment_variable("SystemRoot");
    // An empty or relative value would make PowerShell's path relative to the working folder,
    // where anyone could have put a powershell.exe.
    if (!root || !is_absolute_windows_path(*root)) {
        if (std::optional<std::string> windows = system.windows_directory()) return windows;
    }
    return root;
}

std::vector<std::string> powershell_arguments() {
    return {"-NoLogo", "-NoProfile", "-NonInteractive", "-OutputFormat", "Text", "-Command", std::string(kBootstrapCommand)};
}

bool LineSplitter::feed(std::span<const std::uint8_t> bytes, const Sink& sink) {
    if (stopped_) return false;
    std::size_t from = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') continue;
        pending_.append(reinterpret_cast<const char*>(bytes.data() + from), i - from);
        from = i + 1;
        std::string line = std::move(pending_);
        pending_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!deliver(std::move(line), sink)) return false;
    }
    pending_.append(reinterpret_cast<const char*>(bytes.data() + from), bytes.size() - from);
    return true;
}

void LineSplitter::finish(const Sink& sink) {
    if (stopped_ || pending_.empty()) return;
    std::string line = std::move(pending_);
    pending_.clear();
    deliver(std::move(line), sink);
}

bool LineSplitter::deliver(std::string line, const Sink& sink) {
    if (!is_valid_utf8(line)) {
        if (invalid_ == InvalidText::Stop) {
            stopped_ = true;
            return false;
        }
        line = utf8_with_replacements(line);
    }
    sink(std::move(line));
    return true;
}

void forward_lines(std::unique_ptr<InputStream> stream, const ProgressSender& progress, InvalidText invalid) {
    LineSplitter splitter(invalid);
    // A gone receiver fails the send; the line is dropped and reading goes on, so the child
    // never blocks on a full pipe.
    const LineSplitter::Sink send = [&](std::string line) { progress.send(Line{std::move(line)}); };
    std::array<std::uint8_t, kLineBufferSize> buffer{};
    for (;;) {
        const Result<std::size_t> got = stream->read(buffer);
        if (!got) return;
        if (*got == 0) {
            splitter.finish(send);
            return;
        }
        if (!splitter.feed(std::span(buffer).first(*got), send)) return;
    }
}

Result<std::int32_t> run_script(System& system, const nlohmann::json& request,
                                const std::optional<FileBytes>& callback_image, const ProgressSender& progress) {
    const std::string script = prepare_script();

    ProcessLaunch launch;
    launch.program = powershell_path(system_root(system));
    launch.arguments = powershell_arguments();
    // Windows PowerShell 5.1 keeps an inherited module path ahead of its own: started from a
    // PowerShell 7 prompt it would autoload 7's manifests of its built-in modules. Without the
    // variable it builds its own default. A setup path from the caller's environment is no path
    // that this run checked.
    launch.removed_variables = {"PSModulePath", std::string(kSetupExeVariable)};

    // The script calls back a copy of the file that this run checked, never the file at the path
    // it was started from, which whoever started it may have swapped meanwhile. The copy goes
    // when the run ends (PowerShell and what it started); a crash leaves it without a profile.
    std::unique_ptr<CallbackCopy> copy;
    if (callback_image) {
        static constexpr const char* kContext = "writing the copy of the setup executable that the script runs";
        Result<ClearedImage> cleared = ClearedImage::of_any(*callback_image);
        if (!cleared) return std::unexpected(cleared.error().context(kContext));
        Result<std::unique_ptr<CallbackCopy>> created = system.create_callback_copy();
        if (!created) return std::unexpected(created.error().context(kContext));
        copy = std::move(*created);
        if (Result<void> written = cleared->write_to(*copy); !written) return std::unexpected(written.error().context(kContext));
        launch.added_variables = copy->environment();
    }

    Result<std::unique_ptr<ChildProcess>> started = system.spawn(launch);
    if (!started) return std::unexpected(started.error().context("starting Windows PowerShell 5.1"));
    std::unique_ptr<ChildProcess> child = std::move(*started);

    // On a failure to build the envelope the child is left to itself: its handles close with
    // `child`.
    Result<std::string> envelope = build_envelope(script, request);
    if (!envelope) return std::unexpected(envelope.error());

    // Both streams are read before the envelope (more than a pipe holds) is written: a
    // PowerShell that writes more than a pipe holds before it reads its input would otherwise
    // wait on this process while this process waits on it.
    std::thread error_reader, output_reader;
    try {
        error_reader = std::thread([stream = child->take_error(), sender = progress]() mutable {
            forward_lines(std::move(stream), sender, InvalidText::Replace);
        });
        output_reader = std::thread([stream = child->take_output(), sender = progress]() mutable {
            forward_lines(std::move(stream), sender);
        });
    } catch (const std::system_error&) {
        if (error_reader.joinable()) error_reader.detach();
        return std::unexpected(Error("could not start an output reader"));
    }

    // A failed write means PowerShell ended (or closed its input) before reading it all: what
    // it printed on the way out, and its exit code, tell why.
    const Result<void> written =
        child->write_input(std::span(reinterpret_cast<const std::uint8_t*>(envelope->data()), envelope->size()));
    child->close_input();

    // The end of PowerShell decides the end of the run, not the end of its streams, which a
    // program that it left running may hold open; waiting ends such programs, and the readers
    // then take what is still in the pipes to its end.
    Result<std::int32_t> code = child->wait();
    if (!code) {
        error_reader.detach();
        output_reader.detach();
        return std::unexpected(code.error());
    }
    output_reader.join();
    error_reader.join();
    // A PowerShell that never read its input cannot have run the script, whatever it returned.
    if (!written && *code == 0) return std::unexpected(written.error());
    return *code;
}

void run_setup_worker(System& system, nlohmann::json request, std::optional<FileBytes> callback_image,
                      ProgressSender progress, HostFailureRecorder record_failure) {
    const Result<std::int32_t> code = run_script(system, request, callback_image, progress);
    if (code) {
        progress.send(Finished{*code});
        return;
    }
    if (record_failure) record_failure(code.error());
    progress.send(Line{"Setup failed: " + code.error().message_chain()});
    progress.send(Finished{1});
}

}  // namespace brindlecove

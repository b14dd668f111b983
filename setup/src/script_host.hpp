#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "progress_channel.hpp"
#include "system.hpp"

// Runs the embedded installation script once under Windows PowerShell 5.1 and forwards its
// output lines to the progress channel.
namespace brindlecove {

// The language mode comes first, checked with what Constrained Language allows: under an
// application control policy the lines after it fail with texts that tell an administrator
// nothing. The request is parsed by a .NET method: module logging records the parameters of
// commands (ConvertFrom-Json's input would put the enrollment token into the PowerShell event
// log). A script that the antimalware scan interface refuses raises ScriptContainedMaliciousContent
// as a parse error when it is compiled; only that one is told apart.
inline constexpr std::string_view kBootstrapCommand =
    "if ($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage') { "
    "'Setup failed: PowerShell runs in Constrained Language mode on this machine (an application control policy); "
    "the installation needs Full Language mode.'; exit 1 }; "
    "[Console]::InputEncoding = New-Object Text.UTF8Encoding($false); "
    "$envelope = [Microsoft.PowerShell.Commands.JsonObject]::ConvertFromJson([Console]::In.ReadToEnd(), [ref]$null); "
    "try { & ([ScriptBlock]::Create($envelope.script)) $envelope.request } "
    "catch [Management.Automation.ParseException] { "
    "if ($_.FullyQualifiedErrorId -ne 'ScriptContainedMaliciousContent') { throw }; "
    "'Setup failed: the security software on this machine (antimalware scan interface) refused the installation script.'; "
    "exit 1 }";

inline constexpr std::string_view kSetupExeVariable = "BRINDLECOVE_SETUP_EXE";
inline constexpr std::size_t kLineBufferSize = 8192;

// The values substituted for the template's markers in this (x86-64) build.
struct MarkerValues {
    std::string_view payloads;
    std::string_view arch = "amd64";
    std::string_view cpu_arch = "x86_64";
    std::string_view version;
};

// Replaces every occurrence of each marker, catalog first.
[[nodiscard]] std::string substitute_markers(std::string_view script_template, const MarkerValues& values);

// The embedded template with this build's values.
[[nodiscard]] std::string prepare_script();

// The compact document on PowerShell's standard input: members sorted by byte order at every
// level, non-ASCII characters as UTF-8. Fails on text that is not valid UTF-8.
[[nodiscard]] Result<std::string> build_envelope(const std::string& script, const nlohmann::json& request);

// SystemRoot (or C:\Windows when unset) joined with PowerShell's relative path.
[[nodiscard]] std::string powershell_path(const std::optional<std::string>& system_root);

// "X:\" or "X:/" with any drive letter, or a UNC path.
[[nodiscard]] bool is_absolute_windows_path(std::string_view path);

// SystemRoot; the system's Windows directory instead where it has one and SystemRoot is unset,
// empty or not an absolute path.
[[nodiscard]] std::optional<std::string> system_root(System& system);

// The seven arguments, the same on every run.
[[nodiscard]] std::vector<std::string> powershell_arguments();

// What a reader does with a line that is not UTF-8: end the stream there, or pass it on with
// each invalid sequence replaced by U+FFFD (standard error, where a console code page may
// speak before the script has set its encoding).
enum class InvalidText { Stop, Replace };

// Splits a byte stream into lines: LF ends a line, one CR before it is dropped.
class LineSplitter {
public:
    using Sink = std::function<void(std::string)>;

    explicit LineSplitter(InvalidText invalid = InvalidText::Stop) : invalid_(invalid) {}

    // False once a line was not valid UTF-8 under InvalidText::Stop; nothing after it is
    // delivered.
    bool feed(std::span<const std::uint8_t> bytes, const Sink& sink);
    // Delivers a last line without LF, if any.
    void finish(const Sink& sink);

private:
    bool deliver(std::string line, const Sink& sink);

    std::string pending_;
    InvalidText invalid_;
    bool stopped_ = false;
};

// Reads a stream to its end through an 8 KiB buffer and sends every line; closes the stream.
void forward_lines(std::unique_ptr<InputStream> stream, const ProgressSender& progress,
                   InvalidText invalid = InvalidText::Stop);

// Runs PowerShell once. Sends a Line per output line, never Finished. With `callback_image` (the
// held bytes of this executable's file) the script may call this executable back: it is given
// a copy of those bytes, its profile cleared, in a folder of its own that only the system and
// administrators can change (BRINDLECOVE_SETUP_EXE), removed once PowerShell has ended. Without
// one, it is given no BRINDLECOVE_SETUP_EXE at all, also none inherited.
Result<std::int32_t> run_script(System& system, const nlohmann::json& request,
                                const std::optional<FileBytes>& callback_image, const ProgressSender& progress);

// What the worker does with a failure of the host itself (the script kept no record of it),
// before it reports it.
using HostFailureRecorder = std::function<void(const Error&)>;

// The setup worker's body: run_script, then "Setup failed: ..." on an error, then Finished.
void run_setup_worker(System& system, nlohmann::json request, std::optional<FileBytes> callback_image,
                      ProgressSender progress, HostFailureRecorder record_failure = {});

}  // namespace brindlecove

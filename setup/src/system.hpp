#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "proxy.hpp"

// The process and file side of the platform seam. Paths and texts are UTF-8; on Windows a
// path is WTF-8, so whatever the system delivered goes back to it unchanged.
namespace brindlecove {

// The read end of one of a child's output streams; closed when destroyed.
class InputStream {
public:
    virtual ~InputStream() = default;
    // The number of bytes read into `buffer`; 0 at the end of the stream.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// The open file that a platform mapped a FileBytes from, kept with the mapping so that the same
// platform's writers can copy ranges of it without the bytes passing through this process.
// Opaque outside that platform.
class FileOrigin {
public:
    virtual ~FileOrigin() = default;
};

// The whole content of a file, read-only: a copy in memory, or the file mapped into memory
// where the platform can map it (no copy, and only the pages that are read are faulted in).
class FileBytes {
public:
    FileBytes() = default;
    explicit FileBytes(std::vector<std::uint8_t> bytes) {
        auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        view_ = *owned;
        keeper_ = std::move(owned);
    }
    // A view that the platform made, and what releases it when the last copy goes.
    FileBytes(std::span<const std::uint8_t> view, std::shared_ptr<const void> keeper)
        : view_(view), keeper_(std::move(keeper)) {}
    // A view of an open file that the platform mapped; the origin releases both.
    FileBytes(std::span<const std::uint8_t> view, const std::shared_ptr<const FileOrigin>& origin)
        : view_(view), keeper_(origin), origin_(origin.get()) {}

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return view_; }
    // The open file behind the view, or null for bytes held in memory.
    [[nodiscard]] const FileOrigin* origin() const noexcept { return origin_; }

private:
    std::span<const std::uint8_t> view_;
    std::shared_ptr<const void> keeper_;
    const FileOrigin* origin_ = nullptr;
};

// A file opened for writing; closed when destroyed.
class FileWriter {
public:
    virtual ~FileWriter() = default;
    // Writes every byte, continuing after partial and interrupted writes.
    virtual Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;
    // Puts the written content in place at the path. A platform that writes beside the target
    // (a running program's file cannot be written) moves it there now, its data on the disk
    // before it has the name; elsewhere a no-op.
    virtual Result<void> finish() { return {}; }
    // Writes the bytes [offset, offset + length) of `source`; a platform that can copies them
    // from the file they were read from inside the system, instead of through this process.
    virtual Result<void> write_range(const FileBytes& source, std::size_t offset, std::size_t length) {
        Result<std::span<const std::uint8_t>> range = range_of(source, offset, length);
        if (!range) return std::unexpected(range.error());
        return write_all(*range);
    }

protected:
    // The bytes [offset, offset + length) of `source`, or an error when they are not all in it.
    static Result<std::span<const std::uint8_t>> range_of(const FileBytes& source, std::size_t offset,
                                                          std::size_t length) {
        const std::span<const std::uint8_t> all = source.bytes();
        if (offset > all.size() || length > all.size() - offset) return std::unexpected(Error("range outside the file"));
        return all.subspan(offset, length);
    }
};

// A started child process with three pipes. Destroying it closes every handle that is still
// open (pipes, process, thread) without waiting for the child.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // Writes every byte to the child's standard input.
    virtual Result<void> write_input(std::span<const std::uint8_t> bytes) = 0;
    virtual void close_input() = 0;
    // Each stream can be taken once; the caller then owns (and closes) it.
    virtual std::unique_ptr<InputStream> take_output() = 0;
    virtual std::unique_ptr<InputStream> take_error() = 0;
    // Waits for the child to end, then ends whatever it started that still runs (as this
    // process's own end would), so that nothing left behind holds the output streams open. The
    // child's exit status as a signed 32-bit value.
    virtual Result<std::int32_t> wait() = 0;
};

// A service's current state, as the service manager reports it.
enum class ServiceState { Stopped, StartPending, StopPending, Running, ContinuePending, PausePending, Paused };

struct EnvironmentVariable {
    std::string name;
    std::string value;
    bool operator==(const EnvironmentVariable&) const = default;
};

struct ProcessLaunch {
    std::string program;                 // full path; never searched for
    std::vector<std::string> arguments;  // after the program itself
    std::vector<EnvironmentVariable> added_variables;  // added to (or replacing in) this process's environment
    std::vector<std::string> removed_variables;        // left out of it, whatever the case of the name
};

// The program that the system loaded this process from, as it lies in memory.
struct LoadedImage {
    std::span<const std::uint8_t> memory;  // its SizeOfImage bytes
    std::uint64_t address = 0;             // where they begin
};

// This executable's own file, opened once and held open while any copy of `file` lives: nobody
// can write, rename or delete it meanwhile.
struct HeldImage {
    FileBytes file;  // read through the held handle
    // The program that runs, to check the file against; none where the file is not the
    // program (a native build's stand-in image).
    std::optional<LoadedImage> running;
};

// A new file in a new folder that only the system and administrators may change, from which the
// installation script starts this executable again. Written like any file; once finished it is
// held open, and it goes with its folder when this object is destroyed.
class CallbackCopy : public FileWriter {
public:
    // What tells the script where the finished copy is: BRINDLECOVE_SETUP_EXE, and whatever else
    // the platform needs to start it.
    [[nodiscard]] virtual std::vector<EnvironmentVariable> environment() const = 0;
};

class System {
public:
    virtual ~System() = default;

    // The process's arguments, program path first.
    virtual std::vector<std::string> arguments() = 0;
    // The full path of the running executable.
    virtual Result<std::string> own_path() = 0;
    // The path of the file that carries this executable's profile; the running executable's
    // own file everywhere but in native test runs.
    virtual Result<std::string> own_image_path() = 0;
    virtual std::optional<std::string> environment_variable(std::string_view name) = 0;
    // The system's own Windows directory, whatever the environment says; none where there is
    // no such thing.
    virtual std::optional<std::string> windows_directory() = 0;

    virtual Result<FileBytes> read_file(const std::string& path) = 0;
    // Opens the file of own_image_path and holds it, shared for reading alone. Fails where the
    // platform can tell that it is not the file this process was started from.
    virtual Result<HeldImage> hold_own_image() = 0;
    // The copy of this executable that the installation script calls back.
    virtual Result<std::unique_ptr<CallbackCopy>> create_callback_copy() = 0;
    // Whether both paths name one existing file, whatever the names (links included): the same
    // device and inode, or on Windows the same volume and file id. False when either is missing.
    virtual Result<bool> same_file(const std::string& first, const std::string& second) = 0;
    // Create-always: a new file, or an existing one replaced once the writer is finished; shared
    // read, write and delete.
    virtual Result<std::unique_ptr<FileWriter>> create_file(const std::string& path) = 0;

    // Deletes the folder at an absolute local path with everything in it, never following a
    // link: a link inside is removed as a link, and a link at the path (or on the way to it) is
    // refused. The plain files directly inside it whose names are in `keep` stay, and with them
    // the folder. Without names to keep, a folder that something holds (a process's current
    // folder) fails the walk before anything in it goes. False when there was no folder.
    virtual Result<bool> remove_tree(const std::string& path, std::span<const std::string> keep) = 0;
    // Gives the folder at an absolute local path the protection of the product's folders, and
    // whatever inside it that anyone else owns or may change the owner Administrators and the
    // folder's protection; a link inside, and a file that also has another name, is removed.
    // Nothing when there is no folder; a link on the path is refused.
    virtual Result<void> secure_tree(const std::string& path) = 0;

    // Starts the program with three pipes and no window; its own environment (see
    // child_environment) less the removed variables, plus one variable.
    virtual Result<std::unique_ptr<ChildProcess>> spawn(const ProcessLaunch& launch) = 0;

    // The state of the named service; none when there is no such service. An error when the
    // service manager cannot be asked (refused, not running, or none on this system).
    virtual Result<std::optional<ServiceState>> service_state(const std::string& name) = 0;

    // The machine-wide proxy that services use (WinHTTP's); none when none is set, or where the
    // system has no such setting.
    virtual Result<std::optional<MachineProxy>> machine_proxy() = 0;

    // Appends a record to setup.log in the protected data folder of the kind, or without one in
    // the setup's own (%ProgramData%\Brindlecove), the folders checked and protected as the
    // installation script protects them. Only an elevated process can; an error where the
    // system has no such folder.
    virtual Result<void> append_setup_log(const std::optional<std::string>& agent, std::string_view record) = 0;

    // The inherited standard streams. A missing stream, or a failed write, loses the text.
    virtual void write_stdout(std::string_view text) = 0;
    virtual void write_stderr(std::string_view text) = 0;
};

// Writes the whole content to a new or truncated file at `path`.
Result<void> write_whole_file(System& system, const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace brindlecove

#pragma once

// Files of the operator tool: inputs mapped read-only (so that reading a profile touches only the
// headers and the certificate table), outputs written where no other user can read them and given
// the target's name only when complete and flushed, and "-" for the standard streams.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <utility>

#include "error.hpp"

namespace brindlecove::tag_tool {

class InputFile {
public:
    // path "-" reads standard input (stdin_fd) whole, up to limit bytes and one more. Anything
    // but a regular file is refused before a byte is read.
    static Result<InputFile> open(const std::string& path, int stdin_fd, std::uint64_t limit);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&&) = delete;
    InputFile(const InputFile&) = delete;
    ~InputFile();

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    [[nodiscard]] int fd() const noexcept { return fd_; }  // -1 for standard input
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

    // Whether writing path ("-": stdout_fd) would write the file this input was read from: the
    // same file under another name or through a hard link included.
    [[nodiscard]] bool is_written_by(const std::string& path, int stdout_fd) const;

private:
    InputFile() = default;

    std::string path_;
    std::optional<std::pair<dev_t, ino_t>> identity_;  // of a regular file
    int fd_ = -1;
    void* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    std::span<const std::uint8_t> bytes_;
};

// How an output file is made; the defaults are what the tool uses, the rest is for tests that
// need the fallbacks of file systems without them.
struct OutputOptions {
    bool unnamed = true;      // an O_TMPFILE file, linked in when complete
    bool kernel_copy = true;  // copy_file_range for ranges of a mapped input
    bool owner_only = false;  // mode 0600 whatever the umask or the target's mode: it holds a token
};

class OutputFile {
public:
    // path "-" writes to stdout_fd. Anything else is written to a new file in the target's folder
    // that only the owner can open (unnamed where the file system allows) and that replaces the
    // target at commit(). An existing target keeps its mode and, where allowed, its owner; a new
    // one gets 0666 less the umask, as cp gives it; an owner_only one is 0600 either way. A
    // target that is a symbolic link or not a regular file is refused.
    static Result<OutputFile> create(const std::string& path, int stdout_fd, OutputOptions options = {});

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    ~OutputFile();  // removes what it wrote unless commit() succeeded

    Result<void> write(std::span<const std::uint8_t> bytes);
    // The bytes [start, end) of the input, copied in the kernel where it can.
    Result<void> copy(const InputFile& input, std::uint64_t start, std::uint64_t end);
    // Flushes the file, puts it in place of the target, and flushes the folder.
    Result<void> commit();

private:
    OutputFile() = default;
    Result<void> link_unnamed();

    std::string path_;
    std::string name_;        // the target's name within its folder
    std::string temporary_;   // a name of ours in the folder that holds the file, if any
    int fd_ = -1;
    int folder_fd_ = -1;
    bool owns_fd_ = false;
    bool unnamed_ = false;
    bool kernel_copy_ = true;
    mode_t mode_ = 0;
    std::optional<std::pair<uid_t, gid_t>> owner_;  // of the target being replaced
};

}  // namespace brindlecove::tag_tool

#pragma once

// Files of the operator tool: inputs mapped read-only (so that reading a profile touches only the
// headers and the certificate table), outputs written to a temporary file beside the target and
// renamed over it only when complete, and "-" for the standard streams.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"

namespace brindlecove::tag_tool {

class InputFile {
public:
    // path "-" reads standard input (stdin_fd) whole, up to limit bytes and one more.
    static Result<InputFile> open(const std::string& path, int stdin_fd, std::uint64_t limit);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&&) = delete;
    InputFile(const InputFile&) = delete;
    ~InputFile();

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    [[nodiscard]] int fd() const noexcept { return fd_; }  // -1 for standard input
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

private:
    InputFile() = default;

    std::string path_;
    int fd_ = -1;
    void* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    std::vector<std::uint8_t> read_bytes_;
    std::span<const std::uint8_t> bytes_;
};

class OutputFile {
public:
    // path "-" writes to stdout_fd; anything else goes to a temporary file in the target's folder.
    static Result<OutputFile> create(const std::string& path, int stdout_fd);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    ~OutputFile();  // removes the temporary file unless commit() succeeded

    Result<void> write(std::span<const std::uint8_t> bytes);
    // The bytes [start, end) of the input, copied in the kernel where it can.
    Result<void> copy(const InputFile& input, std::uint64_t start, std::uint64_t end);
    // Puts the finished file in place of the target.
    Result<void> commit();

private:
    OutputFile() = default;

    std::string path_;
    std::string temporary_;
    int fd_ = -1;
    bool owns_fd_ = false;
};

}  // namespace brindlecove::tag_tool

#include "file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace brindlecove::tag_tool {

namespace {

Error last_error(const std::string& context) { return system_error(static_cast<std::uint32_t>(errno)).context(context); }

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& what) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error("writing " + what));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

Result<InputFile> InputFile::open(const std::string& path, int stdin_fd, std::uint64_t limit) {
    InputFile input;
    input.path_ = path == "-" ? "standard input" : path;
    if (path == "-") {
        std::vector<std::uint8_t> chunk(1 << 16);
        while (input.read_bytes_.size() <= limit) {
            const ssize_t got = ::read(stdin_fd, chunk.data(), chunk.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(last_error("reading standard input"));
            }
            if (got == 0) break;
            input.read_bytes_.insert(input.read_bytes_.end(), chunk.begin(), chunk.begin() + got);
        }
        input.bytes_ = input.read_bytes_;
        return input;
    }

    input.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (input.fd_ < 0) return std::unexpected(last_error("opening " + path));
    struct stat status {};
    if (::fstat(input.fd_, &status) != 0) return std::unexpected(last_error("reading " + path));
    if (!S_ISREG(status.st_mode)) return std::unexpected(Error("not a regular file").context("reading " + path));
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size == 0) return input;
    input.mapping_size_ = static_cast<std::size_t>(size);
    input.mapping_ = ::mmap(nullptr, input.mapping_size_, PROT_READ, MAP_PRIVATE, input.fd_, 0);
    if (input.mapping_ == MAP_FAILED) {
        input.mapping_ = nullptr;
        return std::unexpected(last_error("reading " + path));
    }
    input.bytes_ = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(input.mapping_), input.mapping_size_);
    return input;
}

InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)),
      read_bytes_(std::move(other.read_bytes_)),
      bytes_(mapping_ != nullptr ? std::exchange(other.bytes_, {}) : std::span<const std::uint8_t>(read_bytes_)) {}

InputFile::~InputFile() {
    if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
    if (fd_ >= 0) ::close(fd_);
}

Result<OutputFile> OutputFile::create(const std::string& path, int stdout_fd) {
    OutputFile output;
    output.path_ = path == "-" ? "standard output" : path;
    if (path == "-") {
        output.fd_ = stdout_fd;
        return output;
    }
    // Beside the target, so that the rename stays on one file system; hidden while incomplete.
    const std::filesystem::path target(path);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    output.fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (output.fd_ < 0) return std::unexpected(last_error("creating " + path));
    output.temporary_ = pattern;
    output.owns_fd_ = true;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(output.fd_, 0666 & ~mask) != 0) return std::unexpected(last_error("creating " + path));
    return output;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::exchange(other.fd_, -1)),
      owns_fd_(std::exchange(other.owns_fd_, false)) {}

OutputFile::~OutputFile() {
    if (owns_fd_ && fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Result<void> OutputFile::write(std::span<const std::uint8_t> bytes) { return write_all(fd_, bytes, path_); }

Result<void> OutputFile::copy(const InputFile& input, std::uint64_t start, std::uint64_t end) {
    const auto all = input.bytes();
    if (start > end || end > all.size()) return std::unexpected(Error("copy range outside the input"));
    auto position = static_cast<loff_t>(start);
    const auto stop = static_cast<loff_t>(end);
    if (input.fd() >= 0 && owns_fd_) {
        while (position < stop) {
            const ssize_t copied = ::copy_file_range(input.fd(), &position, fd_, nullptr,
                                                     static_cast<std::size_t>(stop - position), 0);
            if (copied > 0) continue;
            if (copied < 0 && errno == EINTR) continue;
            if (copied < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                return std::unexpected(last_error("writing " + path_));
            }
            break;  // not supported here, or the file shrank: write the rest from the mapping
        }
    }
    const auto rest = all.subspan(static_cast<std::size_t>(position), static_cast<std::size_t>(stop - position));
    return write(rest);
}

Result<void> OutputFile::commit() {
    if (temporary_.empty()) return {};
    if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(last_error("writing " + path_));
    owns_fd_ = false;
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return std::unexpected(last_error("writing " + path_));
    temporary_.clear();
    return {};
}

}  // namespace brindlecove::tag_tool

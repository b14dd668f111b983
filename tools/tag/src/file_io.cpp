#include "file_io.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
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
        const ssize_t written = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), SSIZE_MAX));
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error("writing " + what));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// The one name in the file system that holds an unfinished output, for the signal handler: a
// prepared copy holds a token, and SIGINT or SIGTERM must not leave it behind. The tool writes
// one output at a time, so one slot is enough; it is only changed with those signals blocked.
char pending_name[PATH_MAX + 1];
volatile std::sig_atomic_t pending = 0;

extern "C" void remove_pending_and_end(int signal) {
    if (pending != 0) ::unlink(pending_name);
    ::signal(signal, SIG_DFL);
    ::raise(signal);  // delivered, with the default action, when the handler returns
}

class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;
    ~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_{};
};

void watch_signals() {
    // A file-size limit makes the write fail instead of ending the process, so the ordinary
    // error path removes the file.
    ::signal(SIGXFSZ, SIG_IGN);
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        ::sigaction(signal, nullptr, &current);
        if (current.sa_handler == SIG_IGN || current.sa_handler == remove_pending_and_end) continue;
        struct sigaction action {};
        action.sa_handler = remove_pending_and_end;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

// Call with the signals blocked.
void set_pending(const std::string& absolute) {
    if (absolute.size() > PATH_MAX) return;
    std::memcpy(pending_name, absolute.c_str(), absolute.size() + 1);
    pending = 1;
}
void clear_pending() { pending = 0; }

// A hidden name beside the target, short enough for any target name (the limit is 255 bytes).
std::string random_name() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[12] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        const auto seed = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
        for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(seed >> (i % 8));
    }
    std::string name = ".brindlecove-tag-";
    for (const unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    return name;
}

// The umask, which only umask() itself reports; the tool has one thread.
mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

bool unnamed_unsupported(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

}  // namespace

Result<InputFile> InputFile::open(const std::string& path, int stdin_fd, std::uint64_t limit) {
    InputFile input;
    input.path_ = path == "-" ? "standard input" : path;
    if (path == "-") {
        // Read straight into one reservation of limit + 1 bytes: only the pages that are filled
        // are ever used, and the bytes are held once.
        const std::size_t capacity = static_cast<std::size_t>(limit) + 1;
        void* buffer = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (buffer == MAP_FAILED) return std::unexpected(last_error("reading standard input"));
        input.mapping_ = buffer;
        input.mapping_size_ = capacity;
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        std::size_t size = 0;
        while (size < capacity) {
            const ssize_t got = ::read(stdin_fd, bytes + size, std::min<std::size_t>(capacity - size, 1 << 20));
            if (got < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(last_error("reading standard input"));
            }
            if (got == 0) break;
            size += static_cast<std::size_t>(got);
        }
        input.bytes_ = std::span<const std::uint8_t>(bytes, size);
        struct stat status {};
        if (::fstat(stdin_fd, &status) == 0 && S_ISREG(status.st_mode)) input.identity_ = std::pair(status.st_dev, status.st_ino);
        return input;
    }

    // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
    input.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (input.fd_ < 0) return std::unexpected(last_error("opening " + path));
    struct stat status {};
    if (::fstat(input.fd_, &status) != 0) return std::unexpected(last_error("reading " + path));
    if (!S_ISREG(status.st_mode)) return std::unexpected(Error("not a regular file").context("reading " + path));
    input.identity_ = std::pair(status.st_dev, status.st_ino);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size == 0) return input;
    // One byte past the limit is enough for the reader to refuse a file that is too large.
    input.mapping_size_ = static_cast<std::size_t>(std::min(size, limit + 1));
    input.mapping_ = ::mmap(nullptr, input.mapping_size_, PROT_READ, MAP_PRIVATE, input.fd_, 0);
    if (input.mapping_ == MAP_FAILED) {
        input.mapping_ = nullptr;
        return std::unexpected(last_error("reading " + path));
    }
    input.bytes_ = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(input.mapping_), input.mapping_size_);
    return input;
}

bool InputFile::is_written_by(const std::string& path, int stdout_fd) const {
    if (!identity_) return false;
    struct stat status {};
    // The name as written resolves to the file it names: a link to the input is the input.
    const int result = path == "-" ? ::fstat(stdout_fd, &status) : ::stat(path.c_str(), &status);
    return result == 0 && S_ISREG(status.st_mode) && std::pair(status.st_dev, status.st_ino) == *identity_;
}

InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)),
      identity_(other.identity_),
      fd_(std::exchange(other.fd_, -1)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)),
      bytes_(std::exchange(other.bytes_, {})) {}

InputFile::~InputFile() {
    if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
    if (fd_ >= 0) ::close(fd_);
}

Result<OutputFile> OutputFile::create(const std::string& path, int stdout_fd, OutputOptions options) {
    OutputFile output;
    output.path_ = path == "-" ? "standard output" : path;
    output.kernel_copy_ = options.kernel_copy;
    if (path == "-") {
        output.fd_ = stdout_fd;
        return output;
    }
    watch_signals();

    const std::filesystem::path target(path);
    output.name_ = target.filename().string();
    if (output.name_.empty() || output.name_ == "." || output.name_ == "..") {
        return std::unexpected(Error("not a file name").context("creating " + path));
    }
    // An existing target keeps what it was; a link is not silently replaced by a file.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (S_ISLNK(existing.st_mode)) {
            return std::unexpected(
                Error("the target is a symbolic link; name the file it points to").context("creating " + path));
        }
        if (!S_ISREG(existing.st_mode)) return std::unexpected(Error("not a regular file").context("creating " + path));
        output.mode_ = existing.st_mode & 07777;
        output.owner_ = std::pair(existing.st_uid, existing.st_gid);
    } else if (errno != ENOENT) {
        return std::unexpected(last_error("creating " + path));
    } else {
        output.mode_ = 0666 & ~current_umask();  // as cp makes a new file
    }
    if (options.owner_only) output.mode_ = 0600;

    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    output.folder_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (output.folder_fd_ < 0) return std::unexpected(last_error("creating " + path));

    if (options.unnamed) {
        output.fd_ = ::openat(output.folder_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (output.fd_ >= 0) {
            output.unnamed_ = true;
        } else if (!unnamed_unsupported(errno)) {
            return std::unexpected(last_error("creating " + path));
        }
    }
    if (output.fd_ < 0) {
        // Owner-only from the start; the signal handler knows the name until it is gone.
        const std::string absolute = std::filesystem::absolute(folder).string();
        for (int attempt = 0; attempt < 100 && output.fd_ < 0; ++attempt) {
            const std::string name = random_name();
            const SignalsBlocked blocked;
            output.fd_ = ::openat(output.folder_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (output.fd_ >= 0) {
                output.temporary_ = name;
                set_pending(absolute + "/" + name);
            } else if (errno != EEXIST) {
                return std::unexpected(last_error("creating " + path));
            }
        }
        if (output.fd_ < 0) return std::unexpected(last_error("creating " + path));
    }
    output.owns_fd_ = true;
    return output;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::exchange(other.fd_, -1)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      owns_fd_(std::exchange(other.owns_fd_, false)),
      unnamed_(other.unnamed_),
      kernel_copy_(other.kernel_copy_),
      mode_(other.mode_),
      owner_(other.owner_) {}

OutputFile::~OutputFile() {
    if (owns_fd_ && fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) {
        const SignalsBlocked blocked;
        ::unlinkat(folder_fd_, temporary_.c_str(), 0);
        clear_pending();
    }
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

Result<void> OutputFile::write(std::span<const std::uint8_t> bytes) { return write_all(fd_, bytes, path_); }

Result<void> OutputFile::copy(const InputFile& input, std::uint64_t start, std::uint64_t end) {
    const auto all = input.bytes();
    if (start > end || end > all.size()) return std::unexpected(Error("copy range outside the input"));
    auto position = static_cast<loff_t>(start);
    const auto stop = static_cast<loff_t>(end);
    if (kernel_copy_ && input.fd() >= 0 && owns_fd_) {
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

// Gives the unnamed file the target's name: directly for a new target, through a name of ours
// and a rename for one that exists (a link never replaces a name).
Result<void> OutputFile::link_unnamed() {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    const auto link_as = [&](const std::string& name) {
        if (::linkat(AT_FDCWD, proc.c_str(), folder_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != ENOENT) return false;
        return ::linkat(fd_, "", folder_fd_, name.c_str(), AT_EMPTY_PATH) == 0;  // without /proc
    };
    if (!owner_) {
        if (link_as(name_)) return {};
        if (errno != EEXIST) return std::unexpected(last_error("writing " + path_));
    }
    const std::string absolute = std::filesystem::absolute(std::filesystem::path(path_).parent_path().empty()
                                                               ? std::filesystem::path(".")
                                                               : std::filesystem::path(path_).parent_path())
                                     .string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = random_name();
        const SignalsBlocked blocked;
        if (link_as(name)) {
            temporary_ = name;
            set_pending(absolute + "/" + name);
            break;
        }
        if (errno != EEXIST) return std::unexpected(last_error("writing " + path_));
    }
    if (temporary_.empty()) return std::unexpected(last_error("writing " + path_));
    if (::renameat(folder_fd_, temporary_.c_str(), folder_fd_, name_.c_str()) != 0) {
        return std::unexpected(last_error("writing " + path_));
    }
    const SignalsBlocked blocked;
    temporary_.clear();
    clear_pending();
    return {};
}

Result<void> OutputFile::commit() {
    if (folder_fd_ < 0) return {};  // standard output
    if (owner_) {
        // Before the mode: a change of owner clears the set-user-ID and set-group-ID bits. Only
        // what the process may do is done; the rest stays as it was created.
        if (::fchown(fd_, owner_->first, owner_->second) != 0) (void)::fchown(fd_, static_cast<uid_t>(-1), owner_->second);
    }
    if (::fchmod(fd_, mode_) != 0) return std::unexpected(last_error("writing " + path_));
    // The data first, then the name, then the folder that holds the name: after a power cut the
    // target is either the old file or the complete new one.
    if (::fsync(fd_) != 0) return std::unexpected(last_error("writing " + path_));
    if (unnamed_) {
        if (auto linked = link_unnamed(); !linked) return linked;
    } else {
        if (::renameat(folder_fd_, temporary_.c_str(), folder_fd_, name_.c_str()) != 0) {
            return std::unexpected(last_error("writing " + path_));
        }
        const SignalsBlocked blocked;
        temporary_.clear();
        clear_pending();
    }
    owns_fd_ = false;
    if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(last_error("writing " + path_));
    if (::fsync(folder_fd_) != 0 && errno != EINVAL) return std::unexpected(last_error("writing " + path_));
    return {};
}

}  // namespace brindlecove::tag_tool

/*
 * Carries out the System interface with POSIX and Linux calls: reading and writing files, finding
 * the program's own path, and starting child processes. A file that is read gets mapped, and its
 * descriptor stays with the mapping, so a writer given a range of it can let the kernel copy that
 * range and write only the remainder itself. Starting a child makes three pipes, gives the child
 * one end of each and keeps the other ends in the returned object, which feeds its input, hands
 * out its output streams and waits for its exit. Descriptors have a single owner that closes them,
 * so early error returns need no cleanup of their own.
 */
#include "posix/system_posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "child_environment.hpp"
#include "posix/file_tree_posix.hpp"

extern char** environ;

namespace brindlecove {
namespace {

// Reads errno, so it has to run straight after the failed call; any call in between, even a
// cleanup, may overwrite the value.
Error last_error() { return system_error(static_cast<std::uint32_t>(errno)); }

// Sole owner of a descriptor: moving leaves -1 behind, so a descriptor is closed once however
// often its owner is moved.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // Without this check a self-move would close the descriptor and then keep -1.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Loops because write may take only part of the bytes, as pipes often do: if 4096 of 10000 are
// taken, the next round starts at byte 4096. Empty input succeeds without a call. After an error,
// some of the bytes may already have been written.
Result<void> write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // The result has to fit in ssize_t, so a single call asks for no more than SSIZE_MAX
        // bytes.
        const ssize_t written = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), SSIZE_MAX));
        if (written < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

class PosixInputStream final : public InputStream {
public:
    explicit PosixInputStream(Fd fd) : fd_(std::move(fd)) {}
    // Returns what one read delivers, which may be less than the buffer holds; 0 means the end of
    // the stream, which on a pipe comes once all write ends are closed. Only an interrupted call
    // is repeated.
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        for (;;) {
            const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) return std::unexpected(last_error());
        }
    }

private:
    Fd fd_;
};

// A file mapped read-only, and the descriptor it was mapped from.
class MappedFile final : public FileOrigin {
public:
    // Takes over a mapping that already succeeded; the destructor unmaps exactly this address and
    // size.
    MappedFile(Fd fd, void* address, std::size_t size) : fd_(std::move(fd)), address_(address), size_(size) {}
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() override { ::munmap(address_, size_); }

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        return {static_cast<const std::uint8_t*>(address_), size_};
    }

private:
    Fd fd_;
    void* address_;
    std::size_t size_;
};

class PosixFileWriter final : public FileWriter {
public:
    explicit PosixFileWriter(Fd fd) : fd_(std::move(fd)) {}
    Result<void> write_all(std::span<const std::uint8_t> bytes) override { return write_all_fd(fd_.get(), bytes); }

    // Appends the range at the writer's current position. The kernel copy goes first, and whatever
    // it did not do is written from memory.
    Result<void> write_range(const FileBytes& source, std::size_t offset, std::size_t length) override {
        Result<std::span<const std::uint8_t>> range = range_of(source, offset, length);
        if (!range) return std::unexpected(range.error());
        // Copied inside the kernel, as cp does: the pages never pass through this process.
        std::size_t done = 0;
        // Gives null for bytes that did not come from a mapped file; there is no descriptor to
        // copy from then, and the whole range is written below.
        if (const auto* mapped = dynamic_cast<const MappedFile*>(source.origin())) {
            // With its own position, the copy leaves the source descriptor's offset alone, so
            // ranges can be taken from one file in any order. The null for the target makes the
            // copy use and advance the target's own offset, which is where a later write
            // continues.
            auto position = static_cast<loff_t>(offset);
            while (done < length) {
                const ssize_t copied = ::copy_file_range(mapped->fd(), &position, fd_.get(), nullptr, length - done, 0);
                if (copied > 0) {
                    done += static_cast<std::size_t>(copied);
                    continue;
                }
                if (copied < 0 && errno == EINTR) continue;
                // These four codes mean that the kernel cannot do this copy, not that the data is
                // bad, so they lead to the ordinary write. Other codes, such as a full disk, are
                // returned.
                if (copied < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                    return std::unexpected(last_error());
                }
                break;  // not supported between these files (or the file shrank): write the rest
            }
        }
        // With offset 100, length 1000 and 600 bytes already copied, this writes the last 400,
        // from source offset 700. After a complete copy the span is empty and nothing is written.
        return write_all_fd(fd_.get(), range->subspan(done));
    }

private:
    Fd fd_;
};

// A folder of its own under the temporary folder, private to this user, with the copy in it;
// both go when it is destroyed. The native build's callbacks start this program again, which
// finds the copy as its own image.
class PosixCallbackCopy final : public CallbackCopy {
public:
    PosixCallbackCopy(std::string folder, std::string file, Fd fd, std::string program)
        : folder_(std::move(folder)), file_(std::move(file)), writer_(std::move(fd)), program_(std::move(program)) {}
    PosixCallbackCopy(const PosixCallbackCopy&) = delete;
    PosixCallbackCopy& operator=(const PosixCallbackCopy&) = delete;
    // The file goes first, because rmdir removes only an empty folder. This body runs before
    // writer_ is destroyed, so the file is still open when its name is removed, which POSIX
    // allows.
    ~PosixCallbackCopy() override {
        ::unlink(file_.c_str());
        ::rmdir(folder_.c_str());
    }

    Result<void> write_all(std::span<const std::uint8_t> bytes) override { return writer_.write_all(bytes); }
    Result<void> write_range(const FileBytes& source, std::size_t offset, std::size_t length) override {
        return writer_.write_range(source, offset, length);
    }
    // The second variable is the one own_image_path looks up, so a program started with this
    // environment reads the copy as its image.
    [[nodiscard]] std::vector<EnvironmentVariable> environment() const override {
        return {{"BRINDLECOVE_SETUP_EXE", program_}, {"BRINDLECOVE_NATIVE_IMAGE", file_}};
    }

private:
    std::string folder_, file_;
    PosixFileWriter writer_;
    std::string program_;
};

class PosixChild final : public ChildProcess {
public:
    PosixChild(pid_t pid, Fd input, Fd output, Fd error)
        : pid_(pid), input_(std::move(input)), output_(std::move(output)), error_(std::move(error)) {}

    // Blocks while the pipe is full, until the child reads. After close_input it fails with EBADF.
    Result<void> write_input(std::span<const std::uint8_t> bytes) override {
        if (!input_.valid()) return std::unexpected(system_error(EBADF));
        return write_all_fd(input_.get(), bytes);
    }
    // A child that reads its input to the end keeps waiting until this end of the pipe is closed.
    void close_input() override { input_.reset(); }
    // Moves the descriptor out, so only the first call gives a usable stream; reads from a second
    // one fail.
    std::unique_ptr<InputStream> take_output() override {
        return std::make_unique<PosixInputStream>(std::move(output_));
    }
    std::unique_ptr<InputStream> take_error() override { return std::make_unique<PosixInputStream>(std::move(error_)); }
    // Does not read the pipes: a child that fills one stops there until somebody drains it, so the
    // output has to be read while or before waiting. The child is reaped here, so a second call
    // finds no child and returns an error.
    Result<std::int32_t> wait() override {
        int status = 0;
        for (;;) {
            if (::waitpid(pid_, &status, 0) >= 0) break;
            if (errno != EINTR) return std::unexpected(last_error());
        }
        // The child leads a process group of its own: what it left running goes with it, as a
        // job's processes go on Windows.
        ::kill(-pid_, SIGKILL);
        // An exit with 3 gives 3; death by a signal follows the shell convention, so SIGKILL (9)
        // gives 137.
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return 1;
    }

private:
    pid_t pid_;
    Fd input_, output_, error_;
};

struct Pipe {
    Fd read, write;
};

// The close-on-exec flag is set as the pipe is made, leaving no moment in which a child started
// from another thread could inherit the ends.
Result<Pipe> make_pipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class PosixSystem final : public System {
public:
    explicit PosixSystem(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

    std::vector<std::string> arguments() override { return arguments_; }

    // Asks the kernel for the running executable instead of trusting argv[0], which the caller of
    // a program chooses.
    Result<std::string> own_path() override {
        std::string path(PATH_MAX, '\0');
        const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0) return std::unexpected(last_error());
        // readlink adds no terminating null and returns the length, so the string is cut to that
        // length.
        path.resize(static_cast<std::size_t>(length));
        return path;
    }

    Result<std::string> own_image_path() override {
        if (std::optional<std::string> image = environment_variable("BRINDLECOVE_NATIVE_IMAGE")) return *image;
        return own_path();
    }

    std::optional<std::string> windows_directory() override { return std::nullopt; }

    // A variable that is set but empty gives an empty string, not nullopt. The name is copied
    // first because a string_view need not end in a null, which getenv requires.
    std::optional<std::string> environment_variable(std::string_view name) override {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }

    Result<FileBytes> read_file(const std::string& path) override {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return std::unexpected(last_error());
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
        const auto size = static_cast<std::size_t>(info.st_size);
        // mmap refuses a length of zero, so an empty file gets an empty buffer with no mapping
        // behind it.
        if (size == 0) return FileBytes(std::vector<std::uint8_t>{});
        // Mapped, not copied: reading the tag of a 30 MB executable faults in the headers and the
        // certificate table only, and its writers can copy ranges from the descriptor.
        void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (address == MAP_FAILED) return std::unexpected(last_error());
        auto mapped = std::make_shared<const MappedFile>(std::move(fd), address, size);
        // The span points into the mapping, so the shared owner is passed along with it; the pages
        // are unmapped when the last owner goes.
        return FileBytes(mapped->bytes(), std::shared_ptr<const FileOrigin>(mapped));
    }

    // Nothing here keeps others from changing the file; the image is not the program that runs.
    Result<HeldImage> hold_own_image() override {
        Result<std::string> path = own_image_path();
        if (!path) return std::unexpected(path.error());
        Result<FileBytes> bytes = read_file(*path);
        if (!bytes) return std::unexpected(bytes.error());
        return HeldImage{std::move(*bytes), std::nullopt};
    }

    Result<std::unique_ptr<CallbackCopy>> create_callback_copy() override {
        // This has to be the program that really runs, not the image path, because it is what gets
        // started again.
        Result<std::string> program = own_path();
        if (!program) return std::unexpected(program.error());
        std::error_code failed;
        const std::filesystem::path temporary = std::filesystem::temp_directory_path(failed);
        if (failed) return std::unexpected(system_error(static_cast<std::uint32_t>(failed.value())));
        std::string folder = (temporary / "brindlecove-setup-XXXXXX").string();
        // Replaces the six X characters in the string itself and creates the folder for this user
        // only, so folder holds the real name from here on.
        if (::mkdtemp(folder.data()) == nullptr) return std::unexpected(last_error());
        std::string file = folder + "/brindlecove-setup.exe";
        // O_EXCL makes the call fail if the name already exists, so an existing file or link is
        // never opened.
        Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            // Saved before rmdir, which may change errno.
            const Error error = last_error();
            ::rmdir(folder.c_str());
            return std::unexpected(error);
        }
        return std::make_unique<PosixCallbackCopy>(std::move(folder), std::move(file), std::move(fd), std::move(*program));
    }

    // Compares device and inode, so two names of one file, through a hard or symbolic link, count
    // as the same. A path that does not exist gives false, not an error.
    Result<bool> same_file(const std::string& first, const std::string& second) override {
        struct stat a {}, b {};
        if (::stat(first.c_str(), &a) != 0 || ::stat(second.c_str(), &b) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return false;
            return std::unexpected(last_error());
        }
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    Result<std::unique_ptr<FileWriter>> create_file(const std::string& path) override {
        // An existing file is emptied at once; a new one gets mode 0666 less the umask.
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd.valid()) return std::unexpected(last_error());
        return std::make_unique<PosixFileWriter>(std::move(fd));
    }

    Result<bool> remove_tree(const std::string& path, std::span<const std::string> keep) override {
        return posix::remove_tree(path, keep);
    }

    Result<void> secure_tree(const std::string& path) override { return posix::secure_tree(path); }

    Result<std::unique_ptr<ChildProcess>> spawn(const ProcessLaunch& launch) override {
        Result<Pipe> input = make_pipe();
        if (!input) return std::unexpected(input.error());
        Result<Pipe> output = make_pipe();
        if (!output) return std::unexpected(output.error());
        Result<Pipe> error = make_pipe();
        if (!error) return std::unexpected(error.error());

        std::vector<std::string> argv_text;
        argv_text.push_back(launch.program);
        argv_text.insert(argv_text.end(), launch.arguments.begin(), launch.arguments.end());
        std::vector<char*> argv;
        // The pointers refer into argv_text, which is complete by now: adding to it later could
        // move the strings and leave them dangling. The same holds for env_text below.
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> parent;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) parent.emplace_back(*e);
        std::vector<std::string> env_text = child_environment(parent, launch);
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        // Only the three pipe ends reach the child: every descriptor here is close-on-exec,
        // and dup2 onto 0, 1 and 2 clears that flag for those three alone.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input->read.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, output->write.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, error->write.get(), 2);
        // This process ignores SIGPIPE so that a reader that went away is a write error; the
        // child gets the default back, as any program started from a shell would have it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t default_signals;
        sigemptyset(&default_signals);
        sigaddset(&default_signals, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &default_signals);
        // Zero makes the child the leader of a new group whose number is its pid; the kill of
        // -pid_ in PosixChild::wait depends on that.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        pid_t pid = 0;
        // The program is used as a path, with no search through PATH. The error is the return
        // value, not errno.
        const int failed = ::posix_spawn(&pid, launch.program.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) return std::unexpected(system_error(static_cast<std::uint32_t>(failed)));

        // Only this process's ends move on. The child's ends close here as the Pipe objects go; a
        // write end left open would keep the output streams from ever reaching their end.
        return std::make_unique<PosixChild>(pid, std::move(input->write), std::move(output->read),
                                            std::move(error->read));
    }

    // No WinHTTP here: no machine proxy is configured.
    Result<std::optional<MachineProxy>> machine_proxy() override { return std::nullopt; }

    Result<void> append_setup_log(const std::optional<std::string>&, std::string_view) override {
        return std::unexpected(Error("no protected setup log on this system"));
    }

    // There is no service manager to ask; whatever needs one is left to the script, which the
    // native runs give a fake Windows layer.
    Result<std::optional<ServiceState>> service_state(const std::string&) override {
        return std::unexpected(Error("no service manager on this system"));
    }

    void write_stdout(std::string_view text) override { write_text(1, text); }
    void write_stderr(std::string_view text) override { write_text(2, text); }

private:
    // Write errors are dropped, since a failed write to the terminal or a closed pipe has nowhere
    // else to be reported.
    static void write_text(int fd, std::string_view text) {
        (void)write_all_fd(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    std::vector<std::string> arguments_;
};

}  // namespace

std::unique_ptr<System> make_posix_system(std::vector<std::string> arguments) {
    return std::make_unique<PosixSystem>(std::move(arguments));
}

}  // namespace brindlecove

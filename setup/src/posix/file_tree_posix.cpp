#include "posix/file_tree_posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace brindlecove::posix {
namespace {

// Deeper than any folder the product makes.
constexpr int max_depth = 256;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_;
};

Error failed_at(const std::string& path) { return system_error(static_cast<std::uint32_t>(errno)).context(path); }

struct Entry {
    std::string name;
    struct stat info {};
};

// What the folder lists, "." and ".." left out, each entry as it is (a link not followed).
Result<std::vector<Entry>> list_folder(int folder, const std::string& path) {
    const int copy = ::dup(folder);
    if (copy < 0) return std::unexpected(failed_at(path));
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        ::close(copy);
        return std::unexpected(failed_at(path));
    }
    ::rewinddir(listing);
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent* found = ::readdir(listing);
        if (found == nullptr) break;
        const std::string name = found->d_name;
        if (name == "." || name == "..") continue;
        Entry entry{name, {}};
        if (::fstatat(folder, name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            const Error error = failed_at(path + "/" + name);
            ::closedir(listing);
            return std::unexpected(error);
        }
        entries.push_back(std::move(entry));
    }
    const int code = errno;
    ::closedir(listing);
    if (code != 0) {
        errno = code;
        return std::unexpected(failed_at(path));
    }
    return entries;
}

// Opens a folder that the listing showed, never a link, and checks that it is that very entry.
Result<Fd> open_folder(int parent, const Entry& entry, const std::string& path) {
    Fd folder(::openat(parent, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return std::unexpected(failed_at(path));
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) return std::unexpected(failed_at(path));
    if (info.st_dev != entry.info.st_dev || info.st_ino != entry.info.st_ino) {
        return std::unexpected(Error(path + " changed while it was being walked; nothing behind it was touched"));
    }
    return folder;
}

// The folder at an absolute path, each element opened from the one above without following a
// link; none when an element does not exist.
Result<std::optional<std::pair<Fd, Fd>>> hold_path(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::unexpected(Error("refusing " + path + ": not an absolute path"));
    std::vector<std::string> elements;
    for (std::size_t from = 1; from <= path.size();) {
        const std::size_t end = std::min(path.find('/', from), path.size());
        const std::string element = path.substr(from, end - from);
        if (element == "." || element == "..") return std::unexpected(Error("refusing " + path + ": not a plain path"));
        if (!element.empty()) elements.push_back(element);
        from = end + 1;
    }
    if (elements.empty()) return std::unexpected(Error("refusing " + path + ": the root"));
    Fd parent(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return std::unexpected(failed_at("/"));
    std::string walked;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        walked += "/" + elements[i];
        Fd next(::openat(parent.get(), elements[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            if (errno == ENOENT) return std::optional<std::pair<Fd, Fd>>{};
            if (errno == ELOOP || errno == ENOTDIR) {
                return std::unexpected(Error("refusing " + walked + ": it is a link or not a folder"));
            }
            return std::unexpected(failed_at(walked));
        }
        if (i + 1 == elements.size()) return std::optional(std::pair{std::move(parent), std::move(next)});
        parent = std::move(next);
    }
    return std::optional<std::pair<Fd, Fd>>{};
}

bool kept(const Entry& entry, std::span<const std::string> keep) {
    if (!S_ISREG(entry.info.st_mode)) return false;
    for (const std::string& name : keep) {
        if (name == entry.name) return true;
    }
    return false;
}

// Empties a held folder; true when something in it was kept.
Result<bool> remove_contents(int folder, const std::string& path, std::span<const std::string> keep, int depth) {
    auto entries = list_folder(folder, path);
    if (!entries) return std::unexpected(entries.error());
    bool any_kept = false;
    for (const Entry& entry : *entries) {
        const std::string child = path + "/" + entry.name;
        if (depth == 0 && kept(entry, keep)) {
            any_kept = true;
            continue;
        }
        int flags = 0;
        if (S_ISDIR(entry.info.st_mode)) {
            if (depth >= max_depth) return std::unexpected(Error(child + " is nested too deeply"));
            auto opened = open_folder(folder, entry, child);
            if (!opened) return std::unexpected(opened.error());
            if (auto emptied = remove_contents(opened->get(), child, {}, depth + 1); !emptied) return emptied;
            flags = AT_REMOVEDIR;
        }
        if (::unlinkat(folder, entry.name.c_str(), flags) != 0 && errno != ENOENT) {
            return std::unexpected(failed_at(child));
        }
    }
    return any_kept;
}

Result<void> secure_contents(int folder, const std::string& path, int depth) {
    auto entries = list_folder(folder, path);
    if (!entries) return std::unexpected(entries.error());
    for (const Entry& entry : *entries) {
        const std::string child = path + "/" + entry.name;
        if (S_ISDIR(entry.info.st_mode)) {
            if (depth >= max_depth) return std::unexpected(Error(child + " is nested too deeply"));
            auto opened = open_folder(folder, entry, child);
            if (!opened) return std::unexpected(opened.error());
            if (auto secured = secure_contents(opened->get(), child, depth + 1); !secured) return secured;
            continue;
        }
        // A link would lead elsewhere, and another name of a file to wherever that name lies.
        if (S_ISLNK(entry.info.st_mode) || entry.info.st_nlink > 1) {
            if (::unlinkat(folder, entry.name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(failed_at(child));
        }
    }
    return {};
}

std::string name_of(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed.substr(trimmed.rfind('/') + 1);
}

}  // namespace

Result<bool> remove_tree(const std::string& path, std::span<const std::string> keep) {
    auto held = hold_path(path);
    if (!held) return std::unexpected(held.error());
    if (!held->has_value()) return false;
    auto& [parent, folder] = **held;
    auto kept_any = remove_contents(folder.get(), path, keep, 0);
    if (!kept_any) return std::unexpected(kept_any.error());
    if (*kept_any) return true;
    if (::unlinkat(parent.get(), name_of(path).c_str(), AT_REMOVEDIR) != 0) return std::unexpected(failed_at(path));
    return true;
}

Result<void> secure_tree(const std::string& path) {
    auto held = hold_path(path);
    if (!held) return std::unexpected(held.error());
    if (!held->has_value()) return {};
    return secure_contents((**held).second.get(), path, 0);
}

}  // namespace brindlecove::posix

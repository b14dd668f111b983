#include "windows/system_win.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwctype>
#include <type_traits>
#include <utility>
#include <vector>

#include "child_environment.hpp"
#include "text.hpp"
#include "windows/callback_copy_win.hpp"
#include "windows/file_tree_win.hpp"
#include "windows/handle_win.hpp"
#include "windows/own_image_win.hpp"
#include "windows/setup_log_win.hpp"
#include "windows/text_win.hpp"
#include "windows/winhttp_proxy_win.hpp"
#include "windows_quoting.hpp"

namespace brindlecove {

// The units are copied one by one: wchar_t is 16 bits wide on Windows but a distinct type from
// char16_t, so the string cannot simply be reinterpreted.
std::wstring wide_path(std::string_view wtf8) {
    const std::u16string utf16 = utf16_from_wtf8(wtf8);
    return std::wstring(utf16.begin(), utf16.end());
}

std::string path_from_wide(std::wstring_view wide) {
    const std::u16string utf16(wide.begin(), wide.end());
    return wtf8_from_utf16(utf16);
}

namespace {

// Call it directly after the failed call: any Win32 call in between, even a CloseHandle during
// cleanup, may overwrite the thread's error code.
Error last_error() { return system_error(GetLastError()); }

// Win32 takes transfer sizes as a 32-bit DWORD. Without this cap a buffer of exactly 4 GiB would
// be cast to 0; with it, such a buffer goes out in pieces of at most 1 GiB.
constexpr DWORD kMaxChunk = 1u << 30;

Result<void> write_all_handle(HANDLE handle, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxChunk));
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return std::unexpected(last_error());
        // Advances by what was really written, not by the chunk asked for, so a partial write is
        // continued from where it stopped.
        bytes = bytes.subspan(written);
    }
    return {};
}

// The reading end of a child's output pipe. A read blocks until data arrives or the last writing
// end closes, and returns what is there, which may be less than the buffer holds; 0 stands for the
// end of the stream.
class WinInputStream final : public InputStream {
public:
    explicit WinInputStream(Handle h) : h_(std::move(h)) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        DWORD got = 0;
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kMaxChunk));
        if (!ReadFile(h_.get(), buffer.data(), wanted, &got, nullptr)) {
            // The writer closing its end is the ordinary end of a pipe.
            if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
            return std::unexpected(last_error());
        }
        return got;
    }

private:
    Handle h_;
};

// Writes beside the target and moves the result over it when finished. The target may be a
// running program (the removal copy that the minute tasks start): its file can be neither
// written nor replaced, but it can be renamed aside, and the program runs on from there.
class WinFileWriter final : public FileWriter {
public:
    WinFileWriter(Handle h, std::wstring beside, std::wstring target)
        : h_(std::move(h)), beside_(std::move(beside)), target_(std::move(target)) {}
    WinFileWriter(const WinFileWriter&) = delete;
    WinFileWriter& operator=(const WinFileWriter&) = delete;
    // Without a successful finish() the target keeps its old content and the unfinished file is
    // removed. The handle is closed first, since a deleted file keeps its name until its last
    // handle is gone.
    ~WinFileWriter() override {
        if (placed_) return;
        h_.reset();
        DeleteFileW(beside_.c_str());
    }

    Result<void> write_all(std::span<const std::uint8_t> bytes) override { return write_all_handle(h_.get(), bytes); }

    Result<void> finish() override {
        // NTFS journals the rename, not the data: flushed first, so that a power cut cannot
        // leave the name on a file of zeros.
        if (!FlushFileBuffers(h_.get())) return std::unexpected(last_error());
        // From here on h_ is empty, so finish() is good for one call: a second one fails at the
        // flush.
        h_.reset();
        if (MoveFileExW(beside_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            placed_ = true;
            return {};
        }
        // Saved at once, because the renames below overwrite the thread's error code. Only the two
        // codes tested next can mean a target that is in use; for others, renaming it aside is not
        // tried.
        const DWORD refused = GetLastError();
        if (refused != ERROR_ACCESS_DENIED && refused != ERROR_SHARING_VIOLATION) return std::unexpected(system_error(refused));
        // Example: target setup.exe, process 1234, tick count 567890 give
        // setup.exe.1234-567890.old. The tick count keeps a later replacement by the same process
        // away from an older copy that could not be deleted yet.
        const std::wstring aside = target_ + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(GetTickCount64()) + L".old";
        // If the target cannot even be renamed, the caller gets the first refusal, which is the
        // reason the replacement failed.
        if (!MoveFileExW(target_.c_str(), aside.c_str(), 0)) return std::unexpected(system_error(refused));
        // No replace flag is needed, as the name was just vacated. Should this move fail, the old
        // file is renamed back so that the target name does not stay empty, and the error saved
        // before that rename is the one returned.
        if (!MoveFileExW(beside_.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH)) {
            const DWORD failed = GetLastError();
            MoveFileExW(aside.c_str(), target_.c_str(), 0);
            return std::unexpected(system_error(failed));
        }
        // Set before the cleanup below, whose outcome does not count: the new file is in place,
        // and the destructor must no longer touch the other name.
        placed_ = true;
        // Still running, it cannot go yet: it goes at the next restart instead (which needs
        // the administrator rights the installation has; otherwise it simply stays).
        if (!DeleteFileW(aside.c_str())) MoveFileExW(aside.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        return {};
    }

private:
    Handle h_;
    std::wstring beside_, target_;
    bool placed_ = false;
};

// The parent's side of a running child: its process, thread and job handles and our three pipe
// ends. Destroying it closes the job handle, which ends a child that is still running whenever a
// job could be had.
class WinChild final : public ChildProcess {
public:
    WinChild(Handle process, Handle thread, Handle job, Handle input, Handle output, Handle error)
        : process_(std::move(process)),
          thread_(std::move(thread)),
          job_(std::move(job)),
          input_(std::move(input)),
          output_(std::move(output)),
          error_(std::move(error)) {}

    Result<void> write_input(std::span<const std::uint8_t> bytes) override {
        if (!input_.valid()) return std::unexpected(system_error(ERROR_INVALID_HANDLE));
        return write_all_handle(input_.get(), bytes);
    }
    // Ours is the only writing end of this pipe, so closing it is what lets the child read end of
    // input. Later calls do nothing, and write_input() then answers ERROR_INVALID_HANDLE.
    void close_input() override { input_.reset(); }
    // The handle moves into the stream, so each output can be taken once; a stream from a second
    // call holds no handle and its reads fail.
    std::unique_ptr<InputStream> take_output() override { return std::make_unique<WinInputStream>(std::move(output_)); }
    std::unique_ptr<InputStream> take_error() override { return std::make_unique<WinInputStream>(std::move(error_)); }
    // Pipes have a limited buffer, and a child that fills one blocks until somebody reads. The
    // outputs must therefore be drained while this waits, or neither side gets on. The exit code
    // keeps its bits but becomes signed: 0xC0000005 is returned as -1073741819.
    Result<std::int32_t> wait() override {
        if (WaitForSingleObject(process_.get(), INFINITE) == WAIT_FAILED) return std::unexpected(last_error());
        DWORD code = 0;
        if (!GetExitCodeProcess(process_.get(), &code)) return std::unexpected(last_error());
        // What the child left running (a vendor installer's helper) inherited its output pipes
        // and would hold them open; it ends now as it would at this process's end.
        if (job_.valid()) TerminateJobObject(job_.get(), 1);
        return static_cast<std::int32_t>(code);
    }

private:
    Handle process_, thread_, job_, input_, output_, error_;
};

// A job that ends the (suspended) child and everything it starts once its last handle closes,
// which happens at the latest when this process ends, however it ends: killing the setup must
// not leave the script running on. Where a job cannot be had (an enclosing job that forbids
// it), the child runs without one, as it always could.
Handle kill_on_close_job(HANDLE process) {
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) return {};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) return {};
    // The limit is set before the child joins. If joining fails, the job closed on return holds no
    // process, so the child goes on untouched.
    if (!AssignProcessToJobObject(job.get(), process)) return {};
    return job;
}

struct Pipe {
    Handle read, write;
};

Result<Pipe> make_pipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    // Not inheritable: the child's ends are made inheritable one by one below.
    if (!CreatePipe(&read, &write, nullptr, 0)) return std::unexpected(last_error());
    return Pipe{Handle(read), Handle(write)};
}

// The child's environment made from this process's own; sorted as Windows keeps it.
std::wstring environment_block(const ProcessLaunch& launch) {
    std::vector<std::string> parent;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a run of null-terminated strings closed by an empty one, such as A=1, null,
        // B=2, null, null. Each step skips an entry and its null, and the empty entry ends the
        // loop.
        for (const wchar_t* p = block; *p != L'\0';) {
            const std::wstring_view entry(p);
            p += entry.size() + 1;
            parent.push_back(path_from_wide(entry));
        }
        FreeEnvironmentStringsW(block);
    }
    std::vector<std::wstring> entries;
    for (const std::string& entry : child_environment(parent, launch)) entries.push_back(wide_path(entry));
    // Names are compared without their values and without regard to case. Comparing whole entries
    // would put ProgramFiles(x86)= before ProgramFiles=, because the parenthesis sorts before the
    // equals sign. The search for that sign starts at index 1, since hidden entries such as
    // =C:=C:\dir begin with one; their name is =C:. Entries with equal names keep their order.
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring_view an = std::wstring_view(a).substr(0, a.find(L'=', 1));
        const std::wstring_view bn = std::wstring_view(b).substr(0, b.find(L'=', 1));
        return CompareStringOrdinal(an.data(), static_cast<int>(an.size()), bn.data(), static_cast<int>(bn.size()),
                                    TRUE) == CSTR_LESS_THAN;
    });
    std::wstring out;
    for (const std::wstring& e : entries) {
        out += e;
        out += L'\0';
    }
    // This null closes the block. With no entries it is the only one appended, and the string's
    // own terminator supplies the second.
    out += L'\0';
    return out;
}

// Owns the memory of a process attribute list, whose size only the system knows. It cannot be
// copied, because the list is set up in place inside storage_, and the destructor tears it down
// only if init() succeeded.
class AttributeList {
public:
    AttributeList() = default;
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (initialized_) DeleteProcThreadAttributeList(get());
    }
    bool init(DWORD count) {
        SIZE_T size = 0;
        // This first call is expected to fail: with no buffer it just stores the needed size, and
        // the second call does the real work.
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        storage_.resize(size);
        if (!InitializeProcThreadAttributeList(get(), count, 0, &size)) return false;
        initialized_ = true;
        return true;
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

private:
    std::vector<unsigned char> storage_;
    bool initialized_ = false;
};

// Service manager handles are not kernel handles: they need CloseServiceHandle, so Handle cannot
// own them.
struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const noexcept { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

std::optional<ServiceState> service_state_from(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return ServiceState::Stopped;
        case SERVICE_START_PENDING: return ServiceState::StartPending;
        case SERVICE_STOP_PENDING: return ServiceState::StopPending;
        case SERVICE_RUNNING: return ServiceState::Running;
        case SERVICE_CONTINUE_PENDING: return ServiceState::ContinuePending;
        case SERVICE_PAUSE_PENDING: return ServiceState::PausePending;
        case SERVICE_PAUSED: return ServiceState::Paused;
        default: return std::nullopt;
    }
}

class WindowsSystem final : public System {
public:
    std::vector<std::string> arguments() override {
        std::vector<std::string> out;
        // Tries the plain splitter first and falls back to the system's when it declines. Both
        // give the program name as the first element.
        if (const auto plain = split_plain_command_line(GetCommandLineW())) {
            for (const std::wstring& argument : *plain) out.push_back(path_from_wide(argument));
            return out;
        }
        int count = 0;
        wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
        // A failed split gives an empty list, without even the program name.
        if (argv == nullptr) return out;
        for (int i = 0; i < count; ++i) out.push_back(path_from_wide(argv[i]));
        // The array and its strings are one allocation, so a single call frees them all.
        LocalFree(argv);
        return out;
    }

    Result<std::string> own_path() override {
        std::wstring buffer(MAX_PATH, L'\0');
        for (;;) {
            // A path that does not fit is cut and the buffer's size returned, so only a smaller
            // length proves it complete. Example: for 300 characters the first call returns 260,
            // the buffer doubles to 520, and the second returns 300. The doubling ends at 66560
            // characters, the first size past the limit below.
            const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (length == 0) return std::unexpected(last_error());
            if (length < buffer.size()) {
                buffer.resize(length);
                return path_from_wide(buffer);
            }
            if (buffer.size() >= 65536) return std::unexpected(system_error(ERROR_INSUFFICIENT_BUFFER));
            buffer.resize(buffer.size() * 2);
        }
    }

    Result<std::string> own_image_path() override { return own_path(); }

    std::optional<std::string> environment_variable(std::string_view name) override {
        const std::wstring wide_name = to_wide(name);
        // Cleared because the call may leave the old code in place when it succeeds: a stale
        // ERROR_ENVVAR_NOT_FOUND would make an empty variable look unset.
        SetLastError(ERROR_SUCCESS);
        DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
        if (size == 0) {
            // A variable that is set but empty also answers 0.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // The size query counts the terminating null, the second call does not: for the value abc
        // they return 4 and then 3, and the resize drops the null.
        std::wstring value(size, L'\0');
        size = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
        value.resize(size);
        return path_from_wide(value);
    }

    std::optional<std::string> windows_directory() override {
        std::wstring buffer(MAX_PATH, L'\0');
        UINT length = GetSystemWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
        // When the buffer is too small the answer is the size needed, null included; on success it
        // is the length without it. A second call is thus enough, and its length must be below the
        // buffer's size.
        if (length >= buffer.size()) {
            buffer.resize(length);
            length = GetSystemWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
        }
        if (length == 0 || length >= buffer.size()) return std::nullopt;
        buffer.resize(length);
        return path_from_wide(buffer);
    }

    Result<FileBytes> read_file(const std::string& path) override {
        // All sharing is allowed, so the file opens even while others hold it open for writing or
        // deletion, provided they share reading.
        Handle file(CreateFileW(wide_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) return std::unexpected(last_error());
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.get(), &size)) return std::unexpected(last_error());
        // A mapping of size 0 cannot be made; an empty file is simply empty.
        if (size.QuadPart == 0) return FileBytes(std::vector<std::uint8_t>{});
        // Mapped, not copied: a 30 MB executable costs neither a copy nor zero-filled pages.
        // The view keeps the mapping alive once both handles are closed.
        Handle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
        if (!mapping.valid()) return std::unexpected(last_error());
        const void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
        if (view == nullptr) return std::unexpected(last_error());
        // The last copy of this pointer unmaps the view. The span handed out with it points
        // straight into the view, so the bytes may be used only as long as a copy lives.
        std::shared_ptr<const void> keeper(view, [](const void* p) { UnmapViewOfFile(p); });
        return FileBytes(std::span(static_cast<const std::uint8_t*>(view), static_cast<std::size_t>(size.QuadPart)),
                         std::move(keeper));
    }

    Result<HeldImage> hold_own_image() override {
        Result<std::string> path = own_image_path();
        if (!path) return std::unexpected(path.error());
        return hold_running_image(wide_path(*path));
    }

    Result<std::unique_ptr<CallbackCopy>> create_callback_copy() override {
        // The system's own folder, not SystemRoot or TEMP from an environment that whoever
        // started the setup may have made.
        const std::optional<std::string> windows = windows_directory();
        if (!windows) return std::unexpected(Error("the Windows folder is not known"));
        return create_callback_copy_in(wide_path(*windows));
    }

    // Compares identity, not path text: volume serial number and file index agree for two
    // spellings of one path and for two hard links to one file. If either path does not exist the
    // answer is false, not an error.
    Result<bool> same_file(const std::string& first, const std::string& second) override {
        BY_HANDLE_FILE_INFORMATION info[2]{};
        const std::string* paths[2] = {&first, &second};
        for (int i = 0; i < 2; ++i) {
            // No access asked: a file that is running or locked can still be identified.
            Handle file(CreateFileW(wide_path(*paths[i]).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
            if (!file.valid()) {
                const DWORD error = GetLastError();
                if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
                return std::unexpected(system_error(error));
            }
            if (!GetFileInformationByHandle(file.get(), &info[i])) return std::unexpected(last_error());
        }
        return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
               info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
    }

    Result<std::unique_ptr<FileWriter>> create_file(const std::string& path) override {
        std::wstring target = wide_path(path);
        // Made in the target's own directory, so that the final rename stays on one volume.
        // Example: setup.exe in process 1234 is written as setup.exe.1234.new. The name differs
        // per process but not per writer, so a process may have one writer open for a target at a
        // time.
        std::wstring beside = target + L"." + std::to_wstring(GetCurrentProcessId()) + L".new";
        Handle file(CreateFileW(beside.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) return std::unexpected(last_error());
        return std::make_unique<WinFileWriter>(std::move(file), std::move(beside), std::move(target));
    }

    Result<bool> remove_tree(const std::string& path, std::span<const std::string> keep) override {
        std::vector<std::wstring> names;
        names.reserve(keep.size());
        for (const std::string& name : keep) names.push_back(wide_path(name));
        return windows::remove_tree(wide_path(path), names);
    }

    Result<void> secure_tree(const std::string& path) override {
        auto held = windows::hold_folder(wide_path(path), READ_CONTROL | WRITE_DAC | WRITE_OWNER);
        if (!held) return std::unexpected(held.error());
        if (!held->has_value()) return {};
        return windows::secure_tree(**held);
    }

    Result<std::unique_ptr<ChildProcess>> spawn(const ProcessLaunch& launch) override {
        Result<Pipe> input = make_pipe();
        if (!input) return std::unexpected(input.error());
        Result<Pipe> output = make_pipe();
        if (!output) return std::unexpected(output.error());
        Result<Pipe> error = make_pipe();
        if (!error) return std::unexpected(error.error());

        // The order is input, output, error, and the startup fields below rely on it. The
        // attribute list keeps a pointer to this array rather than a copy, so the array is
        // declared before the list and outlives it.
        HANDLE inherited[3] = {input->read.get(), output->write.get(), error->write.get()};
        for (HANDLE h : inherited) {
            // Our own three ends stay uninheritable. A child that inherited the writing end of its
            // input would never see that input end.
            if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return std::unexpected(last_error());
        }

        // Only the three pipe ends are handed to the child, whatever else is inheritable.
        AttributeList attributes;
        if (!attributes.init(1)) return std::unexpected(last_error());
        if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                       sizeof inherited, nullptr, nullptr)) {
            return std::unexpected(last_error());
        }

        STARTUPINFOEXW startup{};
        // The size of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT; the
        // smaller size would not cover the attribute list.
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = inherited[0];
        startup.StartupInfo.hStdOutput = inherited[1];
        startup.StartupInfo.hStdError = inherited[2];
        startup.lpAttributeList = attributes.get();

        const std::wstring program = wide_path(launch.program);
        // Not const, since CreateProcessW may write into the command line buffer. The program is
        // also passed separately, so its path is taken as given, not searched for or parsed out of
        // the line.
        std::wstring command_line = wide_path(windows_command_line(launch.program, launch.arguments));
        std::wstring environment = environment_block(launch);

        PROCESS_INFORMATION info{};
        // Inheritance must be on for the handle list to work, and the Unicode flag tells the
        // system that the environment block is UTF-16. The child starts suspended so that it runs
        // no code before it is in the job.
        const BOOL created = CreateProcessW(
            program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
            environment.data(), nullptr, &startup.StartupInfo, &info);
        // Read before the resets, whose CloseHandle calls could replace it.
        const DWORD create_error = GetLastError();
        // The child's ends belong to the child now (or to nobody); ours close here either way.
        input->read.reset();
        // Were this writing end kept open here, reading the output would never meet the broken
        // pipe that marks its end.
        output->write.reset();
        error->write.reset();
        if (!created) return std::unexpected(system_error(create_error));
        Handle process(info.hProcess);
        Handle thread(info.hThread);
        Handle job = kill_on_close_job(process.get());
        // Only now may the child run: a process it started before joining the job would have
        // escaped it.
        ResumeThread(thread.get());

        return std::make_unique<WinChild>(std::move(process), std::move(thread), std::move(job), std::move(input->write),
                                          std::move(output->read), std::move(error->read));
    }

    Result<std::optional<MachineProxy>> machine_proxy() override { return read_winhttp_proxy(); }

    Result<void> append_setup_log(const std::optional<std::string>& agent, std::string_view record) override {
        return append_setup_log_win(agent, record);
    }

    // Only the status is asked for, which every user may read.
    Result<std::optional<ServiceState>> service_state(const std::string& name) override {
        const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        if (!manager) return std::unexpected(last_error());
        const ServiceHandle service(OpenServiceW(manager.get(), to_wide(name).c_str(), SERVICE_QUERY_STATUS));
        if (!service) {
            const DWORD error = GetLastError();
            // A service that is not installed is an ordinary answer, nullopt. The unknown state
            // further down must therefore be an error, or it would read as not installed.
            if (error == ERROR_SERVICE_DOES_NOT_EXIST) return std::nullopt;
            return std::unexpected(system_error(error));
        }
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                  &needed)) {
            return std::unexpected(last_error());
        }
        const std::optional<ServiceState> state = service_state_from(status.dwCurrentState);
        if (!state) return std::unexpected(Error("the service manager reported an unknown service state"));
        return state;
    }

    void write_stdout(std::string_view text) override { write_text(STD_OUTPUT_HANDLE, text); }
    void write_stderr(std::string_view text) override { write_text(STD_ERROR_HANDLE, text); }

private:
    // A graphical program started at a console without redirection has no standard handles:
    // it then writes to its parent's console, when there is one.
    static HANDLE standard_handle(DWORD which) {
        HANDLE handle = GetStdHandle(which);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) return handle;
        // Already attached (by the other stream) answers ERROR_ACCESS_DENIED.
        if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return nullptr;
        handle = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        // Stored as the process's standard handle, so the next write finds it at the top and
        // attaches nothing. It is left open for that reason.
        SetStdHandle(which, handle);
        return handle;
    }

    // Output is best effort: with no handle or after a failed write, the rest of the text is
    // dropped and nobody is told.
    static void write_text(DWORD which, std::string_view text) {
        const HANDLE handle = standard_handle(which);
        if (handle == nullptr) return;
        DWORD mode = 0;
        // This call succeeds for console handles only, which makes it the test for redirection:
        // files and pipes get the UTF-8 bytes unchanged.
        if (GetConsoleMode(handle, &mode)) {
            // A console takes UTF-16; bytes would be read in its code page and garbled.
            const std::wstring wide = to_wide(text);
            for (std::wstring_view rest = wide; !rest.empty();) {
                DWORD written = 0;
                // Long text goes out in pieces of at most 32768 UTF-16 units: 100000 units take
                // three full pieces and one of 1696. Stopping when nothing was written keeps the
                // loop from spinning.
                const auto chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 15));
                if (!WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) return;
                rest.remove_prefix(written);
            }
            return;
        }
        (void)write_all_handle(handle, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
};

}  // namespace

std::unique_ptr<System> make_windows_system() { return std::make_unique<WindowsSystem>(); }

}  // namespace brindlecove

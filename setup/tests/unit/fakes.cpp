#include "fakes.hpp"

#include "fixtures/fixtures.hpp"
#include "tag/pe_layout.hpp"
#include "tag/tag.hpp"
#include "tag/tag_writer.hpp"

#include <algorithm>
#include <variant>

namespace brindlecove::testing {
namespace {

// Hands out a fixed text in pieces, so that readers meet lines split across reads. Ten bytes with
// a chunk of 4 arrive as 4, 4 and 2, and each later read returns 0 for the end.
class FakeStream final : public InputStream {
public:
    FakeStream(std::string bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        // The position never passes the size, so the subtraction cannot wrap. A chunk of 0 would
        // look like the end of the stream at once.
        const std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - at_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t chunk_;
    std::size_t at_ = 0;
};

// Appends straight into the system's file entry, so bytes are visible before finish, which only
// counts its calls. The references stay valid while other paths are added, because std::map does
// not move its entries.
class FakeWriter final : public FileWriter {
public:
    FakeWriter(std::vector<std::uint8_t>& target, int& finished) : target_(target), finished_(finished) {}
    Result<void> write_all(std::span<const std::uint8_t> bytes) override {
        target_.insert(target_.end(), bytes.begin(), bytes.end());
        return {};
    }
    Result<void> finish() override {
        ++finished_;
        return {};
    }

private:
    std::vector<std::uint8_t>& target_;
    int& finished_;
};

class FakeCallbackCopy final : public CallbackCopy {
public:
    FakeCallbackCopy(FakeSystem& system, std::size_t index) : system_(system), index_(index) {}
    ~FakeCallbackCopy() override {
        std::lock_guard lock(system_.mutex);
        system_.callback_copies[index_].removed = true;
    }
    Result<void> write_all(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(system_.mutex);
        std::vector<std::uint8_t>& content = system_.callback_copies[index_].content;
        content.insert(content.end(), bytes.begin(), bytes.end());
        return {};
    }
    Result<void> finish() override {
        std::lock_guard lock(system_.mutex);
        system_.callback_copies[index_].finished = true;
        return {};
    }
    [[nodiscard]] std::vector<EnvironmentVariable> environment() const override {
        return {{"BRINDLECOVE_SETUP_EXE", kCallbackCopyPath}};
    }

private:
    FakeSystem& system_;
    std::size_t index_;
};

class FakeChild final : public ChildProcess {
public:
    FakeChild(FakeSystem& system, std::size_t index) : system_(system), index_(index) {
        std::lock_guard lock(system_.mutex);
        ++system_.live_children;
        script_ = system_.child;
    }
    ~FakeChild() override {
        std::lock_guard lock(system_.mutex);
        --system_.live_children;
    }
    Result<void> write_input(std::span<const std::uint8_t> bytes) override {
        if (script_.input_fails) return std::unexpected(Error("The pipe is being closed. (os error 232)"));
        std::lock_guard lock(system_.mutex);
        system_.spawns[index_].input.append(bytes.begin(), bytes.end());
        return {};
    }
    void close_input() override {
        std::lock_guard lock(system_.mutex);
        system_.spawns[index_].input_closed = true;
    }
    std::unique_ptr<InputStream> take_output() override {
        return std::make_unique<FakeStream>(script_.output, script_.chunk);
    }
    std::unique_ptr<InputStream> take_error() override {
        return std::make_unique<FakeStream>(script_.error, script_.chunk);
    }
    Result<std::int32_t> wait() override {
        if (script_.wait_fails) return std::unexpected(Error("Access is denied. (os error 5)"));
        std::lock_guard lock(system_.mutex);
        system_.spawns[index_].waited = true;
        system_.spawns[index_].callback_copies_in_place = static_cast<int>(
            std::ranges::count_if(system_.callback_copies, [](const CallbackCopyRecord& c) { return !c.removed; }));
        return script_.exit_code;
    }

private:
    FakeSystem& system_;
    // An index rather than a reference, because a later spawn can reallocate the vector of
    // records.
    std::size_t index_;
    ChildScript script_;
};

}  // namespace

Result<std::string> FakeSystem::own_path() {
    if (!path) return std::unexpected(Error("The specified module could not be found. (os error 126)"));
    return *path;
}

std::optional<std::string> FakeSystem::environment_variable(std::string_view name) {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
}

Result<FileBytes> FakeSystem::read_file(const std::string& p) {
    const auto it = files.find(p);
    if (it == files.end()) return std::unexpected(Error("The system cannot find the file specified. (os error 2)"));
    return FileBytes(it->second);
}

Result<HeldImage> FakeSystem::hold_own_image() {
    if (hold_error) return std::unexpected(*hold_error);
    Result<std::string> own = own_image_path();
    if (!own) return std::unexpected(own.error());
    Result<FileBytes> held = read_file(*own);
    if (!held) return std::unexpected(held.error());
    if (after_hold) after_hold(*this);
    HeldImage image{std::move(*held), std::nullopt};
    if (running_memory) image.running = LoadedImage{*running_memory, running_address};
    return image;
}

Result<std::unique_ptr<CallbackCopy>> FakeSystem::create_callback_copy() {
    if (callback_copy_error) return std::unexpected(*callback_copy_error);
    std::lock_guard lock(mutex);
    callback_copies.emplace_back();
    return std::make_unique<FakeCallbackCopy>(*this, callback_copies.size() - 1);
}

Result<std::unique_ptr<FileWriter>> FakeSystem::create_file(const std::string& p) {
    // Refused before the map lookup below, which would create an entry for the path.
    if (p.starts_with("/missing/")) return std::unexpected(Error("The system cannot find the path specified. (os error 3)"));
    // Creates the entry or empties an existing one, even if nothing is written afterwards.
    std::vector<std::uint8_t>& target = files[p];
    target.clear();
    // The count starts at 0 on the first open and is not reset by later ones.
    return std::make_unique<FakeWriter>(target, finished_files[p]);
}

Result<std::unique_ptr<ChildProcess>> FakeSystem::spawn(const ProcessLaunch& launch) {
    if (spawn_error) return std::unexpected(*spawn_error);
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex);
        spawns.push_back(SpawnRecord{launch, {}, false, false, 0});
        index = spawns.size() - 1;
    }
    return std::make_unique<FakeChild>(*this, index);
}

Result<std::optional<ServiceState>> FakeSystem::service_state(const std::string& name) {
    if (service_manager_error) return std::unexpected(*service_manager_error);
    const auto it = services.find(name);
    // An unknown service is a successful answer with no state, not an error.
    if (it == services.end()) return std::nullopt;
    return it->second;
}

void FakeSystem::write_stdout(std::string_view text) {
    std::lock_guard lock(mutex);
    out += text;
}

void FakeSystem::write_stderr(std::string_view text) {
    std::lock_guard lock(mutex);
    err += text;
}

Result<void> FakeSystem::append_setup_log(const std::optional<std::string>& agent, std::string_view record) {
    std::lock_guard lock(mutex);
    if (setup_log_error) return std::unexpected(*setup_log_error);
    setup_log.emplace_back(agent, std::string(record));
    return {};
}

bool FakeUi::confirm_operation(const ScriptRun& run) {
    // Recorded whatever the answer is, so a declined run is listed too.
    confirmations.push_back(run.agent_url.empty() ? std::string(json_name(run.agent)) : run.agent_url);
    return confirm;
}

// Drains the channel on the calling thread until Finished arrives and returns its code; messages
// after that are not read.
Result<std::int32_t> FakeUi::run_progress_window(AgentKind, ProgressReceiver receiver) {
    ++windows;
    while (std::optional<ProgressMessage> message = receiver.receive()) {
        window_messages.push_back(*message);
        if (const Finished* finished = std::get_if<Finished>(&*message)) return finished->code;
    }
    // The senders left without a Finished message, which counts as failure.
    return 1;
}

std::vector<std::uint8_t> expected_removal_copy(const std::vector<std::uint8_t>& image) {
    const std::size_t field = read_pe_headers(image).value().checksum_offset;
    std::vector<std::uint8_t> expected = clear_profile(image).value();
    fixtures::put_u32_le(expected, field, pe_checksum(expected, field));
    return expected;
}

RunningProgram running_program(std::string_view profile) {
    std::vector<std::uint8_t> code(0x1800, 0x90);
    fixtures::put_u64_le(code, 0x40, fixtures::kFixtureImageBase + 0x3000);
    const std::vector<fixtures::SectionSpec> sections = {
        {".text", fixtures::kSectionCode, code, 0},
        {".rdata", fixtures::kSectionReadOnly, std::vector<std::uint8_t>(0x200, 0x11), 0},
        {".data", fixtures::kSectionData, std::vector<std::uint8_t>(0x100, 0x22), 0},
    };
    const std::vector<std::uint32_t> relocations = {0x1040};
    RunningProgram program;
    program.file = fixtures::prepare_signed(fixtures::image_with_sections(sections, relocations), profile);
    program.address = 0x7FF7'0000'0000;
    program.memory = fixtures::map_image(program.file, program.address);
    return program;
}

}  // namespace brindlecove::testing

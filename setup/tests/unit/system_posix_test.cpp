#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "embedded.hpp"
#include "embedded_files.hpp"
#include "fixtures/fixtures.hpp"
#include "posix/system_posix.hpp"
#include "script_host.hpp"
#include "tag/pe_layout.hpp"
#include "tag/tag.hpp"
#include "tag/tag_writer.hpp"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;

class PosixSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        dir_ = fs::temp_directory_path() / ("brindlecove-setup-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        system_ = make_posix_system({"setup"});
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write_script(const std::string& name, const std::string& body) {
        const fs::path path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    std::string slurp(const fs::path& path) {
        const FileBytes file = system_->read_file(path.string()).value();
        return {file.bytes().begin(), file.bytes().end()};
    }

    fs::path dir_;
    std::unique_ptr<System> system_;
};

TEST_F(PosixSystemTest, CreateAlwaysReplacesALongerFile) {
    const std::string path = (dir_ / "out.bin").string();
    std::ofstream(path) << std::string(1000, 'x');
    const std::vector<std::uint8_t> content = {'M', 'Z', 0, 1, 2};
    ASSERT_TRUE(write_whole_file(*system_, path, content));
    EXPECT_EQ(slurp(path), std::string("MZ\0\1\2", 5));
    EXPECT_TRUE(std::ranges::equal(system_->read_file(path).value().bytes(), content));
}

TEST_F(PosixSystemTest, AgentRunnerReplacesALongerFile) {
    const std::span<const std::uint8_t> image = runner_image();
    const fs::path path = dir_ / "agent.exe";
    std::ofstream(path, std::ios::binary) << std::string(image.size() + 100000, '\xAA');
    ASSERT_TRUE(write_agent_runner(*system_, path.string()));
    EXPECT_EQ(fs::file_size(path), image.size());
    EXPECT_TRUE(std::ranges::equal(system_->read_file(path.string()).value().bytes(), image));
}

TEST_F(PosixSystemTest, RangesOfAFileAreWrittenWhereTheyBelong) {
    // A few megabytes of a pattern that differs at every offset, so a range taken from the wrong
    // place shows.
    std::vector<std::uint8_t> content(3 * 1024 * 1024 + 123);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    const fs::path source = dir_ / "source.bin";
    ASSERT_TRUE(write_whole_file(*system_, source.string(), content));

    struct Case {
        std::string name;
        FileBytes bytes;
    };
    const std::vector<Case> cases = {
        {"mapped file, copied in the kernel", system_->read_file(source.string()).value()},
        {"bytes in memory", FileBytes(content)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir_ / "target.bin";
        std::ofstream(target, std::ios::binary) << std::string(content.size() + 5000, '\xAA');
        {
            auto writer = system_->create_file(target.string()).value();
            ASSERT_TRUE(writer->write_range(c.bytes, 3, 2 * 1024 * 1024));
            ASSERT_TRUE(writer->write_all(std::vector<std::uint8_t>{'-', '-'}));
            ASSERT_TRUE(writer->write_range(c.bytes, 5000, content.size() - 5000));
            ASSERT_TRUE(writer->write_range(c.bytes, content.size(), 0));
            const Result<void> outside = writer->write_range(c.bytes, content.size() - 1, 2);
            ASSERT_FALSE(outside);
            EXPECT_EQ(outside.error().message(), "range outside the file");
        }
        const FileBytes file = system_->read_file(target.string()).value();
        const std::span<const std::uint8_t> written = file.bytes();
        ASSERT_EQ(written.size(), 2 * 1024 * 1024 + 2 + content.size() - 5000);
        EXPECT_TRUE(std::ranges::equal(written.first(2 * 1024 * 1024), std::span(content).subspan(3, 2 * 1024 * 1024)));
        EXPECT_EQ(written[2 * 1024 * 1024], '-');
        EXPECT_EQ(written[2 * 1024 * 1024 + 1], '-');
        EXPECT_TRUE(std::ranges::equal(written.subspan(2 * 1024 * 1024 + 2), std::span(content).subspan(5000)));
    }
}

// A target that the kernel cannot copy into (a FIFO: copy_file_range refuses anything but a
// regular file) gets the ranges through the process instead, in their places.
TEST_F(PosixSystemTest, RangesGoThroughTheProcessWhereTheKernelCannotCopy) {
    std::vector<std::uint8_t> content(1024 * 1024 + 77);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>((i * 13 + i / 509) & 0xFF);
    const fs::path source = dir_ / "source.bin";
    ASSERT_TRUE(write_whole_file(*system_, source.string(), content));
    const FileBytes mapped = system_->read_file(source.string()).value();
    ASSERT_NE(mapped.origin(), nullptr) << "the file is mapped, so a kernel copy is tried first";
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    std::string received;
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        char chunk[65536];
        for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) received.append(chunk, static_cast<std::size_t>(got));
        ::close(fd);
    });
    {
        auto writer = system_->create_file(fifo.string()).value();
        ASSERT_TRUE(writer->write_range(mapped, 3, 300000));
        ASSERT_TRUE(writer->write_all(std::vector<std::uint8_t>{'-'}));
        ASSERT_TRUE(writer->write_range(mapped, 400000, content.size() - 400000));
    }
    reader.join();
    std::string expected(content.begin() + 3, content.begin() + 300003);
    expected += '-';
    expected.append(content.begin() + 400000, content.end());
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

TEST_F(PosixSystemTest, RemovalCopyOfTheImageFile) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> image;
    };
    const std::vector<Case> cases = {
        {"signed, prepared", fixtures::signed_image_with_profile(fixtures::kProfileText)},
        {"unsigned, prepared", fixtures::unsigned_image_with_profile(fixtures::kProfileText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path image = dir_ / "prepared.exe";
        ASSERT_TRUE(write_whole_file(*system_, image.string(), c.image));
        const fs::path target = dir_ / "setup.exe";
        std::ofstream(target, std::ios::binary) << std::string(c.image.size() + 100000, '\xAA');
        ::setenv("BRINDLECOVE_NATIVE_IMAGE", image.c_str(), 1);
        const Result<void> written = write_removal_copy(*system_, target.string());
        ::unsetenv("BRINDLECOVE_NATIVE_IMAGE");
        ASSERT_TRUE(written);
        std::vector<std::uint8_t> expected = clear_profile(c.image).value();
        const std::size_t field = read_pe_headers(c.image).value().checksum_offset;
        fixtures::put_u32_le(expected, field, pe_checksum(expected, field));
        EXPECT_TRUE(std::ranges::equal(system_->read_file(target.string()).value().bytes(), expected));
    }
}

// The running image named as the target, by its own name or through a link, is refused and left
// whole; so is the copy's own refusal message.
TEST_F(PosixSystemTest, RemovalCopyOverTheImageItselfIsRefused) {
    const std::vector<std::uint8_t> prepared = fixtures::signed_image_with_profile(fixtures::kProfileText);
    const fs::path image = dir_ / "prepared.exe";
    ASSERT_TRUE(write_whole_file(*system_, image.string(), prepared));
    fs::create_hard_link(image, dir_ / "hard-link.exe");
    fs::create_symlink(image, dir_ / "symbolic-link.exe");
    fs::create_directories(dir_ / "sub");
    const std::string targets[] = {image.string(), (dir_ / "hard-link.exe").string(),
                                   (dir_ / "symbolic-link.exe").string(), (dir_ / "sub" / ".." / "prepared.exe").string()};
    ::setenv("BRINDLECOVE_NATIVE_IMAGE", image.c_str(), 1);
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        const Result<void> written = write_removal_copy(*system_, target);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message_chain(), "the removal copy cannot be written over the setup executable itself");
        EXPECT_TRUE(std::ranges::equal(system_->read_file(image.string()).value().bytes(), prepared));
    }
    EXPECT_TRUE(write_removal_copy(*system_, (dir_ / "setup.exe").string()));
    ::unsetenv("BRINDLECOVE_NATIVE_IMAGE");
    EXPECT_TRUE(std::ranges::equal(system_->read_file(image.string()).value().bytes(), prepared));
}

TEST_F(PosixSystemTest, MissingDirectoryIsASystemError) {
    const Result<void> written = write_whole_file(*system_, (dir_ / "no" / "out.bin").string(), std::vector<std::uint8_t>{1});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(PosixSystemTest, ChildGetsArgumentsEnvironmentAndThreePipes) {
    const std::string program = write_script("child.sh",
                                             "printf '%s\\n' \"$#\" \"$1\" \"$7\" > \"$BRINDLECOVE_TEST_DIR/args\"\n"
                                             "printf '%s' \"$BRINDLECOVE_SETUP_EXE\" > \"$BRINDLECOVE_TEST_DIR/env\"\n"
                                             "cat > \"$BRINDLECOVE_TEST_DIR/stdin\"\n"
                                             "printf 'out\\r\\n'\n"
                                             "printf 'err\\n' >&2\n"
                                             "exit 3\n");
    ::setenv("BRINDLECOVE_TEST_DIR", dir_.c_str(), 1);
    ::setenv("BRINDLECOVE_SETUP_EXE", "inherited value is replaced", 1);
    ProcessLaunch launch{program, powershell_arguments(), {{"BRINDLECOVE_SETUP_EXE", "/opt/setup"}}, {}};
    Result<std::unique_ptr<ChildProcess>> child = system_->spawn(launch);
    ::unsetenv("BRINDLECOVE_SETUP_EXE");
    ASSERT_TRUE(child);
    const std::string input = "{\"request\":{}}";
    ASSERT_TRUE((*child)->write_input(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())));
    (*child)->close_input();

    ProgressChannel channel = ProgressChannel::create();
    forward_lines((*child)->take_error(), channel.sender);
    forward_lines((*child)->take_output(), channel.sender);
    EXPECT_EQ((*child)->wait().value(), 3);
    EXPECT_EQ(channel.receiver.receive(), ProgressMessage(Line{"err"}));
    EXPECT_EQ(channel.receiver.receive(), ProgressMessage(Line{"out"}));

    EXPECT_EQ(slurp(dir_ / "args"), "7\n-NoLogo\n" + std::string(kBootstrapCommand) + "\n");
    EXPECT_EQ(slurp(dir_ / "env"), "/opt/setup");
    EXPECT_EQ(slurp(dir_ / "stdin"), input);
}

// The fixture ignores SIGPIPE as the program does; a child must still die of it by default.
TEST_F(PosixSystemTest, ChildHasTheDefaultBrokenPipeSignal) {
    const std::string program = write_script("pipe.sh",
                                             "sh -c 'kill -PIPE $$; exit 0'\n"
                                             "printf 'status %s\\n' \"$?\"\n");
    Result<std::unique_ptr<ChildProcess>> child = system_->spawn(ProcessLaunch{program, {}, {{"BRINDLECOVE_SETUP_EXE", "x"}}, {}});
    ASSERT_TRUE(child);
    (*child)->close_input();
    ProgressChannel channel = ProgressChannel::create();
    forward_lines((*child)->take_output(), channel.sender);
    EXPECT_EQ((*child)->wait().value(), 0);
    EXPECT_EQ(channel.receiver.receive(), ProgressMessage(Line{"status 141"}));
}

TEST_F(PosixSystemTest, MissingProgramIsASystemError) {
    Result<std::unique_ptr<ChildProcess>> child =
        system_->spawn(ProcessLaunch{(dir_ / "powershell.exe").string(), {}, {{"BRINDLECOVE_SETUP_EXE", "x"}}, {}});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), "No such file or directory (os error 2)");
}

TEST_F(PosixSystemTest, ChildThatEndsEarlyFailsTheInputWrite) {
    const std::string program = write_script("early.sh", "exit 0\n");
    Result<std::unique_ptr<ChildProcess>> child = system_->spawn(ProcessLaunch{program, {}, {{"BRINDLECOVE_SETUP_EXE", "x"}}, {}});
    ASSERT_TRUE(child);
    ASSERT_TRUE((*child)->wait());
    const std::vector<std::uint8_t> input(1 << 20, 'x');
    const Result<void> written = (*child)->write_input(input);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Broken pipe (os error 32)");
}

TEST_F(PosixSystemTest, NativeImageOverride) {
    ::setenv("BRINDLECOVE_NATIVE_IMAGE", "/some/image.exe", 1);
    EXPECT_EQ(system_->own_image_path().value(), "/some/image.exe");
    ::unsetenv("BRINDLECOVE_NATIVE_IMAGE");
    EXPECT_EQ(system_->own_image_path().value(), system_->own_path().value());
}

// The script host against a powershell.exe of the test's own: a shell script under a
// SystemRoot in the test's folder, which records its processes in "pids".
class ScriptHostPosixTest : public PosixSystemTest {
protected:
    struct HostRun {
        bool ended = false;
        Result<std::int32_t> code = 0;
        std::vector<std::string> lines;
    };

    void SetUp() override {
        PosixSystemTest::SetUp();
        fs::create_directories(dir_ / "System32/WindowsPowerShell/v1.0");
        ::setenv("SystemRoot", (dir_.string() + "/").c_str(), 1);
        ::setenv("BRINDLECOVE_TEST_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SystemRoot");
        PosixSystemTest::TearDown();
    }

    void powershell(const std::string& body) {
        write_script("System32/WindowsPowerShell/v1.0/powershell.exe", "echo $$ >> \"$BRINDLECOVE_TEST_DIR/pids\"\n" + body);
    }

    // A run that has not ended after 30 seconds hangs: its recorded processes are ended so that
    // the test can report it.
    HostRun run_host(const nlohmann::json& request, const std::optional<FileBytes>& callback_image = std::nullopt) {
        ProgressChannel channel = ProgressChannel::create();
        std::packaged_task<Result<std::int32_t>()> task([this, &request, &callback_image, sender = std::move(channel.sender)] {
            return run_script(*system_, request, callback_image, sender);
        });
        std::future<Result<std::int32_t>> result = task.get_future();
        std::thread worker(std::move(task));
        HostRun run;
        run.ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!run.ended) {
            std::ifstream pids(dir_ / "pids");
            for (pid_t pid = 0; pids >> pid;) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
            }
        }
        worker.join();
        run.code = result.get();
        ProgressMessage message;
        while (channel.receiver.try_receive(message) == TryReceive::Message) {
            if (const Line* line = std::get_if<Line>(&message)) run.lines.push_back(line->text);
        }
        return run;
    }
};

// More than a pipe holds on both streams before the input is read, and an envelope more than a
// pipe holds: the run ends with every line and the exit code.
TEST_F(ScriptHostPosixTest, OutputBeforeInputDoesNotHangTheRun) {
    // Written by the shell itself, so that the one process recorded holds the pipes.
    powershell(
        "i=0; while [ $i -lt 1100 ]; do printf 'e%062d\\n' $i >&2; i=$((i + 1)); done\n"
        "i=0; while [ $i -lt 1100 ]; do printf 'o%062d\\n' $i; i=$((i + 1)); done\n"
        "cat > /dev/null\n"
        "exit 5\n");
    const HostRun run = run_host({{"action", "watch"}, {"padding", std::string(256 * 1024, 'x')}});
    ASSERT_TRUE(run.ended) << "the run hangs";
    ASSERT_TRUE(run.code);
    EXPECT_EQ(*run.code, 5);
    std::vector<std::string> out, err;
    for (const std::string& line : run.lines) (line[0] == 'o' ? out : err).push_back(line);
    ASSERT_EQ(out.size(), 1100u);
    ASSERT_EQ(err.size(), 1100u);
    EXPECT_EQ(out.back(), "o" + std::string(58, '0') + "1099");
    EXPECT_EQ(err.back(), "e" + std::string(58, '0') + "1099");
}

// A program that the script leaves running holds the output pipes: the run ends with
// PowerShell, its last lines kept, and the program ends with it.
TEST_F(ScriptHostPosixTest, AProgramLeftRunningDoesNotHoldTheRun) {
    powershell(
        "cat > /dev/null\n"
        "sleep 60 &\n"
        "echo $! >> \"$BRINDLECOVE_TEST_DIR/pids\"\n"
        "echo $! > \"$BRINDLECOVE_TEST_DIR/helper\"\n"
        "printf 'left a helper running\\n'\n"
        "printf 'last words\\n' >&2\n"
        "exit 4\n");
    const HostRun run = run_host({{"action", "watch"}});
    ASSERT_TRUE(run.ended) << "the run hangs";
    ASSERT_TRUE(run.code);
    EXPECT_EQ(*run.code, 4);
    EXPECT_EQ(std::ranges::count(run.lines, std::string("left a helper running")), 1);
    EXPECT_EQ(std::ranges::count(run.lines, std::string("last words")), 1);
    pid_t helper = 0;
    std::ifstream(dir_ / "helper") >> helper;
    ASSERT_GT(helper, 0);
    // Ended: gone, or a zombie until it is reaped; not sleeping on.
    const auto ended = [&] {
        std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
        std::string fields;
        std::getline(stat, fields);
        return fields.empty() || fields.substr(fields.rfind(')') + 2, 1) == "Z";
    };
    for (int i = 0; i < 300 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ended());
}

// The native stand-in of the copy that the script calls back: this program again, reading the
// copy as its own image, which lies in a folder of its own that only this user can enter and
// that is gone after the run.
TEST_F(ScriptHostPosixTest, TheCallbackCopyIsPrivateAndGoesWithTheRun) {
    powershell(
        "cat > /dev/null\n"
        "printf 'exe=%s\\n' \"$BRINDLECOVE_SETUP_EXE\"\n"
        "printf 'image=%s\\n' \"$BRINDLECOVE_NATIVE_IMAGE\"\n"
        "printf 'folder=%s\\n' \"$(stat -c %a \"$(dirname \"$BRINDLECOVE_NATIVE_IMAGE\")\")\"\n"
        "cp \"$BRINDLECOVE_NATIVE_IMAGE\" \"$BRINDLECOVE_TEST_DIR/seen\"\n");
    const std::vector<std::uint8_t> prepared = fixtures::signed_image_with_profile(fixtures::kProfileText);
    ::setenv("BRINDLECOVE_NATIVE_IMAGE", "/home/someone/prepared.exe", 1);
    const HostRun run = run_host({{"action", "install"}}, FileBytes(prepared));
    ::unsetenv("BRINDLECOVE_NATIVE_IMAGE");
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.code.value_or(-1), 0);
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0], "exe=" + system_->own_path().value());
    const std::string image = run.lines[1].substr(6);
    EXPECT_TRUE(image.ends_with("/brindlecove-setup.exe")) << image;
    EXPECT_EQ(run.lines[2], "folder=700");
    const std::size_t field = read_pe_headers(prepared).value().checksum_offset;
    std::vector<std::uint8_t> expected = clear_profile(prepared).value();
    fixtures::put_u32_le(expected, field, pe_checksum(expected, field));
    EXPECT_TRUE(std::ranges::equal(system_->read_file((dir_ / "seen").string()).value().bytes(), expected));
    EXPECT_FALSE(fs::exists(fs::path(image).parent_path()));
}

// Whatever module path the caller's environment carries, in whatever spelling, PowerShell gets
// none; the rest of the environment reaches it unchanged.
TEST_F(ScriptHostPosixTest, PowerShellGetsNoModulePath) {
    powershell(
        "env | grep -i '^psmodulepath=' | sed 's/^/child: /'\n"
        "printf 'keep=%s\\n' \"$BRINDLECOVE_TEST_KEEP\"\n"
        "cat > /dev/null\n");
    const std::string modules51 =
        "C:\\Users\\a\\Documents\\WindowsPowerShell\\Modules;C:\\Program Files\\WindowsPowerShell\\Modules;"
        "C:\\WINDOWS\\system32\\WindowsPowerShell\\v1.0\\Modules";
    const std::string modules7 =
        "C:\\Users\\a\\Documents\\PowerShell\\Modules;C:\\Program Files\\PowerShell\\Modules;"
        "c:\\program files\\powershell\\7\\Modules;" + modules51;
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> parent;
    };
    const std::vector<Case> cases = {
        {"none", {}},
        {"Windows PowerShell's default", {{"PSModulePath", modules51}}},
        {"PowerShell 7's", {{"PSModulePath", modules7}}},
        {"PowerShell 7's and an administrator's entry", {{"PSModulePath", modules7 + ";D:\\Corp\\Modules"}}},
        {"two spellings", {{"PSModulePath", modules7}, {"PsModulePath", modules51}}},
    };
    ::setenv("BRINDLECOVE_TEST_KEEP", "kept", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : c.parent) ::setenv(name.c_str(), value.c_str(), 1);
        const HostRun run = run_host({{"action", "watch"}});
        for (const auto& [name, value] : c.parent) ::unsetenv(name.c_str());
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.code.value_or(-1), 0);
        EXPECT_EQ(run.lines, std::vector<std::string>{"keep=kept"});
    }
    ::unsetenv("BRINDLECOVE_TEST_KEEP");
}

// The script's folder walks on the native build: a link is removed as a link and what it
// leads to stays; top-level plain files named to keep stay, and with them the folder.
TEST_F(PosixSystemTest, FolderRemovalNeverFollowsALink) {
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside / "deep");
    std::ofstream(outside / "deep" / "precious.txt") << "keep me";
    const fs::path tree = dir_ / "tree";
    fs::create_directories(tree / "logs" / "old");
    std::ofstream(tree / "logs" / "old" / "a.log") << "a";
    std::ofstream(tree / "installation.json") << "{}";
    std::ofstream(tree / "setup.exe") << "MZ";
    fs::create_directory_symlink(outside, tree / "linked");
    fs::create_directory_symlink(outside, tree / "logs" / "linked");
    fs::create_symlink(outside / "deep" / "precious.txt", tree / "file-link");
    // A folder named like a kept file is no file.
    fs::create_directories(tree / "keep.txt");

    const std::vector<std::string> keep{"installation.json", "keep.txt", "logs"};
    const Result<bool> kept = system_->remove_tree(tree.string(), keep);
    ASSERT_TRUE(kept) << kept.error().message_chain();
    EXPECT_TRUE(*kept);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tree)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"installation.json"});
    EXPECT_EQ(slurp(outside / "deep" / "precious.txt"), "keep me");

    const Result<bool> removed = system_->remove_tree(tree.string(), {});
    ASSERT_TRUE(removed) << removed.error().message_chain();
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(fs::exists(tree));
    const Result<bool> absent = system_->remove_tree(tree.string(), {});
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    EXPECT_EQ(slurp(outside / "deep" / "precious.txt"), "keep me");

    // A link at the path itself, or on the way to it, is refused and left alone.
    fs::create_directory_symlink(outside, dir_ / "alias");
    for (const fs::path& refused : {dir_ / "alias", dir_ / "alias" / "deep"}) {
        SCOPED_TRACE(refused.string());
        const Result<bool> refusal = system_->remove_tree(refused.string(), {});
        ASSERT_FALSE(refusal);
        EXPECT_NE(refusal.error().message_chain().find("link"), std::string::npos) << refusal.error().message_chain();
    }
    EXPECT_EQ(slurp(outside / "deep" / "precious.txt"), "keep me");
    EXPECT_FALSE(system_->remove_tree("relative/path", {}));
}

TEST_F(PosixSystemTest, SecuringATreeRemovesItsLinksAndSecondNames) {
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "target.txt") << "theirs";
    const fs::path tree = dir_ / "data";
    fs::create_directories(tree / "sub");
    std::ofstream(tree / "sub" / "own.txt") << "ours";
    fs::create_directory_symlink(outside, tree / "sub" / "linked");
    fs::create_hard_link(outside / "target.txt", tree / "second-name.txt");

    const Result<void> secured = system_->secure_tree(tree.string());
    ASSERT_TRUE(secured) << secured.error().message_chain();
    EXPECT_TRUE(fs::exists(tree / "sub" / "own.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "sub" / "linked")));
    EXPECT_FALSE(fs::exists(tree / "second-name.txt"));
    EXPECT_EQ(slurp(outside / "target.txt"), "theirs");
    EXPECT_TRUE(system_->secure_tree((dir_ / "missing").string()));
}

}  // namespace
}  // namespace brindlecove

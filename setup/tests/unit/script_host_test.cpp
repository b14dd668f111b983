#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "child_environment.hpp"
#include "embedded.hpp"
#include "fakes.hpp"
#include "fixtures/fixtures.hpp"
#include "script_host.hpp"

namespace brindlecove {
namespace {

using testing::FakeSystem;

std::size_t count(std::string_view text, std::string_view marker) {
    std::size_t n = 0;
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + marker.size())) ++n;
    return n;
}

std::vector<ProgressMessage> drain(ProgressReceiver& receiver) {
    std::vector<ProgressMessage> messages;
    ProgressMessage m;
    while (receiver.try_receive(m) == TryReceive::Message) messages.push_back(m);
    return messages;
}

TEST(ScriptTemplate, CarriesEachMarkerTheExpectedNumberOfTimes) {
    const std::string_view text = script_template();
    EXPECT_EQ(count(text, "__PAYLOADS__"), 1u);
    EXPECT_EQ(count(text, "__ARCH__"), 3u);
    EXPECT_EQ(count(text, "__CPU_ARCH__"), 2u);
    EXPECT_EQ(count(text, "__VERSION__"), 1u);
}

TEST(ScriptTemplate, PreparedScriptHasNoMarkerLeft) {
    const std::string script = prepare_script();
    for (const char* marker : {"__PAYLOADS__", "__ARCH__", "__CPU_ARCH__", "__VERSION__"}) {
        SCOPED_TRACE(marker);
        EXPECT_EQ(count(script, marker), 0u);
    }
    EXPECT_NE(script.find(payload_catalog()), std::string::npos);
}

TEST(ScriptTemplate, SubstitutionReplacesEveryOccurrence) {
    MarkerValues values;
    values.payloads = "{\"x\":\"__NOT_A_MARKER\"}";
    values.version = "1.0.0";
    EXPECT_EQ(substitute_markers("a __ARCH__ b __ARCH____CPU_ARCH__ c __PAYLOADS__ __VERSION__ __ARCH__", values),
              "a amd64 b amd64x86_64 c {\"x\":\"__NOT_A_MARKER\"} 1.0.0 amd64");
}

TEST(Envelope, InstallationBytesAreCompactAndSorted) {
    nlohmann::json profile = nlohmann::json::object();
    profile["format"] = 1;
    profile["agent"] = "telegraf";
    profile["mode"] = "enroll";
    profile["agent_url"] = "https://bröndle.example/agent";
    profile["enrollment_token"] = "bce_x";
    nlohmann::json request = nlohmann::json::object();
    request["profile"] = profile;
    request["agent"] = "telegraf";
    request["action"] = "install";
    const Result<std::string> envelope = build_envelope("line \"1\"\r\nline\t2\\\n\x01ü", request);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(*envelope,
              "{\"request\":{\"action\":\"install\",\"agent\":\"telegraf\",\"profile\":{\"agent\":\"telegraf\","
              "\"agent_url\":\"https://bröndle.example/agent\",\"enrollment_token\":\"bce_x\",\"format\":1,"
              "\"mode\":\"enroll\"}},\"script\":\"line \\\"1\\\"\\r\\nline\\t2\\\\\\n\\u0001ü\"}");
}

TEST(Envelope, RequestsOfTheMaintenanceOperations) {
    struct Case {
        std::string name;
        nlohmann::json request;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"removal", {{"purge", false}, {"agent", "vector"}, {"action", "uninstall"}},
         R"({"request":{"action":"uninstall","agent":"vector","purge":false},"script":"s"})"},
        {"activation", {{"agent", "telegraf"}, {"action", "activate"}},
         R"({"request":{"action":"activate","agent":"telegraf"},"script":"s"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_envelope("s", c.request).value(), c.expected);
    }
}

TEST(Envelope, MembersSortByBytesNotByLetters) {
    const nlohmann::json request = {{"b", 1}, {"B", 2}, {"\xC3\xA4", 3}, {"a", 4}};
    EXPECT_EQ(build_envelope("", request).value(), "{\"request\":{\"B\":2,\"a\":4,\"b\":1,\"ä\":3},\"script\":\"\"}");
}

TEST(Envelope, InvalidUtf8IsAnError) {
    const Result<std::string> envelope = build_envelope("bad \xFF", nlohmann::json::object());
    ASSERT_FALSE(envelope);
    EXPECT_NE(envelope.error().message().find("UTF-8"), std::string::npos);
}

TEST(PowerShellPath, JoinsSystemRoot) {
    struct Case {
        std::string name;
        std::optional<std::string> input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"unset", std::nullopt, "C:\\Windows\\System32/WindowsPowerShell/v1.0/powershell.exe"},
        {"plain", "D:\\WINDOWS", "D:\\WINDOWS\\System32/WindowsPowerShell/v1.0/powershell.exe"},
        {"trailing backslash", "D:\\WINDOWS\\", "D:\\WINDOWS\\System32/WindowsPowerShell/v1.0/powershell.exe"},
        {"trailing slash", "/tmp/root/", "/tmp/root/System32/WindowsPowerShell/v1.0/powershell.exe"},
        {"posix root", "/tmp/root", "/tmp/root\\System32/WindowsPowerShell/v1.0/powershell.exe"},
        {"empty", "", "System32/WindowsPowerShell/v1.0/powershell.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(powershell_path(c.input), c.expected);
    }
}

TEST(PowerShellPath, SystemWindowsDirectoryForAnUnusableSystemRoot) {
    struct Case {
        std::string name;
        std::optional<std::string> variable;
        std::optional<std::string> windows;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"absolute", "D:\\WINDOWS", "C:\\Windows", "D:\\WINDOWS"},
        {"forward slash", "d:/windows", "C:\\Windows", "d:/windows"},
        {"UNC", "\\\\server\\windows", "C:\\Windows", "\\\\server\\windows"},
        {"empty", "", "C:\\Windows", "C:\\Windows"},
        {"relative", "Windows", "C:\\Windows", "C:\\Windows"},
        {"drive-relative", "C:Windows", "C:\\Windows", "C:\\Windows"},
        {"unset", std::nullopt, "E:\\WIN", "E:\\WIN"},
        {"no system directory", "", std::nullopt, ""},
        {"unset, no system directory", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        if (c.variable) system.env["SystemRoot"] = *c.variable;
        system.windows_dir = c.windows;
        EXPECT_EQ(system_root(system), c.expected);
    }
}

TEST(PowerShellArguments, SevenFixedArguments) {
    const std::vector<std::string> expected = {"-NoLogo", "-NoProfile", "-NonInteractive", "-OutputFormat", "Text",
                                               "-Command", std::string(kBootstrapCommand)};
    EXPECT_EQ(powershell_arguments(), expected);
    EXPECT_EQ(kBootstrapCommand.size(), 732u);
}

std::vector<std::string> split_in_chunks(std::string_view stream, std::size_t chunk, bool* kept_going = nullptr,
                                         InvalidText invalid = InvalidText::Stop) {
    LineSplitter splitter(invalid);
    std::vector<std::string> lines;
    const LineSplitter::Sink sink = [&](std::string line) { lines.push_back(std::move(line)); };
    bool going = true;
    for (std::size_t at = 0; at < stream.size() && going; at += chunk) {
        const std::string_view part = stream.substr(at, chunk);
        going = splitter.feed(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()), sink);
    }
    if (going) splitter.finish(sink);
    if (kept_going != nullptr) *kept_going = going;
    return lines;
}

TEST(LineSplitter, SplitsAtLineFeeds) {
    struct Case {
        std::string name;
        std::string input;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"CR LF", "a\r\n", {"a"}},
        {"final line without LF", "a\nb", {"a", "b"}},
        {"empty lines", "\n\r\n\n", {"", "", ""}},
        {"only one CR dropped", "a\r\r\n", {"a\r"}},
        {"CR inside a line", "a\rb\n", {"a\rb"}},
        {"final CR kept", "b\r", {"b\r"}},
        {"UTF-8", "grüß\n日本\n", {"grüß", "日本"}},
        {"invalid UTF-8 ends the stream", "ok\nbad \xC3\x28\nafter\n", {"ok"}},
        {"invalid final line", "ok\n\xFF", {"ok"}},
        {"surrogate is invalid", "\xED\xA0\x80\nafter\n", {}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, kLineBufferSize}) {
            SCOPED_TRACE(c.name + " in chunks of " + std::to_string(chunk));
            EXPECT_EQ(split_in_chunks(c.input, chunk), c.expected);
        }
    }
}

TEST(LineSplitter, ReplacingInvalidTextKeepsGoing) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, kLineBufferSize}) {
        SCOPED_TRACE(chunk);
        bool going = false;
        EXPECT_EQ(split_in_chunks("ok\nbad \xC3\x28\r\nafter\n\xFF", chunk, &going, InvalidText::Replace),
                  (std::vector<std::string>{"ok", "bad \uFFFD(", "after", "\uFFFD"}));
        EXPECT_TRUE(going);
    }
}

TEST(LineSplitter, LinesAcrossBufferBoundaries) {
    // Lines longer than the buffer, a CR LF split across two reads, and a multi-byte character
    // split across two reads.
    const std::string long_line(3 * kLineBufferSize + 5, 'x');
    std::string stream = long_line + "\n";
    stream += std::string(kLineBufferSize - 1 - stream.size() % kLineBufferSize, 'y') + "\r\n";
    const std::size_t before_char = kLineBufferSize - 1 - stream.size() % kLineBufferSize;
    stream += std::string(before_char, 'z') + "é\n";
    ASSERT_EQ((stream.size() - 3) % kLineBufferSize, kLineBufferSize - 1);  // "é" straddles a boundary
    stream += "last";
    const std::vector<std::string> lines = split_in_chunks(stream, kLineBufferSize);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], long_line);
    EXPECT_EQ(lines[1].find('\r'), std::string::npos);
    EXPECT_EQ(lines[2], std::string(before_char, 'z') + "é");
    EXPECT_EQ(lines[3], "last");
}

ProcessLaunch first_launch(FakeSystem& system) {
    std::lock_guard lock(system.mutex);
    return system.spawns.at(0).launch;
}

TEST(RunScript, StartsPowerShellWithTheEnvelopeOnStandardInput) {
    FakeSystem system;
    system.env["SystemRoot"] = "C:\\WINDOWS";
    system.child.output = "one\r\ntwo\n";
    system.child.error = "warn\n";
    system.child.exit_code = 3;
    ProgressChannel channel = ProgressChannel::create();
    const nlohmann::json request = {{"action", "watch"}, {"agent", "vector"}};

    const Result<std::int32_t> code = run_script(system, request, std::nullopt, channel.sender);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3);

    const ProcessLaunch launch = first_launch(system);
    EXPECT_EQ(launch.program, "C:\\WINDOWS\\System32/WindowsPowerShell/v1.0/powershell.exe");
    EXPECT_EQ(launch.arguments, powershell_arguments());
    // A run that never calls back is given no way to.
    EXPECT_TRUE(launch.added_variables.empty());
    EXPECT_EQ(launch.removed_variables, (std::vector<std::string>{"PSModulePath", "BRINDLECOVE_SETUP_EXE"}));
    EXPECT_TRUE(system.callback_copies.empty());
    EXPECT_EQ(system.spawns[0].input, build_envelope(prepare_script(), request).value());
    EXPECT_TRUE(system.spawns[0].input_closed);
    EXPECT_TRUE(system.spawns[0].waited);
    EXPECT_EQ(system.live_children, 0);

    // Lines of one stream keep their order; the two streams interleave freely.
    std::vector<std::string> out_lines, all;
    for (const ProgressMessage& m : drain(channel.receiver)) {
        ASSERT_TRUE(std::holds_alternative<Line>(m));
        all.push_back(std::get<Line>(m).text);
        if (std::get<Line>(m).text != "warn") out_lines.push_back(std::get<Line>(m).text);
    }
    EXPECT_EQ(out_lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(all.size(), 3u);
}

TEST(RunScript, AnInstallationCallsBackACopyThatGoesWithPowerShell) {
    FakeSystem system;
    const std::vector<std::uint8_t> prepared = fixtures::signed_image_with_profile(fixtures::kProfileText);
    ProgressChannel channel = ProgressChannel::create();
    const Result<std::int32_t> code = run_script(system, {{"action", "install"}}, FileBytes(prepared), channel.sender);
    ASSERT_TRUE(code);
    ASSERT_EQ(system.callback_copies.size(), 1u);
    // The removal copy's form: no enrollment token on the disk.
    const testing::CallbackCopyRecord& copy = system.callback_copies[0];
    EXPECT_EQ(copy.content, testing::expected_removal_copy(prepared));
    EXPECT_EQ(std::ranges::search(copy.content, std::string_view("bce_0123456789abcdef")).size(), 0u);
    EXPECT_TRUE(copy.finished);
    EXPECT_EQ(system.spawns.at(0).callback_copies_in_place, 1);
    EXPECT_TRUE(copy.removed);
    // Whatever setup path the caller's environment held, PowerShell gets the copy's.
    const std::vector<std::string> parent = {"BRINDLECOVE_SETUP_EXE=C:\\Users\\u\\Downloads\\setup.exe", "B=1"};
    EXPECT_EQ(child_environment(parent, first_launch(system)),
              (std::vector<std::string>{"B=1", std::string("BRINDLECOVE_SETUP_EXE=") + testing::kCallbackCopyPath}));
}

TEST(RunScript, ARunThatNeverCallsBackIsGivenNoSetupPath) {
    FakeSystem system;
    ProgressChannel channel = ProgressChannel::create();
    ASSERT_TRUE(run_script(system, {{"action", "activate"}}, std::nullopt, channel.sender));
    EXPECT_TRUE(system.callback_copies.empty());
    const std::vector<std::string> parent = {"Brindlecove_Setup_Exe=C:\\Users\\u\\Downloads\\setup.exe", "B=1"};
    EXPECT_EQ(child_environment(parent, first_launch(system)), std::vector<std::string>{"B=1"});
}

// Nothing is started when the copy cannot be made; what was made of it is gone again.
TEST(SetupWorker, ACopyThatCannotBeMadeStartsNothing) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> image;
        std::optional<Error> copy_error;
        std::string expected;
        std::size_t expected_copies;
    };
    const std::vector<Case> cases = {
        {"the folder cannot be made", fixtures::signed_image_with_profile(fixtures::kProfileText),
         Error("Access is denied. (os error 5)"),
         "Setup failed: writing the copy of the setup executable that the script runs: Access is denied. (os error 5)", 0},
        // A build without any tag is copied whole; a profile that no tag buffer carries cannot be
        // cleared.
        {"a profile that cannot be cleared", fixtures::concat({fixtures::pe_image(), fixtures::tag_buffer(fixtures::kProfileText)}),
         std::nullopt,
         "Setup failed: writing the copy of the setup executable that the script runs: installer template: no "
         "Brindlecove tag; use a prepared installer template",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        system.callback_copy_error = c.copy_error;
        ProgressChannel channel = ProgressChannel::create();
        run_setup_worker(system, {{"action", "install"}}, FileBytes(c.image), std::move(channel.sender));
        std::vector<ProgressMessage> messages;
        while (std::optional<ProgressMessage> m = channel.receiver.receive()) messages.push_back(*m);
        EXPECT_EQ(messages, (std::vector<ProgressMessage>{Line{c.expected}, Finished{1}}));
        EXPECT_TRUE(system.spawns.empty());
        EXPECT_EQ(system.callback_copies.size(), c.expected_copies);
    }
}

TEST(RunScript, InvalidOutputStopsForwardingButTheRunEnds) {
    FakeSystem system;
    system.child.output = "fine\n\xFF\nlost\n";
    system.child.exit_code = -1073741819;  // 0xC0000005
    ProgressChannel channel = ProgressChannel::create();
    const Result<std::int32_t> code = run_script(system, nlohmann::json::object(), std::nullopt, channel.sender);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, -1073741819);
    const std::vector<ProgressMessage> messages = drain(channel.receiver);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<Line>(messages[0]).text, "fine");
}

TEST(RunScript, InvalidErrorLinesAreReplacedAndForwardingGoesOn) {
    FakeSystem system;
    system.child.error = "Zugriff verweigert: \x84\x94\nnext\n";
    system.child.exit_code = 1;
    ProgressChannel channel = ProgressChannel::create();
    const Result<std::int32_t> code = run_script(system, nlohmann::json::object(), std::nullopt, channel.sender);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(drain(channel.receiver),
              (std::vector<ProgressMessage>{Line{"Zugriff verweigert: \uFFFD\uFFFD"}, Line{"next"}}));
}

TEST(RunScript, GoneReceiverStillRunsToTheEnd) {
    FakeSystem system;
    system.child.output = std::string(100000, 'x') + "\nmore\n";
    system.child.exit_code = 0;
    ProgressChannel channel = ProgressChannel::create();
    { ProgressReceiver gone = std::move(channel.receiver); }
    const Result<std::int32_t> code = run_script(system, nlohmann::json::object(), std::nullopt, channel.sender);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(system.spawns[0].waited);
}

TEST(SetupWorker, ReportsEachOutcome) {
    struct Case {
        std::string name;
        std::function<void(FakeSystem&)> setup;
        std::vector<ProgressMessage> expected;
    };
    const std::vector<Case> cases = {
        {"exit code", [](FakeSystem& s) { s.child.output = "done\n"; s.child.exit_code = 0; },
         {Line{"done"}, Finished{0}}},
        {"crash status", [](FakeSystem& s) { s.child.exit_code = static_cast<std::int32_t>(0xC0000005u); },
         {Finished{-1073741819}}},
        {"missing PowerShell",
         [](FakeSystem& s) { s.spawn_error = Error("The system cannot find the file specified. (os error 2)"); },
         {Line{"Setup failed: starting Windows PowerShell 5.1: The system cannot find the file specified. (os error 2)"},
          Finished{1}}},
        // PowerShell's own lines and exit code say why it ended before reading its input.
        {"child ended before reading",
         [](FakeSystem& s) { s.child.input_fails = true; s.child.error = "Cannot run: language mode\n"; s.child.exit_code = 5; },
         {Line{"Cannot run: language mode"}, Finished{5}}},
        {"child ended before reading, claiming success",
         [](FakeSystem& s) { s.child.input_fails = true; s.child.output = "x\n"; },
         {Line{"x"}, Line{"Setup failed: The pipe is being closed. (os error 232)"}, Finished{1}}},
        {"wait fails", [](FakeSystem& s) { s.child.wait_fails = true; },
         {Line{"Setup failed: Access is denied. (os error 5)"}, Finished{1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        c.setup(system);
        ProgressChannel channel = ProgressChannel::create();
        run_setup_worker(system, nlohmann::json::object(), std::nullopt, std::move(channel.sender));
        // Every sender is gone once the worker and its reader have ended.
        std::vector<ProgressMessage> messages;
        while (std::optional<ProgressMessage> m = channel.receiver.receive()) messages.push_back(*m);
        EXPECT_EQ(messages, c.expected);
        EXPECT_EQ(system.live_children, 0);
    }
}

}  // namespace
}  // namespace brindlecove

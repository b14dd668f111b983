#pragma once

// What the tool's test suites share: files in a scratch folder, runs of the tool with captured
// streams, and signed fixture images.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/fixtures.hpp"
#include "tag_tool.hpp"
#include "test_signing.hpp"

namespace brindlecove::tag_tool::tool_tests {

namespace fs = std::filesystem;
using fixtures::Bytes;


inline constexpr std::string_view kToken = "bce_0123456789abcdefABCDEF-_";
inline const std::string kProfile = std::string(fixtures::kProfileText) + "\n";
inline const std::string kOtherProfile =
    R"({"format":1,"agent":"vector","agent_url":"http://127.0.0.1:8080","enrollment_token":"bce_other-token-0000WXYZ"})";

inline Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const fs::path& path, std::string_view text) {
    write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// What a run of the tool left behind.
struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

class TagToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (osslsigncode().empty()) GTEST_SKIP() << "osslsigncode is not installed";
        dir_ = fs::temp_directory_path() / ("tag-tool-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write_text(path("profile.json"), kProfile);
        write_text(path("other.json"), kOtherProfile);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(std::string_view name) const { return dir_ / name; }

    // Runs the tool with standard input from a file (or empty); output and error are captured.
    ToolRun run(std::vector<std::string> args, const fs::path& stdin_file = {}) {
        args.insert(args.begin(), "brindlecove-tag");
        const fs::path out = path("stdout.capture"), err = path("stderr.capture");
        Streams streams;
        streams.in = ::open(stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY);
        streams.out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        streams.err = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ToolRun result;
        result.code = run_tag_tool(args, streams);
        ::close(streams.in);
        ::close(streams.out);
        ::close(streams.err);
        result.out = text_of(read_file(out));
        result.err = text_of(read_file(err));
        fs::remove(out);
        fs::remove(err);
        return result;
    }

    // Every file in the scratch folder, temporary ones included.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) names.push_back(entry.path().filename());
        std::ranges::sort(names);
        return names;
    }

    // A fixture image signed by osslsigncode with the test PKI.
    Bytes signed_fixture(const fixtures::PeOptions& options = {}) { return sign(fixtures::pe_image(options)); }

    // image signed by osslsigncode with the test PKI's signer.
    Bytes sign(const Bytes& image, std::string_view hash = "sha256", bool nest = false) {
        return tool_tests::sign(image, pki(), dir_ / "signing", hash, nest);
    }

    // A signed fixture image without a tag, and its template made by the tool.
    fs::path signed_template(const fixtures::PeOptions& options = {}) {
        write_file(path("signed.exe"), signed_fixture(options));
        const ToolRun made = run({"make-template", path("signed.exe"), path("template.exe")});
        EXPECT_EQ(made.code, 0) << made.err;
        return path("template.exe");
    }

    // The root and the signer that sign() uses, made on first use (in a folder of their own, so
    // that listings of the scratch folder do not see them).
    const Pki& pki() {
        if (!pki_) {
            fs::create_directories(dir_ / "signing");
            pki_ = make_pki(dir_ / "signing", "test");
        }
        return *pki_;
    }

    fs::path dir_;
    std::optional<Pki> pki_;
};

// How a child process that ran body ended (the wait status).
inline int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

inline std::span<const std::uint8_t> span_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace brindlecove::tag_tool::tool_tests

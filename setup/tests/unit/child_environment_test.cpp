/*
 * Checks how the environment of a child process is built from the parent's NAME=value entries and
 * a ProcessLaunch. Inherited entries named like a removed or an added variable drop out, the rest
 * keep their order, and the added variables follow at the end. Names match as a whole and without
 * regard to case. The tests call child_environment directly on lists of strings, so no process
 * starts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_environment.hpp"

namespace brindlecove {
namespace {

const std::string kModules51 =
    "C:\\Users\\admin\\Documents\\WindowsPowerShell\\Modules;C:\\Program Files\\WindowsPowerShell\\Modules;"
    "C:\\WINDOWS\\system32\\WindowsPowerShell\\v1.0\\Modules";
// Ends with kModules51, which must stay defined above it: within one file such strings are
// initialized in the order of their definitions.
const std::string kModules7 =
    "C:\\Users\\admin\\Documents\\PowerShell\\Modules;C:\\Program Files\\PowerShell\\Modules;"
    "c:\\program files\\powershell\\7\\Modules;" + kModules51;

TEST(ChildEnvironment, LeavesOutTheModulePathOfAnyParent) {
    struct Case {
        std::string name;
        std::vector<std::string> parent;
        std::vector<std::string> expected;
    };
    // The first entry starts with an equals sign, the form in which Windows keeps the current
    // directory of a drive. It has to pass through unchanged, so a name cannot simply be cut at
    // the first equals sign.
    const std::vector<std::string> common = {"=C:=C:\\work", "Path=C:\\WINDOWS\\system32", "windir=C:\\WINDOWS"};
    const auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> entries = common;
        // Puts the extra entries second, between ones that stay, so that a removal in the middle
        // must leave the order of its neighbours alone.
        entries.insert(entries.begin() + 1, extra.begin(), extra.end());
        return entries;
    };
    std::vector<std::string> expected = common;
    expected.push_back("BRINDLECOVE_SETUP_EXE=C:\\setup.exe");
    const std::vector<Case> cases = {
        {"no module path", common, expected},
        {"Windows PowerShell's default", with({"PSModulePath=" + kModules51}), expected},
        {"PowerShell 7's, ahead of 5.1's", with({"PSModulePath=" + kModules7}), expected},
        {"PowerShell 7's and an administrator's entry", with({"PSModulePath=" + kModules7 + ";D:\\Corp\\Modules"}), expected},
        {"another spelling", with({"PsModulePath=" + kModules7}), expected},
        {"two spellings", with({"PSModulePath=" + kModules7, "psmodulepath=" + kModules51}), expected},
        {"empty", with({"PSModulePath="}), expected},
        {"an inherited setup path", with({"brindlecove_setup_exe=C:\\old.exe"}), expected},
        {"names that only begin alike", with({"PSModulePathX=1", "XPSModulePath=2"}),
         {"=C:=C:\\work", "PSModulePathX=1", "XPSModulePath=2", "Path=C:\\WINDOWS\\system32", "windir=C:\\WINDOWS",
          "BRINDLECOVE_SETUP_EXE=C:\\setup.exe"}},
    };
    ProcessLaunch launch;
    launch.added_variables = {{"BRINDLECOVE_SETUP_EXE", "C:\\setup.exe"}};
    launch.removed_variables = {"PSModulePath"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(child_environment(c.parent, launch), c.expected);
    }
}

TEST(ChildEnvironment, KeepsEverythingWithoutRemovedVariables) {
    ProcessLaunch launch;
    // The value starts with an equals sign of its own, so the entry becomes A==b: name, separator,
    // then the value as given.
    launch.added_variables = {{"A", "=b"}};
    const std::vector<std::string> parent = {"PSModulePath=x", "=D:=D:\\", "B=1"};
    EXPECT_EQ(child_environment(parent, launch), (std::vector<std::string>{"PSModulePath=x", "=D:=D:\\", "B=1", "A==b"}));
}

TEST(ChildEnvironment, EachAddedVariableReplacesAnInheritedOne) {
    ProcessLaunch launch;
    launch.added_variables = {{"BRINDLECOVE_SETUP_EXE", "/tmp/copy/setup"}, {"BRINDLECOVE_NATIVE_IMAGE", "/tmp/copy/image.exe"}};
    // The inherited pair stands in the opposite order to added_variables, and the result follows
    // added_variables.
    const std::vector<std::string> parent = {"brindlecove_native_image=/home/u/prepared.exe", "B=1",
                                             "Brindlecove_Setup_Exe=/home/u/setup"};
    EXPECT_EQ(child_environment(parent, launch),
              (std::vector<std::string>{"B=1", "BRINDLECOVE_SETUP_EXE=/tmp/copy/setup",
                                        "BRINDLECOVE_NATIVE_IMAGE=/tmp/copy/image.exe"}));
}

}  // namespace
}  // namespace brindlecove

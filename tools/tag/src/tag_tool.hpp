#pragma once

#include <span>
#include <string>

namespace brindlecove::tag_tool {

// The standard streams the tool works with: descriptors, so that prepared copies stream as bytes.
struct Streams {
    int in = 0;
    int out = 1;
    int err = 2;
};

inline constexpr int kExitDone = 0;
inline constexpr int kExitRefused = 1;   // the file or profile was refused, or an output failed
inline constexpr int kExitUsage = 2;
inline constexpr int kExitTemplate = 3;  // show, verify: a template, which holds no profile

// brindlecove-tag make-template | stamp | show | verify | clear; arguments include the program
// name.
int run_tag_tool(std::span<const std::string> arguments, const Streams& streams);

}  // namespace brindlecove::tag_tool

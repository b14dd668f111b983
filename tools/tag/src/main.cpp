// brindlecove-tag: the operator's tool for installer templates and prepared copies.
#include <string>
#include <vector>

#include "tag_tool.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    return brindlecove::tag_tool::run_tag_tool(arguments, {});
}

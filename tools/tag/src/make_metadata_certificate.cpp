// Build step: makes the metadata certificate that brindlecove-tag adds to templates, so that the
// tool itself carries no cryptography library (and starts as fast as a small static program).
//   brindlecove-metadata-certificate OUT.der
#include <cstdio>
#include <fstream>
#include <string>

#include "metadata_certificate.hpp"
#include "tag/tag_writer.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: brindlecove-metadata-certificate OUT.der\n", stderr);
        return 2;
    }
    const auto der = brindlecove::tag_tool::metadata_certificate(brindlecove::template_tag_buffer());
    if (!der) {
        std::fprintf(stderr, "brindlecove-metadata-certificate: %s\n", der.error().message_chain().c_str());
        return 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(der->data()), static_cast<std::streamsize>(der->size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "brindlecove-metadata-certificate: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

#pragma once

// Whether an executable's file holds the program that runs: its file compared with the image
// that the system loaded from it.

#include <cstdint>
#include <expected>
#include <span>

#include "installer_error.hpp"

namespace brindlecove {

// Compares `file` with `memory`, the SizeOfImage bytes of the image that the loader mapped at
// `address`: the headers, and every section that the program cannot write, byte for byte once
// the file's base relocations are applied for that address (the loader may also have written
// the address into the headers' ImageBase). Not compared: the sections that the program may
// write (its data, and the import tables that MinGW puts among them), the import address table
// wherever it lies (the loader fills it), and whatever the file holds outside its sections (the
// certificate table). Errors are of variant Template, their messages fixed.
std::expected<void, InstallerError> check_running_image(std::span<const std::uint8_t> file,
                                                        std::span<const std::uint8_t> memory,
                                                        std::uint64_t address);

}  // namespace brindlecove

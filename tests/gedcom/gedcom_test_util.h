// Helpers for the GEDCOM tests: small files in a private temporary folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/fs.h"

namespace gedcom_test {

class Scratch {
  public:
    Scratch() : dir_("gedcom-test") {}
    // Writes bytes to a file in the scratch folder and returns its path.
    std::filesystem::path write(const std::string& name, std::string_view bytes) const {
        auto p = dir_.path() / name;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    core::TempDir dir_;
};

}  // namespace gedcom_test

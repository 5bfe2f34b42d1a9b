/*
 * Turns a path named on the command line into a GEDCOM listing, refusing it early with a plain
 * sentence when it is missing, a folder, unreadable, empty or does not begin like a GEDCOM. Only
 * regular files get the first-bytes check; any other existing path goes straight to the reader. A
 * listing that comes back without any individual is refused as well.
 */
#include "cli/gedcom_input.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "service/upload_checks.h"

namespace cli {

gedcom_helper::Listing read_gedcom_listing(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Passing an error code keeps fs::status from throwing, so a path whose lookup fails counts as
    // not existing and is reported as no such file.
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) throw std::runtime_error("there is no such file.");
    if (fs::is_directory(status)) throw std::runtime_error("it is a folder, not a GEDCOM file.");
    if (fs::is_regular_file(status)) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("the file cannot be opened (check its permissions).");
        std::string sample(service::HEADER_SAMPLE_BYTES, '\0');
        in.read(sample.data(), static_cast<std::streamsize>(sample.size()));
        sample.resize(static_cast<std::size_t>(in.gcount()));
        if (sample.empty()) {
            throw std::runtime_error(
                "the file is empty. Export the tree again from your genealogy program as a GEDCOM (.ged) "
                "file.");
        }
        if (!service::looks_like_gedcom(sample)) {
            std::string message = "it does not look like a GEDCOM file";
            if (const std::string shown = service::first_bytes_preview(sample); !shown.empty())
                message += " (it begins \"" + shown + "…\")";
            throw std::runtime_error(
                message + ". Export the tree from your genealogy program as a GEDCOM (.ged) file.");
        }
    }
    gedcom_helper::Listing listing = gedcom_helper::get_all_individuals_sorted(path);
    if (listing.individuals.empty()) throw std::runtime_error("the file holds no individuals.");
    return listing;
}

}  // namespace cli

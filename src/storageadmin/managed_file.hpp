#pragma once
// Files the helper installs for the operating system (units, drop-ins, settings): written
// only when their content differs, and then replaced whole so readers never see half.
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace vorn::storageadmin {

// Leaves `path` alone when it already holds exactly `data`; otherwise writes a temporary
// ".korvel-vorn-*" file beside it (mode 0644) and renames it over `path`. A read error
// other than a missing file is returned and nothing is written. No flush to disk: the
// caller reloads whatever reads the file.
Status installManagedFile(const std::string& path, std::string_view data);

// Several failures as one error, one line each; none gives success.
Status joinErrors(const std::vector<Error>& errs);

}  // namespace vorn::storageadmin

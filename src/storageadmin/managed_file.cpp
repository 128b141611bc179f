/*
 * Writes operating-system files through the shared file writer with one fixed set of options, and
 * folds the failures of a job with several steps into one Status.
 */
#include "storageadmin/managed_file.hpp"

#include "files/atomic_file.hpp"

namespace vorn::storageadmin {

Status installManagedFile(const std::string& path, std::string_view data) {
  files::WriteOptions o;
  o.mode = 0644;
  o.tempPrefix = ".korvel-vorn-";
  o.syncFile = false;
  o.syncDirectory = false;
  auto wrote = files::WriteIfDifferent(path, data, o);
  if (!wrote) return wrote.error();
  return {};
}

Status joinErrors(const std::vector<Error>& errs) {
  if (errs.empty()) return {};
  // A lone error is handed back as it is, since joining keeps only the texts.
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const Error& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  return Error(std::move(text));
}

}  // namespace vorn::storageadmin

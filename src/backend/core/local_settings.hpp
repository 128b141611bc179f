#pragma once
// The dashboard's one writer of small JSON state files (disk names, bound devices, the
// cloud link). Readers never see half a file: it is written beside the target and renamed
// over it. Callers serialise the writers of each file themselves.
#include <string>

#include "errors/error.hpp"
#include "json/value.hpp"

namespace vorn::backend {

// Writes `value` as compact JSON and a line feed to directory/fileName: a temporary
// "." + fileName + "-<digits>" of mode 0600 in the same directory, fsync, rename. The
// directory is neither created nor flushed. Map keys come out sorted.
Status saveLocalSettings(const std::string& directory, const std::string& fileName, const json::SortedValue& value);
// The same for a record whose keys keep their declared order.
Status saveLocalSettings(const std::string& directory, const std::string& fileName, const json::Value& value);

}  // namespace vorn::backend

// Whole-file reads and atomic writes, and the JSON state files built on them.
//
// A state file is written to its name with ".tmp" appended (permissions 0600) and
// then renamed over the file, so a reader sees either the old or the new content.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/json.h"
#include "base/result.h"

namespace velkin::base {

Result<std::string> ReadFile(const std::string& path);

// The error that a file to read does not exist (compare with Is).
const Err& ErrNoFile();

// Reads a file that must be a regular file of at most `limit` bytes (links are
// followed). Anything else, a FIFO, a device, a directory or a larger file, is
// an error found without blocking on the file or reading past the limit; a
// missing file is ErrNoFile. For files that another party could replace.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);

// Writes `data` to path + ".tmp" with permissions `mode`, then renames it to `path`.
// On failure the temporary file is removed and `path` is left as it was.
Err WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Creates `dir` and its missing parents with permissions `mode`.
Err MakeDirs(const std::string& dir, mode_t mode = 0700);

// Joins a directory and a file name with one '/'.
std::string JoinPath(std::string_view dir, std::string_view name);

// Writes a JSON value indented by two spaces per level (atomically, 0600).
Err writeJSON(const std::string& path, const Json& value);

// Writes a record through its toJson.
template <class T>
  requires requires(const T& t) { { toJson(t) } -> std::convertible_to<Json>; }
Err writeJSON(const std::string& path, const T& record) {
  return writeJSON(path, Json(toJson(record)));
}

// Decodes the whole file into `record`, which keeps whatever the file does not
// set (so a record that holds its defaults keeps the defaults of absent members).
// A wrongly typed member is reported while the other members are still read.
// The file must be a regular file of at most `limit` bytes (ReadRegularFile).
template <class T>
Err readJSON(const std::string& path, T& record, size_t limit) {
  auto text = ReadRegularFile(path, limit);
  if (!text) return text.error();
  return DecodeText(*text, record);
}

}  // namespace velkin::base

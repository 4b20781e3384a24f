// The library's name rules: a name given to a d4 or i4 call becomes the
// path of the file on disk. Trailing blanks are dropped, '\' and '/' both
// separate directories (the result uses '/'), the last component is
// upper-cased (the directories before it are kept as given) and gets
// `default_ext` when it has no extension. Thus the names that the program
// forms and the files on disk agree on a case-sensitive file system.
#ifndef TRELLIS_DBASE_FILE_NAME_H_
#define TRELLIS_DBASE_FILE_NAME_H_

#include <string>

namespace dbase {

// The path for `name` (e.g. "TMP\\__df" -> "TMP/__DF.DBF" with ".DBF").
// False when `name` is null or names no file (empty, or ending in a
// separator); `*path` then holds what could be formed, for reports.
bool form_file_name(const char* name, const char* default_ext, std::string* path);

// `path` with the extension of its last component replaced by `ext`
// ("TMP/__FDEF.DBF" -> "TMP/__FDEF.DBT").
std::string replace_extension(const std::string& path, const char* ext);

}  // namespace dbase

#endif  // TRELLIS_DBASE_FILE_NAME_H_

#pragma once
// French sentences for the failures of the operating system and of the database engine.
//
// A shopkeeper cannot act on "Permission denied" or "database or disk is full": each failure we
// know of becomes a sentence that says what happened and what to do, naming the folder at fault
// where there is one. Nothing here throws.

#include <filesystem>
#include <string>
#include <system_error>

namespace kuv {

// A failure of the operating system on a folder (or on a file in it). `place` is the folder's
// description without its article, e.g. "dossier de données" or "dossier"; `then` is what the
// user does once the cause is mended, e.g. "relancez KUV POS" or "réessayez".
std::string file_failure_sentence(const std::error_code& error, const std::string& place,
                                  const std::filesystem::path& folder, const std::string& then);

// A failure of the database engine (its primary result code) on a database of `folder`; an
// empty folder leaves the folder out. Codes without a sentence of their own give `message`.
std::string engine_failure_sentence(int code, const std::string& message,
                                    const std::filesystem::path& folder);

}  // namespace kuv

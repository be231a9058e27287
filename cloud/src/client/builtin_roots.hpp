#pragma once
// The root certificates the cloud client trusts, fixed when the program is built (the PEM file
// named by the build option KUV_CLOUD_CA_FILE). The operating system's store is never used: a
// device only trusts the roots its build was given.

#include <string_view>

namespace kuv::cloud {

// The PEM text of the built-in roots; never empty.
std::string_view builtin_root_certificates();

}  // namespace kuv::cloud

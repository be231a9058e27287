#pragma once
// The root certificates the cloud client and the assistant's model call trust, fixed when the
// program is built: the public roots of the build machine's ca-certificates bundle (with the
// development CA in a development build), or the PEM file named by the build option
// KUV_CLOUD_CA_FILE in their place. The operating system's store is never read at run time: a
// device only trusts the roots its build was given.

#include <string_view>

namespace kuv::cloud {

// The PEM text of the built-in roots; never empty.
std::string_view builtin_root_certificates();

}  // namespace kuv::cloud

/*
 * Runs the certificate script into a temporary folder and hands out one shared authority, whose
 * server paths stay usable because the static Made keeps that folder until the program exits.
 */
#include "unified/test_authority.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/shop_fixture.hpp"

namespace kuv::testing {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Made {
  TempFolder folder;
  TestAuthority authority;

  Made() {
    const fs::path out = folder.path() / "certs";
    const std::string command = "bash '" KUV_MAKE_DEV_CERTS "' '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make-dev-certs.sh failed");
    authority = TestAuthority{read_file(out / "ca.pem"), out / "server.pem", out / "server.key"};
  }
};

}  // namespace

const TestAuthority& test_authority() {
  // If the constructor throws, the static stays uninitialised and the next call runs the script
  // again.
  static const Made made;
  return made.authority;
}

}  // namespace kuv::testing

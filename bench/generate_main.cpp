// kuv-bench-generate FOLDER [--contacts N]: writes the large benchmark shop into a folder that
// holds none; --contacts gives it N contacts in place of the usual few hundred, as a shop that
// sells on credit to many customers has.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "shop_generator.hpp"

int main(int argc, char** argv) {
  kuv::bench::ShopShape shape;
  const bool contacts_given = argc == 4 && std::strcmp(argv[2], "--contacts") == 0;
  if (contacts_given) shape.contacts = std::atoi(argv[3]);
  if ((argc != 2 && !contacts_given) || shape.contacts < 1) {
    std::fprintf(stderr, "usage: kuv-bench-generate FOLDER [--contacts N]\n");
    return 2;
  }
  try {
    shape.end_ts = kuv::bench::start_of_today();
    const auto started = std::chrono::steady_clock::now();
    kuv::bench::ShopSummary summary = kuv::bench::generate_shop(argv[1], shape);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("shop written to %s in %.1f s\n%s", argv[1], seconds,
                kuv::bench::describe(summary).c_str());
    std::printf("owner: %s, password: %s\n", kuv::bench::kOwnerName, kuv::bench::kOwnerPassword);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kuv-bench-generate: %s\n", e.what());
    return 1;
  }
  return 0;
}

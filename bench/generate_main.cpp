// kuv-bench-generate FOLDER [--contacts N] [--journal N]: writes the large benchmark shop into
// a folder that holds none; --contacts gives it N contacts in place of the usual few hundred, as
// a shop that sells on credit to many customers has, and --journal N journal rows, as a shop
// after years of trade has.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "shop_generator.hpp"

int main(int argc, char** argv) {
  kuv::bench::ShopShape shape;
  bool readable = argc % 2 == 0;
  for (int i = 2; readable && i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--contacts") == 0) {
      shape.contacts = value;
    } else if (std::strcmp(argv[i], "--journal") == 0) {
      shape.journal = value;
    } else {
      readable = false;
    }
    readable = readable && value > 0;
  }
  if (!readable) {
    std::fprintf(stderr, "usage: kuv-bench-generate FOLDER [--contacts N] [--journal N]\n");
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

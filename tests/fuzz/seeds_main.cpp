// Writes the fuzzer's seed schedules into a folder: trekbox-fuzz-seeds DIR.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "schedule.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // A folder that already exists is accepted; parent folders are created as needed.
  std::filesystem::create_directories(argv[1]);
  const auto seeds = trekbox::test::fuzz::SeedSchedules(TREKBOX_TEST_DATA_DIR);
  for (size_t i = 0; i < seeds.size(); ++i) {
    // The number is the seed's index, so a second run overwrites files of the same name. Binary
    // mode keeps bytes such as 0x0A unchanged.
    std::ofstream out(std::filesystem::path(argv[1]) / ("seed-" + std::to_string(i)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
  }
  std::printf("%zu seeds\n", seeds.size());
  return 0;
}

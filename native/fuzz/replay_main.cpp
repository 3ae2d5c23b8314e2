// A main for building the fuzzers without libFuzzer (with g++, or a cross
// compiler): runs the fuzz target on each file given, or on each file in each
// directory given, so that the corpus is replayed in every build. With
// --random N it also runs N generated inputs: base64 text of random length
// with '=' and other bytes at random places, and random bytes.

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size);

static int run_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A fresh allocation of exactly the input's size, so that a memory checker
  // sees a read past its end.
  std::vector<unsigned char> copy(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
  return 1;
}

static int run_random(long n) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(12345);
  for (long k = 0; k < n; ++k) {
    std::vector<unsigned char> input(rng() % 700);
    if (k % 4 == 0) {
      for (auto &c : input) c = static_cast<unsigned char>(rng());
    } else {
      for (auto &c : input) c = static_cast<unsigned char>(alphabet[rng() % 64]);
      const unsigned faults = rng() % 3;
      for (unsigned f = 0; f < faults && !input.empty(); ++f) {
        static const unsigned char spoilers[] = {'=', '=', '\n', '\r', ' ', '-', '_'};
        input[rng() % input.size()] = rng() % 2 ? spoilers[rng() % sizeof spoilers]
                                                : static_cast<unsigned char>(rng());
      }
      if (k % 3 == 0) input.resize(input.size() & ~size_t{3});
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  return static_cast<int>(n);
}

int main(int argc, char **argv) {
  int count = 0;
  for (int a = 1; a < argc; ++a) {
    if (std::string(argv[a]) == "--random" && a + 1 < argc) {
      count += run_random(atol(argv[++a]));
      continue;
    }
    struct stat st;
    if (stat(argv[a], &st) != 0) {
      fprintf(stderr, "cannot read %s\n", argv[a]);
      return 2;
    }
    if (!S_ISDIR(st.st_mode)) {
      count += run_file(argv[a]);
      continue;
    }
    DIR *dir = opendir(argv[a]);
    while (struct dirent *e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      count += run_file(std::string(argv[a]) + "/" + e->d_name);
    }
    closedir(dir);
  }
  printf("replayed %d inputs\n", count);
  return count > 0 ? 0 : 1;
}

// A main for building the fuzzers without libFuzzer (with g++, say): runs
// the fuzz target on each file given, or on each file in each directory
// given, so that the corpus is replayed in every build.

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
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

int main(int argc, char **argv) {
  int count = 0;
  for (int a = 1; a < argc; ++a) {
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

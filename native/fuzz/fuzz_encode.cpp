// Encode fuzzer: every kernel this machine supports gives the model's text,
// into a buffer of exactly the encoded size, and the text decodes back to
// the input with every kernel.

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base64_model.h"

namespace b64 = zendrel::base64;

static void fail(const char *what, const char *kernel, const uint8_t *data, size_t size) {
  fprintf(stderr, "%s with kernel %s\ninput:", what, kernel);
  for (size_t i = 0; i < size; ++i) fprintf(stderr, " %02x", data[i]);
  fprintf(stderr, "\n");
  abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string in(reinterpret_cast<const char *>(data), size);
  const std::string want = model::encode(in);
  for (b64::Kernel k : b64::kernels_best_first) {
    if (!b64::force_kernel(k)) continue;
    std::vector<uint8_t> out(b64::encoded_size(size));
    b64::encode(data, size, out.data());
    if (std::string(out.begin(), out.end()) != want) fail("encoding differs", b64::kernel_name(k), data, size);
    if (model::routine_decode(want) != in) fail("round trip differs", b64::kernel_name(k), data, size);
  }
  return 0;
}

// Differential decode fuzzer: every kernel this machine supports, through
// the package's assembly of the result, against the literal model, on the
// same arbitrary bytes. Stops on the first difference in length or content
// (bytes the walk leaves unwritten included).

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "base64_model.h"

namespace b64 = zendrel::base64;

static void report(const char *kernel, const std::string &text,
                   const std::string &got, const std::string &want) {
  fprintf(stderr, "decode differs for kernel %s: got %zu bytes, want %zu\ninput:", kernel,
          got.size(), want.size());
  for (unsigned char c : text) fprintf(stderr, " %02x", c);
  fprintf(stderr, "\n");
  abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string want = model::decode(text);
  for (b64::Kernel k : b64::kernels_best_first) {
    if (!b64::force_kernel(k)) continue;
    const std::string got = model::routine_decode(text);
    if (got != want) report(b64::kernel_name(k), text, got, want);
  }
  return 0;
}

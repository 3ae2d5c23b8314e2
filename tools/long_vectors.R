# By hand, not part of the tests (it needs about 6 GB of memory): base64
# text past 2^31 bytes made with output = "raw" decodes again.
#   R_LIBS=build/lib Rscript tools/long_vectors.R
library(zendrel)
n <- 1.65e9
x <- rep(as.raw(0:250), length.out = n)
t_enc <- system.time(text <- base64_encode(x, output = "raw"))[["elapsed"]]
cat(sprintf("%.0f bytes -> %.0f text bytes (past 2^31: %s) in %.1f s\n",
            n, length(text), length(text) > 2^31, t_enc))
cat("as a string:", tryCatch(base64_encode(x), error = conditionMessage), "\n")
t_dec <- system.time(back <- base64_decode(text))[["elapsed"]]
cat(sprintf("decoded back identical: %s in %.1f s\n", identical(back, x), t_dec))

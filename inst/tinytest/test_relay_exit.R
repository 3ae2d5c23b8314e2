source("helpers.R")

# R ends cleanly, with its own status and nothing said on standard error,
# when the threads that pass on background children's output (where the
# relay cannot start) end just as R quits, or just as the library is
# unloaded (as a developer's reload does): children that end a moment
# before, at, or after that moment, captured and echoed, with R's output
# to a file and to a reader that has gone. (The shell keeps R's status
# where R writes into a pipeline.)
load_line <- without_relay()
ended_as <- function(lines, into) {
  script <- tempfile(fileext = ".R")
  err <- tempfile()
  status <- tempfile()
  on.exit(unlink(c(script, err, status)), add = TRUE)
  writeLines(c("suppressPackageStartupMessages(library(zendrel))", load_line, lines), script)
  system(sprintf("(R_LIBS=%s %s --vanilla %s 2> %s; echo $? > %s) %s",
                 shQuote(paste(.libPaths(), collapse = ":")), shQuote(rscript), shQuote(script),
                 shQuote(err), shQuote(status), into))
  list(status = as.integer(readLines(status)), said = readLines(err))
}
for (ending in c("quit", "unload")) {
  for (reader in c(file = "> /dev/null", gone = "| head -c 1 > /dev/null")) {
    for (offset in c(-0.03, 0, 0.03)) {
      ended <- ended_as(c(
        "logs <- replicate(4, tempfile())",
        sprintf("kids <- function(i) sprintf('(sleep %%.2f; echo late %%d) &', 0.5 + %.2f + i / 200, i)", offset),
        "suppressWarnings({",
        "  for (i in 1:4) capture_fd_output(system(kids(i)))",
        "  for (i in 1:4) with_output_file(logs[i], system(kids(i)), echo = TRUE)",
        "})",
        "Sys.sleep(0.5)",
        if (ending == "unload") c(
          "lib <- system.file(package = 'zendrel')",
          "unloadNamespace('zendrel')",
          "library.dynam.unload('zendrel', lib)"),
        "quit(status = 3)"), reader)
      what <- sprintf("%s, R's output %s, children ending at %+.2f s", ending, reader, offset)
      expect_equal(ended$status, 3L, info = paste(c(what, ended$said), collapse = "\n"))
      expect_equal(ended$said, character(0), info = what)
    }
  }
}

# The library's threads are stopped with its namespace, before anything can
# unload the library: none is left, and the streams are as they were.
if (facilities[["linux"]]) {
  unloaded <- child_eval({
    before <- c(target_of(1L), target_of(2L))
    got <- capture_fd_output(system("echo x"))
    threads <- function() sum(vapply(list.files("/proc/self/task", full.names = TRUE),
                                     function(t) startsWith(readLines(file.path(t, "comm")), "zendrel"), NA))
    during <- threads()
    unloadNamespace("zendrel")
    # A thread joined may linger in /proc a moment (the collector, left
    # alone, would end 500 ms after the capture).
    for (k in 1:20) if (threads() == 0L) break else Sys.sleep(0.01)
    list(got = got, during = during, after = threads(),
         same = identical(c(target_of(1L), target_of(2L)), before))
  })
  expect_equal(unloaded$got, "x")
  expect_true(unloaded$during >= 1L)
  expect_equal(unloaded$after, 0L)
  expect_true(unloaded$same)
}

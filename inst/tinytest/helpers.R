# Shared by the test files (each sources it). Cases that change descriptors
# 1 or 2, or need an exact descriptor table, run in a child R process so that
# the test runner's own streams are never touched.

rscript <- file.path(R.home("bin"), "Rscript")
child_helpers <- normalizePath("child_helpers.R")

# What the installed build can do beyond POSIX (memory_captures,
# late_output, helper_at_exit; all FALSE for a portable build, as macOS
# gets it): tests of those facilities run only where the build has them.
facilities <- .Call(zendrel:::C_build_facilities)

# The library path a child R process needs to find the installed package,
# as an environment assignment for a shell command line.
r_libs <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":")))

# Evaluates `expr` in a fresh R process (with zendrel attached unless
# attach = FALSE, and with the values in `vars` defined) and returns its
# value. The child's output is shown only when it fails (or runs for more
# than `timeout` seconds, where that is not 0).
child_eval <- function(expr, vars = list(), attach = TRUE, env = character(0), timeout = 0) {
  code <- paste(deparse(substitute(expr), width.cutoff = 500L), collapse = "\n")
  inputs <- tempfile(fileext = ".rds")
  on.exit(unlink(inputs), add = TRUE)
  saveRDS(vars, inputs)
  run <- run_script(c(sprintf("list2env(readRDS(%s), globalenv())", deparse(inputs)),
                      sprintf("saveRDS(local(%s), RESULT)", code)),
                    "2>&1", env = env, attach = attach, output = TRUE,
                    before = if (timeout > 0) sprintf("timeout %d", timeout))
  if (!run$saved) {
    # How it ended: the shell's status (128 + the signal that ended it).
    how <- if (run$status > 128L) {
      sprintf(" (killed by signal %d)", run$status - 128L)
    } else {
      sprintf(" (exit status %d)", run$status)
    }
    stop("child R process failed", how, ":\n", paste(run$output, collapse = "\n"))
  }
  run$value
}

# Values that are not a descriptor, for every function that takes one.
not_fd <- list(NULL, NA, NA_integer_, NA_real_, -1L, -1, 1.5, Inf, NaN, "1",
               c(1L, 2L), integer(0), list(1L), factor("1"), TRUE, 2^31, 1i)

# error_of() and the descriptor-table helpers, shared with the child
# processes.
source(child_helpers)

# Builds fixtures/<name>.c into a shared library of its own directory (R CMD
# SHLIB); its path, or "" with the build's log as its attribute `log`.
shlib_fixture <- function(name) {
  dir <- tempfile(paste0("zendrel-", name, "-"))
  dir.create(dir)
  file.copy(file.path("fixtures", paste0(name, ".c")), dir)
  lib <- file.path(dir, paste0(name, ".so"))
  log <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
    c("CMD", "SHLIB", "-o", shQuote(lib), shQuote(file.path(dir, paste0(name, ".c")))),
    stdout = TRUE, stderr = TRUE))
  if (file.exists(lib)) lib else structure("", log = log)
}

# The fixture library of compiled code that prints with C stdio, built once
# per test file; its path.
fixture_library <- function() {
  lib <- shlib_fixture("say")
  if (!nzchar(lib)) stop("cannot build the test fixture:\n", paste(attr(lib, "log"), collapse = "\n"))
  lib
}

# Runs an R script (lines, with zendrel attached unless attach = FALSE and
# the child helpers sourced; RESULT stands for the path its value is to be
# saved to) through the shell: `env` (NAME=value assignments) and `before`
# (a command that runs R, such as "timeout 1") ahead of R, `redirect` after
# the command (a pipe to a reader, "> file", "1<>file", ...). Returns the
# shell's status, whether the script saved a value and the value, and with
# output = TRUE what the command wrote to its standard output.
run_script <- function(lines, redirect = "", env = character(0), attach = TRUE,
                       before = character(0), output = FALSE) {
  script <- tempfile(fileext = ".R")
  result <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, result)), add = TRUE)
  writeLines(c(if (attach) "suppressPackageStartupMessages(library(zendrel))",
               sprintf("source(%s)", deparse(child_helpers)),
               gsub("RESULT", deparse(result), lines, fixed = TRUE)), script)
  # Exported first, so that it reaches R through `before` too.
  command <- paste0("export ", r_libs, "; ",
                    paste(c(env, before, shQuote(rscript), "--vanilla", shQuote(script), redirect),
                          collapse = " "))
  printed <- NULL
  if (output) {
    printed <- suppressWarnings(system(command, intern = TRUE))
    status <- if (is.null(attr(printed, "status"))) 0L else attr(printed, "status")
    attributes(printed) <- NULL
  } else {
    status <- system(command)
  }
  saved <- file.exists(result)
  list(status = status, saved = saved, value = if (saved) readRDS(result), output = printed)
}

# As run_script, with standard output into a pipe read by `reader` (a shell
# command).
with_reader <- function(lines, reader) run_script(lines, paste("|", reader))

# A copy of the installed package without its relay program, where late
# output passes on by a thread of R's while R runs: the line that makes a
# script (run_script) use it instead of the installed one.
without_relay <- function() {
  lib <- tempfile("zendrel-lib-")
  dir.create(lib)
  file.copy(system.file(package = "zendrel"), lib, recursive = TRUE)
  unlink(file.path(lib, "zendrel", "libs", "zendrel-relay"))
  sprintf(".libPaths(c(%s, .libPaths())); detach('package:zendrel', unload = TRUE); library(zendrel, lib.loc = %s)",
          deparse(lib), deparse(lib))
}

# Builds the tests' fault injector (fixtures/fault_shim.c) once per test
# file; its path, or "" if it cannot be built. The environment a child
# needs to preload it (after whatever is preloaded already: a sanitizer's
# runtime must come first) with a fault spec: with_fault(shim, spec).
fault_shim <- function() as.vector(shlib_fixture("fault_shim"))
with_fault <- function(shim, spec) {
  c(paste0("LD_PRELOAD=", shQuote(trimws(paste(Sys.getenv("LD_PRELOAD"), shim)))),
    paste0("ZENDREL_FAULT=", spec))
}

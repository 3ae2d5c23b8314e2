# Shared by the test files (each sources it). Cases that change descriptors
# 1 or 2, or need an exact descriptor table, run in a child R process so that
# the test runner's own streams are never touched.

rscript <- file.path(R.home("bin"), "Rscript")
child_helpers <- normalizePath("child_helpers.R")

# What the installed build can do beyond POSIX (memory_captures,
# late_output, helper_at_exit; all FALSE for a portable build, as macOS
# gets it): tests of those facilities run only where the build has them.
facilities <- .Call(zendrel:::C_build_facilities)

# Evaluates `expr` in a fresh R process (with zendrel attached unless
# attach = FALSE, and with the values in `vars` defined) and returns its
# value. The child's output is shown only when it fails.
child_eval <- function(expr, vars = list(), attach = TRUE, env = character(0)) {
  code <- paste(deparse(substitute(expr), width.cutoff = 500L), collapse = "\n")
  script <- tempfile(fileext = ".R")
  result <- tempfile(fileext = ".rds")
  inputs <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, result, inputs)), add = TRUE)
  saveRDS(vars, inputs)
  writeLines(c(
    if (attach) "suppressPackageStartupMessages(library(zendrel))",
    sprintf("source(%s)", deparse(child_helpers)),
    sprintf("list2env(readRDS(%s), globalenv())", deparse(inputs)),
    sprintf("saveRDS(local(%s), %s)", code, deparse(result))
  ), script)
  log <- suppressWarnings(system2(
    rscript, c("--vanilla", shQuote(script)), stdout = TRUE, stderr = TRUE,
    env = c(paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))), env)
  ))
  if (!file.exists(result)) {
    # How it ended: the shell's status (128 + the signal that ended it).
    status <- attr(log, "status")
    how <- if (is.null(status)) "" else if (status > 128L) {
      sprintf(" (killed by signal %d)", status - 128L)
    } else {
      sprintf(" (exit status %d)", status)
    }
    stop("child R process failed", how, ":\n", paste(log, collapse = "\n"))
  }
  readRDS(result)
}

# Values that are not a descriptor, for every function that takes one.
not_fd <- list(NULL, NA, NA_integer_, NA_real_, -1L, -1, 1.5, Inf, NaN, "1",
               c(1L, 2L), integer(0), list(1L), factor("1"), TRUE, 2^31, 1i)

# error_of() and the descriptor-table helpers, shared with the child
# processes.
source(child_helpers)

# Builds the fixture library of compiled code that prints with C stdio, once
# per test file; its path, or "" if it cannot be built.
fixture_library <- function() {
  dir <- tempfile("zendrel-fixture-")
  dir.create(dir)
  file.copy("fixtures/say.c", dir)
  log <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                  c("CMD", "SHLIB", shQuote(file.path(dir, "say.c"))),
                                  stdout = TRUE, stderr = TRUE))
  lib <- file.path(dir, paste0("say", .Platform$dynlib.ext))
  if (!file.exists(lib)) stop("cannot build the test fixture:\n", paste(log, collapse = "\n"))
  lib
}

# Runs an R script (lines, with zendrel attached; RESULT stands for the
# path its value is to be saved to) through the shell, with `redirect`
# after the command (a pipe to a reader, "> file", "1<>file", ...), and
# returns the shell's status and what the script saved.
run_script <- function(lines, redirect = "") {
  script <- tempfile(fileext = ".R")
  result <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, result)), add = TRUE)
  writeLines(c("suppressPackageStartupMessages(library(zendrel))",
               sprintf("source(%s)", deparse(child_helpers)),
               gsub("RESULT", deparse(result), lines, fixed = TRUE)), script)
  status <- system(paste(paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))),
                         shQuote(rscript), "--vanilla", shQuote(script), redirect))
  list(status = status, value = if (file.exists(result)) readRDS(result))
}

# As run_script, with standard output into a pipe read by `reader` (a shell
# command).
with_reader <- function(lines, reader) run_script(lines, paste("|", reader))

# Builds the tests' fault injector (fixtures/fault_shim.c) once per test
# file; its path, or "" if it cannot be built. The environment a child
# needs to preload it (after whatever is preloaded already: a sanitizer's
# runtime must come first) with a fault spec: with_fault(shim, spec).
fault_shim <- function() {
  dir <- tempfile("zendrel-shim-")
  dir.create(dir)
  file.copy("fixtures/fault_shim.c", dir)
  invisible(suppressWarnings(system2(file.path(R.home("bin"), "R"),
    c("CMD", "SHLIB", "-o", shQuote(file.path(dir, "fault_shim.so")),
      shQuote(file.path(dir, "fault_shim.c"))), stdout = TRUE, stderr = TRUE)))
  shim <- file.path(dir, "fault_shim.so")
  if (file.exists(shim)) shim else ""
}
with_fault <- function(shim, spec) {
  c(paste0("LD_PRELOAD=", shQuote(trimws(paste(Sys.getenv("LD_PRELOAD"), shim)))),
    paste0("ZENDREL_FAULT=", spec))
}

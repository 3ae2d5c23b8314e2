source("helpers.R")

# Notebooks: a real Jupyter kernel for R (IRkernel) runs the cells, driven
# by nbclient; each cell's outputs are read back. jupyter_fd_output() in
# the first cell puts the output of child programs and compiled code in the
# cell that wrote it, stdout as stdout and stderr as stderr, after the
# expression that wrote it.

expect_error(jupyter_fd_output(), "is for a Jupyter notebook on the R kernel (IRkernel)", fixed = TRUE)

python <- Sys.which("python3")
if (file.exists("/usr/bin/python3")) python <- "/usr/bin/python3"
probe <- paste("import nbclient, nbformat, sys;",
               "from jupyter_client.kernelspec import KernelSpecManager;",
               "sys.exit(0 if 'ir' in KernelSpecManager().find_kernel_specs() else 1)")
ready <- nzchar(python) && requireNamespace("IRkernel", quietly = TRUE) &&
  identical(suppressWarnings(system2(python, c("-c", shQuote(probe)), stdout = FALSE, stderr = FALSE)), 0L)
if (!ready) {
  exit_file("no Jupyter kernel for R (IRkernel, python3-nbclient, jupyter-client): the notebook tests are skipped")
}

say <- fixture_library()
run_notebook <- function(cells) {
  source_file <- tempfile(fileext = ".txt")
  writeLines(paste(cells, collapse = "\n#---\n"), source_file)
  lines <- system2(python, c(shQuote(normalizePath("fixtures/run_notebook.py")), shQuote(source_file), "ir"),
                   stdout = TRUE, stderr = FALSE,
                   env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
  # The kernel's own terminal (where output goes without the hook) shares
  # the runner's: only the runner's lines are outputs.
  lines <- grep("^[0-9]+ [a-z_]+ [A-Za-z0-9+/=]*$", lines, value = TRUE)
  parts <- strsplit(lines, " ", fixed = TRUE)
  data.frame(cell = as.integer(vapply(parts, `[`, "", 1L)),
             kind = vapply(parts, `[`, "", 2L),
             text = vapply(parts, function(p) if (length(p) < 3L) "" else
               rawToChar(base64_decode(p[3L])), ""),
             stringsAsFactors = FALSE)
}
outputs_of <- function(out, cell) out[out$cell == cell, c("kind", "text")]

out <- run_notebook(c(
  "zendrel::jupyter_fd_output()",
  "cat('from R\\n'); system('echo from a child')",
  sprintf("dyn.load('%s'); invisible(.C('say', 'from compiled code\\n'))", say),
  "system('echo to stderr >&2')",
  "system('echo before the error'); stop('boom')",
  "system('echo after the error')",
  "x <- 1; system('echo one'); x + 1",
  "got <- zendrel::capture_fd_output(message('m'), stream = 'stderr'); cat(got)",
  "zendrel::jupyter_fd_output(FALSE)",
  "system('echo not in the cell')",
  "zendrel::jupyter_fd_output()",
  "for (f in c('a', 'b')) { cat('processing', f, '\\n'); system(paste('echo tool', f)) }"))
expect_equal(nrow(outputs_of(out, 1)), 0L)
expect_equal(outputs_of(out, 2)$kind, c("stdout", "stdout"))
expect_equal(paste(outputs_of(out, 2)$text, collapse = ""), "from R\nfrom a child\n")
expect_equal(outputs_of(out, 3)$text, "from compiled code\n")
expect_equal(outputs_of(out, 4)$kind, "stderr")
expect_equal(outputs_of(out, 4)$text, "to stderr\n")
# What the expression wrote before its error, then the error of the cell.
expect_equal(outputs_of(out, 5)$kind, c("stdout", "error"))
expect_equal(outputs_of(out, 5)$text[1], "before the error\n")
expect_true(grepl("boom", outputs_of(out, 5)$text[2]))
# The kernel goes on, the streams put back between cells.
expect_equal(outputs_of(out, 6)$text, "after the error\n")
seven <- outputs_of(out, 7)
expect_equal(seven$text[seven$kind == "stdout"], "one\n")
expect_true(any(seven$kind %in% c("execute_result", "display_data") & grepl("2", seven$text)))

# A capture that takes standard error in a cell takes the code's messages.
expect_equal(outputs_of(out, 8)$kind, "stdout")
expect_equal(outputs_of(out, 8)$text, "m")

# Turned off, the cells are as without it.
expect_equal(nrow(outputs_of(out, 10)), 0L)

# Within one expression, R's output and a child's keep the order in which
# they were written.
twelve <- outputs_of(out, 12)
expect_true(all(twelve$kind == "stdout"))
expect_equal(paste(twelve$text, collapse = ""), "processing a \ntool a\nprocessing b \ntool b\n")

# Without it, a child's output never reaches the cell. Echoed, R's own
# output is shown in the cell (where it went before the capture), the
# child's where the descriptor went (the kernel's terminal); the capture
# has both.
plain <- run_notebook(c("system('echo lost')",
                        "x <- zendrel::capture_fd_output({ cat('from R\\n'); system('echo from a child') }, echo = TRUE)",
                        "cat(x, sep = '|')"))
expect_equal(nrow(outputs_of(plain, 1)), 0L)
expect_equal(paste(outputs_of(plain, 2)$text, collapse = ""), "from R\n")
expect_equal(paste(outputs_of(plain, 3)$text, collapse = ""), "from R|from a child")

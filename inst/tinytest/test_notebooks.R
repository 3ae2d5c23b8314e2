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
                   env = r_libs)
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
  "for (f in c('a', 'b')) { cat('processing', f, '\\n'); system(paste('echo tool', f)) }",
  "print.noisy <- function(x, ...) { system('echo printing noisy'); cat('noisy value\\n'); invisible(x) }",
  "structure(1, class = 'noisy')"))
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

# What a print method writes while the cell's value is shown reaches the
# cell, with the value.
fourteen <- outputs_of(out, 14)
expect_equal(fourteen$text[fourteen$kind == "stdout"], "printing noisy\n")
expect_true(any(fourteen$kind %in% c("execute_result", "display_data") & fourteen$text == "noisy value"))

# Order within a cell: a loop's steps in turn, what was written before a
# message, a warning or an error in its place (also the error that try()
# prints), figures and the value where the kernel puts them. A notebook
# whose cells print lines through a child program shows each cell as the
# same notebook printing them with cat() (streams that follow each other
# are one, as a notebook shows them).
order_cells <- c(
  "for (i in 1:3) { cat('R', i, '\\n'); say('tool', i) }",
  "cat('a\\n'); say('b'); message('c'); say('d')",
  "{ say('w1'); warning('careful'); say('w2') }",
  "{ say('before the value'); 42 }",
  "say('x'); plot(1); say('y')",
  "{ say('p1'); plot(2); say('p2'); plot(3); say('p3') }",
  "{ cat('before try\\n'); try(stop('oops')); say('after try') }",
  "say('before the error'); stop('boom')",
  "say('after the error')")
by_child <- run_notebook(c(
  "zendrel::jupyter_fd_output(); say <- function(...) invisible(system(paste('echo', shQuote(paste(...)))))",
  order_cells))
by_cat <- run_notebook(c("say <- function(...) cat(paste(...), '\\n', sep = '')", order_cells))
streams_joined <- function(outputs) {
  joined <- outputs[0L, ]
  for (k in seq_len(nrow(outputs))) {
    last <- nrow(joined)
    if (last > 0L && outputs$kind[k] %in% c("stdout", "stderr") && joined$kind[last] == outputs$kind[k]) {
      joined$text[last] <- paste0(joined$text[last], outputs$text[k])
    } else {
      joined <- rbind(joined, outputs[k, ])
    }
  }
  rownames(joined) <- NULL
  joined
}
expect_true(all(c("R 1 \ntool 1\nR 2 \ntool 2\nR 3 \ntool 3\n", "p3\n", "after the error\n") %in%
                by_cat$text), info = paste(by_cat$text, collapse = "|"))
for (cell in seq_along(order_cells) + 1L) {
  expect_equal(streams_joined(outputs_of(by_child, cell)), streams_joined(outputs_of(by_cat, cell)),
               info = order_cells[[cell - 1L]])
}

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

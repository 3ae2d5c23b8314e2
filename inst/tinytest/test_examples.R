# The examples of every help page run as a user runs them, with example():
# each leaves no connection open, gives no warning and writes nothing into
# the home directory (the child's is a directory of its own).

source("helpers.R")

home <- tempfile("home-")
dir.create(home)
examples <- child_eval({
  db <- tools::Rd_db("zendrel")
  topics <- vapply(db, function(d) tools:::.Rd_get_metadata(d, "name"), "")
  lapply(setNames(topics, topics), function(topic) {
    before <- getAllConnections()
    warned <- character(0)
    failed <- tryCatch({
      withCallingHandlers(
        utils::capture.output(example(topic, package = "zendrel", character.only = TRUE,
                                      ask = FALSE, echo = FALSE)),
        warning = function(w) {
          warned <<- c(warned, conditionMessage(w))
          invokeRestart("muffleWarning")
        })
      NA_character_
    }, error = conditionMessage)
    left <- setdiff(getAllConnections(), before)
    list(failed = failed, warned = warned,
         left = vapply(left, function(n) summary(getConnection(n))$description, ""))
  })
}, env = paste0("HOME=", home))
expect_true(length(examples) >= 10L)
for (topic in names(examples)) {
  got <- examples[[topic]]
  expect_true(is.na(got$failed), info = paste(topic, got$failed))
  expect_equal(got$warned, character(0), info = topic)
  expect_equal(unname(got$left), character(0), info = topic)
}
expect_equal(list.files(home, all.files = TRUE, no.. = TRUE), character(0))
unlink(home, recursive = TRUE)
